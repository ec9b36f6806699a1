#include "base/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/fd.h"

namespace rarada::base {
namespace {

// Each level holds one descriptor while it removes the level below.
constexpr int kMaxDepth = 256;

struct Removal {
  std::string shown;  // the tree's root, for the error text
  Error first{};

  void Note(int errnum) {
    if (!first) first = ErrnoError("remove " + shown, errnum);
  }
};

void RemoveEntry(int dir_fd, const std::string& name, dev_t device, int depth, Removal& removal);

void RemoveEntries(int dir_fd, dev_t device, int depth, Removal& removal) {
  std::vector<std::string> names;
  if (const int failed = ListNamesAt(dir_fd, names); failed != 0) removal.Note(failed);
  for (const std::string& name : names) RemoveEntry(dir_fd, name, device, depth, removal);
}

void RemoveEntry(int dir_fd, const std::string& name, dev_t device, int depth, Removal& removal) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) removal.Note(errno);
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) removal.Note(errno);
    return;
  }
  if (st.st_dev != device) {
    removal.Note(EXDEV);
    return;
  }
  if (depth >= kMaxDepth) {
    removal.Note(ELOOP);
    return;
  }
  {
    UniqueFd child(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child) {
      if (errno != ENOENT) removal.Note(errno);
      return;
    }
    // The directory may have been swapped for another since the look above.
    struct stat opened {};
    if (::fstat(child.get(), &opened) != 0 || opened.st_dev != device) {
      removal.Note(EXDEV);
      return;
    }
    RemoveEntries(child.get(), device, depth + 1, removal);
  }
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) removal.Note(errno);
}

}  // namespace

int ListNamesAt(int dir_fd, std::vector<std::string>& names) {
  const int copy = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return errno;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int failed = errno;
    ::close(copy);
    return failed;
  }
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int listed = errno;
  ::closedir(dir);
  return listed;
}

Expected<void> RemoveTreeAt(int dir_fd, std::string_view name, std::string_view shown) {
  Removal removal{std::string(shown)};
  const std::string entry(name);
  struct stat root {};
  if (::fstatat(dir_fd, entry.c_str(), &root, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Fail(ErrnoError("remove " + removal.shown, errno));
  }
  // The tree's own file system is the one the removal stays on.
  RemoveEntry(dir_fd, entry, root.st_dev, 0, removal);
  if (removal.first) return Fail(removal.first);
  return {};
}

Expected<void> RemoveTree(const std::string& path) {
  std::string parent = ".";
  std::string name = path;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  if (const auto slash = name.rfind('/'); slash != std::string::npos) {
    parent = slash == 0 ? "/" : name.substr(0, slash);
    name = name.substr(slash + 1);
  }
  if (name.empty() || name == "." || name == ".." || name == "/") {
    return Fail(ErrnoError("remove " + path, EINVAL));
  }
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT) return {};
    return Fail(ErrnoError("remove " + path, errno));
  }
  return RemoveTreeAt(dir.get(), name, path);
}

}  // namespace rarada::base
