// A streaming gzip decoder (RFC 1952, members one after another as one
// stream) for a body the HTTP client asked to be compressed, so that what
// it keeps is bounded by the decoded size and not by the bytes sent.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace rarada::net {

class GzipDecoder {
 public:
  // Takes decoded bytes; false stops the decoding (the caller has enough).
  using Sink = std::function<bool(std::string_view decoded)>;

  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decodes the next part of the stream into `sink`. Gives false once the
  // sink has stopped it; fails with "gzip: ..." on data that is no gzip.
  base::Expected<bool> Write(std::string_view encoded, const Sink& sink);
  // After the last Write: fails with "gzip: unexpected EOF" when the stream
  // stopped inside a member. A stream given no bytes at all is empty.
  base::Expected<void> Finish() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rarada::net
