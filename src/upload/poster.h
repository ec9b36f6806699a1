// What the artifact uploader needs of the zarn client, declared here so the
// uploader depends on no transport and tests can script the zarn's answers.
// The agent command adapts the client to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace rarada::upload {

// An artifact the zarn asks a fleet box for.
struct Upload {
  std::string id;      // the upload id: 32 lower-case hexadecimal digits
  std::string run_id;  // the browser run's id
  std::string kind;    // "trace", "video" or "screenshot"

  friend bool operator==(const Upload&, const Upload&) = default;
};

// The body of one upload.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to buf.size() bytes; 0 at the end of the body.
  virtual base::Expected<std::size_t> Read(std::span<char> buf) = 0;
  // Back to the first byte, so a request can be sent again; false when
  // the body cannot start over.
  virtual bool Rewind() { return false; }
};

class Poster {
 public:
  virtual ~Poster() = default;
  // Sends the artifact: `size` bytes read from `body`, declared as the
  // content length.
  virtual base::Expected<void> UploadArtifact(const base::Context& ctx, std::string_view upload_id,
                                              BodyReader& body, std::int64_t size) = 0;
  // Tells the zarn this box does not have the artifact.
  virtual base::Expected<void> ArtifactMissing(const base::Context& ctx, std::string_view upload_id) = 0;
  // True for the zarn's answer that it no longer waits for this upload
  // (the client's ErrUploadNotPending), which the uploader keeps quiet about.
  virtual bool NotPending(const base::Error& err) const = 0;
};

}  // namespace rarada::upload
