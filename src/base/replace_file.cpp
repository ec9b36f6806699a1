#include "base/replace_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/remove_tree.h"
#include "base/text.h"

namespace rarada::base {
namespace {

constexpr std::size_t kRandomBytes = 8;
constexpr std::string_view kTempSuffix = ".tmp";

Error Step(std::string_view step, const Error& cause) { return step.empty() ? cause : Wrap(step, cause); }

struct PathParts {
  std::string dir;
  std::string name;
};

PathParts SplitPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Removes the temporary name on every way out before the rename took it.
class TempFile {
 public:
  TempFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  ~TempFile() {
    fd_.reset();
    if (!renamed_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // close's own failure can report a lost write, so it is not left to the
  // handle's destructor.
  int Close() { return ::close(fd_.release()); }
  void Renamed() { renamed_ = true; }

 private:
  UniqueFd fd_;
  std::string path_;
  bool renamed_ = false;
};

Expected<std::unique_ptr<TempFile>> CreateTemp(const std::string& path) {
  Error last;
  // O_EXCL makes a clash harmless; a few tries make one vanishingly rare.
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto random = RandomBytes(kRandomBytes);
    if (!random) return Fail(random.error());
    std::string temp = fmt::format("{}.{}{}", path, HexEncode(*random), kTempSuffix);
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) return std::make_unique<TempFile>(std::move(fd), std::move(temp));
    const int err = errno;
    last = ErrnoError("open " + temp, err);
    if (err != EEXIST) break;
  }
  return Fail(last);
}

Expected<void> SyncDir(const std::string& dir, const ReplaceSteps& steps) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Step(steps.open_dir, ErrnoError("open " + dir, errno)));
  if (auto synced = Sync(fd, dir); !synced) {
    ::close(fd);
    return Fail(Step(steps.sync_dir, synced.error()));
  }
  if (::close(fd) != 0) return Fail(Step(steps.close_dir, ErrnoError("close " + dir, errno)));
  return {};
}

bool IsLowerHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Expected<void> ReplaceFileWith(const std::string& path, const ReplaceWriter& write, const ReplaceSteps& steps) {
  auto temp = CreateTemp(path);
  if (!temp) return Fail(Step(steps.create, temp.error()));
  TempFile& file = **temp;
  // Whatever the umask, the owner can read the file back.
  if (::fchmod(file.fd(), 0600) != 0) return Fail(Step(steps.chmod, ErrnoError("chmod " + file.path(), errno)));
  if (auto written = write(file.fd(), file.path()); !written) return Fail(Step(steps.write, written.error()));
  if (auto synced = Sync(file.fd(), file.path()); !synced) return Fail(Step(steps.sync, synced.error()));
  if (file.Close() != 0) return Fail(Step(steps.close, ErrnoError("close " + file.path(), errno)));
  if (::rename(file.path().c_str(), path.c_str()) != 0) {
    return Fail(Step(steps.rename, ErrnoError(fmt::format("rename {} {}", file.path(), path), errno)));
  }
  file.Renamed();
  // The rename is durable only once the directory itself is synced.
  return SyncDir(SplitPath(path).dir, steps);
}

Expected<void> ReplaceFile(const std::string& path, std::string_view data, const ReplaceSteps& steps) {
  return ReplaceFileWith(
      path, [data](int fd, const std::string& temp_path) { return WriteAll(fd, data, temp_path); }, steps);
}

bool IsReplaceTemporary(std::string_view name, std::string_view target_name) {
  if (!HasPrefix(name, target_name)) return false;
  name.remove_prefix(target_name.size());
  if (target_name.empty()) {
    // Any target: a name of its own before the suffix.
    const std::size_t suffix = 1 + 2 * kRandomBytes + kTempSuffix.size();
    if (name.size() <= suffix) return false;
    name.remove_prefix(name.size() - suffix);
  }
  if (name.size() != 1 + 2 * kRandomBytes + kTempSuffix.size() || name[0] != '.' || !HasSuffix(name, kTempSuffix)) {
    return false;
  }
  return IsLowerHex(name.substr(1, 2 * kRandomBytes));
}

namespace {

void RemoveTemporariesAt(int dir, std::string_view target_name) {
  std::vector<std::string> names;
  (void)ListNamesAt(dir, names);
  for (const std::string& name : names) {
    // unlinkat without AT_REMOVEDIR leaves a directory of that name alone.
    if (IsReplaceTemporary(name, target_name)) ::unlinkat(dir, name.c_str(), 0);
  }
}

void RemoveTemporaries(const std::string& dir_path, std::string_view target_name) {
  UniqueFd dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) RemoveTemporariesAt(dir.get(), target_name);
}

}  // namespace

void RemoveReplaceLeftovers(const std::string& path) {
  const PathParts split = SplitPath(path);
  if (!split.name.empty()) RemoveTemporaries(split.dir, split.name);
}

void RemoveReplaceLeftoversIn(const std::string& dir) { RemoveTemporaries(dir, ""); }

void RemoveReplaceLeftoversAt(int dir_fd) { RemoveTemporariesAt(dir_fd, ""); }

}  // namespace rarada::base
