// Name to addon. Filled once before any task starts, read without locks after.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "addon/addon.h"

namespace rarada::addon {

class Registry {
 public:
  // "register addon: empty name", "register addon %q: already registered".
  base::Expected<void> Register(std::shared_ptr<Addon> addon);
  std::shared_ptr<Addon> Lookup(std::string_view name) const;
  // Sorted in ascending byte order.
  std::vector<std::string> Names() const;

 private:
  std::map<std::string, std::shared_ptr<Addon>, std::less<>> by_name_;
};

}  // namespace rarada::addon
