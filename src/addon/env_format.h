// fmt for Env, in a header of its own so that fmt reaches only the files
// that format.
#pragma once

#include <fmt/format.h>

#include <string_view>

#include "addon/env.h"

// "{}" of an Env prints the redacted text, never the values.
template <>
struct fmt::formatter<rarada::addon::Env> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const rarada::addon::Env& env, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(env.String(), ctx);
  }
};
