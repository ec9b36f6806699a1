#include "sensor/network/watcher.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/chan.h"
#include "base/context.h"
#include "base/format.h"
#include "base/select.h"
#include "base/ticker.h"
#include "base/without_cancel.h"
#include "sensor/network/aggregator.h"
#include "sensor/network/collector/records.h"
#include "sensor/network/correlator.h"

namespace rarada::sensor::network {
namespace {

using collector::Collector;
using collector::CollectorStats;
using collector::Record;

Observation Accepting(const ProcessIdentity& id, std::uint16_t port) {
  return Observation{.kind = "accepting-process",
                     .status = sensor::Status::kUp,
                     .message = "network accepting process observed",
                     .keys = {{"local_port", static_cast<std::int64_t>(port)},
                              {"attribution", "observed"},
                              {"uid", static_cast<std::int64_t>(id.uid)},
                              {"cgroup_id", CountValue(id.cgroup_id)},
                              {"command", id.command},
                              {"pid", static_cast<std::int64_t>(id.pid)},
                              {"tgid", static_cast<std::int64_t>(id.tgid)}}};
}

Observation Uncorrelated(const ExpiredProcess& p) {
  const collector::Tuple& t = p.event.tuple;
  return Observation{.kind = "connection-lifecycle",
                     .status = sensor::Status::kUp,
                     .message = "network process observation was not correlated",
                     .keys = {{"local_port", static_cast<std::int64_t>(t.local_port)},
                              {"remote_port", static_cast<std::int64_t>(t.remote_port)},
                              {"family", static_cast<std::int64_t>(t.family)},
                              {"attribution", "unknown"},
                              {"mismatch", p.mismatch}}};
}

struct Losses {
  std::uint64_t decode = 0;
  CollectorStats stats;
  std::uint64_t misses = 0;
  std::uint64_t overflow = 0;

  bool Any() const {
    return decode != 0 || stats.ring_loss != 0 || stats.process_ring_loss != 0 || stats.unsupported != 0 ||
           stats.malformed != 0 || stats.map_pressure != 0 || misses != 0 || overflow != 0;
  }
};

Observation Health(std::string_view reason, const Losses& l) {
  return Observation{.kind = "sensor-health",
                     .status = sensor::Status::kDegraded,
                     .message = "network sensor visibility degraded",
                     .keys = {{"reason", std::string(reason)},
                              {"decode_loss", CountValue(l.decode)},
                              {"ring_loss", CountValue(l.stats.ring_loss)},
                              {"process_ring_loss", CountValue(l.stats.process_ring_loss)},
                              {"unsupported_packets", CountValue(l.stats.unsupported)},
                              {"malformed_packets", CountValue(l.stats.malformed)},
                              {"map_pressure", CountValue(l.stats.map_pressure)},
                              {"correlation_misses", CountValue(l.misses)},
                              {"correlation_overflow", CountValue(l.overflow)}}};
}

// The gap while a watched interface was gone: nothing was counted on it,
// which must not read as no traffic.
Observation InterfaceHealth(const collector::InterfaceChange& change) {
  Observation o = Health(change.attached ? "interface-restored" : "interface-lost", Losses{});
  o.keys["interface"] = change.interface;
  return o;
}

std::uint64_t Nanos(base::Duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// One run: owns the engines, the correlation clock and the window's
// counters, all touched by the run's task alone.
class Loop {
 public:
  Loop(const base::Context& ctx, Emitter& emitter, base::Clock& clock, const Settings& settings,
       Collector& collector)
      : ctx_(ctx),
        emitter_(emitter),
        clock_(clock),
        settings_(settings),
        collector_(collector),
        aggregator_(settings.v4_bits, settings.v6_bits, settings.max_prefixes),
        correlator_(kCorrelationMaxAge, kCorrelationCapacity) {}

  base::Expected<void> Run() {
    base::Ticker ticker(clock_, settings_.window);
    const base::Chan<Record> records = collector_.Records();
    const base::Chan<Record> process_records = collector_.ProcessRecords();
    const base::Chan<collector::InterfaceChange> interfaces = collector_.InterfaceChanges();
    // The two queues take turns at the head of the wait, so a flood of
    // packet records never starves the sends they are paired with; the
    // context, the tick and the interfaces come first, so none waits
    // behind either.
    bool packets_first = true;
    for (;;) {
      std::optional<Record> packet;
      std::optional<Record> process;
      std::optional<collector::InterfaceChange> change;
      std::size_t fired;
      if (packets_first) {
        fired = base::Select(base::DoneCase(ctx_), base::RecvCase(ticker.C()), base::RecvCase(interfaces, change),
                             base::RecvCase(records, packet), base::RecvCase(process_records, process));
      } else {
        fired = base::Select(base::DoneCase(ctx_), base::RecvCase(ticker.C()), base::RecvCase(interfaces, change),
                             base::RecvCase(process_records, process), base::RecvCase(records, packet));
        if (fired >= 3) fired = fired == 3 ? 4 : 3;
      }
      packets_first = !packets_first;
      base::Expected<void> step;
      switch (fired) {
        case 0:
          ticker.Stop();
          return FinalFlush();
        case 1: step = Tick(); break;
        case 2:
          if (change) step = Emit(InterfaceHealth(*change));
          break;
        case 3:
          if (!packet) return base::Fail("network collector record stream closed");
          step = Packet(*packet);
          break;
        default:
          if (!process) return base::Fail("network process record stream closed");
          step = Process(*process);
          break;
      }
      if (!step) return step;
    }
  }

 private:
  base::Expected<void> Emit(Observation o) { return emitter_.Emit(ctx_, std::move(o)); }

  void Raise(std::uint64_t timestamp) { now_ = std::max(now_, timestamp); }

  base::Expected<void> Packet(const Record& raw) {
    auto event = collector::DecodeEvent(raw);
    if (!event) {
      ++decode_loss_;
      return {};
    }
    if (!aggregator_.Add(*event)) ++decode_loss_;
    Raise(event->timestamp);
    if (!settings_.process_metadata) return {};
    const collector::Tuple tuple{.net_ns = collector_.NetworkNamespace(),
                                 .family = event->family,
                                 .local = event->local,
                                 .remote = event->remote,
                                 .local_port = event->local_port,
                                 .remote_port = event->remote_port};
    if (auto id = correlator_.ObservePacket(event->timestamp, tuple)) return Report(*id, event->local_port);
    return {};
  }

  base::Expected<void> Process(const Record& raw) {
    auto event = collector::DecodeProcessEvent(raw);
    if (!event) {
      ++decode_loss_;
      return {};
    }
    auto id = correlator_.ObserveProcess(*event);
    Raise(event->timestamp);
    if (id) return Report(*id, event->tuple.local_port);
    return {};
  }

  base::Expected<void> Report(const ProcessIdentity& id, std::uint16_t port) {
    if (!seen_processes_.emplace(id.uid, id.cgroup_id, id.command, port).second) return {};
    return Emit(Accepting(id, port));
  }

  base::Expected<void> Tick() {
    now_ += Nanos(settings_.window);
    Expired expired = correlator_.Expire(now_);
    for (const ExpiredProcess& p : expired.processes) {
      const collector::Tuple& t = p.event.tuple;
      if (!seen_unknown_.emplace(t.family, t.local_port, p.mismatch).second) continue;
      if (auto emitted = Emit(Uncorrelated(p)); !emitted) return emitted;
    }
    for (Observation& o : aggregator_.Flush()) {
      if (auto emitted = Emit(std::move(o)); !emitted) return emitted;
    }
    const std::uint64_t misses = correlator_.Misses();
    const std::uint64_t overflow = correlator_.Overflow();
    Losses losses;
    losses.decode = decode_loss_;
    auto stats = collector_.Stats(ctx_);
    base::Expected<void> emitted;
    if (!stats) {
      emitted = Emit(Health("stats-unavailable", losses));
    } else {
      losses.stats = *stats;
      losses.misses = misses - last_misses_;
      losses.overflow = overflow - last_overflow_;
      if (losses.Any()) emitted = Emit(Health("input-loss", losses));
    }
    if (!emitted) return emitted;
    seen_processes_.clear();
    seen_unknown_.clear();
    decode_loss_ = 0;
    last_misses_ = misses;
    last_overflow_ = overflow;
    return {};
  }

  // The last window's summaries, emitted after the run's context ended:
  // each may wait for room in the agent's queue, but only up to the bound.
  // Pending correlator entries are dropped unreported.
  base::Expected<void> FinalFlush() {
    auto [flush_ctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx_), kFinalFlushBound, clock_);
    struct Release {
      base::CancelFunc& cancel;
      ~Release() { cancel(); }
    } release{cancel};
    for (Observation& o : aggregator_.Flush()) {
      if (auto emitted = emitter_.Emit(flush_ctx, std::move(o)); !emitted) return emitted;
    }
    return {};
  }

  const base::Context& ctx_;
  Emitter& emitter_;
  base::Clock& clock_;
  const Settings& settings_;
  Collector& collector_;
  Aggregator aggregator_;
  Correlator correlator_;
  std::uint64_t now_ = 0;  // the correlation clock, in the records' time base
  std::uint64_t decode_loss_ = 0;
  std::set<std::tuple<std::uint32_t, std::uint64_t, std::string, std::uint16_t>> seen_processes_;
  std::set<std::tuple<std::uint8_t, std::uint16_t, std::string>> seen_unknown_;
  std::uint64_t last_misses_ = 0;
  std::uint64_t last_overflow_ = 0;
};

}  // namespace

Watcher::Watcher(collector::OpenCollector open, base::Error unsupported, base::Clock& clock)
    : open_(std::move(open)), unsupported_(std::move(unsupported)), clock_(clock) {}

Watcher::Watcher(collector::OpenCollector open, base::Clock& clock, Settings settings)
    : open_(std::move(open)), clock_(clock), settings_(std::move(settings)) {}

Descriptor Watcher::Describe() const {
  return Descriptor{.summary = "summarize incoming TCP connection attempts",
                    .requires_ = {"Linux XDP and BPF capabilities"},
                    .stateful = false};
}

std::string Watcher::Name() const { return "network"; }

base::Expected<void> Watcher::Validate(const Config& config) const {
  if (unsupported_) return base::Fail(unsupported_);
  auto decoded = DecodeSettings(config.id, config.params, config.state_dir);
  if (!decoded) return base::Fail(decoded.error());
  return {};
}

base::Expected<std::shared_ptr<Sensor>> Watcher::Configure(const Config& config) const {
  auto decoded = DecodeSettings(config.id, config.params, config.state_dir);
  if (!decoded) return base::Fail(decoded.error());
  if (!open_) return base::Fail("network collector is unavailable");
  return std::shared_ptr<Sensor>(new Watcher(open_, clock_, std::move(*decoded)));
}

base::Expected<void> Watcher::Run(const base::Context& ctx, Emitter& emitter) {
  if (!settings_) return base::Fail("network sensor must be configured before Run");
  const collector::CollectorSettings wanted{.interfaces = settings_->interfaces,
                                            .ports = settings_->ports,
                                            .process_metadata = settings_->process_metadata};
  auto opened = open_(ctx, wanted);
  if (!opened) return base::Fail(base::Errorf("open network collector: {}", opened.error()));
  std::unique_ptr<Collector> collector = std::move(*opened);
  // Declared before the loop, so the loop's ticker is stopped before the
  // collector is closed on every way out.
  struct Closer {
    Collector& collector;
    ~Closer() { (void)collector.Close(); }
  } closer{*collector};
  Loop loop(ctx, emitter, clock_, *settings_, *collector);
  return loop.Run();
}

std::shared_ptr<Watcher> NewDefault() { return std::make_shared<Watcher>(collector::OpenPlatformCollector); }

}  // namespace rarada::sensor::network
