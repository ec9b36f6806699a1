#include "addon/logwatch/logwatch.h"

#include <sys/stat.h>

#include <cerrno>
#include <fmt/format.h>

#include "addon/logwatch/scan.h"
#include "addon/run_context.h"
#include "addon/statefile/state_file.h"
#include "base/context.h"
#include "base/fd.h"
#include "base/text.h"

namespace rarada::addon::logwatch {

namespace {

constexpr base::Duration kDefaultTimeout = std::chrono::seconds(10);

base::Duration Since(base::Clock& clock, base::WallTime start) {
  return std::chrono::duration_cast<base::Duration>(clock.Now() - start);
}

base::WallTime ModTime(const struct stat& st) {
  return base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

std::pair<Status, std::string> Verdict(const Config& cfg, std::int64_t matches) {
  const std::string pattern = base::Quote(cfg.pattern_text);
  if (cfg.down_at > 0 && matches >= cfg.down_at) {
    return {Status::kDown, fmt::format("{} match(es) of {}, at or above down_at {}", matches, pattern, cfg.down_at)};
  }
  if (matches >= cfg.warn_at) {
    return {Status::kDegraded,
            fmt::format("{} match(es) of {}, at or above warn_at {}", matches, pattern, cfg.warn_at)};
  }
  return {Status::kUp, fmt::format("{} match(es) of {}", matches, pattern)};
}

Result NotFound(const std::string& path, base::WallTime start, base::Duration elapsed, const base::Error& err) {
  Result result;
  result.status = Status::kDown;
  result.started_at = start;
  result.duration = elapsed;
  result.detail = "log file not found: " + path;
  result.err = err;
  return result;
}

double BoolMetric(bool flag) { return flag ? 1 : 0; }

Addon::Addon() : Addon(base::SystemClock(), OpenReadOnly) {}

Addon::Addon(base::Clock& clock, OpenFunc open) : clock_(&clock), opener_(std::move(open)) {}

Descriptor Addon::Describe() const {
  Descriptor d;
  d.summary = "counts pattern matches in a host log file since the last run";
  d.params = ParamSchema().params();
  d.privileged = true;
  d.local_only = true;
  d.stateful = true;
  d.requires_ = {"read access to the log file it is pointed at", "a writable state directory"};
  d.metric_merge = {{"matches", Merge::kSum},  {"lines_scanned", Merge::kSum}, {"bytes_scanned", Merge::kSum},
                    {"rotated", Merge::kMax},  {"cold_start", Merge::kMax}};
  return d;
}

base::Expected<Config> Addon::Read(const Target& target) const {
  return ParseConfig(target.params);
}

base::Expected<Result> Addon::Check(const base::Context& ctx, const Target& target, const Config& cfg) {
  RunContext run(ctx, target, kDefaultTimeout, *clock_);
  const base::WallTime start = clock_->Now();

  auto file = opener_.Open(run.ctx(), target.check_id, cfg.path);
  if (!file) {
    if (base::ErrnoOf(file.error()) == ENOENT) return NotFound(cfg.path, start, Since(*clock_, start), file.error());
    return base::Fail(base::Wrap("logwatch: open " + cfg.path, file.error()));
  }
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) {
    return base::Fail(base::Wrap("logwatch: stat " + cfg.path, base::ErrnoError("fstat", errno)));
  }
  const std::string state_path =
      target.state_dir.empty() ? std::string() : statefile::StatePath(target.state_dir, target.check_id);
  auto outcome = Scan(file->get(), st.st_size, state_path, cfg);
  file->reset();
  if (!outcome) return base::Fail(outcome.error());

  auto [status, detail] = Verdict(cfg, outcome->matches);
  Result result;
  result.status = status;
  result.detail = std::move(detail);
  result.started_at = start;
  const base::WallTime end = clock_->Now();
  result.duration = std::chrono::duration_cast<base::Duration>(end - start);
  result.metrics = {
      {"matches", static_cast<double>(outcome->matches)},
      {"lines_scanned", static_cast<double>(outcome->lines)},
      {"bytes_scanned", static_cast<double>(outcome->consumed)},
      {"skipped_bytes", static_cast<double>(outcome->skipped)},
      {"last_write_age_s", std::chrono::duration<double>(end - ModTime(st)).count()},
      {"rotated", BoolMetric(outcome->rotated)},
      {"cold_start", BoolMetric(outcome->cold_start)},
  };
  return result;
}

}  // namespace rarada::addon::logwatch
