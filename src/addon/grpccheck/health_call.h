// One call of the health service's Check method over an open connection,
// and what its answer means: a serving-status name, an error, or both (a
// server that does not know the service).
#pragma once

#include <string>
#include <string_view>

#include "addon/grpccheck/settings.h"
#include "base/context.h"
#include "base/error.h"
#include "net/stream.h"

namespace rarada::addon::grpccheck {

inline constexpr std::size_t kMaxBody = 65536;
inline constexpr std::size_t kMaxHeaderBytes = 65536;
// The longest status or message text a detail carries.
inline constexpr std::size_t kMaxStatusText = 64;

struct CallOutcome {
  std::string name;  // the serving status's name; empty when the call gave none
  base::Error err;
};

CallOutcome Call(const base::Context& ctx, net::Stream& stream, const Settings& settings);

}  // namespace rarada::addon::grpccheck
