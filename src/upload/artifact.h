// One kept artifact of a failed browser run, opened for upload: the run id
// and the kind are checked before the disk is touched, and the file is
// reached from the artifact directory one element at a time without
// following a link, so nothing outside a run's own directory is ever read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "browser/wire/wire.h"
#include "upload/poster.h"

namespace rarada::upload {

// Where the browser runner keeps the artifacts of failed runs on a fleet box.
inline constexpr std::string_view kArtifactsDir = "/var/lib/rarada-browser-artifacts";

// "bc-" and 24 lower-case hexadecimal digits: the browser runner's run ids,
// which can never hold a path separator or "..".
using browser::wire::ValidRunID;
// 32 lower-case hexadecimal digits.
bool ValidUploadID(std::string_view id);

// An open artifact and the size it had when it was checked.
struct ArtifactFile {
  base::UniqueFd fd;
  std::int64_t size = 0;
  std::string path;  // for messages only
};

// The open failure, and whether it means the artifact is not here (absent,
// of no known kind, under a malformed run id, behind a link, not a regular
// file, empty or too large: the zarn is told it is missing) or only that it
// could not be read now (permissions, descriptor limits: the zarn asks again).
struct OpenFailure {
  base::Error err;
  bool missing = false;
};

// Opens <dir>/<run_id>/<file of kind> read-only: the directory `dir` by its
// path, the run's directory and the file relative to it with O_NOFOLLOW (the
// file also O_NONBLOCK, so a named pipe cannot stall the open). Checks in the
// order: kind, run id, open, status, regular file, size within 1..cap.
std::expected<ArtifactFile, OpenFailure> OpenArtifact(std::string_view dir, std::string_view run_id,
                                                      std::string_view kind);

// Yields the bytes of an open artifact from its start, never more than
// `limit`; read by offset, so it can start over.
class LimitedFileReader final : public BodyReader {
 public:
  LimitedFileReader(int fd, std::int64_t limit) : fd_(fd), limit_(limit) {}
  // Up to buf.size() bytes; 0 at the end (the limit or the file's end).
  base::Expected<std::size_t> Read(std::span<char> buf) override;
  bool Rewind() override;

 private:
  int fd_;
  std::int64_t limit_;
  std::int64_t offset_ = 0;
};

}  // namespace rarada::upload
