#include "net/dns_search.h"

#include <algorithm>

namespace rarada::net {

std::vector<std::string> SearchNames(std::string_view name, int ndots, const std::vector<std::string>& domains) {
  if (!name.empty() && name.back() == '.') return {std::string(name)};
  std::vector<std::string> names;
  names.reserve(domains.size() + 1);
  for (const std::string& domain : domains) names.push_back(std::string(name) + "." + domain);
  const auto dots = std::count(name.begin(), name.end(), '.');
  names.insert(dots >= ndots ? names.begin() : names.end(), std::string(name));
  return names;
}

}  // namespace rarada::net
