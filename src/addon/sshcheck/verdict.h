// How a finished command is graded: its exit code, its output and its time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "addon/addon.h"
#include "addon/sshcheck/config.h"
#include "base/duration.h"
#include "base/error.h"

namespace rarada::addon::sshcheck {

struct Verdict {
  Status status = Status::kUnknown;
  std::string detail;
  base::Error err;
};

// First match: a wrong exit code, output that does not match, a command
// over its budget (degraded), else up.
Verdict ClassifyCommand(std::int64_t exit_code, std::string_view output, bool truncated, base::Duration took,
                        const Config& cfg);

// The output for a detail: trimmed, and past 200 bytes cut there with "…".
std::string Excerpt(std::string_view output);

}  // namespace rarada::addon::sshcheck
