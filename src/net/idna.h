// A host name as DNS, TLS and the Host field carry it: a name written in
// Unicode ("bücher.example") becomes its A-label form
// ("xn--bcher-kva.example") by IDNA2008 with the UTS #46 mapping, as HTTP
// clients convert the hosts of URLs. An ASCII name is left as it is.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace rarada::net {

// Errors: "load libidn2: ..." or "host %q is no valid international
// domain name: <libidn2's reason>".
base::Expected<std::string> HostToAscii(std::string_view host);

}  // namespace rarada::net
