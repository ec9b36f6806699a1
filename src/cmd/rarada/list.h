// `rarada list`: every registered addon with its summary, flags, host
// requirements and documented parameters.
#pragma once

#include "addon/registry.h"
#include "base/error.h"
#include "cmd/rarada/output.h"

namespace rarada::cmd {

base::Expected<void> RunList(const addon::Registry& registry, Output& out);

}  // namespace rarada::cmd
