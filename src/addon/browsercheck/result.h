// Turning a bounded answer into what the agent reports: the Result of an up
// or down run, the error of a run the runner could not carry out, and the
// run record the zarn gets with either.
#pragma once

#include <string>

#include "addon/addon.h"
#include "addon/browsercheck/browsercheck.h"
#include "browser/redact/redact.h"
#include "base/duration.h"
#include "base/error.h"
#include "browser/wire/wire.h"

namespace rarada::addon::browsercheck {

// The Result of an "up" or "down" answer: per-step metrics and labels,
// counts, and the detail; before any hiding.
Result Spell(base::WallTime started, const browser::wire::Response& response);
// Spell, then every label value and the detail hidden by `redactor`.
Result ToResult(base::WallTime started, const browser::redact::Redactor& redactor, const browser::wire::Response& response);
// "browser runner: <answer error>" as a BrowserRunError, with a record of
// the run (id, script_version, time; no steps, no vitals) when it has an id.
base::Error RunError(const Config& config, const browser::wire::Response& response);
// The encoded run record; empty when the answer has no run id.
base::Expected<std::string> BrowserRun(const Config& config, const browser::wire::Response& response);
// A BrowserRunError without a record: the run never started.
base::Error NotStarted(const base::Error& err);

}  // namespace rarada::addon::browsercheck
