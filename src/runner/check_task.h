// One check's life as a small state machine (the design's check loop): it
// rests on its beat (scheduled on the scheduler) between runs, queues for a slot when its beat or a
// rerun request comes, runs the addon on a worker, applies the report
// policy and, for a reported outcome, rests again until the publish task
// answers. No thread is held while it waits, so a run never overlaps the
// previous one and thousands of checks cost no threads of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "addon/addon.h"
#include "addon/registry.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "config/config.h"
#include "runner/busy.h"
#include "runner/handoff.h"
#include "runner/policy.h"
#include "runner/scheduler.h"
#include "runner/stats.h"

namespace rarada::net {
class Network;
}

namespace rarada::runner {

// What every check task shares; owned by the Runner, which outlives them.
struct CheckEnv {
  base::Clock& clock;
  base::Logger log;
  Stats& stats;
  Scheduler& scheduler;
  Busy& busy;
  const addon::Registry& registry;
  std::string state_dir;
  std::shared_ptr<net::Network> guard;
  base::Chan<Measurement> results;  // unbounded; read by the publish task
};

// The wait before the first run: FNV-1a 32 of the id, as nanoseconds,
// modulo the interval; 0 for an interval below 1ns.
base::Duration StartOffset(std::string_view id, base::Duration interval);
inline base::Duration StartOffset(const config::Check& check) { return StartOffset(check.id, check.interval); }

// The state directory for a stateful addon: the runner's joined with the
// addon's name; empty for others or without a runner directory.
std::string StateDirFor(const std::string& runner_state_dir, const addon::Addon& addon);

class CheckTask final : public Scheduler::Job, public std::enable_shared_from_this<CheckTask> {
 public:
  // Who spawned the task; outlives it.
  class Owner {
   public:
    // A rerun's Check returned while the task's context lives.
    virtual void RerunDone(const CheckTask& task) = 0;
    // Once, as the task's very last act.
    virtual void TaskEnded() = 0;

   protected:
    ~Owner() = default;
  };

  // Looks the addon up; logs one that is not registered.
  CheckTask(CheckEnv& env, config::Check check, base::Context ctx, Owner& owner);
  ~CheckTask() override;

  // Prepares the Target of every run and arms the first; with an unknown
  // addon (which the constructor logs) the task ends at once. Call once, on
  // a shared_ptr-owned task.
  void Start();
  // Puts a token in the kick slot of one: false when one already waits.
  bool Kick();
  // Winds the task down once its context has ended: whoever ends the
  // context calls it right after (a run due in between finds the context
  // ended and does not start). Only the first call counts.
  void Cancel();

  const std::string& id() const { return target_.check_id; }

 private:
  enum class Phase : std::uint8_t { kWaiting, kQueued, kRunning, kHandoff, kEnded };
  enum class RunKind : std::uint8_t { kScheduled, kRerun };

  void RunInSlot(base::Duration waited, Scheduler::Slot& slot) override;
  void OnFirstBeat();
  void OnTick();
  void OnDisposition(std::uint64_t seq, bool result_event, Disposition d);

  // Gives `slot` back as soon as the addon's Check returns.
  void Probe(bool rerun, Scheduler::Slot& slot);
  void ReportCheckError(const base::Error& err, bool rerun);
  void HandOff(report::Event event, bool result_event);
  // After a withheld outcome or a dropped run.
  void Rest();

  // With mu_ held.
  void SetPhaseLocked(Phase next);
  // Both give the wake-up of the worker sent for a queued run, for the
  // caller to release after mu_.
  Scheduler::Wake EnqueueLocked(RunKind kind, base::MonoTime scheduled);
  Scheduler::Wake NextOrWaitLocked();
  void StartTickerLocked(base::MonoTime from);
  void ArmTickLocked(base::MonoTime due);
  // Marks the end; the caller calls FinishEnd after releasing mu_.
  void EndLocked();
  void FinishEnd();

  CheckEnv& env_;
  Owner& owner_;
  const base::Context ctx_;

  // Fixed from the constructor on. The rest of the check's settings live
  // in target_ (id, timeout, params, env) and emitter_ (report mode and
  // sample interval), each held once.
  const std::shared_ptr<addon::Addon> addon_;  // null: not registered
  const base::Duration interval_;
  const std::int64_t down_level_;
  const bool assigned_;
  // Completed by Start, then read only by whoever holds the run.
  addon::Target target_;
  // What the addon made of target_'s settings, by Start; or their problem,
  // which every run reports.
  base::Expected<std::shared_ptr<const addon::Prepared>> prepared_ = std::shared_ptr<const addon::Prepared>();
  // Changed only by whoever holds the run.
  Emitter emitter_;

  std::mutex mu_;
  Phase phase_ = Phase::kWaiting;
  RunKind run_kind_ = RunKind::kScheduled;
  bool cancelled_ = false;
  bool end_pending_ = false;
  bool kick_pending_ = false;
  bool first_pending_ = false;  // the first beat fired while busy
  std::optional<base::MonoTime> tick_pending_;
  std::shared_ptr<Handoff> handoff_;
  std::uint64_t handoff_seq_ = 0;
  base::ScheduledCall first_timer_;
  base::ScheduledCall ticker_;
  base::MonoTime tick_due_{};  // the beat ticker_ is armed for
};

}  // namespace rarada::runner
