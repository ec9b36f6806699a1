#include "runner/check_task.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "base/hash.h"
#include "base/text.h"
#include "report/check_event.h"
#include "runner/later.h"

namespace rarada::runner {

namespace {

base::Error NoVerdict(const std::string& addon_name, addon::Status status) {
  return base::Error::New(fmt::format("addon {} check returned no valid status: {}", base::Quote(addon_name),
                                      static_cast<int>(status)));
}

}  // namespace

base::Duration StartOffset(std::string_view id, base::Duration interval) {
  if (interval < base::Duration(1)) return base::Duration::zero();
  std::uint64_t hash = base::Fnv1a32(id);
  return base::Duration(static_cast<std::int64_t>(hash % static_cast<std::uint64_t>(interval.count())));
}

std::string StateDirFor(const std::string& runner_state_dir, const addon::Addon& addon) {
  if (runner_state_dir.empty() || !addon.Describe().stateful) return "";
  return (std::filesystem::path(runner_state_dir) / addon.Name()).string();
}

namespace {

// The addon's merge map; none for an addon that is not registered, which
// never runs.
std::map<std::string, addon::Merge> MergeOf(const std::shared_ptr<addon::Addon>& addon) {
  if (!addon) return {};
  return addon->Describe().metric_merge;
}

}  // namespace

CheckTask::CheckTask(CheckEnv& env, config::Check check, base::Context ctx, Owner& owner)
    : env_(env),
      owner_(owner),
      ctx_(std::move(ctx)),
      addon_(env.registry.Lookup(check.addon)),
      interval_(check.interval),
      down_level_(check.down_level),
      assigned_(check.assigned),
      emitter_(check.report, check.sample_interval, check.interval, MergeOf(addon_)) {
  // The same for every run, so made once. Moved, not copied: the target is
  // their one holder from now on.
  target_.check_id = std::move(check.id);
  target_.timeout = check.timeout;
  target_.env = std::move(check.env);
  target_.params = std::move(check.with);
  // Said here, while the name is at hand: the task keeps the addon, not its
  // name, and Start ends it.
  if (!addon_) env_.log.Error("check skipped: unknown addon", {{"check", id()}, {"addon", check.addon}});
}

CheckTask::~CheckTask() {
  // Cancel stopped the beats already, unless the task is dropped without it:
  // then they are stopped here, before the members they use go. A beat
  // running meanwhile on another thread is over when Stop returns; it either
  // finds the task cancelled or finds no hold left to queue it with.
  base::ScheduledCall first;
  base::ScheduledCall tick;
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    first = std::move(first_timer_);
    tick = std::move(ticker_);
  }
  first.Stop();
  tick.Stop();
}

void CheckTask::Start() {
  if (!addon_) {
    {
      std::lock_guard lock(mu_);
      EndLocked();
    }
    FinishEnd();
    return;
  }
  target_.state_dir = StateDirFor(env_.state_dir, *addon_);
  if (assigned_) target_.network = env_.guard;
  prepared_ = addon_->Prepare(target_);
  // Runs read their settings from what was prepared alone: the params go.
  target_.params.clear();

  std::lock_guard lock(mu_);
  if (cancelled_) return;
  base::MonoTime now = env_.clock.MonoNow();
  if (auto due = Later(now, StartOffset(id(), interval_))) {
    first_timer_ = env_.scheduler.ScheduleAt(*due, [this] { OnFirstBeat(); }, this);
  }
}

bool CheckTask::Kick() {
  Scheduler::Wake wake;  // before the lock: given once mu_ is released
  std::lock_guard lock(mu_);
  if (kick_pending_) return false;
  kick_pending_ = true;
  if (phase_ == Phase::kWaiting && !cancelled_ && !ctx_.Done()) {
    kick_pending_ = false;
    wake = EnqueueLocked(RunKind::kRerun, {});
  }
  return true;
}

void CheckTask::OnFirstBeat() {
  Scheduler::Wake wake;  // before the lock: given once mu_ is released
  std::lock_guard lock(mu_);
  if (cancelled_ || phase_ == Phase::kEnded) return;
  // Fired: its record need not stay for the task's life. Stopping it from
  // inside its own call returns at once.
  first_timer_ = base::ScheduledCall();
  if (phase_ == Phase::kWaiting) {
    base::MonoTime now = env_.clock.MonoNow();
    StartTickerLocked(now);
    wake = EnqueueLocked(RunKind::kScheduled, now);
  } else {
    first_pending_ = true;  // a rerun is in hand; the ticker starts after it
  }
}

void CheckTask::OnTick() {
  Scheduler::Wake wake;  // before the lock: given once mu_ is released
  std::lock_guard lock(mu_);
  if (cancelled_ || phase_ == Phase::kEnded) return;
  const base::MonoTime due = tick_due_;
  // The next beat stays on the ticker's rhythm; beats the clock already
  // passed (a suspended host) are skipped, not replayed.
  base::MonoTime now = env_.clock.MonoNow();
  std::optional<base::MonoTime> next = Later(due, interval_);
  if (next && *next <= now) {
    std::int64_t missed = (now - due) / interval_;
    next = Later(*next, interval_ * missed);
  }
  if (next) ArmTickLocked(*next);
  if (phase_ == Phase::kWaiting) {
    wake = EnqueueLocked(RunKind::kScheduled, due);
  } else if (!tick_pending_) {
    tick_pending_ = due;  // beats while busy collapse into one
  }
}

void CheckTask::StartTickerLocked(base::MonoTime from) {
  if (interval_ <= base::Duration::zero()) return;
  if (auto due = Later(from, interval_)) ArmTickLocked(*due);
}

void CheckTask::ArmTickLocked(base::MonoTime due) {
  tick_due_ = due;
  // From inside the running beat the same call is armed again where the
  // scheduler allows it; otherwise a new one replaces it (the running one's
  // own Stop then returns at once). The beat holds the task by a plain
  // pointer, which fits the call's own storage: its calls are stopped
  // before the task goes (by Cancel, or else by the destructor).
  if (ticker_.Again(due)) return;
  ticker_ = env_.scheduler.ScheduleAt(due, [this] { OnTick(); }, this);
}

void CheckTask::Cancel() {
  base::ScheduledCall first;
  base::ScheduledCall tick;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    first = std::move(first_timer_);
    tick = std::move(ticker_);
  }
  // Outside the lock: a beat running right now takes it too.
  first.Stop();
  tick.Stop();
  {
    std::lock_guard lock(mu_);
    switch (phase_) {
      case Phase::kWaiting:
        EndLocked();
        break;
      case Phase::kQueued:
        // Still waiting for a slot: it ends here. Otherwise a worker has it
        // and ends it when it sees the cancel.
        if (env_.scheduler.Withdraw(*this)) EndLocked();
        break;
      case Phase::kRunning:
        break;  // the worker drops the outcome and ends the task
      case Phase::kHandoff:
        handoff_->Withdraw();
        handoff_.reset();
        EndLocked();
        break;
      case Phase::kEnded:
        break;
    }
  }
  FinishEnd();
}

void CheckTask::RunInSlot(base::Duration waited, Scheduler::Slot& slot) {
  RunKind kind;
  bool ended = false;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) {
      EndLocked();
      ended = true;
    } else if (ctx_.Done()) {
      // Its canceller calls Cancel next, which ends the task: no run starts
      // in between.
      SetPhaseLocked(Phase::kWaiting);
      return;
    } else {
      SetPhaseLocked(Phase::kRunning);
    }
    kind = run_kind_;
  }
  if (ended) {
    FinishEnd();
    return;
  }
  Stats::RaiseMax(env_.stats.queue_wait_max, waited);
  if (kind == RunKind::kRerun) env_.log.Info("rerun", {{"check", id()}});
  Probe(kind == RunKind::kRerun, slot);
}

void CheckTask::Probe(bool rerun, Scheduler::Slot& slot) {
  base::MonoTime start = env_.clock.MonoNow();
  base::Expected<addon::Result> outcome =
      prepared_ ? (*prepared_)->Check(ctx_, target_) : base::Expected<addon::Result>(base::Fail(prepared_.error()));
  const base::MonoTime end = env_.clock.MonoNow();
  base::Duration duration = end - start;
  // The next queued run need not wait for this one's report.
  slot.Release();

  // A rerun counts as served as soon as its Check returns.
  if (rerun && !ctx_.Done()) owner_.RerunDone(*this);
  if (ctx_.Done()) {
    Rest();  // restarted, withdrawn or stopping: the outcome is dropped unseen
    return;
  }
  base::Error err;
  if (!outcome) {
    err = outcome.error();
  } else if (!addon::Valid(outcome->status)) {
    err = NoVerdict(addon_->Name(), outcome->status);
  }
  if (err) {
    ReportCheckError(err, rerun);
    return;
  }
  addon::Result result = std::move(*outcome);
  env_.stats.checks_run.fetch_add(1, std::memory_order_relaxed);
  env_.stats.check_duration_sum.fetch_add(duration.count(), std::memory_order_relaxed);
  Stats::RaiseMax(env_.stats.check_duration_max, duration);

  Decision decision = emitter_.NextRun(end, rerun, result);
  if (!decision.report) {
    // The common path of a steady check: build the line only when it is shown.
    if (env_.log.Enabled(base::LogLevel::kDebug)) {
      env_.log.Debug("result withheld", {{"check", id()}, {"status", addon::StatusText(result.status)}});
    }
    Rest();
    return;
  }
  env_.log.Info("result", {{"check", id()},
                           {"status", addon::StatusText(result.status)},
                           {"detail", result.detail},
                           {"reason", decision.reason}});
  report::Event event = report::FromResult(id(), addon_->Name(), down_level_, result);
  if (assigned_) {
    event.browser = result.browser;
    event.assignment_id = id();
  }
  if (rerun) event.trigger = "rerun";
  HandOff(std::move(event), true);
}

void CheckTask::ReportCheckError(const base::Error& err, bool rerun) {
  env_.stats.checks_failed.fetch_add(1, std::memory_order_relaxed);
  const std::string addon_name = addon_->Name();
  env_.log.Error("check could not run", {{"check", id()}, {"addon", addon_name}, {"err", err}});
  const addon::BrowserRunError* browser = assigned_ ? base::As<addon::BrowserRunError>(err) : nullptr;
  std::string_view forcing;
  if (rerun) {
    forcing = kReasonRerun;
  } else if (browser && !browser->run.empty()) {
    forcing = kReasonMetered;
  }
  Decision decision = emitter_.NextErrorRun(env_.clock.MonoNow(), forcing);
  if (!decision.report) {
    if (env_.log.Enabled(base::LogLevel::kDebug)) {
      env_.log.Debug("check error withheld", {{"check", id()}, {"reason", decision.reason}});
    }
    Rest();
    return;
  }
  report::Event event = report::FromCheckError(id(), addon_name, err);
  event.keys["consecutive_failures"] = static_cast<std::int64_t>(emitter_.consecutive_failures());
  if (browser) {
    if (!browser->run.empty()) {
      event.browser = browser->run;
    } else {
      event.tags.push_back("browser:not_started");
      std::sort(event.tags.begin(), event.tags.end());
    }
  }
  if (rerun) event.trigger = "rerun";
  if (assigned_) event.assignment_id = id();
  HandOff(std::move(event), false);
}

void CheckTask::HandOff(report::Event event, bool result_event) {
  {
    std::lock_guard lock(mu_);
    if (cancelled_) {
      EndLocked();
    } else {
      std::weak_ptr<CheckTask> weak = weak_from_this();
      std::uint64_t seq = ++handoff_seq_;
      handoff_ = std::make_shared<Handoff>([weak, seq, result_event](Disposition d) {
        if (auto task = weak.lock()) task->OnDisposition(seq, result_event, d);
      });
      SetPhaseLocked(Phase::kHandoff);
      (void)env_.results.TrySend(Measurement{std::move(event), handoff_});
    }
  }
  FinishEnd();
}

void CheckTask::OnDisposition(std::uint64_t seq, bool result_event, Disposition d) {
  Scheduler::Wake wake;  // before the lock: given once mu_ is released
  std::lock_guard lock(mu_);
  if (cancelled_ || phase_ != Phase::kHandoff || seq != handoff_seq_) return;
  handoff_.reset();
  // Only a result's event closes the window; an error's never does.
  if (result_event && ReleasesWindow(d)) emitter_.window().Restart();
  wake = NextOrWaitLocked();
}

void CheckTask::Rest() {
  {
    Scheduler::Wake wake;  // before the lock: given once mu_ is released
    std::lock_guard lock(mu_);
    if (cancelled_) {
      EndLocked();
    } else {
      wake = NextOrWaitLocked();
    }
  }
  FinishEnd();
}

Scheduler::Wake CheckTask::NextOrWaitLocked() {
  if (ctx_.Done()) {
    SetPhaseLocked(Phase::kWaiting);  // its canceller's Cancel is on its way and ends the task
    return {};
  }
  if (kick_pending_) {
    kick_pending_ = false;
    return EnqueueLocked(RunKind::kRerun, {});
  }
  if (first_pending_) {
    first_pending_ = false;
    base::MonoTime now = env_.clock.MonoNow();
    StartTickerLocked(now);
    return EnqueueLocked(RunKind::kScheduled, now);
  }
  if (tick_pending_) {
    base::MonoTime due = *tick_pending_;
    tick_pending_.reset();
    return EnqueueLocked(RunKind::kScheduled, due);
  }
  SetPhaseLocked(Phase::kWaiting);
  return {};
}

Scheduler::Wake CheckTask::EnqueueLocked(RunKind kind, base::MonoTime scheduled) {
  // No hold left: a beat that raced the destructor of a task dropped
  // without Cancel; there is nothing left to run.
  std::shared_ptr<CheckTask> self = weak_from_this().lock();
  if (!self) return {};
  run_kind_ = kind;
  if (kind == RunKind::kScheduled) {
    base::Duration skew = env_.clock.MonoNow() - scheduled;
    if (skew > base::Duration::zero()) Stats::RaiseMax(env_.stats.skew_max, skew);
  }
  SetPhaseLocked(Phase::kQueued);
  return env_.scheduler.Enqueue(std::move(self));
}

void CheckTask::SetPhaseLocked(Phase next) {
  auto busy = [](Phase p) { return p != Phase::kWaiting && p != Phase::kEnded; };
  if (!busy(phase_) && busy(next)) {
    env_.busy.Enter();
  } else if (busy(phase_) && !busy(next)) {
    env_.busy.Leave();
  }
  phase_ = next;
}

void CheckTask::EndLocked() {
  if (phase_ == Phase::kEnded) return;  // the owner hears of an end once
  SetPhaseLocked(Phase::kEnded);
  end_pending_ = true;
}

void CheckTask::FinishEnd() {
  {
    std::lock_guard lock(mu_);
    if (!end_pending_) return;
    end_pending_ = false;
  }
  owner_.TaskEnded();
}

}  // namespace rarada::runner
