#include "sensor/filewatch/watcher.h"

#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "base/context.h"
#include "sensor/filewatch/linux_source.h"
#include "sensor/filewatch/state.h"
#include "sensor/observe/loss_tally.h"
#include "sensor/observe/record.h"
#include "sensor/observe/rescan_wait.h"

namespace rarada::sensor::filewatch {
namespace {

constexpr std::string_view kRestart = "restart";
constexpr std::string_view kNotification = "notification";
constexpr std::string_view kReconciliation = "reconciliation";

Observation Health(std::string_view reason, std::uint64_t losses) {
  return HealthObservation("file integrity visibility degraded", reason, losses);
}

Observation Baseline(const Snapshot& snapshot) {
  return Observation{.kind = "file-integrity-baseline",
                     .status = sensor::Status::kUp,
                     .message = "selected filesystem baseline observed",
                     .keys = {{"objects", static_cast<std::int64_t>(snapshot.entries.size())},
                              {"omitted", snapshot.omitted}}};
}

Observation Changed(const Change& change, std::string_view trigger) {
  const Entry& described = change.after ? *change.after : *change.before;
  Observation o{.kind = "file-integrity",
                .status = sensor::Status::kDegraded,
                .message = "selected filesystem object changed",
                .keys = {{"path", change.Path()},
                         {"change", std::string(change.kind)},
                         {"object_type", described.type},
                         {"trigger", std::string(trigger)}}};
  if (change.after) {
    o.keys["mode"] = fmt::format("{:04o}", change.after->mode);
    o.keys["uid"] = static_cast<std::int64_t>(change.after->uid);
    o.keys["gid"] = static_cast<std::int64_t>(change.after->gid);
    o.keys["content_hash"] = change.after->hash;
  }
  return o;
}

// One run of a configured watcher, from the first snapshot to its end.
class Loop {
 public:
  Loop(const base::Context& ctx, Emitter& emitter, const Settings& settings, Source& source)
      : ctx_(ctx), emitter_(emitter), settings_(settings), source_(source) {}

  base::Expected<void> Start() {
    auto first = source_.Snapshot(ctx_);
    if (!first) return base::Fail(first.error());
    if (first->watch_err) return base::Fail(first->watch_err);
    current_ = std::move(first->snapshot);

    auto stored = LoadState(settings_.state_path, settings_.scan.max_objects);
    if (stored) {
      if (auto emitted = EmitDiff(*stored, current_, kRestart); !emitted) return emitted;
    } else {
      if (!observe::IsNotExist(stored.error())) {
        if (auto emitted = Emit(Health("state-unavailable", 0)); !emitted) return emitted;
      }
      if (auto emitted = Emit(Baseline(current_)); !emitted) return emitted;
    }
    return StoreState(settings_.state_path, current_);
  }

  base::Expected<void> Wait(base::Clock& clock) {
    observe::RescanWait wait(clock, settings_.settle, settings_.reconcile);
    const base::Chan<Notification> notifications = source_.Notifications();
    std::optional<Notification> note;
    for (;;) {
      switch (wait.Next(ctx_, notifications, note)) {
        case observe::RescanWake::kDone: return {};
        case observe::RescanWake::kTick:
          trigger_ = kReconciliation;
          if (auto rescanned = Rescan(); !rescanned) return rescanned;
          break;
        case observe::RescanWake::kSettled:
          // A burst's losses are told once, with their sum, before the
          // rescan that settles it.
          if (auto lost = losses_.Take()) {
            if (auto emitted = Emit(Health("source-loss", *lost)); !emitted) return emitted;
          }
          if (auto rescanned = Rescan(); !rescanned) return rescanned;
          break;
        case observe::RescanWake::kNotification:
          if (!note) return base::Fail("filewatch notification stream closed");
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
  base::Expected<void> Emit(Observation o) { return emitter_.Emit(ctx_, std::move(o)); }

  base::Expected<void> EmitDiff(const Snapshot& before, const Snapshot& after, std::string_view trigger) {
    for (const Change& change : Diff(before, after)) {
      if (auto emitted = Emit(Changed(change, trigger)); !emitted) return emitted;
    }
    if (after.omitted != before.omitted && after.omitted > 0) {
      return Emit(Health("object-budget", static_cast<std::uint64_t>(after.omitted)));
    }
    return {};
  }

  base::Expected<void> Rescan() {
    auto next = source_.Snapshot(ctx_);
    if (!next) return Emit(Health("snapshot-failed", 0));
    if (auto emitted = EmitDiff(current_, next->snapshot, trigger_); !emitted) return emitted;
    if (auto stored = StoreState(settings_.state_path, next->snapshot); !stored) return stored;
    current_ = std::move(next->snapshot);
    trigger_ = kNotification;
    // The scan stands; the watches that could not follow it are reported
    // on their own, and the reconcile tick covers what they miss.
    if (next->watch_err) return Emit(Health("snapshot-failed", 0));
    return {};
  }

  const base::Context& ctx_;
  Emitter& emitter_;
  const Settings& settings_;
  Source& source_;
  Snapshot current_;
  observe::LossTally losses_;
  std::string_view trigger_ = kNotification;
};

}  // namespace

Watcher::Watcher(OpenSource open, base::Clock& clock) : open_(std::move(open)), clock_(clock) {}

Watcher::Watcher(OpenSource open, base::Clock& clock, Settings settings)
    : open_(std::move(open)), clock_(clock), settings_(std::move(settings)) {}

Descriptor Watcher::Describe() const {
  return Descriptor{.summary = "report bounded metadata and hash changes for explicit files and shallow directories",
                    .requires_ = {"read access to selected paths"},
                    .stateful = true};
}

std::string Watcher::Name() const { return "filewatch"; }

base::Expected<void> Watcher::Validate(const Config& config) const {
  auto decoded = DecodeSettings(config);
  if (!decoded) return base::Fail(decoded.error());
  return {};
}

base::Expected<std::shared_ptr<Sensor>> Watcher::Configure(const Config& config) const {
  auto decoded = DecodeSettings(config);
  if (!decoded) return base::Fail(decoded.error());
  return std::shared_ptr<Sensor>(new Watcher(open_, clock_, std::move(*decoded)));
}

base::Expected<void> Watcher::Run(const base::Context& ctx, Emitter& emitter) {
  if (!settings_) return base::Fail("filewatch must be configured");
  auto source = open_(ctx, *settings_);
  if (!source) return base::Fail(source.error());
  struct Closer {
    Source& source;
    ~Closer() { (void)source.Close(); }
  } closer{**source};
  Loop loop(ctx, emitter, *settings_, **source);
  if (auto started = loop.Start(); !started) return started;
  return loop.Wait(clock_);
}

std::shared_ptr<Watcher> NewDefault() { return std::make_shared<Watcher>(OpenPlatformSource); }

}  // namespace rarada::sensor::filewatch
