// The error of a name resolution: "lookup <name>: <reason>", as every check
// shows it, with the flags callers branch on (not found, timed out).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace rarada::net {

inline constexpr std::string_view kNoSuchHost = "no such host";

struct DnsError {
  std::string name{};    // the host asked for
  std::string reason{};  // "no such host", "no usable address", ...
  std::string server{};  // the server asked, when known; shown as " on <server>"
  bool is_not_found = false;
  bool is_timeout = false;
  bool is_temporary = false;
  // An alias chain that runs in a loop or ends on a name still an alias:
  // the name has no canonical name and no records.
  bool is_endless_alias = false;

  std::string Text() const;
};

// A typed error (found with base::As<DnsError>) wrapping `causes`, e.g. the
// context's error when the lookup was cut short.
base::Error MakeDnsError(DnsError dns, std::vector<base::Error> causes = {});

// The not-found error for `host` with `reason`.
base::Error NotFoundError(std::string host, std::string reason = std::string(kNoSuchHost));

}  // namespace rarada::net
