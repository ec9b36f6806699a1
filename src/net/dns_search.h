// The names a stub resolver tries for one name, in the order it tries them,
// from the host's search list and its ndots threshold.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rarada::net {

// An absolute name (ending in a dot) is tried alone. Any other name is tried
// as given before the search domains when it has at least `ndots` dots, and
// after them when it has fewer.
std::vector<std::string> SearchNames(std::string_view name, int ndots, const std::vector<std::string>& domains);

}  // namespace rarada::net
