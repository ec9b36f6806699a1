// The zarn's answer to a configuration poll: the version of the assignment
// set it describes, whether the set changed, the set itself as raw JSON (the
// assign package decodes it), the reruns, a fleet box's park hint and the
// artifacts the zarn wants from this box.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "report/upload_id.h"

namespace rarada::report {

// The largest "park_s" kept. Only its sign steers the poller; a larger
// value is cut here so that no later use of it can overflow a wait.
inline constexpr std::int64_t kMaxParkSeconds = 3600;
// The most reruns and the most uploads one answer may list; past them the
// answer is malformed (and never built up in memory).
inline constexpr std::size_t kMaxReruns = 10000;
inline constexpr std::size_t kMaxUploads = 10000;

struct AgentConfig {
  std::string version{};              // the set's version as text; empty when null or absent
  bool changed = false;               // "assignments" holds a set to apply
  std::string assignments{};          // raw JSON; empty when absent
  std::vector<std::string> reruns{};  // ids to run once more now
  std::int64_t park_s = 0;            // at most kMaxParkSeconds
  std::vector<Upload> uploads{};

  friend bool operator==(const AgentConfig&, const AgentConfig&) = default;
};

// A version as JSON: white space around it ignored; null gives "", a string
// its text, a number its literal text as written (12, 1.5e3); anything else
// fails with "version: want a string or a number: %w".
base::Expected<std::string> ParseVersion(std::string_view json);

// The body of a 200 answer. Keys it does not declare are ignored; a
// repeated key keeps its last value; a JSON null as the whole body is an
// empty answer. Failures carry no prefix (the client adds "config:
// malformed answer: ").
base::Expected<AgentConfig> DecodeAgentConfig(std::string_view body);

}  // namespace rarada::report
