// fmt for base's types, and Errorf: a header of its own, so that fmt, one
// of the heaviest headers to compile, reaches only the files that format.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace rarada::base {

namespace detail {
inline void CollectCauses(std::vector<Error>&) {}
template <class A, class... Rest>
void CollectCauses(std::vector<Error>& out, const A& a, const Rest&... rest) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) {
    if (a) out.push_back(a);
  }
  CollectCauses(out, rest...);
}
}  // namespace detail

// fmt-style formatting where every Error argument is wrapped (Go's %w).
// Pass err.Text() to print an error without wrapping it (Go's %v).
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> causes;
  detail::CollectCauses(causes, args...);
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  return Error::WithCauses(std::move(text), std::move(causes));
}

}  // namespace rarada::base

template <>
struct fmt::formatter<rarada::base::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const rarada::base::Error& err, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Text(), ctx);
  }
};

// Every duration printed through fmt ("{}") shows the duration text.
template <>
struct fmt::formatter<rarada::base::Duration> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(rarada::base::Duration d, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(rarada::base::FormatDuration(d), ctx);
  }
};
