#include "net/http_request_rules.h"

#include <algorithm>
#include <string>

#include "base/text.h"

namespace rarada::net {

namespace {

// The bytes of a token, looked up rather than searched for: every field
// name of every request is checked.
struct TokenBytes {
  bool token[256] = {};
  constexpr TokenBytes() {
    for (int c = 'a'; c <= 'z'; ++c) token[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) token[c] = true;
    for (int c = '0'; c <= '9'; ++c) token[c] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) token[static_cast<unsigned char>(c)] = true;
  }
};
constexpr TokenBytes kTokenBytes;

bool BreaksFraming(char c) { return c == '\r' || c == '\n' || c == '\0'; }

}  // namespace

bool IsHttpToken(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return kTokenBytes.token[static_cast<unsigned char>(c)]; });
}

base::Expected<void> CheckRequestFields(const HttpRequest& request) {
  if (!request.method.empty() && !IsHttpToken(request.method)) {
    return base::Fail("net/http: invalid method " + base::Quote(request.method));
  }
  for (const auto& [name, value] : request.headers) {
    if (!IsHttpToken(name)) return base::Fail("net/http: invalid header field name " + base::Quote(name));
    if (std::any_of(value.begin(), value.end(), BreaksFraming)) {
      return base::Fail("net/http: invalid header field value for " + base::Quote(name));
    }
  }
  if (request.body_source != nullptr && !request.body.empty()) {
    return base::Fail("net/http: a request has one body, not a text and a source");
  }
  if (request.body_source != nullptr && request.body_length < 0) {
    return base::Fail("net/http: negative body length " + std::to_string(request.body_length));
  }
  return {};
}

std::optional<std::uint16_t> RequestPort(std::string_view written, std::uint16_t fallback) {
  if (written.empty()) return fallback;
  unsigned value = 0;
  for (char c : written) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace rarada::net
