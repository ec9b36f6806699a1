// Turns one journal entry into one authentication event, trusting it only
// when a configured adapter's executable wrote it in the form that
// adapter's contract allows. No account name and no full address leaves
// here: the account becomes its category, the address its network.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sensor/authwatch/settings.h"
#include "sensor/authwatch/source.h"
#include "sensor/observe/state_time.h"

namespace rarada::sensor::authwatch {

struct AuthEvent {
  std::string provider;  // "openssh" or "sudo"
  std::string outcome;   // "success" or "failure"
  std::string category;  // "root", "service", "human" or "unknown"
  std::string prefix;    // the remote network in CIDR text; empty for sudo
  std::string cursor;
  observe::Time timestamp;
};

// The refusals read "invalid journal identity", "untrusted authentication
// provider", "unsupported Debian 13 authentication message", "unsupported
// Debian 13 authentication evidence", "invalid authentication outcome",
// "invalid remote address".
base::Expected<AuthEvent> NormalizeEntry(const Entry& entry, const std::map<std::string, Adapter>& adapters,
                                         const std::map<std::string, std::string>& categories);

// An IPv4 (or IPv4-mapped) address as its /24, any other IPv6 address as
// its /64; "invalid remote address" for anything but a bare IP literal.
base::Expected<std::string> RedactPrefix(std::string_view address);

// A decimal port from 1 to 65535 (leading zeros allowed).
bool ValidPort(std::string_view port);

}  // namespace rarada::sensor::authwatch
