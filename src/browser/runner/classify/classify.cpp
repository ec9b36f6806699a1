#include "browser/runner/classify/classify.h"

#include "base/context.h"
#include "base/duration.h"
#include "base/format.h"
#include "base/text.h"
#include "browser/runner/cgroup/cgroup.h"
#include "browser/runner/config/config.h"
#include "browser/runner/scratch/scratch.h"
#include "exec/exec.h"

namespace rarada::browser::runner {
namespace {

constexpr std::size_t kTailBytes = 300;
constexpr std::size_t kOutcomeTextBytes = 32;

// The note goes before the first down step's error (even an empty one).
// Without a down step it becomes the answer's error when that is empty;
// beside an existing error it is dropped, unless it must stand (the scratch
// note), when it goes before that error.
enum class Beside { kDrop, kPrepend };
void AddNote(wire::Response& answer, const std::string& note, Beside beside = Beside::kDrop) {
  for (wire::Step& step : answer.steps) {
    if (step.status == wire::kStepDown) {
      step.error = note + "; " + step.error;
      return;
    }
  }
  if (answer.error.empty()) {
    answer.error = note;
  } else if (beside == Beside::kPrepend) {
    answer.error = note + "; " + answer.error;
  }
}

std::string ScratchNote(const Config& cfg) {
  return fmt::format("script exceeded the scratch space limit of {} ({} MiB)", "/work", cfg.work_mib);
}

std::string MemoryNote(const Config& cfg) {
  return fmt::format("script exceeded the sandbox memory limit ({} MiB)", cfg.memory_mib);
}

wire::Response Failed(std::string_view outcome, std::string error) {
  wire::Response answer;
  answer.outcome = outcome;
  answer.error = std::move(error);
  return answer;
}

}  // namespace

std::string Tail(std::string_view std_err) {
  std::string_view trimmed = base::TrimSpace(std_err);
  if (auto last = trimmed.rfind('\n'); last != std::string_view::npos) trimmed = trimmed.substr(last + 1);
  return std::string(wire::Truncate(trimmed, kTailBytes));
}

void NoteBlocked(wire::Response& answer, std::int64_t blocked) {
  AddNote(answer, fmt::format("the egress guard refused {} request(s) to a private, loopback, link-local or "
                              "metadata address",
                              blocked));
}

wire::Response Classify(const RunEnd& end, const Judges& judges) {
  if (end.caller.Done()) return Failed(wire::kOutcomeError, fmt::format("canceled: {}", end.caller.Err().Text()));

  const bool deadline = end.run.Done() && base::Is(end.run.Err(), base::ErrDeadlineExceeded());
  const bool full = judges.scratch.Full(end.work_dir);
  const std::string timeout = base::FormatDuration(end.request.Timeout());
  auto result = ReadResult(end.work_dir + "/result.json");

  if (!result) {
    if (full) return Failed(wire::kOutcomeDown, ScratchNote(judges.cfg));
    if (deadline) return Failed(wire::kOutcomeError, fmt::format("sandbox did not start within {}", timeout));
    return Failed(wire::kOutcomeError, fmt::format("sandbox did not start (exit {}): {}", end.output.exit_code,
                                                   Tail(end.output.std_err)));
  }

  wire::Response answer = std::move(result->response);
  if (end.blocked > 0) NoteBlocked(answer, end.blocked);

  if (!result->final) {
    answer.outcome = wire::kOutcomeDown;
    if (full) {
      answer.error = ScratchNote(judges.cfg);
    } else if (deadline) {
      answer.error = fmt::format("script exceeded its {} timeout", timeout);
    } else if (judges.cgroups.OomKilled(end.run_id)) {
      answer.error = MemoryNote(judges.cfg);
    } else if (end.output.exit_code == 137) {
      answer.error = fmt::format("sandbox was killed (exit {}), most likely at its memory limit ({} MiB)",
                                 end.output.exit_code, judges.cfg.memory_mib);
    } else {
      answer.error = fmt::format("sandbox exited (code {}) before the script finished", end.output.exit_code);
    }
    return answer;
  }

  if (full) {
    answer.outcome = wire::kOutcomeDown;
    AddNote(answer, ScratchNote(judges.cfg), Beside::kPrepend);
    return answer;
  }
  if (answer.outcome != wire::kOutcomeUp && answer.outcome != wire::kOutcomeDown) {
    if (answer.error.empty()) {
      answer.error = fmt::format("sandbox ended its run with outcome {}",
                                 base::Quote(wire::Truncate(answer.outcome, kOutcomeTextBytes)));
    }
    answer.outcome = wire::kOutcomeDown;
  }
  if (answer.outcome == wire::kOutcomeDown && judges.cgroups.OomKilled(end.run_id)) {
    AddNote(answer, MemoryNote(judges.cfg));
  }
  return answer;
}

}  // namespace rarada::browser::runner
