#include "assign/poller.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <unistd.h>

#include "addon/registry.h"
#include "base/format.h"
#include "base/value.h"
#include "report/client_errors.h"

namespace rarada::assign {

namespace {

base::Logger DefaultLogger() {
  return base::Logger(std::make_shared<base::TextLogHandler>(STDERR_FILENO, base::LogLevel::kInfo));
}

// The sum of the slot costs, rounded half away from zero, and never past
// what the count can hold.
std::int64_t ObservedSlots(double slots) {
  if (!(slots > 0)) return 0;
  if (slots >= 9.0e18) return INT64_C(9000000000000000000);
  return std::llround(slots);
}

// a - b, held at the ends of what a duration can say: a "written_at" from
// centuries ago is a very old cache, not an overflow.
base::Duration SaturatingSince(base::WallTime a, base::WallTime b) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a.time_since_epoch().count(), b.time_since_epoch().count(), &out)) {
    return base::Duration(out);
  }
  return a > b ? base::kMaxDuration : base::kMinDuration;
}

}  // namespace

base::Expected<std::unique_ptr<Poller>> New(Options options) {
  if (!options.fetcher) return base::Fail("assign: fetcher is required");
  if (options.cache.empty()) return base::Fail("assign: cache path is required");
  if (options.registry == nullptr) return base::Fail("assign: registry is required");
  return std::unique_ptr<Poller>(new Poller(std::move(options)));
}

Poller::Poller(Options options)
    : fetch_(std::move(options.fetcher)),
      registry_(*options.registry),
      enabled_(std::move(options.enabled)),
      fleet_(options.fleet),
      log_(options.log ? std::move(*options.log) : DefaultLogger()),
      wait_(std::max(options.wait, base::Duration::zero())),
      idle_(options.idle > base::Duration::zero() ? options.idle : kDefaultIdle),
      confirm_(options.confirm),
      uploads_(std::move(options.uploads)),
      clock_(options.clock != nullptr ? *options.clock : base::SystemClock()),
      cache_(std::move(options.cache), log_, clock_) {}

base::Expected<void> Poller::CheckAssignment(const config::Check& check,
                                             const std::set<std::string>& accepted) const {
  // An addon the registry does not know is neither local-only nor
  // agent-only; ValidateCheck refuses it.
  std::shared_ptr<addon::Addon> found = registry_.Lookup(check.addon);
  std::optional<addon::Descriptor> descriptor;
  if (found) descriptor = found->Describe();
  if (descriptor && descriptor->local_only) {
    return base::Fail(
        fmt::format("addon {} runs only from the agent's local config, never from a zarn assignment", check.addon));
  }
  if (auto valid = config::ValidateCheck(registry_, enabled_, check); !valid) return valid;
  if (fleet_ && descriptor && descriptor->agent_only) {
    return base::Fail(fmt::format("addon {} runs only on a customer's own agent, never on the fleet", check.addon));
  }
  if (accepted.contains(check.id)) return base::Fail("duplicated in the set");
  return {};
}

Poller::Resolved Poller::Resolve(const std::vector<Assignment>& list) const {
  Resolved out;
  std::set<std::string> accepted;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Assignment& assignment = list[i];
    auto check = assignment.Check();
    base::Expected<void> ok = check ? CheckAssignment(*check, accepted) : base::Fail(check.error());
    if (!ok) {
      // A set of thousands of bad assignments must not flood the log.
      if (++out.rejected <= kMaxRejectedLogged) {
        log_.Error("assignment rejected",
                   {{"assignment", assignment.id}, {"addon", assignment.addon}, {"err", ok.error()}});
      }
      continue;
    }
    accepted.insert(check->id);
    out.checks.push_back(std::move(*check));
    out.accepted.push_back(i);
  }
  if (out.rejected > kMaxRejectedLogged) {
    log_.Error("more assignments rejected", {{"count", out.rejected - kMaxRejectedLogged}, {"rejected", out.rejected}});
  }
  return out;
}

std::size_t Poller::Accept(std::string version, Resolved resolved, Applier& applier) {
  double slots = 0;
  for (const config::Check& check : resolved.checks) slots += check.SlotCost();
  {
    std::lock_guard lock(mu_);
    version_ = std::move(version);
    checks_ = resolved.checks;
    slots_ = slots;
    applied_at_ = clock_.MonoNow();
    known_ = true;
    rejected_ = resolved.rejected;
  }
  applier.Apply(resolved.checks);
  return resolved.checks.size();
}

base::Expected<void> Poller::Handle(Applier& applier, const report::AgentConfig& answer) {
  if (answer.changed) {
    Resolved resolved;
    {
      auto decoded = DecodeSet(answer.assignments);
      if (!decoded) return base::Fail(decoded.error());
      resolved = Resolve(*decoded);
      // Only what runs is kept: a rejected assignment would be rejected
      // again at every start.
      std::vector<Assignment> kept;
      kept.reserve(resolved.accepted.size());
      for (std::size_t i : resolved.accepted) kept.push_back(std::move((*decoded)[i]));
      decoded->clear();
      if (auto written = cache_.Write(answer.version, kept); !written) {
        log_.Error("assignment cache not written", {{"path", cache_.Path()}, {"err", written.error()}});
      }
    }
    std::size_t accepted = Accept(answer.version, std::move(resolved), applier);
    log_.Info("assignment set applied", {{"assignments", accepted}, {"version", answer.version}});
  }
  applier.Reruns(answer.reruns);
  return {};
}

std::string Poller::HeldVersion() {
  std::lock_guard lock(mu_);
  return version_;
}

bool Poller::Sleep(const base::Context& ctx, base::Duration d) {
  if (d <= base::Duration::zero()) return !ctx.Done();
  return clock_.Sleep(ctx, d).has_value();
}

base::Duration Poller::AgeOf(base::WallTime written_at) {
  return base::RoundDuration(SaturatingSince(clock_.Now(), written_at), std::chrono::seconds(1));
}

void Poller::Run(const base::Context& ctx, Applier& applier) {
  if (auto cached = cache_.Load()) {
    CachedSet::RunnableSet runnable = cached->Runnable();
    std::size_t accepted = Accept(runnable.version, Resolve(runnable.assignments), applier);
    log_.Info("running cached assignment set until the zarn answers", {{"assignments", accepted},
                                                                       {"version", cached->version},
                                                                       {"held_for_env", cached->held.size()},
                                                                       {"age", AgeOf(cached->written_at)}});
  }

  while (true) {
    base::Duration backoff = kFirstBackoff;
    bool failed_before = false;
    bool parked = false;
    base::MonoTime started{};
    while (true) {
      started = clock_.MonoNow();
      auto answer = fetch_->AgentConfig(ctx, HeldVersion(), wait_);
      if (ctx.Done()) return;
      base::Error err;
      if (answer) {
        if (uploads_ && !answer->uploads.empty()) uploads_(ctx, answer->uploads);
        auto handled = Handle(applier, *answer);
        if (handled) {
          parked = answer->park_s > 0;
          break;
        }
        err = handled.error();
      } else {
        err = answer.error();
      }

      if (report::Outdated(err)) {
        log_.Debug("assignment poll held", {{"err", err}});
      } else if (failed_before) {
        log_.Debug("assignment poll failed", {{"err", err}});
      } else {
        log_.Warn("assignment poll failed; running last known set", {{"err", err}});
        failed_before = true;
      }
      base::Duration asked = std::min(report::RetryAfter(err), kMaxServerWait);
      if (!Sleep(ctx, std::max(backoff, asked))) return;
      backoff = std::min(backoff * 2, kMaxBackoff);
    }
    if (failed_before) log_.Info("assignment poll recovered");

    if (wait_ != base::Duration::zero() && (!confirm_ || parked)) {
      base::Duration took = clock_.MonoNow() - started;
      if (took < kMinPollSpacing && !Sleep(ctx, kMinPollSpacing - took)) return;
    } else if (!Sleep(ctx, idle_)) {
      return;
    }
  }
}

base::Expected<std::vector<config::Check>> Poller::Once(const base::Context& ctx) {
  std::optional<CachedSet> cached = cache_.Load();
  CachedSet::RunnableSet runnable;
  if (cached) runnable = cached->Runnable();

  auto answer = fetch_->AgentConfig(ctx, runnable.version, base::Duration::zero());
  base::Error err = answer ? base::Error() : answer.error();
  if (answer && answer->changed) {
    auto decoded = DecodeSet(answer->assignments);
    if (decoded) return Resolve(*decoded).checks;
    err = decoded.error();
  }
  if (err) {
    if (!cached) return base::Fail(base::Errorf("assignments: zarn: {}; and no cached set to show", err));
    log_.Warn("zarn not answering; showing the cached set",
              {{"err", err}, {"version", cached->version}, {"age", AgeOf(cached->written_at)}});
  }
  if (!cached) return std::vector<config::Check>{};
  return Resolve(runnable.assignments).checks;
}

runner::AssignmentStatus Poller::Status(base::MonoTime now) {
  std::lock_guard lock(mu_);
  if (!known_) return {};
  return runner::AssignmentStatus{
      .known = true,
      .version = version_,
      .count = static_cast<std::int64_t>(checks_.size()),
      .rejected = rejected_,
      .age = now > applied_at_ ? now - applied_at_ : base::Duration::zero(),
      .observed_slots = ObservedSlots(slots_),
  };
}

}  // namespace rarada::assign
