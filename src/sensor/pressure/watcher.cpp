#include "sensor/pressure/watcher.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <utility>

#include "base/context.h"
#include "base/fd.h"
#include "base/format.h"
#include "base/select.h"
#include "base/ticker.h"
#include "sensor/pressure/psi_source.h"

namespace rarada::sensor::pressure {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPressureMessage = "Linux resource pressure threshold changed";

std::int64_t Micros(base::Duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

Observation Transition(const Threshold& t, const Sample& sample, bool triggered) {
  return Observation{.kind = "resource-pressure",
                     .status = triggered ? sensor::Status::kDegraded : sensor::Status::kUp,
                     .message = kPressureMessage,
                     .keys = {{"resource", t.resource},
                              {"stall_class", t.stall_class},
                              {"state", triggered ? "triggered" : "recovered"},
                              {"stall_us", Micros(t.stall)},
                              {"window_us", Micros(t.window)},
                              {"avg10_pct", sample.avg10},
                              {"total_stall_us", CountValue(sample.total)}}};
}

Observation Health(std::uint64_t losses) {
  return Observation{.kind = "sensor-health",
                     .status = sensor::Status::kDegraded,
                     .message = "Linux pressure visibility degraded",
                     .keys = {{"reason", "source-loss"}, {"losses", CountValue(losses)}}};
}

struct ThresholdState {
  const Threshold* threshold = nullptr;
  bool alerting = false;
  base::MonoTime last_trigger{};
  base::MonoTime last_emit{};
  Sample sample;
};

class Loop {
 public:
  Loop(const base::Context& ctx, Emitter& emitter, base::Clock& clock, const std::vector<Threshold>& thresholds)
      : ctx_(ctx), emitter_(emitter), clock_(clock) {
    for (const Threshold& t : thresholds) states_[t.Key()].threshold = &t;
  }

  base::Expected<void> Run(Source& source) {
    base::Ticker ticker(clock_, 1s);
    const base::Chan<Notification> notifications = source.Notifications();
    for (;;) {
      std::optional<Notification> note;
      // The tick before the notifications: a tick that is due is never
      // held back behind a stream of triggers.
      switch (base::Select(base::DoneCase(ctx_), base::RecvCase(ticker.C()), base::RecvCase(notifications, note))) {
        case 0: return {};
        case 1:
          if (auto ticked = Tick(); !ticked) return ticked;
          break;
        default:
          if (!note) return base::Fail("PSI notification stream closed");
          if (auto handled = Handle(*note); !handled) return handled;
          break;
      }
    }
  }

 private:
  base::Expected<void> Emit(Observation o) { return emitter_.Emit(ctx_, std::move(o)); }

  base::Expected<void> Handle(Notification& note) {
    if (note.err || note.loss > 0) {
      if (auto emitted = Emit(Health(note.loss)); !emitted) return emitted;
      // A crossing that arrives with a count of earlier drops is still a
      // crossing: dropping it would hide exactly the pressure reported.
      if (note.err || !note.sample) return {};
    }
    auto it = states_.find(note.key);
    if (it == states_.end() || !note.sample) return Emit(Health(0));
    ThresholdState& state = it->second;
    const base::MonoTime now = clock_.MonoNow();
    state.sample = std::move(*note.sample);
    state.last_trigger = now;
    const base::Duration repeat = state.threshold->repeat;
    if (state.alerting && !(repeat > base::Duration::zero() && now - state.last_emit >= repeat)) return {};
    state.alerting = true;
    state.last_emit = now;
    return Emit(Transition(*state.threshold, state.sample, true));
  }

  base::Expected<void> Tick() {
    const base::MonoTime now = clock_.MonoNow();
    for (auto& [key, state] : states_) {
      if (!state.alerting || now - state.last_trigger < state.threshold->recovery) continue;
      state.alerting = false;
      if (auto emitted = Emit(Transition(*state.threshold, state.sample, false)); !emitted) return emitted;
    }
    return {};
  }

  const base::Context& ctx_;
  Emitter& emitter_;
  base::Clock& clock_;
  std::map<std::string, ThresholdState> states_;
};

}  // namespace

Watcher::Watcher(OpenSource open, base::Error unsupported, base::Clock& clock)
    : open_(std::move(open)), unsupported_(std::move(unsupported)), clock_(clock) {}

Watcher::Watcher(OpenSource open, base::Clock& clock, std::vector<Threshold> thresholds)
    : open_(std::move(open)), clock_(clock), thresholds_(std::move(thresholds)) {}

Descriptor Watcher::Describe() const {
  return Descriptor{.summary = "report bounded Linux PSI threshold and recovery transitions",
                    .requires_ = {"write access to Linux /proc/pressure trigger files"},
                    .stateful = true};
}

std::string Watcher::Name() const { return "pressure"; }

base::Expected<void> Watcher::Validate(const Config& config) const {
  if (unsupported_) return base::Fail(unsupported_);
  auto decoded = DecodeThresholds(config.params);
  if (!decoded) return base::Fail(decoded.error());
  return {};
}

base::Expected<std::shared_ptr<Sensor>> Watcher::Configure(const Config& config) const {
  auto decoded = DecodeThresholds(config.params);
  if (!decoded) return base::Fail(decoded.error());
  return std::shared_ptr<Sensor>(new Watcher(open_, clock_, std::move(*decoded)));
}

base::Expected<void> Watcher::Run(const base::Context& ctx, Emitter& emitter) {
  if (!thresholds_) return base::Fail("pressure must be configured");
  auto source = open_(ctx, *thresholds_);
  if (!source) return base::Fail(source.error());
  struct Closer {
    Source& source;
    ~Closer() { (void)source.Close(); }
  } closer{**source};
  Loop loop(ctx, emitter, clock_, *thresholds_);
  return loop.Run(**source);
}

base::Error PlatformError(const std::string& dir) {
  for (const char* resource : {"cpu", "memory", "io"}) {
    const std::string path = dir + resource;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return base::Errorf("Linux PSI unavailable: {}", base::ErrnoError("stat " + path, errno));
    }
  }
  return {};
}

base::Expected<std::unique_ptr<Source>> OpenPlatformSource(const base::Context&,
                                                           const std::vector<Threshold>& thresholds) {
  auto source = PsiSource::Open(
      thresholds, [](const Threshold& t) { return OpenTrigger("/proc/pressure/", t); }, base::SystemClock(),
      kRetryInterval);
  if (!source) return base::Fail(source.error());
  return std::unique_ptr<Source>(std::move(*source));
}

std::shared_ptr<Watcher> NewDefault() { return std::make_shared<Watcher>(OpenPlatformSource, PlatformError()); }

}  // namespace rarada::sensor::pressure
