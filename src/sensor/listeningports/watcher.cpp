#include "sensor/listeningports/watcher.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/context.h"
#include "base/format.h"
#include "sensor/listeningports/linux_source.h"
#include "sensor/listeningports/model.h"
#include "sensor/listeningports/state.h"
#include "sensor/observe/record.h"
#include "sensor/observe/rescan_wait.h"

namespace rarada::sensor::listeningports {
namespace {

constexpr std::string_view kRestart = "restart";
constexpr std::string_view kNotification = "notification";
constexpr std::string_view kReconciliation = "reconciliation";

Observation Health(std::string_view reason, std::uint64_t losses, std::uint64_t dropped) {
  return Observation{.kind = "sensor-health",
                     .status = sensor::Status::kDegraded,
                     .message = "listener visibility degraded",
                     .keys = {{"reason", std::string(reason)},
                              {"losses", CountValue(losses)},
                              {"listeners_dropped", CountValue(dropped)}}};
}

bool Unattributed(const CanonicalListener& l) { return l.attribution_unknown || l.owners.empty(); }

// How a listener stands against the baseline entry of its socket.
struct Relation {
  bool attributable = true;
  bool process_matched = true;
  bool scope_permitted = false;
};

Relation Relate(const CanonicalListener& l, const Baseline& entry) {
  Relation r;
  r.scope_permitted =
      std::find(entry.scopes.begin(), entry.scopes.end(), l.identity.scope) != entry.scopes.end();
  if (entry.process.empty()) return r;
  if (Unattributed(l)) {
    r.attributable = false;
    r.process_matched = false;
    return r;
  }
  r.process_matched = std::any_of(l.owners.begin(), l.owners.end(),
                                  [&](const OwnerSummary& o) { return o.command == entry.process; });
  return r;
}

Observation Posture(const Snapshot& snapshot, bool config_changed, const Settings& settings) {
  std::int64_t unexpected = 0;
  std::int64_t unknown = 0;
  std::set<std::pair<std::string, std::uint16_t>> satisfied;
  for (const auto& [key, l] : snapshot.listeners) {
    const Baseline* entry = settings.EntryFor(l.identity.protocol, l.identity.port);
    if (entry == nullptr) {
      ++unexpected;
      continue;
    }
    const Relation r = Relate(l, *entry);
    if (!r.attributable) ++unknown;
    if (r.scope_permitted && (r.process_matched || !r.attributable)) satisfied.emplace(entry->protocol, entry->port);
  }
  const auto missing = static_cast<std::int64_t>(settings.baseline.size() - satisfied.size());
  const bool clean = missing == 0 && unexpected == 0 && unknown == 0 && snapshot.dropped == 0;
  return Observation{.kind = "listening-port-baseline",
                     .status = clean ? sensor::Status::kUp : sensor::Status::kDegraded,
                     .message = "local listener baseline observed",
                     .keys = {{"listeners", static_cast<std::int64_t>(snapshot.listeners.size())},
                              {"missing_expected", missing},
                              {"unexpected", unexpected},
                              {"attribution_unknown", unknown},
                              {"listeners_dropped", snapshot.dropped},
                              {"config_changed", std::int64_t{config_changed ? 1 : 0}}}};
}

std::string RelationText(const Drift& d, const CanonicalListener& l, const Settings& settings) {
  const Baseline* entry = settings.EntryFor(l.identity.protocol, l.identity.port);
  if (entry == nullptr) return "unexpected";
  if (d.change == "removed") return "expected";
  const Relation r = Relate(l, *entry);
  if (!r.scope_permitted) return "scope-not-permitted";
  if (!r.attributable) return "process-unknown";
  if (!r.process_matched) return "process-not-permitted";
  return "expected";
}

Observation DriftObservation(const Drift& d, std::string_view trigger, const Settings& settings) {
  const CanonicalListener& l = d.after ? *d.after : *d.before;
  Observation o{.kind = "listening-port-drift",
                .status = sensor::Status::kDegraded,
                .message = "local listener inventory changed",
                .keys = {{"change", d.change},
                         {"protocol", l.identity.protocol},
                         {"family", l.identity.family},
                         {"local_port", std::int64_t{l.identity.port}},
                         {"trigger", std::string(trigger)},
                         {"baseline_relation", RelationText(d, l, settings)},
                         {"owners", static_cast<std::int64_t>(l.owners.size())},
                         {"owners_dropped", l.owners_dropped},
                         {"attribution", Unattributed(l) ? "unknown" : "observed"}}};
  if (d.before) o.keys["scope_before"] = d.before->identity.scope;
  if (d.after) o.keys["scope_after"] = d.after->identity.scope;
  if (l.owners.size() == 1) {
    const OwnerSummary& owner = l.owners.front();
    o.keys["uid"] = std::int64_t{owner.uid};
    o.keys["command"] = owner.command;
    if (owner.cgroup_id != 0) o.keys["cgroup_id"] = CountValue(owner.cgroup_id);
  }
  return o;
}

class Loop {
 public:
  Loop(const base::Context& ctx, Emitter& emitter, const Settings& settings, Source& source)
      : ctx_(ctx), emitter_(emitter), settings_(settings), source_(source) {}

  base::Expected<void> Start() {
    auto first = TakeSnapshot();
    if (!first) return base::Fail(base::Errorf("initial listener snapshot: {}", first.error()));
    current_ = std::move(*first);
    auto stored = LoadState(settings_.state_path, settings_.max_listeners);
    if (stored && stored->baseline_hash == settings_.baseline_hash) {
      if (stored->snapshot.hash != current_.hash) {
        if (auto emitted = EmitDiff(stored->snapshot, current_, kRestart); !emitted) return emitted;
      }
    } else if (stored) {
      if (auto emitted = Emit(Posture(current_, true, settings_)); !emitted) return emitted;
    } else {
      if (!observe::IsNotExist(stored.error())) {
        if (auto emitted = Emit(Health("state-unavailable", 0, 0)); !emitted) return emitted;
      }
      if (auto emitted = Emit(Posture(current_, false, settings_)); !emitted) return emitted;
    }
    return StoreState(settings_.state_path, current_, settings_.baseline_hash);
  }

  base::Expected<void> Wait(base::Clock& clock) {
    observe::RescanWait wait(clock, settings_.settle, settings_.reconcile);
    const base::Chan<Notification> notifications = source_.Notifications();
    std::optional<Notification> note;
    std::string_view pending = kNotification;
    for (;;) {
      switch (wait.Next(ctx_, notifications, note)) {
        case observe::RescanWake::kDone: return {};
        case observe::RescanWake::kTick:
          if (auto done = Reconcile(kReconciliation); !done) return done;
          break;
        case observe::RescanWake::kSettled:
          if (auto done = Reconcile(pending); !done) return done;
          pending = kNotification;
          break;
        case observe::RescanWake::kNotification:
          if (!note) return base::Fail("listener notification stream closed");
          if (note->err || note->loss > 0 || !note->reason.empty()) {
            const std::string_view reason = note->reason.empty() ? std::string_view("source-loss") : note->reason;
            if (auto emitted = Emit(Health(reason, note->loss, 0)); !emitted) return emitted;
            pending = kReconciliation;
          }
          wait.Trigger();
          break;
      }
    }
  }

 private:
  base::Expected<void> Emit(Observation o) { return emitter_.Emit(ctx_, std::move(o)); }

  base::Expected<Snapshot> TakeSnapshot() {
    auto raw = source_.Snapshot(ctx_);
    if (!raw) return base::Fail(raw.error());
    return Canonicalize(*raw, settings_.max_listeners);
  }

  base::Expected<void> EmitDiff(const Snapshot& before, const Snapshot& after, std::string_view trigger) {
    const DiffResult diff = Diff(before, after, settings_.max_transitions);
    for (const Drift& d : diff.drifts) {
      if (auto emitted = Emit(DriftObservation(d, trigger, settings_)); !emitted) return emitted;
    }
    if (diff.cut > 0 || after.dropped > 0) {
      return Emit(Health("budget-exceeded", static_cast<std::uint64_t>(diff.cut),
                         static_cast<std::uint64_t>(after.dropped)));
    }
    return {};
  }

  base::Expected<void> Reconcile(std::string_view trigger) {
    auto next = TakeSnapshot();
    if (!next) return Emit(Health("snapshot-failed", 0, 0));
    if (next->hash == current_.hash) return {};
    if (auto emitted = EmitDiff(current_, *next, trigger); !emitted) return emitted;
    if (auto stored = StoreState(settings_.state_path, *next, settings_.baseline_hash); !stored) return stored;
    current_ = std::move(*next);
    return {};
  }

  const base::Context& ctx_;
  Emitter& emitter_;
  const Settings& settings_;
  Source& source_;
  Snapshot current_;
};

}  // namespace

Watcher::Watcher(OpenSource open, base::Clock& clock) : open_(std::move(open)), clock_(clock) {}

Watcher::Watcher(OpenSource open, base::Clock& clock, Settings settings)
    : open_(std::move(open)), clock_(clock), settings_(std::move(settings)) {}

Descriptor Watcher::Describe() const {
  return Descriptor{.summary = "report drift in the host listener inventory",
                    .requires_ = {"Linux netlink socket diagnostics and process visibility"},
                    .stateful = true};
}

std::string Watcher::Name() const { return "listeningports"; }

base::Expected<void> Watcher::Validate(const Config& config) const {
  auto decoded = DecodeSettings(config);
  if (!decoded) return base::Fail(decoded.error());
  return {};
}

base::Expected<std::shared_ptr<Sensor>> Watcher::Configure(const Config& config) const {
  auto decoded = DecodeSettings(config);
  if (!decoded) return base::Fail(decoded.error());
  if (!open_) return base::Fail("listeningports source is unavailable");
  // Without a directory of its own the state file would land in the
  // agent's working directory, shared by every entry.
  if (config.state_dir.empty()) return base::Fail("listeningports needs a state directory");
  return std::shared_ptr<Sensor>(new Watcher(open_, clock_, std::move(*decoded)));
}

base::Expected<void> Watcher::Run(const base::Context& ctx, Emitter& emitter) {
  if (!settings_) return base::Fail("listeningports must be configured before Run");
  auto source = open_(ctx, *settings_);
  if (!source) return base::Fail(base::Errorf("open listener source: {}", source.error()));
  struct Closer {
    Source& source;
    ~Closer() { (void)source.Close(); }
  } closer{**source};
  Loop loop(ctx, emitter, *settings_, **source);
  if (auto started = loop.Start(); !started) return started;
  return loop.Wait(clock_);
}

std::shared_ptr<Watcher> NewDefault() { return std::make_shared<Watcher>(OpenPlatformSource); }

}  // namespace rarada::sensor::listeningports
