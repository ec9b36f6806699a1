// An HTTP/2 client connection over an already open stream (plain, with
// prior knowledge, or TLS), carrying one request: libnghttp2 does the
// framing, flow control and header compression, and every byte goes
// through the stream under the caller's context, so the run's deadline
// ends any wait. nghttp2 itself stays inside the .cpp.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/stream.h"

namespace rarada::addon::grpccheck {

struct H2Field {
  std::string name;  // lower case, as HTTP/2 sends it
  std::string value;
};
using H2Fields = std::vector<H2Field>;

// The value of the first field named `name` (compared without regard to
// case), or empty.
std::string FieldValue(const H2Fields& fields, std::string_view name);

struct H2Request {
  std::string method;
  std::string scheme;
  std::string authority;
  std::string path;
  H2Fields fields;  // regular header fields, after the pseudo-header fields
  std::string body;
};

struct H2Head {
  int status = 0;   // the final (non-1xx) answer's status code
  H2Fields fields;  // its regular header fields
};

struct H2Limits {
  // Body bytes kept; reaching it ends the body read.
  std::size_t body = 0;
  // The answer's header and trailer fields together, each counted as its
  // name, its value and 32 (the size HPACK gives a field).
  std::size_t header_bytes = 0;
};

class H2Client {
 public:
  // Sends the client preface and settings over `stream`, which must outlive
  // the client. The error is the stream's.
  static base::Expected<std::unique_ptr<H2Client>> Open(const base::Context& ctx, net::Stream& stream,
                                                        H2Limits limits);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Sends the request with its body and waits for the final answer's head.
  base::Expected<H2Head> Send(const base::Context& ctx, const H2Request& request);

  // The answer's body, read until the stream ends or until the body limit
  // is reached; what comes beyond the limit is not kept.
  base::Expected<std::string> ReadBody(const base::Context& ctx);

  // The trailer fields, once ReadBody has read the body to its end.
  const H2Fields& Trailers() const;

  struct Session;  // the nghttp2 session and what its callbacks collect

 private:
  explicit H2Client(std::unique_ptr<Session> session);
  std::unique_ptr<Session> session_;
};

}  // namespace rarada::addon::grpccheck
