// Name to shared object, for the kinds the agent builds in (addons,
// sensors). Filled once before any task starts, read without locks after.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace rarada::base {

template <class T>
class NamedRegistry {
 public:
  // "register <kind>: nil", "register <kind>: empty name",
  // "register <kind> %q: already registered".
  Expected<void> Register(std::shared_ptr<T> item) {
    if (!item) return Fail("register " + std::string(kind_) + ": nil");
    std::string name = item->Name();
    if (name.empty()) return Fail("register " + std::string(kind_) + ": empty name");
    if (by_name_.contains(name)) {
      return Fail("register " + std::string(kind_) + " " + Quote(name) + ": already registered");
    }
    by_name_.emplace(std::move(name), std::move(item));
    return {};
  }

  std::shared_ptr<T> Lookup(std::string_view name) const {
    auto it = by_name_.find(name);
    if (it == by_name_.end()) return nullptr;
    return it->second;
  }

  // Sorted in ascending byte order.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    names.reserve(by_name_.size());
    for (const auto& entry : by_name_) names.push_back(entry.first);
    return names;
  }

 protected:
  // `kind` ("addon", "sensor") names the objects in the errors; a literal.
  explicit NamedRegistry(const char* kind) : kind_(kind) {}

 private:
  const char* kind_;
  std::map<std::string, std::shared_ptr<T>, std::less<>> by_name_;
};

}  // namespace rarada::base
