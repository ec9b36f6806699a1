#include "upload/artifact.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/text.h"
#include "browser/wire/wire.h"

namespace rarada::upload {
namespace {

bool LowerHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// The open failures that say the artifact is not (or not fitly) here: no
// such entry, a path element that is not a directory, a symbolic link
// refused by O_NOFOLLOW, and a socket or device where a file should be.
// Anything else (EACCES, EMFILE, ENFILE, ENOMEM, EIO, ...) may pass.
bool MeansAbsent(int err) {
  return err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENXIO || err == ENODEV;
}

// The platform's own invalid-argument error, as a directory, pipe, socket or
// device in a file's place is described.
base::Error InvalidArgument() {
  char buf[128];
  return base::Error::Typed(strerror_r(EINVAL, buf, sizeof buf), base::SysErrno{EINVAL});
}

std::unexpected<OpenFailure> Missing(base::Error err) { return std::unexpected(OpenFailure{std::move(err), true}); }

std::unexpected<OpenFailure> OpenFailed(std::string_view path, int err) {
  return std::unexpected(OpenFailure{base::ErrnoError("open " + std::string(path), err), MeansAbsent(err)});
}

}  // namespace

bool ValidUploadID(std::string_view id) { return id.size() == 32 && LowerHex(id); }

std::expected<ArtifactFile, OpenFailure> OpenArtifact(std::string_view dir, std::string_view run_id,
                                                      std::string_view kind) {
  const std::optional<std::string_view> file_name = browser::wire::ArtifactFile(kind);
  if (!file_name) return Missing(base::Error::New(fmt::format("kind {}: not an artifact kind", base::Quote(kind))));
  if (!ValidRunID(run_id)) return Missing(base::Error::New(fmt::format("run {}: not a run id", base::Quote(run_id))));

  const std::string root_path(dir);
  const std::string run_path = Join(dir, run_id);
  const std::string path = Join(run_path, *file_name);

  // The artifact directory is the agent's own setting and may be reached
  // through a link; below it, nothing is.
  base::UniqueFd root(::open(root_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return OpenFailed(root_path, errno);
  base::UniqueFd run(::openat(root.get(), std::string(run_id).c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!run) return OpenFailed(run_path, errno);
  base::UniqueFd file(::openat(run.get(), std::string(*file_name).c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return OpenFailed(path, errno);

  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    return std::unexpected(OpenFailure{base::ErrnoError("stat " + path, errno), false});
  }
  if (!S_ISREG(st.st_mode)) return Missing(base::Errorf("{}: {}", path, InvalidArgument()));
  std::int64_t size = st.st_size;
  const std::int64_t cap = browser::wire::ArtifactCap(kind);
  if (size < 1 || size > cap) {
    return Missing(base::Error::New(fmt::format("{}: {} bytes, outside 1..{}", path, size, cap)));
  }
  return ArtifactFile{std::move(file), size, path};
}

base::Expected<std::size_t> LimitedFileReader::Read(std::span<char> buf) {
  for (;;) {
    std::size_t want =
        static_cast<std::size_t>(std::min<std::int64_t>(limit_ - offset_, static_cast<std::int64_t>(buf.size())));
    if (want == 0) return 0;
    ssize_t n = ::pread(fd_, buf.data(), want, static_cast<off_t>(offset_));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read", errno));
    }
    offset_ += n;
    return static_cast<std::size_t>(n);
  }
}

bool LimitedFileReader::Rewind() {
  offset_ = 0;
  return true;
}

}  // namespace rarada::upload
