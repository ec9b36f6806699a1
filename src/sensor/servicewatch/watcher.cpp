#include "sensor/servicewatch/watcher.h"

#include <utility>

#include "base/context.h"
#include "sensor/observe/loss_tally.h"
#include "sensor/observe/record.h"
#include "sensor/observe/rescan_wait.h"
#include "sensor/servicewatch/changes.h"
#include "sensor/servicewatch/state.h"
#include "sensor/servicewatch/systemd_source.h"

namespace rarada::sensor::servicewatch {
namespace {

constexpr std::string_view kRestart = "restart";
constexpr std::string_view kNotification = "notification";
constexpr std::string_view kReconciliation = "reconciliation";

base::Expected<Snapshot> TakeSnapshot(const base::Context& ctx, Source& source, const Settings& settings) {
  auto units = source.Snapshot(ctx);
  if (!units) return base::Fail(units.error());
  return Canonicalize(*units, static_cast<std::int64_t>(settings.units.size()));
}

RestartMap NewState(const Snapshot& snapshot) {
  RestartMap restarts;
  for (const auto& [name, unit] : snapshot.units) restarts[name] = RestartState{.last_counter = unit.n_restarts};
  return restarts;
}

void InitializeMissingRestarts(RestartMap& restarts, const Snapshot& snapshot) {
  for (const auto& [name, unit] : snapshot.units) {
    restarts.try_emplace(name, RestartState{.last_counter = unit.n_restarts});
  }
}

// One run of a configured watcher, from the first snapshot to its end.
class Loop {
 public:
  Loop(const base::Context& ctx, Emitter& emitter, const Settings& settings, Source& source, base::Clock& clock)
      : ctx_(ctx), emitter_(emitter), settings_(settings), source_(source), clock_(clock) {}

  base::Expected<void> Start() {
    auto first = TakeSnapshot(ctx_, source_, settings_);
    if (!first) return base::Fail(base::Wrap("initial systemd snapshot", first.error()));
    auto stored = LoadState(settings_.state_path);
    if (stored) {
      restarts_ = std::move(stored->restarts);
      if (auto emitted = EmitChanges(stored->snapshot, *first, kRestart, Now()); !emitted) return emitted;
    } else {
      restarts_ = NewState(*first);
      if (!observe::IsNotExist(stored.error())) {
        if (auto emitted = Emit(HealthObservation("state-unavailable", 0)); !emitted) return emitted;
      }
      if (auto emitted = Emit(BaselineObservation(*first)); !emitted) return emitted;
    }
    InitializeMissingRestarts(restarts_, *first);
    current_ = std::move(*first);
    return StoreState(settings_.state_path, current_, restarts_);
  }

  base::Expected<void> Wait() {
    observe::RescanWait wait(clock_, settings_.settle, settings_.reconcile);
    const base::Chan<Notification> notifications = source_.Notifications();
    std::optional<Notification> note;
    for (;;) {
      switch (wait.Next(ctx_, notifications, note)) {
        case observe::RescanWake::kDone: return {};
        case observe::RescanWake::kTick:
          // The periodic re-read leaves the word of a pending settle alone.
          if (auto done = Reconcile(kReconciliation); !done) return done;
          break;
        case observe::RescanWake::kSettled:
          // A burst's losses are told once, with their sum, before the
          // re-read that settles it.
          if (auto lost = losses_.Take()) {
            if (auto emitted = Emit(HealthObservation("source-loss", *lost)); !emitted) return emitted;
          }
          if (auto done = Reconcile(trigger_); !done) return done;
          trigger_ = kNotification;
          break;
        case observe::RescanWake::kNotification:
          if (!note) return base::Fail("systemd notification stream closed");
          if (note->err || note->loss > 0) {
            losses_.Note(static_cast<bool>(note->err), note->loss);
            trigger_ = kReconciliation;
          }
          wait.Trigger();
          break;
      }
    }
  }

 private:
  observe::Time Now() { return observe::Time::FromWall(clock_.Now()); }

  base::Expected<void> Emit(Observation o) { return emitter_.Emit(ctx_, std::move(o)); }

  base::Expected<void> EmitChanges(const Snapshot& earlier, const Snapshot& later, std::string_view trigger,
                                   const observe::Time& now) {
    for (const UnitChange& change : DiffSnapshots(earlier, later)) {
      if (auto emitted = Emit(LifecycleObservation(change, trigger)); !emitted) return emitted;
    }
    for (const std::string& name : settings_.units) {
      auto unit = later.units.find(name);
      if (unit == later.units.end()) continue;
      auto [tracker, fresh] = restarts_.try_emplace(name, RestartState{.last_counter = unit->second.n_restarts});
      if (fresh) continue;
      switch (tracker->second.Update(now, unit->second.n_restarts, settings_.restart_threshold,
                                     settings_.restart_window)) {
        case RestartOutcome::kNone: break;
        case RestartOutcome::kEntered: {
          const auto counted = static_cast<std::int64_t>(tracker->second.timestamps.size());
          if (auto emitted = Emit(RestartObservation(unit->second, true, counted, trigger)); !emitted) return emitted;
          break;
        }
        case RestartOutcome::kRecovered:
          if (auto emitted = Emit(RestartObservation(unit->second, false, 0, trigger)); !emitted) return emitted;
          break;
      }
    }
    return {};
  }

  base::Expected<void> Reconcile(std::string_view trigger) {
    auto next = TakeSnapshot(ctx_, source_, settings_);
    if (!next) return Emit(HealthObservation("snapshot-failed", 0));
    if (auto emitted = EmitChanges(current_, *next, trigger, Now()); !emitted) return emitted;
    if (auto stored = StoreState(settings_.state_path, *next, restarts_); !stored) return stored;
    if (next->hash != current_.hash) current_ = std::move(*next);
    return {};
  }

  const base::Context& ctx_;
  Emitter& emitter_;
  const Settings& settings_;
  Source& source_;
  base::Clock& clock_;
  Snapshot current_;
  RestartMap restarts_;
  observe::LossTally losses_;
  std::string_view trigger_ = kNotification;
};

}  // namespace

Watcher::Watcher(OpenSource open, base::Clock& clock, base::Error unsupported)
    : open_(std::move(open)), clock_(clock), unsupported_(std::move(unsupported)) {}

Watcher::Watcher(OpenSource open, base::Clock& clock, Settings settings)
    : open_(std::move(open)), clock_(clock), settings_(std::move(settings)) {}

Descriptor Watcher::Describe() const {
  return Descriptor{.summary = "report lifecycle and restart-loop transitions for explicit systemd services",
                    .requires_ = {"systemd manager D-Bus read access"},
                    .stateful = true};
}

std::string Watcher::Name() const { return "servicewatch"; }

base::Expected<void> Watcher::Validate(const Config& config) const {
  if (unsupported_) return base::Fail(unsupported_);
  auto decoded = DecodeSettings(config);
  if (!decoded) return base::Fail(decoded.error());
  return {};
}

base::Expected<std::shared_ptr<Sensor>> Watcher::Configure(const Config& config) const {
  auto decoded = DecodeSettings(config);
  if (!decoded) return base::Fail(decoded.error());
  if (!open_) return base::Fail("servicewatch source is unavailable");
  return std::shared_ptr<Sensor>(new Watcher(open_, clock_, std::move(*decoded)));
}

base::Expected<void> Watcher::Run(const base::Context& ctx, Emitter& emitter) {
  if (!settings_) return base::Fail("servicewatch must be configured before Run");
  auto source = open_(ctx, *settings_);
  if (!source) return base::Fail(base::Wrap("open systemd source", source.error()));
  struct Closer {
    Source& source;
    ~Closer() { (void)source.Close(); }
  } closer{**source};
  Loop loop(ctx, emitter, *settings_, **source, clock_);
  if (auto started = loop.Start(); !started) return started;
  return loop.Wait();
}

std::shared_ptr<Watcher> NewDefault() { return std::make_shared<Watcher>(OpenPlatformSource); }

}  // namespace rarada::sensor::servicewatch
