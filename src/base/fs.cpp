#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "base/fd.h"

namespace rarada::base {
namespace {

// The number in a temporary file's name; only has to make a clash unlikely,
// O_EXCL makes one harmless.
std::uint32_t RandomNumber() {
  std::uint32_t n = 0;
  if (::getrandom(&n, sizeof n, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof n)) {
    n = static_cast<std::uint32_t>(::getpid()) * 2654435761u ^
        static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return n;
}

struct TempFile {
  UniqueFd fd;
  std::string path;
};

// "<target>.<number>.tmp": beside the target, so the rename stays within one
// file system.
Expected<TempFile> CreateTemp(const std::string& target) {
  int err = 0;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = fmt::format("{}.{}.tmp", target, RandomNumber());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{UniqueFd(fd), std::move(path)};
    err = errno;
    if (err != EEXIST) break;
  }
  return Fail(Wrap("create temp file", ErrnoError(fmt::format("open {}.*.tmp", target), err)));
}

Expected<void> WriteAndSync(TempFile& file, std::string_view data) {
  if (auto ok = WriteAll(file.fd.get(), data, file.path); !ok) return Fail(Wrap("write", ok.error()));
  if (::fsync(file.fd.get()) != 0) return Fail(Wrap("sync", ErrnoError("fsync " + file.path, errno)));
  // close's own failure can report a lost write, so it is not left to the
  // handle's destructor.
  if (::close(file.fd.release()) != 0) return Fail(Wrap("close", ErrnoError("close " + file.path, errno)));
  return {};
}

}  // namespace

Expected<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(ErrnoError("open " + path, errno));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read " + path, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Expected<void> MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(ErrnoError("mkdir " + path, ENOTDIR));
  }
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  std::size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    std::size_t parent_end = slash;
    while (parent_end > 1 && path[parent_end - 1] == '/') --parent_end;
    if (auto ok = MkdirAll(path.substr(0, parent_end), mode); !ok) return ok;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Made by someone else meanwhile, or the path ends in "/.": fine when
    // it is a directory now.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(ErrnoError("mkdir " + path, err));
  }
  return {};
}

Expected<void> WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(fmt::format("write {}", path), errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Expected<void> ReplaceFile(const std::string& path, std::string_view data) {
  auto temp = CreateTemp(path);
  if (!temp) return Fail(temp.error());
  if (auto ok = WriteAndSync(*temp, data); !ok) {
    temp->fd.reset();
    ::unlink(temp->path.c_str());
    return Fail(ok.error());
  }
  if (::rename(temp->path.c_str(), path.c_str()) != 0) {
    Error err = ErrnoError(fmt::format("rename {} {}", temp->path, path), errno);
    ::unlink(temp->path.c_str());
    return Fail(Wrap("rename into place", err));
  }
  return {};
}

bool IsCleanPath(std::string_view p) {
  if (p == "/") return true;
  if (p.empty() || p.back() == '/') return false;
  std::size_t start = 0;
  while (start < p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view element = p.substr(start, end - start);
    if (start > 0 && (element.empty() || element == "." || element == "..")) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace rarada::base
