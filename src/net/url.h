// Absolute URLs as the HTTP client and its callers handle them, with the
// parse rules, escaping and request-target form of Go's net/url, so that a
// URL a user wrote is read and sent the way the rest of the system expects.
// User information is kept for the caller but never shown: Redacted() and
// every error text leave it out.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace rarada::net {

struct Url {
  std::string scheme;  // lower case
  // What follows "scheme:" when it is not "/..." ("mailto:x" gives "x");
  // such a URL has no authority and no path.
  std::string opaque;
  std::string username;
  std::string password;
  bool has_user = false;      // "user@" or "user:pass@" was written
  bool has_password = false;  // a ':' stood in the user information
  // The authority's host and optional port as written, decoded: "example.com",
  // "example.com:8080", "[::1]:443", "[fe80::1%en0]".
  std::string host;
  bool omit_host = false;  // "scheme:/path": no authority was written
  std::string path;      // decoded
  std::string raw_path;  // the path as written, kept only when it is not the default escaping of `path`
  std::string raw_query;  // without the '?'
  bool force_query = false;  // a '?' with nothing after it
  std::string fragment;      // decoded

  // The host without brackets and port ("::1", "example.com").
  std::string Hostname() const;
  // The port as written; "" when none.
  std::string Port() const;
  // The path in escaped form: `raw_path` when it is a valid encoding of
  // `path`, else `path` escaped.
  std::string EscapedPath() const;
  // The request-target of the request line: the escaped path ("/" when
  // empty) and the query.
  std::string RequestTarget() const;
  // The URL as text without any user information.
  std::string Redacted() const;
};

// Parses an absolute URL: "scheme:" then "//authority" and a path, or an
// opaque remainder. Errors read
// `parse "<url without user information>": <reason>`.
base::Expected<Url> ParseUrl(std::string_view text);

// application/x-www-form-urlencoded escaping of one component: everything
// but letters, digits and "-_.~" is %XX, a space is "+".
std::string QueryEscape(std::string_view text);
// Escaping of one path segment: as QueryEscape but "$&+:=@" stay and a
// space is %20.
std::string PathEscape(std::string_view text);
// A form body: "k=v&k2=v2", fields ordered by key (fields of one key keep
// their order), each side QueryEscape'd.
std::string EncodeForm(std::vector<std::pair<std::string, std::string>> fields);

// The absolute URL that `reference` (a redirect's Location: absolute,
// "//host/...", "/path", "relative", "?query" or "") names when read
// against `base` (RFC 3986, section 5.2): dot segments removed, the
// fragment dropped, the user information of `base` never carried over.
base::Expected<std::string> ResolveReference(const Url& base, std::string_view reference);

}  // namespace rarada::net
