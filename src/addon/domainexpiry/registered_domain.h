// A configured name reduced to its registered domain: the label just below
// its public suffix, judged on the ICANN section of the public-suffix list
// only, so a hosting provider's shared suffix never counts as a registry.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace rarada::addon::domainexpiry {

// The registered domain (lower case, no trailing dot), or why `configured`
// is not under one. Loads libpsl.
base::Expected<std::string> RegisteredDomain(std::string_view configured);

// Every dot-separated label is 1 to 63 of a-z, 0-9 and '-', with no hyphen
// at either end.
bool IsLdh(std::string_view name);

}  // namespace rarada::addon::domainexpiry
