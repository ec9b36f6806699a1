#include "sensor/nftwatch/watcher.h"

#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/format.h"
#include "base/memory.h"
#include "sensor/nftwatch/baseline.h"
#include "sensor/nftwatch/canonical.h"
#include "sensor/nftwatch/linux_source.h"
#include "sensor/observe/record.h"
#include "sensor/observe/rescan_wait.h"

namespace rarada::sensor::nftwatch {
namespace {

constexpr std::string_view kRestart = "restart";
constexpr std::string_view kNotification = "notification";
constexpr std::string_view kReconciliation = "reconciliation";

void CountKeys(base::ValueMap& keys, const ObjectCounts& c) {
  keys["tables"] = c.tables;
  keys["chains"] = c.chains;
  keys["rules"] = c.rules;
  keys["sets"] = c.sets;
  keys["elements"] = c.elements;
  keys["objects"] = c.objects;
}

Observation BaselineObservation(const CanonicalRuleset& r, bool corrupt_previous) {
  Observation o{.kind = "ruleset-baseline", .status = sensor::Status::kUp, .message = "nftables ruleset baseline observed", .keys = {}};
  CountKeys(o.keys, r.counts);
  o.keys["new_hash"] = r.hash;
  o.keys["cold_start"] = 1;
  o.keys["corrupt_previous_state"] = corrupt_previous ? 1 : 0;
  return o;
}

Observation ChangeObservation(const CanonicalRuleset& r, const std::string& old_hash, std::string_view trigger) {
  Observation o{.kind = "ruleset-change", .status = sensor::Status::kDegraded, .message = "nftables ruleset changed", .keys = {}};
  CountKeys(o.keys, r.counts);
  o.keys["old_hash"] = old_hash;
  o.keys["new_hash"] = r.hash;
  o.keys["trigger"] = std::string(trigger);
  o.keys["actor_attribution"] = "unknown";
  return o;
}

Observation Health(std::string_view reason, std::uint64_t losses) {
  return HealthObservation("nftables sensor visibility degraded", reason, losses);
}

// One run of a configured watcher, from the first snapshot to its end.
class Loop {
 public:
  Loop(const base::Context& ctx, Emitter& emitter, const Settings& settings, Source& source)
      : ctx_(ctx), emitter_(emitter), settings_(settings), source_(source) {}

  base::Expected<void> Start() {
    auto first = TakeSnapshot();
    if (!first) return base::Fail(base::Errorf("initial ruleset snapshot: {}", first.error()));
    current_ = first->hash;

    auto stored = LoadBaseline(settings_.state_dir);
    if (stored) {
      if (*stored != current_) {
        if (auto emitted = Emit(ChangeObservation(*first, *stored, kRestart)); !emitted) return emitted;
      }
    } else if (observe::IsNotExist(stored.error()) || base::Is(stored.error(), ErrBaselineOfOtherForm())) {
      if (auto emitted = Emit(BaselineObservation(*first, false)); !emitted) return emitted;
    } else {
      if (auto emitted = Emit(Health("baseline-corrupt", 0)); !emitted) return emitted;
      if (auto emitted = Emit(BaselineObservation(*first, true)); !emitted) return emitted;
    }
    return StoreBaseline(settings_.state_dir, current_);
  }

  base::Expected<void> Wait(base::Clock& clock) {
    observe::RescanWait wait(clock, settings_.settle, settings_.reconcile);
    const base::Chan<Notification> notifications = source_.Notifications();
    std::optional<Notification> note;
    for (;;) {
      switch (wait.Next(ctx_, notifications, note)) {
        case observe::RescanWake::kDone: return {};
        case observe::RescanWake::kTick:
          if (auto rescanned = Rescan(false); !rescanned) return rescanned;
          break;
        case observe::RescanWake::kSettled:
          if (auto rescanned = Rescan(true); !rescanned) return rescanned;
          break;
        case observe::RescanWake::kNotification:
          if (!note) return base::Fail("nftables notification stream closed");
          if (note->err || note->overrun) {
            if (auto emitted = Emit(Health("listener-loss", note->overrun ? 1 : 0)); !emitted) {
              return emitted;
            }
            trigger_ = kReconciliation;
          }
          wait.Trigger();
          break;
      }
    }
  }

 private:
  base::Expected<void> Emit(Observation o) { return emitter_.Emit(ctx_, std::move(o)); }

  base::Expected<CanonicalRuleset> TakeSnapshot() {
    auto canonical = [&]() -> base::Expected<CanonicalRuleset> {
      auto objects = source_.Snapshot(ctx_);
      if (!objects) return base::Fail(objects.error());
      return Canonicalize(*objects, settings_.include_counters);
    }();
    // A large ruleset's snapshot is a burst of small allocations: once the
    // objects are gone their pages go back, so the agent does not keep
    // the high-water mark of the largest ruleset it ever listed.
    base::ReturnFreeMemory();
    return canonical;
  }

  // A settled rescan reports under the trigger word and resets it once it
  // has succeeded; a reconciliation tick leaves the word as it was.
  base::Expected<void> Rescan(bool settled) {
    const std::string_view trigger = settled ? trigger_ : kReconciliation;
    auto next = TakeSnapshot();
    if (!next) return Emit(Health("snapshot-failed", 0));
    if (next->hash != current_) {
      if (auto emitted = Emit(ChangeObservation(*next, current_, trigger)); !emitted) return emitted;
      if (auto stored = StoreBaseline(settings_.state_dir, next->hash); !stored) return stored;
      current_ = next->hash;
    }
    if (settled) trigger_ = kNotification;
    return {};
  }

  const base::Context& ctx_;
  Emitter& emitter_;
  const Settings& settings_;
  Source& source_;
  std::string current_;
  std::string_view trigger_ = kNotification;
};

}  // namespace

Watcher::Watcher(OpenSource open, base::Clock& clock) : open_(std::move(open)), clock_(clock) {}

Watcher::Watcher(OpenSource open, base::Clock& clock, Settings settings)
    : open_(std::move(open)), clock_(clock), settings_(std::move(settings)) {}

Descriptor Watcher::Describe() const {
  return Descriptor{.summary = "watch nftables ruleset changes",
                    .requires_ = {"Linux nftables netlink access"},
                    .stateful = true};
}

std::string Watcher::Name() const { return "nftwatch"; }

base::Expected<void> Watcher::Validate(const Config& config) const {
  auto decoded = DecodeSettings(config);
  if (!decoded) return base::Fail(decoded.error());
  return {};
}

base::Expected<std::shared_ptr<Sensor>> Watcher::Configure(const Config& config) const {
  auto decoded = DecodeSettings(config);
  if (!decoded) return base::Fail(decoded.error());
  if (!open_) return base::Fail("nftwatch source is unavailable on this platform");
  // Without a directory the baseline could never be stored, and the first
  // store would end the run after a cold start reported for nothing.
  if (decoded->state_dir.empty()) return base::Fail("state directory is required");
  return std::shared_ptr<Sensor>(new Watcher(open_, clock_, std::move(*decoded)));
}

base::Expected<void> Watcher::Run(const base::Context& ctx, Emitter& emitter) {
  if (!settings_) return base::Fail("nftwatch must be configured before Run");
  auto source = open_(ctx, *settings_);
  if (!source) return base::Fail(base::Errorf("open nftables source: {}", source.error()));
  struct Closer {
    Source& source;
    ~Closer() { (void)source.Close(); }
  } closer{**source};
  Loop loop(ctx, emitter, *settings_, **source);
  if (auto started = loop.Start(); !started) return started;
  return loop.Wait(clock_);
}

std::shared_ptr<Watcher> NewDefault() { return std::make_shared<Watcher>(OpenPlatformSource); }

}  // namespace rarada::sensor::nftwatch
