// The outcome of one registry lookup.
#pragma once

#include <string>

#include "base/duration.h"

namespace rarada::addon::domainexpiry {

struct LookupResult {
  base::WallTime expiry{};
  bool not_registered = false;
  std::string source;       // "rdap" or "whois"
  std::string expiry_from;  // "registry" or "registrar"; "" when not registered
};

inline constexpr const char* kRegistryUnreachable = "registry_unreachable";
inline constexpr const char* kNoExpiryPublished = "no_expiry_published";

}  // namespace rarada::addon::domainexpiry
