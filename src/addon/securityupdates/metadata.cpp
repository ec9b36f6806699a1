#include "addon/securityupdates/metadata.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "addon/securityupdates/line_scanner.h"
#include "base/fd.h"
#include "base/text.h"

namespace rarada::addon::securityupdates {

namespace {

constexpr std::size_t kMaxFieldName = 64;
constexpr std::size_t kMaxFieldValue = 1024;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

base::Expected<std::vector<std::string>> ListNames(DIR* dir) {
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return base::Fail(base::ErrnoError("readdir", errno));
      break;
    }
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

base::WallTime ModTime(const struct stat& st) {
  return base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

base::Error SizeInvalid() { return base::Error::New("apt release metadata size is invalid"); }

// Opened without following a link and without blocking, and read only when
// it is a regular file, so that a FIFO or a device named like a release
// file cannot hang the check; never more than the limit and one byte.
base::Expected<std::string> ReadRelease(int dir_fd, const std::string& name, const std::string& path) {
  base::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return base::Fail(base::Wrap("read apt metadata", base::ErrnoError("open " + path, errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return base::Fail(base::Wrap("read apt metadata", base::ErrnoError("fstat " + path, errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(base::Error::New("read apt metadata: " + base::Quote(path) + " is not a regular file"));
  }
  std::string data;
  char buf[16384];
  while (data.size() <= kMaxReleaseBytes) {
    const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, kMaxReleaseBytes + 1 - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Wrap("read apt metadata", base::ErrnoError("read " + path, errno)));
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  // The file may have changed since it was listed.
  if (data.empty() || data.size() > kMaxReleaseBytes) return base::Fail(SizeInvalid());
  return data;
}

}  // namespace

base::Expected<ReleaseFields> ParseRelease(std::string_view data) {
  ReleaseFields fields;
  LineScanner lines(data);
  std::string_view line;
  while (lines.Next(line)) {
    if (base::HasPrefix(line, "-----BEGIN PGP SIGNATURE-----")) break;
    if (base::HasPrefix(line, " ") || base::TrimSpace(line).empty()) continue;
    if (base::HasPrefix(line, "-----BEGIN PGP SIGNED MESSAGE-----") || base::HasPrefix(line, "Hash:")) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return base::Fail("malformed release field");
    const std::string_view name = base::TrimSpace(line.substr(0, colon));
    const std::string_view value = base::TrimSpace(line.substr(colon + 1));
    if (name.empty() || name.size() > kMaxFieldName || value.size() > kMaxFieldValue || fields.contains(name)) {
      return base::Fail("invalid or duplicate release field");
    }
    fields.emplace(std::string(name), std::string(value));
  }
  if (lines.Err()) return base::Fail(lines.Err());
  auto non_empty = [&](std::string_view key) {
    auto it = fields.find(key);
    return it != fields.end() && !it->second.empty();
  };
  if (!non_empty("Suite") && !non_empty("Codename")) return base::Fail("release has no suite or codename");
  return fields;
}

bool IsSecurityRelease(const ReleaseFields& fields) {
  auto field = [&](std::string_view key) -> std::string_view {
    auto it = fields.find(key);
    return it == fields.end() ? std::string_view() : std::string_view(it->second);
  };
  if (field("Label") == "Debian-Security") return true;
  return field("Origin") == "Debian" &&
         (base::HasSuffix(field("Suite"), "-security") || base::HasSuffix(field("Codename"), "-security"));
}

base::Expected<MetadataStatus> SystemMetadata::Read(base::WallTime now) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(lists_dir_.c_str()));
  if (!dir) return base::Fail(base::Wrap("read apt lists", base::ErrnoError("open " + lists_dir_, errno)));
  auto names = ListNames(dir.get());
  if (!names) return base::Fail(base::Wrap("read apt lists", names.error()));

  MetadataStatus status;
  std::optional<base::WallTime> newest;
  int count = 0;
  for (const std::string& name : *names) {
    if (!base::HasSuffix(name, "Release")) continue;  // "InRelease" ends so too
    const std::string path = lists_dir_ + "/" + name;
    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return base::Fail(base::Wrap("stat apt metadata", base::ErrnoError("lstat " + path, errno)));
    }
    if (S_ISDIR(st.st_mode)) continue;
    if (++count > kMaxReleaseFiles) return base::Fail("apt release-file budget exceeded");
    if (st.st_size < 1 || static_cast<std::size_t>(st.st_size) > kMaxReleaseBytes) return base::Fail(SizeInvalid());
    auto data = ReadRelease(::dirfd(dir.get()), name, path);
    if (!data) return base::Fail(data.error());
    auto fields = ParseRelease(*data);
    if (!fields) return base::Fail(base::Wrap("parse apt metadata", fields.error()));
    if (IsSecurityRelease(*fields)) {
      for (const char* key : {"Suite", "Codename"}) {
        auto it = fields->find(key);
        if (it != fields->end() && !it->second.empty()) status.security_suites.insert(it->second);
      }
      status.has_security = true;
    }
    const base::WallTime modified = ModTime(st);
    if (!newest || modified > *newest) newest = modified;
  }
  if (!newest) return base::Fail("apt metadata is missing");
  status.age = std::max(base::Duration::zero(), std::chrono::duration_cast<base::Duration>(now - *newest));

  struct stat marker {};
  if (::stat(reboot_path_.c_str(), &marker) == 0) {
    status.reboot_required = true;
  } else if (errno != ENOENT) {
    return base::Fail(base::Wrap("read reboot-required signal", base::ErrnoError("stat " + reboot_path_, errno)));
  }
  return status;
}

}  // namespace rarada::addon::securityupdates
