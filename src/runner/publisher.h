// The publish task: the only place that talks to the zarn's event and
// heartbeat routes. It takes check events and sensor observations, paces
// every send by `agent.zarn.max_rps`, spools what the zarn cannot take now
// and re-sends it oldest first, beats, and at stop delivers (or spools) the
// observations and check events still queued.
//
// Once a send gets no answer at all, the task stops asking: every event
// goes straight to the spool, and only the drain pass (not before the
// Retry-After of the zarn's last answer, when it gave one) tries the oldest
// spooled event, on a thread of
// its own while the task goes on spooling, so checks never wait on a zarn
// that does not answer. The first request that gets through ends the hold.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/memory.h"
#include "config/config.h"
#include "runner/busy.h"
#include "runner/handoff.h"
#include "runner/heartbeat.h"
#include "runner/scheduler.h"
#include "runner/seams.h"
#include "runner/stats.h"

namespace rarada::runner {

// Re-sent per drain pass at most.
inline constexpr int kDrainBatch = 20;
// The budget of the stop flush.
inline constexpr base::Duration kFlushBudget = std::chrono::seconds(5);

// The least gap between two sends for `max_rps`; 0 (no pacing) for a rate
// that is not above 0 or not finite; saturated for a tiny rate.
base::Duration MinSendGap(double max_rps);

struct PublishEnv {
  Scheduler& scheduler;  // where the task's beats and timed calls wait, on its clock
  base::Logger log;
  Stats& stats;
  Busy& busy;
  const config::Config& cfg;
  std::shared_ptr<Sender> sender;
  std::shared_ptr<Spool> spool;                 // may be null
  std::shared_ptr<FleetHeartbeater> fleet;      // may be null
  std::shared_ptr<AgentHeartbeater> agent_beat;  // may be null
  const std::vector<std::string>& rarada;
  base::Chan<Measurement> results;
  base::Chan<SensorMeasurement> observations;
  base::Duration drain_interval;
  base::Duration min_send_gap;
  // Gives the heap's free pages back after a burst; a test counts the calls.
  std::function<void()> return_memory = base::ReturnFreeMemory;
};

class Publisher {
 public:
  Publisher(PublishEnv env, Heartbeats& heartbeats);

  // The loop: until `stop` is closed, then the stop flush. Once `run_ctx`
  // has ended nothing is sent with it; observations are still taken and
  // kept for the flush.
  void Run(const base::Context& run_ctx, const base::Chan<char>& stop);

 private:
  // What a send does when the caller's context ended it.
  enum class OnCancel { kReject, kKeep, kSpool };
  // Where the loop took its item from.
  enum class Source { kDrain, kHeartbeat, kObservation, kResult, kProbe, kRetry, kTrim };
  using Answer = std::function<void(Disposition)>;

  // A spooled event sent while the zarn is held as not answering.
  struct ProbeDone {
    spool::Entry entry;
    base::Expected<report::Ack> ack;
  };
  // What one turn of the loop received.
  struct Received {
    std::optional<base::MonoTime> tick;
    std::optional<SensorMeasurement> observation;
    std::optional<Measurement> measurement;
    std::optional<ProbeDone> probe;
    std::optional<char> retry;
    std::optional<char> trim;
  };

  // The turns of the sources until the run's context ends.
  void Loop(const base::Context& run_ctx, std::deque<SensorMeasurement>& held);
  // Handles the item `source` gave; an observation that could not be sent
  // for the end of `ctx` is kept in `held`.
  void Take(const base::Context& ctx, Source source, Received& got, std::deque<SensorMeasurement>& held);
  // After the loop: the probe still out and the retries due.
  void SettleOutstanding();
  // Until `stop` closes: the sensors' late observations, into `held`.
  void HoldLate(const base::Chan<char>& stop, std::deque<SensorMeasurement>& held);
  void HandleMeasurement(const base::Context& ctx, Measurement m);
  // False when the send was cut by the end of `ctx` and `on_cancel` is kKeep.
  bool DeliverObservation(const base::Context& ctx, const SensorMeasurement& sm, OnCancel on_cancel);
  void Flush(std::deque<SensorMeasurement> held);
  // Answers (when given) before the drain that follows an accepted send.
  Disposition Send(const base::Context& ctx, const report::Event& event, OnCancel on_cancel,
                   const Answer& answer = nullptr);
  // `unsent`: the event was spooled without a request, during the hold.
  Disposition SpoolEvent(const base::Error& send_err, const report::Event& event, bool unsent = false);
  // One pass of at most `batch` re-sends; while held, the probe instead.
  void Drain(const base::Context& ctx, int batch = kDrainBatch);
  // A retryable failure: an answer's Retry-After (or its lack) replaces
  // the last one; a failure without an answer forgets it and starts the
  // hold.
  void NoteFailure(const base::Error& err);
  void EndHold();
  // The probe now, or once the zarn's Retry-After has passed.
  void ProbeWhenDue(const base::Context& ctx);
  void StartProbe(const base::Context& ctx);
  void OnProbe(const base::Context& ctx, ProbeDone done);
  void Pace(const base::Context& ctx);
  void Heartbeat(const base::Context& ctx);
  void BeatFleet(const base::Context& ctx);
  void BeatAgent(const base::Context& ctx);
  // A fleet or agent beat not sent while held.
  void SkipBeat();
  void Enrich(report::Event& event) const;
  // After a burst of check events is sent: its freed memory back to the
  // kernel, at once or once the events pause (OnTrimDue).
  void TrimAfterBurst();
  void ArmTrim(base::MonoTime when);
  void OnTrimDue();
  void Trim(base::MonoTime now);
  // A call at `when` that leaves a token in `due` (a channel of one), work
  // in hand until it is read; and its undoing, the token too.
  base::ScheduledCall SignalAt(base::MonoTime when, base::Chan<char>& due);
  void Settle(base::ScheduledCall& call, base::Chan<char>& due);

  PublishEnv env_;
  base::Clock& clock_ = env_.scheduler.clock();
  Heartbeats& heartbeats_;
  std::optional<base::MonoTime> last_send_;
  int handled_since_trim_ = 0;
  std::optional<base::MonoTime> last_trim_;
  base::MonoTime last_handled_{};  // the last check event, while a trim waits
  bool trim_armed_ = false;        // trim_call_ is out, or its beat unread
  // Spooled events the zarn took (or refused) whose file would not go:
  // never sent again while they wait to be removed.
  std::set<std::string> unremoved_;

  // The hold: the zarn gave no answer to the last request.
  bool held_ = false;
  base::Error held_err_;                   // that request's failure
  std::optional<base::MonoTime> retry_at_;  // the last answer's Retry-After: no probe before it
  bool probe_by_send_ = false;             // nothing spooled: the next send probes
  std::jthread probe_;                      // joinable while a probe is out
  base::Chan<ProbeDone> probe_done_{1};
  base::Chan<char> retry_due_{1};
  base::Chan<char> trim_due_{1};
  // Last: stopped before what they touch goes.
  base::ScheduledCall retry_call_;
  base::ScheduledCall trim_call_;
};

}  // namespace rarada::runner
