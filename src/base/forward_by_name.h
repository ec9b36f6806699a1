// A library's C functions defined in the executable under their own names,
// each forwarding to the function bound by name from the library that the
// first call opens: for libraries used all through some code as their own
// API, whose callers then need no table. A library that cannot be opened
// at that first call cannot be reported through the library's own
// signatures: the process ends as the dynamic loader would have ended it
// had the executable needed it, with one line naming it and exit 127.
//
// The definitions are hidden: were they in the executable's dynamic symbol
// table, the libraries opened later would bind their own calls to them. A
// function the code calls that a list lacks fails the executable's link.
#pragma once

#include <cstddef>
#include <tuple>

#include "base/dynamic_library.h"

namespace rarada::base {

// Writes "<program>: <error>" to standard error and exits with 127.
[[noreturn]] void ExitForUnloadableLibrary(const Error& error);

// The table of `Api` (see LoadOnce), loaded at the first call.
template <class Api>
const Api& ForwardedFunctions() {
  static const Api& api = []() -> const Api& {
    auto loaded = LoadOnce<Api>();
    if (!loaded) ExitForUnloadableLibrary(loaded.error());
    return **loaded;
  }();
  return api;
}

namespace forward_by_name_detail {
template <class F>
struct Signature;
template <class R, class... A>
struct Signature<R(A...)> {
  using Result = R;
  template <std::size_t I>
  using Param = std::tuple_element_t<I, std::tuple<A...>>;
};
}  // namespace forward_by_name_detail

}  // namespace rarada::base

#define RARADA_FORWARD_PARAM(function, i) \
  ::rarada::base::forward_by_name_detail::Signature<decltype(::function)>::Param<i> p##i
#define RARADA_FORWARD_PARAMS_0(f)
#define RARADA_FORWARD_PARAMS_1(f) RARADA_FORWARD_PARAM(f, 0)
#define RARADA_FORWARD_PARAMS_2(f) RARADA_FORWARD_PARAMS_1(f), RARADA_FORWARD_PARAM(f, 1)
#define RARADA_FORWARD_PARAMS_3(f) RARADA_FORWARD_PARAMS_2(f), RARADA_FORWARD_PARAM(f, 2)
#define RARADA_FORWARD_PARAMS_4(f) RARADA_FORWARD_PARAMS_3(f), RARADA_FORWARD_PARAM(f, 3)
#define RARADA_FORWARD_PARAMS_5(f) RARADA_FORWARD_PARAMS_4(f), RARADA_FORWARD_PARAM(f, 4)
#define RARADA_FORWARD_PARAMS_6(f) RARADA_FORWARD_PARAMS_5(f), RARADA_FORWARD_PARAM(f, 5)
#define RARADA_FORWARD_PARAMS_7(f) RARADA_FORWARD_PARAMS_6(f), RARADA_FORWARD_PARAM(f, 6)
#define RARADA_FORWARD_ARGS_0
#define RARADA_FORWARD_ARGS_1 p0
#define RARADA_FORWARD_ARGS_2 RARADA_FORWARD_ARGS_1, p1
#define RARADA_FORWARD_ARGS_3 RARADA_FORWARD_ARGS_2, p2
#define RARADA_FORWARD_ARGS_4 RARADA_FORWARD_ARGS_3, p3
#define RARADA_FORWARD_ARGS_5 RARADA_FORWARD_ARGS_4, p4
#define RARADA_FORWARD_ARGS_6 RARADA_FORWARD_ARGS_5, p5
#define RARADA_FORWARD_ARGS_7 RARADA_FORWARD_ARGS_6, p6

// Defines `function`, of `arity` parameters, forwarding to the member of
// the same name of the table `functions` (an expression) gives. A
// definition whose parameter count differs from the header's declaration
// is refused by the compiler as a conflicting declaration of a C function.
#define RARADA_FORWARD_BY_NAME(functions, function, arity)                                        \
  extern "C" __attribute__((visibility("hidden")))                                               \
  ::rarada::base::forward_by_name_detail::Signature<decltype(::function)>::Result function(       \
      RARADA_FORWARD_PARAMS_##arity(function)) {                                                 \
    return (functions).function(RARADA_FORWARD_ARGS_##arity);                                    \
  }
// The member of an `Api` table for `function`, and its binding in Bind.
#define RARADA_FORWARD_MEMBER(function, arity) decltype(&::function) function = nullptr;
#define RARADA_FORWARD_BIND(function, arity) RARADA_BIND_BY_NAME(library, *this, function);
