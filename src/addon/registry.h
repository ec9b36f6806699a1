// Name to addon. Filled once before any task starts, read without locks after.
#pragma once

#include "addon/addon.h"
#include "base/named_registry.h"

namespace rarada::addon {

// "register addon: empty name", "register addon %q: already registered".
class Registry : public base::NamedRegistry<Addon> {
 public:
  Registry() : NamedRegistry("addon") {}
};

}  // namespace rarada::addon
