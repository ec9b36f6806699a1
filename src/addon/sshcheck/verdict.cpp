#include "addon/sshcheck/verdict.h"

#include <fmt/format.h>

#include "metric/metric.h"
#include "addon/sshcheck/bounded_buffer.h"
#include "base/text.h"

namespace rarada::addon::sshcheck {

std::string Excerpt(std::string_view output) {
  std::string_view trimmed = base::TrimSpace(output);
  if (trimmed.size() <= 200) return std::string(trimmed);
  return std::string(trimmed.substr(0, 200)) + "\u2026";
}

Verdict ClassifyCommand(std::int64_t exit_code, std::string_view output, bool truncated, base::Duration took,
                        const Config& cfg) {
  if (exit_code != cfg.expect_exit_code) {
    return {Status::kDown, fmt::format("exit code {}, want {}", exit_code, cfg.expect_exit_code),
            base::Error::New(fmt::format("sshcheck: exit code {}, want {}", exit_code, cfg.expect_exit_code))};
  }
  if (cfg.expect_output && !re2::RE2::PartialMatch(re2::StringPiece(output.data(), output.size()), *cfg.expect_output)) {
    std::string detail = "output did not match: " + Excerpt(output);
    if (truncated) {
      detail += fmt::format(" (output truncated at {} bytes; a match past the cutoff would be missed)", kOutputLimit);
    }
    return {Status::kDown, std::move(detail), base::Error::New("sshcheck: output did not match expect_output")};
  }
  if (cfg.max_command > base::Duration::zero() && took > cfg.max_command) {
    return {Status::kDegraded,
            fmt::format("command took {}, budget {}", metric::Human(took), base::FormatDuration(cfg.max_command)), {}};
  }
  return {Status::kUp, fmt::format("exit {} in {}", exit_code, metric::Human(took)), {}};
}

}  // namespace rarada::addon::sshcheck
