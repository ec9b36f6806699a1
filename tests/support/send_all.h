// For tests only: writes all of `data` to a socket, finishing short writes;
// false when the peer has gone (no SIGPIPE is raised).
#pragma once

#include <string_view>

namespace rarada::testing {

bool SendAll(int fd, std::string_view data);

}  // namespace rarada::testing
