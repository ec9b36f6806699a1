#include "guard/blocked.h"

#include <cstdio>
#include <cstdlib>

#include "base/text.h"

namespace rarada::guard {

namespace {

constexpr const char* kBlockedRanges[] = {
    "0.0.0.0/8",      "10.0.0.0/8",      "127.0.0.0/8",      "169.254.0.0/16",   "172.16.0.0/12",
    "192.168.0.0/16", "192.0.0.0/24",    "100.64.0.0/10",    "::1/128",          "::/128",
    "fc00::/7",       "fe80::/10",       "ff00::/8",         "198.18.0.0/15",    "240.0.0.0/4",
    "64:ff9b::/96",   "64:ff9b:1::/48",  "2002::/16",        "2001::/32",        "::/96",
    "::ffff:0:0:0/96", "fec0::/10",      "168.63.129.16/32", "192.88.99.0/24",
};

std::vector<net::IpPrefix> ParseRanges() {
  std::vector<net::IpPrefix> out;
  for (const char* text : kBlockedRanges) {
    auto prefix = net::ParsePrefix(text);
    if (!prefix) {
      // A fault of the build, not of any input: no guard is better than a
      // guard with a hole in it.
      std::fprintf(stderr, "guard: blocked range %s: %s\n", base::Quote(text).c_str(), prefix.error().Text().c_str());
      std::abort();
    }
    out.push_back(*prefix);
  }
  return out;
}

}  // namespace

const base::Error& ErrBlocked() {
  static const base::Error err = base::Error::New("refusing to dial a blocked address");
  return err;
}

const std::vector<net::IpPrefix>& BlockedRanges() {
  static const std::vector<net::IpPrefix> ranges = ParseRanges();
  return ranges;
}

bool IsBlockedIP(const net::IpAddress& ip) {
  if (ip.empty() || ip.IsUnspecified() || ip.IsLoopback() || ip.IsLinkLocalUnicast() || ip.IsLinkLocalMulticast() ||
      ip.IsMulticast()) {
    return true;
  }
  // IpPrefix::Contains judges a mapped address as IPv4 and keeps each
  // range to its own family.
  for (const auto& range : BlockedRanges()) {
    if (range.Contains(ip)) return true;
  }
  return false;
}

}  // namespace rarada::guard
