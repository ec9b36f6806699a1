// Turning what a sandbox run left behind into its answer: the sandbox's
// "result.json", how runsc ended, whether the run's deadline passed, the
// scratch space filled or the OOM killer struck, and how many destinations
// the egress guard refused. Every situation maps to an answer; an "error"
// outcome comes only from the runner's own trouble, never from the sandbox.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "browser/wire/wire.h"

namespace rarada::base {
class Context;
}

namespace rarada::exec {
struct Output;
}

namespace rarada::browser::runner {

struct Config;
class ScratchMounter;
class CgroupManager;

// "result.json" as the sandbox writes it: the answer's keys and whether
// this is the sandbox's final answer.
struct SandboxResult {
  bool final = false;
  wire::Response response{};
};

// The largest "result.json" that is read: room for any legal answer as the
// sandbox's reporter writes it (every control byte of a text escaped), so a
// run the reporter answered in full is never refused for its size.
inline constexpr std::size_t kMaxResultBytes = 131072;
static_assert(kMaxResultBytes >= wire::kWorstAnswerBytes);

// Reads "result.json" without following a link or blocking on a special
// file: "<path>: not a regular file", "<path>: larger than 131072 bytes",
// "<path>: <decoder error>", or the open error. A result that is not final
// has no outcome.
base::Expected<SandboxResult> ReadResult(const std::string& path);

// The last line of a program's standard error, at most 300 bytes, cut at a
// character boundary.
std::string Tail(std::string_view std_err);

// Adds the refusals note to the first down step's error, else to an empty
// answer error.
void NoteBlocked(wire::Response& answer, std::int64_t blocked);

// What one finished run is judged by.
struct RunEnd {
  const base::Context& caller;  // the client's context
  const base::Context& run;     // the run's context, with its deadline
  const std::string& run_id;
  const exec::Output& output;   // runsc's exit code and standard error
  const std::string& work_dir;  // holds "result.json"
  const wire::Request& request;
  std::int64_t blocked = 0;     // refusals by the egress guard
};

// The runner's pieces classification asks.
struct Judges {
  const Config& cfg;  // memory_mib and work_mib, for the texts
  ScratchMounter& scratch;
  CgroupManager& cgroups;
};

wire::Response Classify(const RunEnd& end, const Judges& judges);

}  // namespace rarada::browser::runner
