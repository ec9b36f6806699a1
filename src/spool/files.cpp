#include "spool/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/fd.h"
#include "base/fs.h"
#include "base/text.h"

namespace rarada::spool {

base::Expected<std::vector<std::string>> ListNames(const std::string& dir, const std::string& suffix) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return base::Fail(base::ErrnoError("open " + dir, errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(d.get());
    if (ent == nullptr) {
      if (errno != 0) return base::Fail(base::ErrnoError("readdirent " + dir, errno));
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == ".." || ent->d_type == DT_DIR || !base::HasSuffix(name, suffix)) continue;
    names.emplace_back(name);
  }
  return names;
}

base::Expected<FileInfo> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError("lstat " + path, errno));
  return FileInfo{S_ISDIR(st.st_mode), static_cast<std::int64_t>(st.st_size)};
}

base::Expected<void> WriteNewFile600(const std::string& path, const std::string& data) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return base::Fail(base::ErrnoError("open " + path, errno));
  // Whatever the umask, the owner can read the file back.
  if (::fchmod(fd.get(), 0600) != 0) return base::Fail(base::ErrnoError("chmod " + path, errno));
  if (auto ok = base::WriteAll(fd.get(), data, path); !ok) return ok;
  if (auto synced = base::Sync(fd.get(), path); !synced) return synced;
  if (::close(fd.release()) != 0) return base::Fail(base::ErrnoError("close " + path, errno));
  return {};
}

base::Expected<void> LockDir(int dir_fd, const std::string& dir) {
  // flock, not fcntl locks: those are per process, so a second open in the
  // same process would not see the first one's lock.
  while (::flock(dir_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return base::Fail(base::ErrnoError("flock " + dir, errno));
  }
  return {};
}

base::Expected<void> SyncDir(int dir_fd, const std::string& dir) { return base::Sync(dir_fd, dir); }

base::Expected<void> RenameNoReplace(const std::string& from, const std::string& to) {
  auto fail = [&](int err) { return base::Fail(base::ErrnoError("rename " + from + " " + to, err)); };
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return fail(errno);
  // The file system cannot rename without replacing: a hard link fails on
  // an existing name just the same.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return {};
  }
  int link_err = errno;
  if (link_err != EPERM && link_err != EOPNOTSUPP && link_err != ENOSYS) return fail(link_err);
  // No hard links either. The spool's lock keeps this process's writers
  // apart, so checking first is enough.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return fail(EEXIST);
  if (errno != ENOENT) return fail(errno);
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(errno);
  return {};
}

base::Expected<void> RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return base::Fail(base::ErrnoError("remove " + path, errno));
  return {};
}

}  // namespace rarada::spool
