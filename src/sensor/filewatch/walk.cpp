#include "sensor/filewatch/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace rarada::sensor::filewatch {

base::Expected<std::vector<DirItem>> ListSorted(int dirfd, const std::string& full_path) {
  // The stream takes its own descriptor, so the caller's stays open for the
  // steps relative to it.
  base::UniqueFd dir(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
  if (!dir) return base::Fail(base::ErrnoError("read directory " + full_path, errno));
  DIR* stream = ::fdopendir(dir.get());
  if (stream == nullptr) return base::Fail(base::ErrnoError("read directory " + full_path, errno));
  (void)dir.release();  // the stream owns it now
  std::vector<DirItem> items;
  int err = 0;
  for (;;) {
    errno = 0;
    dirent* d = ::readdir(stream);
    if (d == nullptr) {
      err = errno;
      break;
    }
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    items.push_back(DirItem{d->d_name, d->d_type});
  }
  ::closedir(stream);
  if (err != 0) return base::Fail(base::ErrnoError("read directory " + full_path, err));
  std::sort(items.begin(), items.end(), [](const DirItem& a, const DirItem& b) { return a.name < b.name; });
  return items;
}

base::Expected<base::UniqueFd> OpenDirectory(int dirfd, const std::string& name, const std::string& full_path) {
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + full_path, errno));
  return base::UniqueFd(fd);
}

base::Expected<bool> IsDirectory(int dirfd, const DirItem& item, const std::string& full_path) {
  if (item.type != DT_UNKNOWN) return item.type == DT_DIR;
  struct stat st {};
  if (::fstatat(dirfd, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return base::Fail(base::ErrnoError("lstat " + full_path, errno));
  }
  return S_ISDIR(st.st_mode);
}

bool Vanished(int errnum) { return errnum == ENOENT || errnum == ENOTDIR || errnum == ELOOP; }

}  // namespace rarada::sensor::filewatch
