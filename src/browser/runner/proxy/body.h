// Moving a message body across the proxy as it arrives, in whichever of the
// framings HTTP/1.1 allows, without holding it whole.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "browser/runner/proxy/http_head.h"
#include "net/buffered_reader.h"

namespace rarada::browser::runner {

// Where body bytes go.
using BodySink = std::function<base::Expected<void>(std::string_view)>;

// Reads the body `framing` describes from `src` and hands its bytes to
// `sink`; a chunked body is decoded (its trailer fields are dropped). A body
// that ends early fails with ErrUnexpectedEof(); a malformed chunk with
// "malformed chunked encoding".
base::Expected<void> CopyBody(net::BufferedReader& src, const BodyFraming& framing, const BodySink& sink);

// The sink that writes its bytes as chunks through `write`; Finish writes the
// last chunk.
class ChunkedSink {
 public:
  explicit ChunkedSink(BodySink write) : write_(std::move(write)) {}
  base::Expected<void> operator()(std::string_view data) const;
  base::Expected<void> Finish() const;

 private:
  BodySink write_;
};

}  // namespace rarada::browser::runner
