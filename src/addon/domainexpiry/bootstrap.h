// The RDAP bootstrap file for DNS (RFC 9224): which registry's RDAP service
// answers for which domain suffix.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "addon/domainexpiry/registry_client.h"
#include "base/context.h"
#include "base/error.h"

namespace rarada::addon::domainexpiry {

// Lower-case suffix (a top-level domain without its dot, or a longer
// suffix) to the RDAP base URL of its registry.
using Bootstrap = std::map<std::string, std::string, std::less<>>;

// The base URL for `domain`: its longest listed suffix wins.
std::optional<std::string> ServiceFor(const Bootstrap& bootstrap, std::string_view domain);

// The first URL with the scheme https and a host, or "".
std::string FirstHttps(const std::vector<std::string>& urls);

// Reads the file's "services": "status %d", "decode: ...", "no services";
// transport failures unchanged.
base::Expected<Bootstrap> FetchBootstrap(const base::Context& ctx, const RegistryClient& client,
                                         const std::string& url);

// The file's body read into the map (the decode and "no services" errors).
base::Expected<Bootstrap> ParseBootstrap(std::string_view body);

}  // namespace rarada::addon::domainexpiry
