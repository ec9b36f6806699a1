// "host:port" as every dial address is written: split and joined with the
// same bracket rules and error texts as Go's net package, so an address
// that one side writes the other side reads back unchanged.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace rarada::net {

// The typed payload of a split failure; its text is
// "address <addr>: <why>", or just <why> when the address is empty.
struct AddrError {
  std::string why;
  std::string addr;
};
base::Error MakeAddrError(std::string why, std::string addr);

struct HostPort {
  std::string host;  // without the brackets
  std::string port;
};

// Splits at the last colon; a host holding colons must stand in brackets.
// Errors: "missing port in address", "too many colons in address",
// "missing ']' in address", "unexpected '[' in address",
// "unexpected ']' in address".
base::Expected<HostPort> SplitHostPort(std::string_view hostport);

// host ":" port, the host in brackets when it holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace rarada::net
