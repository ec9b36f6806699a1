#include "addon/registry.h"

#include <fmt/format.h>

#include "base/text.h"

namespace rarada::addon {

base::Expected<void> Registry::Register(std::shared_ptr<Addon> addon) {
  if (!addon) return base::Fail("register addon: nil");
  std::string name = addon->Name();
  if (name.empty()) return base::Fail("register addon: empty name");
  if (by_name_.contains(name)) {
    return base::Fail(fmt::format("register addon {}: already registered", base::Quote(name)));
  }
  by_name_.emplace(std::move(name), std::move(addon));
  return {};
}

std::shared_ptr<Addon> Registry::Lookup(std::string_view name) const {
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return nullptr;
  return it->second;
}

std::vector<std::string> Registry::Names() const {
  std::vector<std::string> names;
  names.reserve(by_name_.size());
  for (const auto& entry : by_name_) names.push_back(entry.first);
  return names;
}

}  // namespace rarada::addon
