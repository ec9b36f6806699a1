// The head of an HTTP/1.1 response (status line and header fields) read
// from a BufferedReader, for callers that speak HTTP on a connection of
// their own: whatever follows the head stays in the reader.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/buffered_reader.h"

namespace rarada::net {

struct ResponseHead {
  std::string proto;   // "HTTP/1.1"
  int status = 0;      // 101
  std::string reason;  // "Switching Protocols"
  // Canonical field names ("Sec-Websocket-Accept"), each with its values in
  // the order the lines came.
  std::map<std::string, std::vector<std::string>> fields;

  // The first value of `name` (any case), or empty.
  std::string Get(std::string_view name) const;
  const std::vector<std::string>* Values(std::string_view name) const;
};

// "content-type" → "Content-Type": the first letter and every letter after
// a hyphen upper case, the rest lower case. A name holding a byte that no
// token may hold is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Reads the status line and the fields up to the blank line. A source error
// is returned unchanged; the stream ending early gives ErrUnexpectedEof()
// (ErrEof() before the first byte); a malformed line gives
// "malformed HTTP response %q", "malformed HTTP version %q",
// "malformed HTTP status code %q" or "malformed MIME header line: %q".
base::Expected<ResponseHead> ReadResponseHead(BufferedReader& reader);

}  // namespace rarada::net
