// The HTTP seam: one request in, one answer out. The zarn client's version
// handshake wraps a transport; the libcurl client implements it; tests put a
// scripted transport in its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace rarada::net {

struct Url;

class Network;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` (ASCII case-insensitive).
std::optional<std::string> FindHeader(const HttpHeaders& headers, std::string_view name);

// A request body read as it is sent, so a large one never sits in memory
// whole. The caller owns it for the length of the exchange.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Up to buf.size() bytes; 0 only at the end. The transport stops after
  // the declared length whatever the source would still give.
  virtual base::Expected<std::size_t> Read(std::span<char> buf) = 0;
  // Back to the first byte, for a request the transport must send again on
  // a fresh connection; false when the source cannot.
  virtual bool Rewind() { return false; }
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// URL
  // `url` already parsed by a caller that keeps it for many requests; null:
  // the transport parses `url`. Must outlive the round trip, and must be
  // cleared whenever `url` changes.
  const Url* parsed_url = nullptr;
  // Sent exactly as given, in order; nothing else is added but Host and,
  // for a body, Content-Length.
  HttpHeaders headers;
  std::string body;
  // When set, the body is read from here instead, `body_length` bytes of
  // it, declared as the Content-Length; `body` must then be empty.
  BodySource* body_source = nullptr;
  std::int64_t body_length = 0;
  // Bound of the whole exchange (connect, answer, body); 0: only ctx bounds it.
  base::Duration timeout{0};
  // Bytes of answer body kept. A longer body is cut there, silently, with
  // `body_truncated` set; the rest is not read and the connection is closed
  // rather than kept.
  std::size_t max_body_bytes = 32u << 20;
};

// How long the phases of one exchange took, as the client measured them on
// the system's monotonic clock. A kept-alive connection that was reused has
// no connect and no TLS phase.
struct HttpTimings {
  base::Duration connect{0};     // the TCP connect (to the proxy when proxied)
  base::Duration tls{0};         // the TLS handshake with the target (over a tunnel when proxied)
  base::Duration first_byte{0};  // from the start of RoundTrip to the first byte of the answer
  base::Duration total{0};       // from the start of RoundTrip to the end of the body
  bool reused = false;           // the request went over a kept connection
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;
  bool body_truncated = false;
  // The answer's status line and headers arrived, but its body did not
  // (cut, reset, past the time-out or the caller's end): `body` holds what
  // was read and this says why the rest is missing. Empty for a whole body.
  base::Error body_error;
  // "ip:port" of the peer that answered, when known.
  std::string remote_address;
  HttpTimings timings;

  std::optional<std::string> Header(std::string_view name) const { return FindHeader(headers, name); }
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // A transport failure (no answer) is an error; the context's own end
  // shows as an error whose chain holds ErrCanceled/ErrDeadlineExceeded; an
  // exchange past `request.timeout` as ErrHttpTimeout. Any answer, whatever
  // its status, is a response, from the moment its status line and headers
  // are in: a body that then fails is told in `body_error`, not as a
  // failure, because the peer has already given its verdict.
  virtual base::Expected<HttpResponse> RoundTrip(const base::Context& ctx, const HttpRequest& request) = 0;
};

// "http: request timed out": the request's own time-out passed.
const base::Error& ErrHttpTimeout();

}  // namespace rarada::net
