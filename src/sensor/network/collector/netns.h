// The network namespace the agent runs in, as the inode number the kernel
// programs record for a socket's namespace.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace rarada::sensor::network::collector {

// The number inside a namespace link's text, "net:[4026531840]".
base::Expected<std::uint64_t> ParseNetnsLink(std::string_view link);

// Reads /proc/self/ns/net.
base::Expected<std::uint64_t> OwnNetworkNamespace();

}  // namespace rarada::sensor::network::collector
