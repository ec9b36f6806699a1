#include "base/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fd.h"

namespace rarada::base {

Expected<std::string> ReadRegularFile(const std::string& path, std::size_t max_bytes) {
  // O_NONBLOCK keeps the open itself from waiting on a FIFO with no writer;
  // it has no effect on the reads of a regular file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return Fail(ErrnoError("open " + path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("{} is not a regular file", path));
  if (static_cast<std::size_t>(st.st_size) > max_bytes) {
    return Fail(fmt::format("{} is larger than {} bytes", path, max_bytes));
  }
  // The size is read again as the file is read: one that grows meanwhile is
  // still cut off at the bound.
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read " + path, errno));
    }
    if (n == 0) break;
    if (data.size() + static_cast<std::size_t>(n) > max_bytes) {
      return Fail(fmt::format("{} is larger than {} bytes", path, max_bytes));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace rarada::base
