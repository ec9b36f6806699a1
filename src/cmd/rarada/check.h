// `rarada check <addon> [flags]`: runs one check of one addon once, outside
// any configuration, and prints the event the agent would send, or sends
// it to the zarn's ingest route with --report.
#pragma once

#include <span>
#include <string>

#include "addon/registry.h"
#include "base/context.h"
#include "base/error.h"
#include "cmd/rarada/output.h"
#include "cmd/rarada/registries.h"

namespace rarada::cmd {

// `args` are the arguments after "check". The event and the status line go
// to `out`; the usage text and flag diagnostics to `err`. "QUORLANE_URL"
// and "QUORLANE_INGEST_TOKEN" are read through `getenv`. A target found
// down is no failure; every failure is the returned error.
base::Expected<void> RunCheck(const base::Context& ctx, const addon::Registry& registry,
                              std::span<const std::string> args, Output& out, Output& err,
                              const Getenv& getenv);

}  // namespace rarada::cmd
