#include "sensor/authwatch/watcher.h"

#include <utility>

#include "base/context.h"
#include "base/select.h"
#include "sensor/authwatch/journal_source.h"
#include "sensor/authwatch/normalize.h"
#include "sensor/authwatch/state.h"
#include "sensor/observe/record.h"

namespace rarada::sensor::authwatch {
namespace {

using namespace std::chrono_literals;

Observation Health(std::string_view reason, std::uint64_t losses) {
  return HealthObservation("authentication visibility degraded", reason, losses);
}

Observation Anomaly(const AuthEvent& event, std::string_view change, std::int64_t count) {
  Observation o{.kind = "authentication-anomaly",
                .status = sensor::Status::kDegraded,
                .message = "authentication anomaly observed",
                .keys = {{"provider", event.provider},
                         {"account_category", event.category},
                         {"change", std::string(change)},
                         {"count_window", count}}};
  if (!event.prefix.empty()) o.keys["remote_prefix"] = event.prefix;
  return o;
}

// The failure's time joins the group's recent ones; true (with the number
// held) the first time the group holds `threshold` of them.
std::optional<std::int64_t> UpdateFailure(FailureState& group, const observe::Time& now, std::int64_t threshold,
                                          base::Duration window) {
  const observe::Time oldest = now.Add(-window);
  std::erase_if(group.timestamps, [&](const observe::Time& t) { return t < oldest || t > now; });
  group.timestamps.push_back(now);
  const auto keep = static_cast<std::size_t>(threshold);
  if (group.timestamps.size() > keep) {
    group.timestamps.erase(group.timestamps.begin(),
                           group.timestamps.begin() + static_cast<std::ptrdiff_t>(group.timestamps.size() - keep));
  }
  if (group.alerting || group.timestamps.size() < keep) return std::nullopt;
  group.alerting = true;
  return static_cast<std::int64_t>(group.timestamps.size());
}

void ExpireState(PersistedState& state, const observe::Time& now, base::Duration seen_ttl, base::Duration window) {
  const observe::Time seen_oldest = now.Add(-seen_ttl);
  std::erase_if(state.seen, [&](const auto& item) { return item.second < seen_oldest || item.second > now; });
  const observe::Time failure_oldest = now.Add(-window);
  for (auto it = state.failures.begin(); it != state.failures.end();) {
    std::erase_if(it->second.timestamps, [&](const observe::Time& t) { return t < failure_oldest || t > now; });
    it = it->second.timestamps.empty() ? state.failures.erase(it) : std::next(it);
  }
}

// The origin that logged in longest ago (of equal times, the key that
// sorts first), removed.
void EvictOldestSeen(std::map<std::string, observe::Time>& seen) {
  auto oldest = seen.begin();
  for (auto it = seen.begin(); it != seen.end(); ++it) {
    if (it->second < oldest->second) oldest = it;
  }
  if (oldest != seen.end()) seen.erase(oldest);
}

}  // namespace

class Watcher::Loop {
 public:
  Loop(Watcher& w, const base::Context& ctx, Emitter& emitter)
      : w_(w), s_(*w.settings_), ctx_(ctx), emitter_(emitter) {}

  base::Expected<void> Run() {
    auto loaded = LoadState(s_.state_path, s_.max_prefixes, s_.max_failures);
    if (loaded) {
      state_ = std::move(*loaded);
    } else if (!observe::IsNotExist(loaded.error())) {
      if (auto emitted = EmitBounded(Wall(), Health("state-unavailable", 0)); !emitted) return emitted;
    }
    bool baseline_sent = false;
    for (;;) {
      auto opened = w_.open_(ctx_, s_, state_.cursor);
      if (!opened) {
        if (auto emitted = EmitBounded(Wall(), Health("provider-unavailable", 0)); !emitted) return emitted;
        if (!WaitRetry()) return {};
        continue;
      }
      std::unique_ptr<Source> source = std::move(*opened);
      struct Closer {
        Source& source;
        ~Closer() { (void)source.Close(); }
      } closer{*source};
      if (state_.cursor.empty()) {
        state_.cursor = source->StartCursor();
        if (state_.cursor.empty()) {
          (void)source->Close();
          if (auto emitted = EmitBounded(Wall(), Health("cursor-unavailable", 0)); !emitted) return emitted;
          if (!WaitRetry()) return {};
          continue;
        }
        if (auto stored = StoreState(s_.state_path, state_); !stored) return stored;
      }
      if (!baseline_sent) {
        Observation baseline{.kind = "authentication-baseline",
                             .status = sensor::Status::kUp,
                             .message = "authentication evidence baseline established",
                             .keys = {{"providers", static_cast<std::int64_t>(s_.adapters.size())},
                                      {"seen_prefixes", static_cast<std::int64_t>(state_.seen.size())}}};
        if (auto emitted = emitter_.Emit(ctx_, std::move(baseline)); !emitted) return emitted;
      }
      auto retry = Consume(*source);
      (void)source->Close();
      if (!retry) return base::Fail(retry.error());
      if (!*retry) return {};
      if (!WaitRetry()) return {};
      baseline_sent = true;
    }
  }

 private:
  observe::Time Wall() const { return observe::Time::FromWall(w_.clock_.Now()); }

  // True when the pause passed; false when the context ended first.
  bool WaitRetry() {
    base::Timer timer(w_.clock_, s_.retry);
    return base::Select(base::DoneCase(ctx_), base::RecvCase(timer.C())) == 1;
  }

  // Until the context ends (false), the source ends (true: open it again)
  // or a step fails. The state is stored at the end of each batch the
  // reader drained and whenever the loop leaves between entries, not after
  // every entry: two flushes per entry would hold a burst to a few hundred
  // entries a second. A kill in between reads the unstored entries again.
  base::Expected<bool> Consume(Source& source) {
    const base::Chan<Notification> notifications = source.Notifications();
    for (;;) {
      std::optional<Notification> note;
      if (base::Select(base::DoneCase(ctx_), base::RecvCase(notifications, note)) == 0) {
        if (auto stored = StoreHandled(); !stored) return base::Fail(stored.error());
        return false;
      }
      if (!note || note->err || note->batch_end) {
        if (auto stored = StoreHandled(); !stored) return base::Fail(stored.error());
      }
      if (!note) return true;
      if (note->batch_end) continue;
      if (note->err) {
        // The reader's own failure is the journal's business; what counts
        // here is that visibility was lost.
        if (auto emitted = EmitBounded(Wall(), Health("provider-unavailable", note->dropped)); !emitted) {
          return base::Fail(emitted.error());
        }
        return true;
      }
      if (!note->reason.empty()) {
        if (!note->cursor.empty()) {
          state_.cursor = note->cursor;
          unstored_ = true;
          if (auto stored = StoreHandled(); !stored) return base::Fail(stored.error());
        }
        if (auto emitted = EmitBounded(Wall(), Health(note->reason, note->dropped)); !emitted) {
          return base::Fail(emitted.error());
        }
        continue;
      }
      if (!note->entry) continue;
      if (auto handled = HandleEntry(*note->entry, note->dropped); !handled) return base::Fail(handled.error());
    }
  }

  base::Expected<void> HandleEntry(const Entry& entry, std::uint64_t dropped) {
    if (dropped > 0) {
      if (auto emitted = EmitBounded(Wall(), Health("source-loss", dropped)); !emitted) return emitted;
    }
    state_.cursor = entry.cursor;
    ExpireState(state_, entry.timestamp, s_.seen_ttl, s_.window);
    // An emission that fails half way ends the loop without a store: the
    // last stored state reads the entry again, where one stored now would
    // have counted it without telling it.
    if (auto event = NormalizeEntry(entry, s_.adapters, s_.categories)) {
      if (auto applied = Apply(*event); !applied) return applied;
    }
    unstored_ = true;
    return {};
  }

  base::Expected<void> StoreHandled() {
    if (!unstored_) return {};
    if (auto stored = StoreState(s_.state_path, state_); !stored) return stored;
    unstored_ = false;
    return {};
  }

  base::Expected<void> Apply(const AuthEvent& event) {
    const observe::Time& now = event.timestamp;
    const std::string key = EventKey(event);
    if (event.outcome == "failure") {
      auto group = state_.failures.find(key);
      if (group == state_.failures.end()) {
        if (static_cast<std::int64_t>(state_.failures.size()) >= s_.max_failures) {
          return EmitBounded(now, Health("failure-cardinality", 1));
        }
        group = state_.failures.emplace(key, FailureState{}).first;
      }
      if (auto reached = UpdateFailure(group->second, now, s_.threshold, s_.window)) {
        return EmitBounded(now, Anomaly(event, "repeated-failure", *reached));
      }
      return {};
    }
    if (event.category == "root") {
      if (auto emitted = EmitBounded(now, Anomaly(event, "root-login", 1)); !emitted) return emitted;
    }
    if (!s_.new_origin || event.prefix.empty()) return {};
    const bool known = state_.seen.contains(key);
    state_.seen[key] = now;
    if (known) return {};
    if (static_cast<std::int64_t>(state_.seen.size()) > s_.max_prefixes) {
      EvictOldestSeen(state_.seen);
      if (auto emitted = EmitBounded(now, Health("seen-prefix-cardinality", 1)); !emitted) return emitted;
    }
    return EmitBounded(now, Anomaly(event, "new-origin", 1));
  }

  // Lets through the window's first observations and then one notice that
  // the rest is withheld; the next window starts by telling how many were.
  base::Expected<void> EmitBounded(const observe::Time& t, Observation o) {
    const base::Duration window = s_.event_window > base::Duration::zero() ? s_.event_window : 60s;
    const std::int64_t most = s_.max_events > 0 ? s_.max_events : 60;
    if (!w_.rate_start_ || t < *w_.rate_start_ || t >= w_.rate_start_->Add(window)) {
      const std::uint64_t withheld = std::exchange(w_.suppressed_, 0);
      w_.rate_start_ = t;
      w_.rate_count_ = 0;
      w_.rate_reported_ = false;
      if (withheld > 0) {
        w_.rate_count_ = 1;
        w_.rate_reported_ = true;
        if (auto emitted = emitter_.Emit(ctx_, Health("event-rate-limited", withheld)); !emitted) return emitted;
      }
    }
    if (w_.rate_reported_) {
      if (w_.rate_count_ >= most) {
        ++w_.suppressed_;
        return {};
      }
      ++w_.rate_count_;
      return emitter_.Emit(ctx_, std::move(o));
    }
    ++w_.rate_count_;
    if (w_.rate_count_ >= most) {
      w_.rate_reported_ = true;
      w_.suppressed_ = 0;
      return emitter_.Emit(ctx_, Health("event-rate-limited", 1));
    }
    return emitter_.Emit(ctx_, std::move(o));
  }

  Watcher& w_;
  const Settings& s_;
  const base::Context& ctx_;
  Emitter& emitter_;
  PersistedState state_;
  bool unstored_ = false;  // entries handled whole since the state was last stored
};

Watcher::Watcher(OpenSource open, base::Clock& clock, base::Error unsupported)
    : open_(std::move(open)), clock_(clock), unsupported_(std::move(unsupported)) {}

Watcher::Watcher(OpenSource open, base::Clock& clock, Settings settings)
    : open_(std::move(open)), clock_(clock), settings_(std::move(settings)) {}

Descriptor Watcher::Describe() const {
  return Descriptor{.summary = "report bounded authentication anomalies from explicit native-journal adapter contracts",
                    .requires_ = {"native systemd journal access and an explicitly supported provider contract"},
                    .stateful = true};
}

std::string Watcher::Name() const { return "authwatch"; }

base::Expected<void> Watcher::Validate(const Config& config) const {
  if (unsupported_) return base::Fail(unsupported_);
  auto decoded = DecodeSettings(config.id, config.params, config.state_dir);
  if (!decoded) return base::Fail(decoded.error());
  return {};
}

base::Expected<std::shared_ptr<Sensor>> Watcher::Configure(const Config& config) const {
  auto decoded = DecodeSettings(config.id, config.params, config.state_dir);
  if (!decoded) return base::Fail(decoded.error());
  if (!open_) return base::Fail("authwatch source unavailable");
  return std::shared_ptr<Sensor>(new Watcher(open_, clock_, std::move(*decoded)));
}

base::Expected<void> Watcher::Run(const base::Context& ctx, Emitter& emitter) {
  if (!settings_) return base::Fail("authwatch must be configured");
  return Loop(*this, ctx, emitter).Run();
}

std::shared_ptr<Watcher> NewDefault() { return std::make_shared<Watcher>(OpenPlatformSource); }

}  // namespace rarada::sensor::authwatch
