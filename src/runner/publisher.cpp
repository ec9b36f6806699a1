#include "runner/publisher.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "report/client_errors.h"
#include "report/render.h"
#include "runner/beat.h"
#include "runner/later.h"

namespace rarada::runner {

namespace {

// A burst worth giving back: events handled since the last trim, and the
// least time between two trims, so a steady stream of events costs a trim
// now and then, not one per event. A burst whose trim that gap put off is
// given back once no event came for kTrimQuiet: it is over by then, while
// the next trim could be hours away with long intervals.
constexpr int kTrimAfter = 32;
constexpr base::Duration kTrimGap = std::chrono::seconds(10);
constexpr base::Duration kTrimQuiet = std::chrono::seconds(1);

// One unit of the busy count, left when the guard goes: the unit a queued
// item (a beat, an observation, a finished probe) brought with it, or one
// entered for the time an event is handled. Every way out of the handling
// leaves it exactly once.
class [[nodiscard]] InHand {
 public:
  static InHand Adopt(Busy& busy) { return InHand(busy); }
  static InHand Enter(Busy& busy) {
    busy.Enter();
    return InHand(busy);
  }
  // An item taken and dropped unhandled: its unit goes at once.
  static void Discard(Busy& busy) { InHand dropped(busy); }
  ~InHand() { busy_.Leave(); }
  InHand(const InHand&) = delete;
  InHand& operator=(const InHand&) = delete;

 private:
  explicit InHand(Busy& busy) : busy_(busy) {}
  Busy& busy_;
};

// A heartbeat that reached the zarn or the spool; any other keeps its counts.
bool Delivered(Disposition d) { return d == Disposition::kSent || d == Disposition::kSpooled; }

}  // namespace

base::Duration MinSendGap(double max_rps) {
  if (!std::isfinite(max_rps) || !(max_rps > 0)) return base::Duration::zero();
  double nanos = 1e9 / max_rps;
  // 2^63 as a double: anything from there on no longer fits.
  if (!(nanos < 9223372036854775808.0)) return base::kMaxDuration;
  return base::Duration(static_cast<std::int64_t>(nanos));
}

Publisher::Publisher(PublishEnv env, Heartbeats& heartbeats) : env_(std::move(env)), heartbeats_(heartbeats) {}

void Publisher::Run(const base::Context& run_ctx, const base::Chan<char>& stop) {
  std::deque<SensorMeasurement> held;  // observations kept for the stop flush
  Loop(run_ctx, held);
  SettleOutstanding();
  HoldLate(stop, held);
  Flush(std::move(held));
}

void Publisher::Loop(const base::Context& run_ctx, std::deque<SensorMeasurement>& held) {
  runner::Beat drain(env_.scheduler, env_.drain_interval, env_.busy);
  std::optional<runner::Beat> heartbeat;
  if (env_.cfg.agent.heartbeat > base::Duration::zero()) {
    if (env_.fleet || env_.agent_beat || !env_.cfg.agent.zarn.token_env.empty()) {
      heartbeat.emplace(env_.scheduler, env_.cfg.agent.heartbeat, env_.busy);
    } else {
      env_.log.Info("heartbeat disabled: no ingest token configured, only an agent token");
    }
  }

  std::vector<Source> order = {Source::kDrain, Source::kObservation, Source::kResult, Source::kProbe,
                               Source::kRetry, Source::kTrim};
  if (heartbeat) order.push_back(Source::kHeartbeat);
  Received got;
  // The end of the run comes first; the sources take turns at the head so
  // that none of them starves the others. Made once, as every event passes
  // through here: each turn only rotates them.
  std::vector<base::SelectCase> cases;
  cases.reserve(order.size() + 1);
  cases.push_back(base::DoneCase(run_ctx));
  for (Source source : order) {
    switch (source) {
      case Source::kDrain:
        cases.push_back(base::RecvCase(drain.C(), got.tick));
        break;
      case Source::kHeartbeat:
        cases.push_back(base::RecvCase(heartbeat->C(), got.tick));
        break;
      case Source::kObservation:
        cases.push_back(base::RecvCase(env_.observations, got.observation));
        break;
      case Source::kResult:
        cases.push_back(base::RecvCase(env_.results, got.measurement));
        break;
      case Source::kProbe:
        cases.push_back(base::RecvCase(probe_done_, got.probe));
        break;
      case Source::kRetry:
        cases.push_back(base::RecvCase(retry_due_, got.retry));
        break;
      case Source::kTrim:
        cases.push_back(base::RecvCase(trim_due_, got.trim));
        break;
    }
  }

  while (!run_ctx.Done()) {
    got = Received();
    std::size_t fired = base::Select(std::span<base::SelectCase>(cases));
    if (fired == 0) break;
    Source source = order[fired - 1];
    std::rotate(order.begin(), order.begin() + 1, order.end());
    std::rotate(cases.begin() + 1, cases.begin() + 2, cases.end());
    Take(run_ctx, source, got, held);
  }
}

void Publisher::Take(const base::Context& ctx, Source source, Received& got, std::deque<SensorMeasurement>& held) {
  switch (source) {
    case Source::kDrain: {
      InHand beat = InHand::Adopt(env_.busy);
      Drain(ctx);
      break;
    }
    case Source::kHeartbeat: {
      InHand beat = InHand::Adopt(env_.busy);
      Heartbeat(ctx);
      break;
    }
    case Source::kObservation: {
      InHand observation = InHand::Adopt(env_.busy);
      if (got.observation && !DeliverObservation(ctx, *got.observation, OnCancel::kKeep)) {
        held.push_back(std::move(*got.observation));
      }
      break;
    }
    case Source::kResult:
      // A check event brings no unit: its check counts until it hears.
      if (got.measurement) {
        HandleMeasurement(ctx, std::move(*got.measurement));
        TrimAfterBurst();
      }
      break;
    case Source::kProbe:
      if (got.probe) OnProbe(ctx, std::move(*got.probe));
      break;
    case Source::kRetry: {
      InHand due = InHand::Adopt(env_.busy);
      if (held_) ProbeWhenDue(ctx);
      break;
    }
    case Source::kTrim: {
      InHand due = InHand::Adopt(env_.busy);
      OnTrimDue();
      break;
    }
  }
}

void Publisher::SettleOutstanding() {
  // A probe still out ends with the run's context; its event stays spooled.
  if (probe_.joinable()) {
    probe_.join();
    if (probe_done_.TryRecv()) InHand::Discard(env_.busy);
  }
  Settle(retry_call_, retry_due_);
  Settle(trim_call_, trim_due_);
  trim_armed_ = false;
}

base::ScheduledCall Publisher::SignalAt(base::MonoTime when, base::Chan<char>& due) {
  return env_.scheduler.ScheduleAt(when, [this, &due] {
    env_.busy.Enter();
    if (!due.TrySend(0)) env_.busy.Leave();  // one already waits to be read
  });
}

void Publisher::Settle(base::ScheduledCall& call, base::Chan<char>& due) {
  call = base::ScheduledCall();
  while (due.TryRecv()) InHand::Discard(env_.busy);
}

void Publisher::HoldLate(const base::Chan<char>& stop, std::deque<SensorMeasurement>& held) {
  // Stopping: nothing more goes out with the ended context. Observations
  // are still taken, so that a sensor's last Emit never waits while the
  // runner waits for the sensors, and kept for the flush.
  for (;;) {
    std::optional<char> stopped;
    std::optional<SensorMeasurement> late;
    if (base::Select(base::RecvCase(stop, stopped), base::RecvCase(env_.observations, late)) == 0) break;
    if (late) {
      InHand observation = InHand::Adopt(env_.busy);
      held.push_back(std::move(*late));
    }
  }
}

void Publisher::HandleMeasurement(const base::Context& ctx, Measurement m) {
  InHand event = InHand::Enter(env_.busy);
  if (m.handoff->Take()) {  // else its check withdrew it: not sent
    Enrich(m.event);
    // Cut by the stop, it is spooled: the check reported it.
    Send(ctx, m.event, OnCancel::kSpool, [&m](Disposition d) { m.handoff->Resolve(d); });
  }
}

void Publisher::TrimAfterBurst() {
  // The start of an agent is such a burst: the configuration's parse and
  // every check's first result, all freed by now but spread over the heap.
  if (++handled_since_trim_ < kTrimAfter) return;
  base::MonoTime now = clock_.MonoNow();
  last_handled_ = now;
  if (env_.results.Len() == 0 && (!last_trim_ || now - *last_trim_ >= kTrimGap)) {
    Trim(now);
    return;
  }
  if (!trim_armed_) ArmTrim(now + kTrimQuiet);  // else it sees last_handled_ when it comes
}

void Publisher::ArmTrim(base::MonoTime when) {
  trim_armed_ = true;
  trim_call_ = SignalAt(when, trim_due_);
}

void Publisher::OnTrimDue() {
  trim_armed_ = false;
  if (handled_since_trim_ < kTrimAfter) return;  // trimmed since it was armed
  base::MonoTime now = clock_.MonoNow();
  if (now - last_handled_ >= kTrimQuiet) {
    Trim(now);
    return;
  }
  ArmTrim(last_handled_ + kTrimQuiet);  // events still come: it waits for them to pause
}

void Publisher::Trim(base::MonoTime now) {
  handled_since_trim_ = 0;
  last_trim_ = now;
  env_.return_memory();
}

bool Publisher::DeliverObservation(const base::Context& ctx, const SensorMeasurement& sm, OnCancel on_cancel) {
  base::Expected<report::Event> event = report::Render(sm.name, sm.id, sm.observation);
  if (!event) {
    env_.stats.events_rejected.fetch_add(1, std::memory_order_relaxed);
    env_.log.Error("sensor observation rejected", {{"sensor", sm.id}, {"err", event.error()}});
    return true;
  }
  Enrich(*event);
  return Send(ctx, *event, on_cancel) != Disposition::kNone;
}

void Publisher::Flush(std::deque<SensorMeasurement> held) {
  // A budget of its own: the run context has ended. What it cannot
  // deliver in time is spooled, not lost.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kFlushBudget, clock_);
  // Check events offered once the run had ended: their checks are gone and
  // hear nothing, but each is an outcome the policy chose to report.
  while (std::optional<Measurement> m = env_.results.TryRecv()) {
    Enrich(m->event);
    Send(ctx, m->event, OnCancel::kSpool);
  }
  for (const SensorMeasurement& sm : held) DeliverObservation(ctx, sm, OnCancel::kSpool);
  while (std::optional<SensorMeasurement> sm = env_.observations.TryRecv()) {
    InHand observation = InHand::Adopt(env_.busy);
    DeliverObservation(ctx, *sm, OnCancel::kSpool);
  }
  cancel();
}

Disposition Publisher::Send(const base::Context& ctx, const report::Event& event, OnCancel on_cancel,
                            const Answer& answer) {
  auto respond = [&answer](Disposition d) {
    if (answer) answer(d);
    return d;
  };
  if (held_ && !probe_by_send_) return respond(SpoolEvent(held_err_, event, true));
  probe_by_send_ = false;
  Pace(ctx);
  base::Expected<report::Ack> ack = ctx.Done() ? base::Fail(report::MakeCancelledError(ctx.Err()))
                                               : env_.sender->Send(ctx, event);
  if (ack) {
    EndHold();
    env_.stats.events_sent.fetch_add(1, std::memory_order_relaxed);
    respond(Disposition::kSent);  // the check hears before the drain starts
    Drain(ctx);
    return Disposition::kSent;
  }
  const base::Error& err = ack.error();
  if (report::Cancelled(err)) {
    if (ctx.Done() && on_cancel == OnCancel::kKeep) return Disposition::kNone;
    if (on_cancel == OnCancel::kSpool) return respond(SpoolEvent(err, event));
    env_.stats.events_rejected.fetch_add(1, std::memory_order_relaxed);
    env_.log.Error("event rejected", {{"err", err}, {"message", event.message}});
    return respond(Disposition::kCancelled);
  }
  if (report::Retryable(err)) {
    NoteFailure(err);
    return respond(SpoolEvent(err, event));
  }
  env_.stats.events_rejected.fetch_add(1, std::memory_order_relaxed);
  env_.log.Error("event rejected", {{"err", err}, {"message", event.message}});
  return respond(Disposition::kDiscarded);
}

Disposition Publisher::SpoolEvent(const base::Error& send_err, const report::Event& event, bool unsent) {
  if (!env_.spool) {
    env_.stats.events_dropped.fetch_add(1, std::memory_order_relaxed);
    env_.log.Error("event dropped: no spool configured", {{"err", send_err}});
    return Disposition::kDiscarded;
  }
  if (base::Expected<void> added = env_.spool->Add(event); !added) {
    env_.stats.events_dropped.fetch_add(1, std::memory_order_relaxed);
    if (base::Is(added.error(), spool::ErrEvicted())) {
      env_.log.Error("event dropped: spool cap smaller than the event", {{"err", added.error()}});
    } else {
      env_.log.Error("event dropped: spool failed", {{"err", added.error()}});
    }
    return Disposition::kDiscarded;
  }
  env_.stats.events_spooled.fetch_add(1, std::memory_order_relaxed);
  // While the zarn holds the agent as outdated, or does not answer, every
  // event lands here; one warning per event would only be noise.
  env_.log.Log(unsent || report::Outdated(send_err) ? base::LogLevel::kDebug : base::LogLevel::kWarn,
               "event spooled", {{"err", send_err}});
  return Disposition::kSpooled;
}

void Publisher::Drain(const base::Context& ctx, int batch) {
  if (held_) {
    ProbeWhenDue(ctx);
    return;
  }
  if (!env_.spool) return;
  int asked = batch + static_cast<int>(unremoved_.size());
  base::Expected<std::vector<spool::Entry>> entries = env_.spool->Peek(asked);
  if (!entries) {
    env_.log.Error("spool unreadable", {{"err", entries.error()}});
    return;
  }
  if (static_cast<int>(entries->size()) < asked) {
    // The whole spool was seen: a remembered file not in it is gone.
    std::erase_if(unremoved_, [&entries](const std::string& name) {
      return std::none_of(entries->begin(), entries->end(), [&name](const spool::Entry& e) { return e.name == name; });
    });
  }
  int handled = 0;
  for (const spool::Entry& entry : *entries) {
    if (ctx.Done()) return;
    if (unremoved_.contains(entry.name)) {
      // Already delivered: only its file is left to remove.
      if (env_.spool->Remove(entry)) unremoved_.erase(entry.name);
      continue;
    }
    if (handled == batch) return;
    ++handled;
    Pace(ctx);
    base::Expected<report::Ack> ack = ctx.Done() ? base::Fail(report::MakeCancelledError(ctx.Err()))
                                                 : env_.sender->Send(ctx, entry.event);
    if (ack) {
      env_.stats.events_sent.fetch_add(1, std::memory_order_relaxed);
    } else if (report::Retryable(ack.error()) || report::Cancelled(ack.error())) {
      if (report::Retryable(ack.error())) NoteFailure(ack.error());
      return;  // this one and the later ones wait for the next pass
    } else {
      env_.stats.events_rejected.fetch_add(1, std::memory_order_relaxed);
      env_.log.Error("spooled event rejected, dropping", {{"err", ack.error()}});
    }
    if (base::Expected<void> removed = env_.spool->Remove(entry); !removed) {
      env_.log.Error("spooled event could not be removed", {{"err", removed.error()}});
      unremoved_.insert(entry.name);
      return;
    }
  }
}

void Publisher::NoteFailure(const base::Error& err) {
  if (report::Unanswered(err)) {
    // A hint an earlier answer gave was about that request, not about an
    // outage that began since: the probe goes out at the next pass.
    retry_at_.reset();
    if (!held_) {
      held_ = true;
      held_err_ = err;
      env_.log.Warn("delivery paused: the zarn did not answer", {{"err", err}});
    }
    return;
  }
  // Every answer replaces the hint of the one before: a wait the zarn
  // asked for once never outlives its next word.
  retry_at_.reset();
  if (base::Duration wait = report::RetryAfter(err); wait > base::Duration::zero()) {
    std::optional<base::MonoTime> at = Later(clock_.MonoNow(), wait);
    retry_at_ = at ? *at : base::MonoTime::max();
  }
}

void Publisher::EndHold() {
  held_ = false;
  held_err_ = base::Error();
  retry_at_.reset();
  probe_by_send_ = false;
  retry_call_ = base::ScheduledCall();  // a beat already given is read and ignored
}

void Publisher::ProbeWhenDue(const base::Context& ctx) {
  if (probe_.joinable() || probe_by_send_) return;  // one probe at a time
  if (retry_at_ && *retry_at_ > clock_.MonoNow()) {
    retry_call_ = SignalAt(*retry_at_, retry_due_);
    return;
  }
  StartProbe(ctx);
}

void Publisher::StartProbe(const base::Context& ctx) {
  std::optional<spool::Entry> oldest;
  if (env_.spool) {
    base::Expected<std::vector<spool::Entry>> entries = env_.spool->Peek(1 + static_cast<int>(unremoved_.size()));
    if (!entries) {
      env_.log.Error("spool unreadable", {{"err", entries.error()}});
      return;
    }
    for (spool::Entry& entry : *entries) {
      if (!unremoved_.contains(entry.name)) {
        oldest = std::move(entry);
        break;
      }
      if (env_.spool->Remove(entry)) unremoved_.erase(entry.name);
    }
  }
  if (!oldest) {
    probe_by_send_ = true;  // nothing to try with: the next event goes out
    return;
  }
  Pace(ctx);
  env_.busy.Enter();
  probe_ = std::jthread([this, ctx, entry = std::move(*oldest)]() mutable {
    base::Expected<report::Ack> ack = ctx.Done() ? base::Fail(report::MakeCancelledError(ctx.Err()))
                                                 : env_.sender->Send(ctx, entry.event);
    (void)probe_done_.TrySend(ProbeDone{std::move(entry), std::move(ack)});
  });
}

void Publisher::OnProbe(const base::Context& ctx, ProbeDone done) {
  InHand probe = InHand::Adopt(env_.busy);  // entered as the probe started
  probe_.join();
  const base::Expected<report::Ack>& ack = done.ack;
  if (!ack && report::Retryable(ack.error())) {
    NoteFailure(ack.error());  // still held; the next pass tries again
  } else if (ack || !report::Cancelled(ack.error())) {
    if (ack) {
      env_.stats.events_sent.fetch_add(1, std::memory_order_relaxed);
    } else {
      env_.stats.events_rejected.fetch_add(1, std::memory_order_relaxed);
      env_.log.Error("spooled event rejected, dropping", {{"err", ack.error()}});
    }
    EndHold();  // it answered
    if (base::Expected<void> removed = env_.spool->Remove(done.entry); !removed) {
      env_.log.Error("spooled event could not be removed", {{"err", removed.error()}});
      unremoved_.insert(done.entry.name);
    } else {
      Drain(ctx, kDrainBatch - 1);  // the rest of this pass, oldest first
    }
  }
}

void Publisher::Pace(const base::Context& ctx) {
  if (env_.min_send_gap <= base::Duration::zero()) return;
  base::MonoTime now = clock_.MonoNow();
  if (!last_send_) {
    last_send_ = now;
    return;
  }
  base::Duration wait = env_.min_send_gap - (now - *last_send_);
  if (wait > base::Duration::zero()) (void)clock_.Sleep(ctx, wait);
  last_send_ = clock_.MonoNow();
}

void Publisher::Heartbeat(const base::Context& ctx) {
  if (env_.fleet) {
    BeatFleet(ctx);
  } else if (env_.agent_beat) {
    BeatAgent(ctx);
  } else {
    report::Event event = heartbeats_.Event();
    Enrich(event);
    if (!Delivered(Send(ctx, event, OnCancel::kReject))) heartbeats_.GiveBack();
  }
}

void Publisher::BeatFleet(const base::Context& ctx) {
  if (held_) {  // no request waits on a zarn that does not answer
    SkipBeat();
    return;
  }
  auto [stats, status] = heartbeats_.Fleet();
  base::Expected<void> beat = env_.fleet->FleetHeartbeat(ctx, status.observed_slots, status.version, stats);
  if (beat) {
    env_.log.Debug("fleet heartbeat sent", {{"observed_slots", status.observed_slots}, {"version", status.version}});
    return;
  }
  heartbeats_.GiveBack();
  if (report::Cancelled(beat.error())) {
    // cut short by the stop
  } else if (report::Outdated(beat.error())) {
    env_.log.Debug("fleet heartbeat refused", {{"err", beat.error()}});
  } else {
    env_.log.Warn("fleet heartbeat failed", {{"err", beat.error()}});
  }
}

void Publisher::BeatAgent(const base::Context& ctx) {
  if (held_) {  // no request waits on a zarn that does not answer
    SkipBeat();
    return;
  }
  report::Event event = heartbeats_.Event();
  Enrich(event);
  base::Expected<void> beat = env_.agent_beat->AgentHeartbeat(ctx, event, env_.rarada);
  if (beat) {
    env_.stats.events_sent.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const base::Error& err = beat.error();
  if (base::Is(err, report::ErrNoHeartbeatRoute()) && !env_.cfg.agent.zarn.token_env.empty()) {
    env_.log.Debug("zarn has no agent heartbeat route; beating on ingest");
    if (!Delivered(Send(ctx, event, OnCancel::kReject))) heartbeats_.GiveBack();
    return;
  }
  heartbeats_.GiveBack();
  if (report::Cancelled(err)) {
    // cut short by the stop
  } else if (report::Outdated(err)) {
    env_.log.Debug("agent heartbeat refused", {{"err", err}});
  } else {
    env_.log.Warn("agent heartbeat failed", {{"err", err}});
  }
}

void Publisher::SkipBeat() {
  // Its counts stay for the next beat that goes out.
  env_.log.Warn("heartbeat skipped: the zarn is not answering", {{"err", held_err_}});
}

void Publisher::Enrich(report::Event& event) const {
  if (!env_.cfg.agent.id.empty()) event.keys["agent_id"] = env_.cfg.agent.id;
  if (!env_.cfg.agent.region.empty()) event.keys["region"] = env_.cfg.agent.region;
}

}  // namespace rarada::runner
