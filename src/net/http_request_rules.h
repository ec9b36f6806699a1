// What a request must satisfy before any byte of it is sent: a method that
// is an HTTP token and header fields that cannot break the request's
// framing (a name that is a token, a value without CR, LF or NUL). Caller
// input such as a check's `headers:` reaches the wire only through here.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "net/http.h"

namespace rarada::net {

// RFC 9110 token: one or more of ALPHA, DIGIT and "!#$%&'*+-.^_`|~".
bool IsHttpToken(std::string_view text);

// `net/http: invalid method "GE T"`, `net/http: invalid header field name
// "X Y"`, or `net/http: invalid header field value for "X"` (the value is
// never shown: it may be a credential). An empty method stands for GET.
// A body source comes without a text body and with a length of 0 or more.
base::Expected<void> CheckRequestFields(const HttpRequest& request);

// The port a request goes to: the one written in its URL (decimal digits,
// 1 to 65535), or `fallback` when none is written; none when the written
// one is out of range.
std::optional<std::uint16_t> RequestPort(std::string_view written, std::uint16_t fallback);

}  // namespace rarada::net
