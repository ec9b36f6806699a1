#include "addon/statefile/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/fs.h"
#include "base/hash.h"

namespace rarada::addon::statefile {

std::string StatePath(std::string_view dir, std::string_view check_id) {
  std::filesystem::path path = std::filesystem::path(dir) / (base::Sha256Hex(check_id) + ".json");
  return path.lexically_normal().string();
}

base::Expected<std::string> ReadStateFile(const std::string& path, std::size_t max_bytes) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    base::Error err = base::ErrnoError("open " + path, errno);
    return base::Fail(base::Error::Typed(err.Text(), NotOpened{}, {err}));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Error::New(path + " is not a regular file"));
  std::string data;
  data.resize(max_bytes + 1);
  std::size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("read " + path, errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes || static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    return base::Fail(base::Error::New(fmt::format("{} exceeds {} bytes", path, max_bytes)));
  }
  data.resize(got);
  return data;
}

namespace {

// Removes the temporary name on every way out unless the rename took it.
class TempName {
 public:
  explicit TempName(std::string path) : path_(std::move(path)) {}
  ~TempName() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempName(const TempName&) = delete;
  TempName& operator=(const TempName&) = delete;
  const std::string& path() const { return path_; }
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

base::Expected<void> WriteStateFile(const std::string& path, std::string_view data, const WriteOptions& options) {
  auto random = base::RandomBytes(8);
  if (!random) return base::Fail(base::Wrap("create temp state", random.error()));
  const std::string temp_path = fmt::format("{}.{}.tmp", path, base::HexEncode(*random));
  base::UniqueFd fd(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return base::Fail(base::Wrap("create temp state", base::ErrnoError("open " + temp_path, errno)));
  TempName temp(temp_path);
  if (::fchmod(fd.get(), 0600) != 0) {
    return base::Fail(base::Wrap("chmod temp state", base::ErrnoError("chmod " + temp_path, errno)));
  }
  if (auto written = base::WriteAll(fd.get(), data, temp_path); !written) {
    return base::Fail(base::Wrap(options.write_context, written.error()));
  }
  if (options.sync && ::fsync(fd.get()) != 0) {
    return base::Fail(base::Wrap("sync temp state", base::ErrnoError("sync " + temp_path, errno)));
  }
  if (::close(fd.release()) != 0) {
    return base::Fail(base::Wrap("close temp state", base::ErrnoError("close " + temp_path, errno)));
  }
  if (::rename(temp_path.c_str(), path.c_str()) != 0) {
    return base::Fail(
        base::Wrap("rename state", base::ErrnoError(fmt::format("rename {} {}", temp_path, path), errno)));
  }
  temp.Release();
  return {};
}

}  // namespace rarada::addon::statefile
