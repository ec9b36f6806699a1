// The "host:port" parameter of the socket checks, read and checked alike by
// each of them so that every one refuses the same addresses with the same
// words.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/value.h"

namespace rarada::addon::param {

struct HostPortParam {
  std::string host;  // without brackets
  std::string port;  // the port text as written, 1 to 65535
};

// Reads `key` with String; refuses an absent or empty text ("param <key>:
// required"), one that does not split ("want host:port, got %q"), an empty
// host ("no host in %q") and a port that is not 1 to 65535 ("%q is not a
// port number").
base::Expected<HostPortParam> HostPort(const base::ValueMap& params, std::string_view key);

}  // namespace rarada::addon::param
