// The publish task: the only place that talks to the zarn's event and
// heartbeat routes. It takes check events and sensor observations, paces
// every send by `agent.zarn.max_rps`, spools what the zarn cannot take now
// and re-sends it oldest first, beats, and at stop delivers (or spools) the
// observations still queued.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "config/config.h"
#include "runner/busy.h"
#include "runner/handoff.h"
#include "runner/heartbeat.h"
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
  base::Clock& clock;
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
  using Answer = std::function<void(Disposition)>;

  void HandleMeasurement(const base::Context& ctx, Measurement m);
  // False when the send was cut by the end of `ctx` and `on_cancel` is kKeep.
  bool DeliverObservation(const base::Context& ctx, const SensorMeasurement& sm, OnCancel on_cancel);
  void Flush(std::deque<SensorMeasurement> held);
  // Answers (when given) before the drain that follows an accepted send.
  Disposition Send(const base::Context& ctx, const report::Event& event, OnCancel on_cancel,
                   const Answer& answer = nullptr);
  Disposition SpoolEvent(const base::Error& send_err, const report::Event& event);
  void Drain(const base::Context& ctx);
  void Pace(const base::Context& ctx);
  void Heartbeat(const base::Context& ctx);
  void BeatFleet(const base::Context& ctx);
  void BeatAgent(const base::Context& ctx);
  void Enrich(report::Event& event) const;

  PublishEnv env_;
  Heartbeats& heartbeats_;
  std::optional<base::MonoTime> last_send_;
  // Spooled events the zarn took (or refused) whose file would not go:
  // never sent again while they wait to be removed.
  std::set<std::string> unremoved_;
};

}  // namespace rarada::runner
