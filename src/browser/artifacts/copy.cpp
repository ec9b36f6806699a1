#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/replace_file.h"
#include "browser/artifacts/store.h"
#include "browser/wire/wire.h"

namespace rarada::browser::artifacts {
namespace {

// Opens each element of `path` below `dir_fd` without following a link, so
// no name in the scratch directory (which the sandbox wrote) leads out of
// it. The last element is opened with `flags` (O_NOFOLLOW added).
base::Expected<base::UniqueFd> OpenBeneath(int dir_fd, const std::string& path, int flags) {
  base::UniqueFd held;
  int at = dir_fd;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string element = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (element.empty() || element == "." || element == "..") return base::Fail(base::ErrnoError("open " + path, EINVAL));
    const bool last = slash == std::string::npos;
    const int open_flags = (last ? flags : O_RDONLY | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC;
    base::UniqueFd next(::openat(at, element.c_str(), open_flags));
    if (!next) return base::Fail(base::ErrnoError("open " + path, errno));
    held = std::move(next);
    at = held.get();
    if (last) return held;
    start = slash + 1;
  }
}

base::Error NotRegular(const std::string& path) { return base::Errorf("{}: not a regular file", path); }

}  // namespace

base::Expected<wire::Artifact> CopyArtifact(int dir_fd, const std::string& path, const std::string& dest,
                                            std::int64_t cap) {
  // The look before the open keeps a named pipe or device from being opened
  // at all; the look after it judges the file actually opened.
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos) {
    auto parent = OpenBeneath(dir_fd, path.substr(0, slash), O_RDONLY | O_DIRECTORY);
    if (!parent) return base::Fail(parent.error());
    struct stat st {};
    if (::fstatat(parent->get(), path.c_str() + slash + 1, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return base::Fail(base::ErrnoError("stat " + path, errno));
    }
    if (!S_ISREG(st.st_mode)) return base::Fail(NotRegular(path));
  }
  auto source = OpenBeneath(dir_fd, path, O_RDONLY | O_NONBLOCK);
  if (!source) {
    // A link where the file should be.
    if (base::ErrnoOf(source.error()) == ELOOP) return base::Fail(NotRegular(path));
    return base::Fail(source.error());
  }
  struct stat st {};
  if (::fstat(source->get(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(NotRegular(path));
  if (st.st_size > cap) return base::Fail(fmt::format("{}: {} bytes, over its cap of {}", path, st.st_size, cap));

  // Written through a temporary name and synced: a crash leaves no torn
  // copy under the artifact's own name for the agent to upload.
  base::Sha256Hasher digest;
  std::int64_t copied = 0;
  const int from = source->get();
  auto copy = [&](int out, const std::string& out_path) -> base::Expected<void> {
    char buf[65536];
    while (copied <= cap) {
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(sizeof buf, cap + 1 - copied));
      const ssize_t n = ::read(from, buf, want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::ErrnoError("read " + path, errno));
      }
      if (n == 0) break;
      const std::string_view chunk(buf, static_cast<std::size_t>(n));
      if (auto written = base::WriteAll(out, chunk, out_path); !written) return base::Fail(written.error());
      digest.Update(chunk);
      copied += n;
    }
    if (copied == 0) return base::Fail(fmt::format("{}: empty", path));
    if (copied > cap) return base::Fail(fmt::format("{}: grew past its cap of {}", path, cap));
    return {};
  };
  const std::string create = "create " + dest;
  if (auto kept = base::ReplaceFileWith(dest, copy, {.create = create, .write = ""}); !kept) {
    return base::Fail(kept.error());
  }
  wire::Artifact artifact;
  artifact.bytes = copied;
  artifact.sha256 = base::HexEncode(digest.Finish());
  return artifact;
}

}  // namespace rarada::browser::artifacts
