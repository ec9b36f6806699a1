// The strict HTTP/1.1 reading the egress proxy does on the sandbox's side:
// a request head whose every line ends in CRLF, without folded lines, with
// token names and clean values, and exactly one way of telling its body's
// length. Anything a front end and a back end could read two ways is
// refused, so no request can smuggle another past the proxy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/buffered_reader.h"

namespace rarada::browser::runner {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// How a message's body is delimited.
struct BodyFraming {
  enum class Kind { kNone, kLength, kChunked, kUntilClose };
  Kind kind = Kind::kNone;
  std::int64_t length = 0;  // kLength
};

struct RequestHead {
  std::string method;
  std::string target;   // as written on the request line
  int minor = 1;        // HTTP/1.<minor>
  HeaderFields fields;  // names as written, in order
  BodyFraming body;

  // The first value of `name` (any case), if any.
  std::optional<std::string> Get(std::string_view name) const;
  // Whether the client asked to keep the connection after this exchange.
  bool KeepAlive() const;
};

// The most a request head may take: its lines are read within this buffer.
inline constexpr std::size_t kMaxHeadLine = 16384;
inline constexpr std::size_t kMaxHeadFields = 200;

// Reads one request head. ErrEof() when the stream ends before its first
// byte; a malformed or ambiguous head gives an error whose text is the
// answer's reason.
base::Expected<RequestHead> ReadRequestHead(net::BufferedReader& reader);

// One line that ends in CRLF, without it; a bare LF is refused.
base::Expected<std::string> ReadCrlfLine(net::BufferedReader& reader);

// The nine hop-by-hop headers, and every name the message's Connection
// headers list: none of them crosses the proxy.
bool IsHopByHop(std::string_view name);
HeaderFields EndToEnd(const HeaderFields& fields);

// The length of a body from its Content-Length and Transfer-Encoding
// fields: two lengths, a length beside a transfer coding, a coding other
// than chunked or a length that is not decimal digits are refused.
base::Expected<BodyFraming> RequestFraming(const HeaderFields& fields);

}  // namespace rarada::browser::runner
