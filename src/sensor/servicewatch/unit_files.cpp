#include "sensor/servicewatch/unit_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "base/fd.h"
#include "sensor/observe/canonical_hash.h"

namespace rarada::sensor::servicewatch {
namespace {

// /dev/null's fixed device number: a unit file that is it is a mask.
bool IsDevNull(const struct stat& st) {
  return S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3;
}

bool Unsafe(const struct stat& st) {
  return !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxUnitFileBytes;
}

// The fields one file gives: its path and content, or its marker and path.
struct FileFields {
  std::string_view marker;  // empty when `content` holds the file
  std::string content;
};

base::Expected<FileFields> ReadUnitFile(const std::string& path) {
  // Judged before it is opened: opening a device can do something.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return FileFields{kMissingUnitFileMarker, {}};
    return base::Fail(base::ErrnoError("stat " + path, errno));
  }
  if (IsDevNull(st)) return FileFields{kMaskedUnitFileMarker, {}};
  if (Unsafe(st)) return FileFields{kUnsafeUnitFileMarker, {}};
  // O_NONBLOCK: a FIFO put in its place since must not hold the open up.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd && errno == ENOENT) return FileFields{kMissingUnitFileMarker, {}};
  if (!fd) return base::Fail(base::ErrnoError("open " + path, errno));
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path, errno));
  if (IsDevNull(st)) return FileFields{kMaskedUnitFileMarker, {}};
  if (Unsafe(st)) return FileFields{kUnsafeUnitFileMarker, {}};
  // Reading goes on one byte past the bound, so a file that grew since
  // fstat is told rather than cut.
  std::string data;
  char buf[16384];
  while (data.size() <= kMaxUnitFileBytes) {
    const std::size_t want = std::min(sizeof buf, kMaxUnitFileBytes + 1 - data.size());
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read " + path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  if (data.size() > kMaxUnitFileBytes) return FileFields{kUnsafeUnitFileMarker, {}};
  return FileFields{{}, std::move(data)};
}

}  // namespace

base::Expected<std::string> HashUnitFiles(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  std::erase(paths, std::string());
  if (paths.empty()) return std::string();
  std::vector<FileFields> files;
  files.reserve(paths.size());
  for (const std::string& path : paths) {
    auto read = ReadUnitFile(path);
    if (!read) return base::Fail(read.error());
    files.push_back(std::move(*read));
  }
  std::vector<std::string_view> fields;
  fields.reserve(2 * paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (files[i].marker.empty()) {
      fields.push_back(paths[i]);
      fields.push_back(files[i].content);
    } else {
      fields.push_back(files[i].marker);
      fields.push_back(paths[i]);
    }
  }
  return observe::CanonicalHash(fields);
}

}  // namespace rarada::sensor::servicewatch
