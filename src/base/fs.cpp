#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fd.h"

namespace rarada::base {
namespace {

Error NotOwn(const std::string& path, const OwnDirRule& rule, std::string_view why) {
  return Error::New(fmt::format("{} is not the {}'s own directory: {}", path, rule.owner, why));
}

}  // namespace

Expected<UniqueFd> OpenOwnDirAt(int at, const std::string& name, const std::string& path, const OwnDirRule& rule) {
  UniqueFd fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    struct stat st {};
    if ((err == ELOOP || err == ENOTDIR) && ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return Fail(NotOwn(path, rule, "it is a symbolic link"));
      if (!S_ISDIR(st.st_mode)) return Fail(NotOwn(path, rule, "it is not a directory"));
    }
    return Fail(ErrnoError("open " + path, err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError("stat " + path, errno));
  if (st.st_uid != rule.uid) {
    return Fail(NotOwn(path, rule, fmt::format("it is owned by uid {}, not {}", st.st_uid, rule.uid)));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail(NotOwn(path, rule, fmt::format("it is writable by its group or others (mode {:04o})", st.st_mode & 07777)));
  }
  return fd;
}

Expected<UniqueFd> OpenOwnDir(const std::string& path, const OwnDirRule& rule) {
  return OpenOwnDirAt(AT_FDCWD, path, path, rule);
}

Expected<UniqueFd> MakeOwnDir(const std::string& path, mode_t mode, const OwnDirRule& rule,
                              std::string_view create_step, std::string_view open_step) {
  auto fd = OpenOwnDir(path, rule);
  // ENOTDIR: an element above it is missing or no directory, which the
  // making reports.
  if (!fd && (ErrnoOf(fd.error()) == ENOENT || ErrnoOf(fd.error()) == ENOTDIR)) {
    if (auto made = MkdirAll(path, mode); !made) return Fail(Wrap(create_step, made.error()));
    fd = OpenOwnDir(path, rule);
  }
  if (!fd) return Fail(Wrap(open_step, fd.error()));
  return fd;
}

Expected<UniqueFd> MakeOwnDirAt(int parent, const std::string& parent_path, std::string_view sub, mode_t mode,
                                const OwnDirRule& rule) {
  UniqueFd current;
  int at = parent;
  std::string path = parent_path;
  std::size_t start = 0;
  while (start < sub.size()) {
    std::size_t end = sub.find('/', start);
    if (end == std::string_view::npos) end = sub.size();
    const std::string name(sub.substr(start, end - start));
    start = end + 1;
    if (name.empty() || name == ".") continue;
    path += "/" + name;
    if (name == "..") return Fail(NotOwn(path, rule, "it leads out of its parent"));
    if (::mkdirat(at, name.c_str(), mode) != 0 && errno != EEXIST) return Fail(ErrnoError("mkdir " + path, errno));
    auto opened = OpenOwnDirAt(at, name, path, rule);
    if (!opened) return Fail(opened.error());
    current = std::move(*opened);
    at = current.get();
  }
  if (!current) return Fail(NotOwn(path, rule, "it is its parent"));
  return current;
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

Expected<void> Sync(int fd, std::string_view path) {
  if (::fsync(fd) != 0) return Fail(ErrnoError(fmt::format("fsync {}", path), errno));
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
