#include "sensor/servicewatch/unit_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/text.h"
#include "sensor/observe/canonical_hash.h"

namespace rarada::sensor::servicewatch {
namespace {

base::Error Unsafe(const std::string& path) {
  return base::Error::New(fmt::format("unsafe unit file {}", base::Quote(path)));
}

// The content, or nothing when no file is there.
base::Expected<std::optional<std::string>> ReadUnitFile(const std::string& path) {
  // O_NONBLOCK: a FIFO in place of a unit file must not hold the open up.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd && errno == ENOENT) return std::nullopt;
  if (!fd) return base::Fail(base::ErrnoError("open " + path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path, errno));
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxUnitFileBytes) {
    return base::Fail(Unsafe(path));
  }
  // Reading goes on one byte past the bound, so a file that grew since
  // fstat is told and refused rather than cut.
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
  if (data.size() > kMaxUnitFileBytes) return base::Fail(Unsafe(path));
  return std::optional<std::string>(std::move(data));
}

}  // namespace

base::Expected<std::string> HashUnitFiles(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  // The content of each non-empty path in order; none for a missing file.
  std::vector<std::optional<std::string>> contents;
  contents.reserve(paths.size());
  for (const std::string& path : paths) {
    if (path.empty()) continue;
    auto content = ReadUnitFile(path);
    if (!content) return base::Fail(content.error());
    contents.push_back(std::move(*content));
  }
  if (contents.empty()) return std::string();
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  for (const std::string& path : paths) {
    if (path.empty()) continue;
    const std::optional<std::string>& content = contents[i++];
    if (content) {
      fields.push_back(path);
      fields.push_back(*content);
    } else {
      fields.push_back(kMissingUnitFileMarker);
      fields.push_back(path);
    }
  }
  return observe::CanonicalHash(fields);
}

}  // namespace rarada::sensor::servicewatch
