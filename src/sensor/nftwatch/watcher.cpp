#include "sensor/nftwatch/watcher.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/format.h"
#include "base/memory.h"
#include "sensor/nftwatch/baseline.h"
#include "sensor/nftwatch/canonical.h"
#include "sensor/nftwatch/linux_source.h"
#include "sensor/nftwatch/listing.h"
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

// While commits keep coming closer together than the settle delay, a
// snapshot is still taken once the first of them is this old (and the
// last snapshot's cost is paid off, below), so that churn, an intruder's
// included, cannot put a report off for good.
constexpr base::Duration kLongestDeferral = std::chrono::seconds(2);
// After a snapshot that took t, the next settled one waits until t has
// passed, and the next that churn forces until twice t has: however the
// commits come, snapshots take at most half a core, and under unbroken
// churn a third.
constexpr int kSettledCostFactor = 1;
constexpr int kChurnCostFactor = 2;

Observation SnapshotHealth(const base::Error& err) {
  return Health(base::Is(err, ErrRulesetTooLarge()) ? "ruleset-too-large" : "snapshot-failed", 0);
}

// One run of a configured watcher. A snapshot that fails, at the start
// as later, is the sensor's health and never the end of the run: the
// start is tried again at the next reconciliation or settled burst.
class Loop {
 public:
  Loop(const base::Context& ctx, Emitter& emitter, const Settings& settings, Source& source, base::Clock& clock)
      : ctx_(ctx),
        emitter_(emitter),
        settings_(settings),
        source_(source),
        clock_(clock) {}

  base::Expected<void> Run() {
    if (auto begun = Begin(); !begun) return begun;
    // Armed once the start is over, whatever came of it.
    wait_.emplace(clock_, settings_.settle, settings_.reconcile);
    const base::Chan<Notification> notifications = source_.Notifications();
    std::optional<Notification> note;
    for (;;) {
      switch (wait_->Next(ctx_, notifications, note)) {
        case observe::RescanWake::kDone: return {};
        case observe::RescanWake::kTick:
          if (auto rescanned = Rescan(Why::kTick); !rescanned) return rescanned;
          break;
        case observe::RescanWake::kSettled:
          if (!SettledLongEnough()) {
            wait_->Trigger();
            break;
          }
          if (auto rescanned = Rescan(Why::kSettled); !rescanned) return rescanned;
          break;
        case observe::RescanWake::kNotification:
          if (!note) return base::Fail("nftables notification stream closed");
          if (auto handled = Notified(*note); !handled) return handled;
          break;
      }
    }
  }

 private:
  enum class Why { kTick, kSettled, kChurn };

  base::Expected<void> Emit(Observation o) { return emitter_.Emit(ctx_, std::move(o)); }

  base::Expected<void> Notified(const Notification& note) {
    if (note.err || note.overrun) {
      if (auto emitted = Emit(Health("listener-loss", note.overrun ? 1 : 0)); !emitted) return emitted;
      trigger_ = kReconciliation;
    }
    wait_->Trigger();
    const base::MonoTime now = clock_.MonoNow();
    last_notification_ = now;
    if (!burst_since_) burst_since_ = now;
    if (now - *burst_since_ >= kLongestDeferral && now >= last_end_ + kChurnCostFactor * last_cost_) {
      return Rescan(Why::kChurn);
    }
    return {};
  }

  // Once a commit spoilt a listing, the commits have settled only when
  // none came for as long as a whole listing takes (within the settle
  // delay and the longest deferral), so that the next one can finish;
  // and the last snapshot's cost must be paid off.
  bool SettledLongEnough() {
    const base::MonoTime now = clock_.MonoNow();
    if (now < last_end_ + kSettledCostFactor * last_cost_) return false;
    if (!spoilt_) return true;
    const base::Duration quiet = std::clamp<base::Duration>(whole_cost_, settings_.settle, kLongestDeferral);
    return now - last_notification_ >= quiet;
  }

  base::Expected<CanonicalRuleset> TakeSnapshot(bool tolerate_commits) {
    const base::MonoTime start = clock_.MonoNow();
    auto canonical = [&]() -> base::Expected<CanonicalRuleset> {
      CanonicalBuilder builder(settings_.include_counters);
      if (auto listed = source_.Snapshot(ctx_, builder, tolerate_commits); !listed) return base::Fail(listed.error());
      return builder.Finish();
    }();
    // A large ruleset's snapshot is a burst of small allocations: once the
    // objects are gone their pages go back, so the agent does not keep
    // the high-water mark of the largest ruleset it ever listed.
    base::ReturnFreeMemory();
    last_end_ = clock_.MonoNow();
    last_cost_ = last_end_ - start;
    spoilt_ = !canonical && base::Is(canonical.error(), ErrRulesetChanged());
    if (canonical) whole_cost_ = last_cost_;
    return canonical;
  }

  // The first snapshot taken, the stored baseline weighed against it.
  // Commits at the start do not keep it from being taken.
  base::Expected<void> Begin() {
    auto first = TakeSnapshot(false);
    if (!first && base::Is(first.error(), ErrRulesetChanged())) first = TakeSnapshot(true);
    if (!first) return Emit(SnapshotHealth(first.error()));
    started_ = true;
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

  // A settled rescan (or one that churn forced) reports under the trigger
  // word and resets it once it has succeeded; a reconciliation tick leaves
  // the word as it was. A listing that a commit spoilt is not taken again
  // until the commits settle.
  base::Expected<void> Rescan(Why why) {
    if (!started_) return Begin();
    const bool settled = why != Why::kTick;
    const std::string_view trigger = settled ? trigger_ : kReconciliation;
    auto next = TakeSnapshot(why == Why::kChurn);
    if (!next && base::Is(next.error(), ErrRulesetChanged())) {
      wait_->Trigger();
      return {};
    }
    if (settled) burst_since_.reset();
    if (!next) return Emit(SnapshotHealth(next.error()));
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
  base::Clock& clock_;
  std::optional<observe::RescanWait> wait_;
  bool started_ = false;
  std::string current_;
  std::string_view trigger_ = kNotification;
  // The first notification no snapshot has covered yet.
  std::optional<base::MonoTime> burst_since_;
  base::MonoTime last_notification_{};
  // The last snapshot: when it ended, what it took, whether a commit
  // spoilt it; and what the last whole one took.
  base::MonoTime last_end_{};
  base::Duration last_cost_{};
  bool spoilt_ = false;
  base::Duration whole_cost_{};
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
  return Loop(ctx, emitter, *settings_, **source, clock_).Run();
}

std::shared_ptr<Watcher> NewDefault() { return std::make_shared<Watcher>(OpenPlatformSource); }

}  // namespace rarada::sensor::nftwatch
