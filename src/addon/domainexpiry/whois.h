// The WHOIS dialogue (RFC 3912) of our own over the check's network, and
// the reading of its answer for an expiry line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "addon/domainexpiry/lookup_result.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "net/network.h"

namespace rarada::addon::domainexpiry {

// The bytes of the answer, read until the server closes, at most 65536
// (the rest is not read): "whois: ...", "whois: write: ...", "whois: read: ...".
base::Expected<std::string> QueryWhois(const base::Context& ctx, net::Network& network, const std::string& server,
                                       const std::string& domain);

struct WhoisAnswer {
  std::optional<base::WallTime> expiry;
  bool not_registered = false;
};

// The first expiry line, or a "not found." line; else "whois answer has no
// expiry line". Read as bytes: no encoding is assumed.
base::Expected<WhoisAnswer> ParseWhois(std::string_view answer);

// "registry expiry date" or "expires", in any case, blanks around it allowed.
bool IsWhoisExpiryKey(std::string_view key);

// An RFC 3339 time, or a date alone (YYYY-MM-DD, midnight UTC).
std::optional<base::WallTime> ParseWhoisDate(std::string_view value);

// The server's answer for `domain`; errors are UnknownErrors.
base::Expected<LookupResult> LookupWhois(const base::Context& ctx, net::Network& network, const std::string& server,
                                         const std::string& domain);

}  // namespace rarada::addon::domainexpiry
