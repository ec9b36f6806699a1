#include "base/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "base/fd.h"

namespace rarada::base {
namespace {

// What a read of a file that gives no size starts with.
constexpr std::size_t kFirstRead = 4096;
// Room past the content a result may keep.
constexpr std::size_t kKeptSlack = 64;

Error Failure(ReadFailure::Kind kind, std::string text, std::vector<Error> causes = {}) {
  return Error::Typed(std::move(text), ReadFailure{kind}, std::move(causes));
}

Error Errno(ReadFailure::Kind kind, const std::string& op, int err) {
  Error cause = ErrnoError(op, err);
  return Failure(kind, cause.Text(), {cause});
}

Error NotRegular(const std::string& path) { return Failure(ReadFailure::kNotRegular, path + " is not a regular file"); }

Error TooLarge(const std::string& path, std::size_t max_bytes) {
  return Failure(ReadFailure::kTooLarge, fmt::format("{} is larger than {} bytes", path, max_bytes));
}

}  // namespace

Expected<std::string> ReadRegularFile(const std::string& path, std::size_t max_bytes, FinalLink link) {
  // O_NONBLOCK keeps the open itself from waiting on a FIFO with no writer;
  // it has no effect on the reads of a regular file.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (link == FinalLink::kRefuse) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  // A refused link fails the open itself (ELOOP), as a missing file does.
  if (!fd) return Fail(Errno(ReadFailure::kOpen, "open " + path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Errno(ReadFailure::kRead, "stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(NotRegular(path));
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return Fail(TooLarge(path, max_bytes));
  // The bound is kept as the file is read too: one that grows meanwhile is
  // still cut off at it. The reads go straight into the result, sized by
  // fstat with one byte more to see the end (a kernel file that says 0
  // starts at a page), so no thread spends a stack buffer on them.
  const std::size_t limit = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
  std::size_t room = static_cast<std::size_t>(st.st_size) + 1;
  if (st.st_size == 0) room = kFirstRead;
  std::string data(std::min(room, limit), '\0');
  std::size_t len = 0;
  for (;;) {
    if (len == data.size()) {
      if (len >= limit) return Fail(TooLarge(path, max_bytes));
      data.resize(std::min(limit, len + std::max(len, kFirstRead)));
    }
    ssize_t n = ::read(fd.get(), data.data() + len, data.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno(ReadFailure::kRead, "read " + path, errno));
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
    if (len > max_bytes) return Fail(TooLarge(path, max_bytes));
  }
  data.resize(len);
  // A guessed size (a kernel file's) is not kept beyond what was read.
  if (data.capacity() - len > kKeptSlack) data.shrink_to_fit();
  return data;
}

const ReadFailure* ReadFailureOf(const Error& err) { return As<ReadFailure>(err); }

}  // namespace rarada::base
