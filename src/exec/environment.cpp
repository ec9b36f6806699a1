#include "exec/environment.h"

#include <unistd.h>

#include <map>
#include <string_view>

namespace rarada::exec {
namespace {

std::string_view NameOf(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

}  // namespace

std::vector<std::string> ChildEnvironment(std::span<const std::string> own, std::span<const std::string> extra,
                                          const std::set<std::string>& strip) {
  std::vector<std::string> out;
  std::map<std::string, size_t, std::less<>> index;
  auto add = [&](const std::string& entry) {
    std::string_view name = NameOf(entry);
    if (strip.contains(std::string(name))) return;
    if (auto it = index.find(name); it != index.end()) {
      out[it->second] = entry;
      return;
    }
    index.emplace(std::string(name), out.size());
    out.push_back(entry);
  };
  for (const std::string& entry : own) add(entry);
  for (const std::string& entry : extra) add(entry);
  return out;
}

std::vector<std::string> OwnEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace rarada::exec
