// The Linux collector: the carried programs loaded with libbpf, XDP attached
// through bpf_links (never by replacing what an interface already runs, and
// never outliving the agent, since a link ends with its descriptor), one
// reader thread per ring, and one that puts the program back on a watched
// interface that was deleted and made again.
#include <linux/if_link.h>
#include <net/if.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>

#include "base/fd.h"
#include "base/format.h"
#include "base/task_group.h"
#include "base/text.h"
#include "sensor/network/bpf/libbpf_api.h"
#include "sensor/network/bpf/objects.h"
#include "sensor/network/bpf/record_layout.h"
#include "sensor/network/collector/collector.h"
#include "sensor/network/collector/link_watch.h"
#include "sensor/network/collector/netns.h"
#include "sensor/network/collector/ring_reader.h"

namespace rarada::sensor::network::collector {
namespace {

// Driver mode first; generic mode where the driver has no XDP of its own.
// The error is the generic attempt's.
base::Expected<base::UniqueFd> AttachXdp(int prog_fd, const std::string& ifname, int ifindex) {
  int err = 0;
  for (std::uint32_t mode : {XDP_FLAGS_DRV_MODE, XDP_FLAGS_SKB_MODE}) {
    LIBBPF_OPTS(bpf_link_create_opts, opts, .flags = mode);
    int fd = bpf::Bpf().bpf_link_create(prog_fd, ifindex, BPF_XDP, &opts);
    if (fd >= 0) return base::UniqueFd(fd);
    err = errno;
  }
  return base::Fail(base::Errorf("attach XDP to {}: {}", ifname, base::ErrnoError("bpf_link_create", err)));
}

// A watched interface and the program's attachment to it; no attachment
// while the interface is gone.
struct Watched {
  std::string name;
  int index = 0;
  base::UniqueFd link;
};

class LinuxCollector final : public Collector {
 public:
  explicit LinuxCollector(bpf::Objects objects) : objects_(std::move(objects)) {}
  ~LinuxCollector() override { (void)Close(); }

  base::Expected<void> Close() override {
    if (closed_.exchange(true)) return {};
    if (base::Error err = Teardown()) return base::Fail(err);
    return {};
  }
  base::Chan<InterfaceChange> InterfaceChanges() const override { return interface_changes_; }
  std::uint64_t NetworkNamespace() const override { return netns_; }
  base::Chan<Record> ProcessRecords() const override { return process_records_; }
  base::Chan<Record> Records() const override { return records_; }
  base::Expected<CollectorStats> Stats(const base::Context& ctx) override;

  base::Expected<void> Open(const CollectorSettings& settings);

 private:
  void StartReader(RingReader& reader, base::Chan<Record> queue);
  // Until Close: each watched interface that goes away is noted, and
  // each that comes back under its name gets the program again.
  void WatchLinks();
  void OnNotice(const LinkNotice& notice);
  // After lost notices: every watched interface looked up by name again.
  void Resync();
  void Reattach(Watched& w, int index);
  void Note(const Watched& w) { (void)interface_changes_.TrySend(InterfaceChange{w.name, w.link.valid()}); }
  base::Error Teardown();

  bpf::Objects objects_;
  std::optional<bpf::ProcessObjects> process_objects_;
  std::unique_ptr<RingReader> reader_;
  std::unique_ptr<RingReader> process_reader_;
  std::vector<base::UniqueFd> links_;  // the LSM attachment, when made
  // In the order of attachment; touched by the link watch alone once it
  // runs, and by the teardown once it has stopped.
  std::vector<Watched> xdp_;
  std::optional<LinkWatch> link_watch_;
  base::UniqueFd stop_watch_;  // an eventfd the teardown signals
  base::Chan<InterfaceChange> interface_changes_{kInterfaceChangeCapacity};
  base::Chan<Record> records_{kQueueCapacity};
  // Without process metadata: never sent to and never closed.
  base::Chan<Record> process_records_{0};
  base::TaskGroup readers_;
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> queue_loss_{0};
  std::atomic<std::uint64_t> process_queue_loss_{0};
  std::mutex stats_mu_;
  std::array<std::uint64_t, STAT_COUNT> last_stats_{};
  std::uint64_t last_process_ring_loss_ = 0;
  std::uint64_t netns_ = 0;
};

// Copies each record once out of the ring; a full queue costs a counted
// loss, never a stalled ring.
RingReader::Sink QueueSink(base::Chan<Record> queue, std::atomic<std::uint64_t>& loss) {
  return [queue, &loss](std::span<const std::uint8_t> bytes) {
    if (!queue.TrySend(Record(bytes.begin(), bytes.end()))) loss.fetch_add(1, std::memory_order_relaxed);
  };
}

void LinuxCollector::StartReader(RingReader& reader, base::Chan<Record> queue) {
  readers_.Go([&reader, queue] {
    // A read error ends the reader like a close does; the closed queue is
    // what tells the run loop.
    (void)reader.Run();
    queue.Close();
  });
}

base::Expected<void> LinuxCollector::Open(const CollectorSettings& settings) {
  auto netns = OwnNetworkNamespace();
  if (!netns) return base::Fail(netns.error());
  netns_ = *netns;

  if (!settings.ports.empty()) {
    for (std::uint16_t port : settings.ports) {
      if (auto ok = bpf::Update(objects_.AllowedPorts(), port, std::uint8_t{1}); !ok) {
        return base::Fail(base::Errorf("configure port {}: {}", port, ok.error()));
      }
    }
    if (auto ok = bpf::Update(objects_.Config(), std::uint32_t{0}, std::uint8_t{1}); !ok) {
      return base::Fail(base::Errorf("enable port filter: {}", ok.error()));
    }
  }

  if (settings.process_metadata) {
    auto loaded = bpf::LoadProcessObjects();
    if (!loaded) return base::Fail(base::Errorf("load embedded process objects: {}", loaded.error()));
    process_objects_ = std::move(*loaded);
    for (std::uint16_t port : settings.ports) {
      if (auto ok = bpf::Update(process_objects_->ProcessPorts(), port, std::uint8_t{1}); !ok) {
        return base::Fail(base::Errorf("configure process port {}: {}", port, ok.error()));
      }
    }
    int fd = bpf::Bpf().bpf_link_create(process_objects_->ObserveSendmsg(), 0, BPF_LSM_MAC, nullptr);
    if (fd < 0) {
      return base::Fail(base::Errorf("attach socket_sendmsg LSM: {}", base::ErrnoError("bpf_link_create", errno)));
    }
    links_.emplace_back(fd);
    base::Chan<Record> queue(kQueueCapacity);
    auto reader = RingReader::Open(process_objects_->ProcessEvents(), QueueSink(queue, process_queue_loss_));
    if (!reader) return base::Fail(base::Errorf("open process ring buffer: {}", reader.error()));
    process_reader_ = std::move(*reader);
    process_records_ = queue;
    StartReader(*process_reader_, queue);
  }

  // Subscribed before the first lookup, so that an interface deleted
  // right after it is still seen going.
  auto watch = LinkWatch::Open();
  if (!watch) return base::Fail(watch.error());
  link_watch_.emplace(std::move(*watch));
  auto stop = base::NewEventFd();
  if (!stop) return base::Fail(stop.error());
  stop_watch_ = std::move(*stop);
  for (const std::string& name : settings.interfaces) {
    unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0) {
      return base::Fail(base::Errorf("interface {}: {}", base::Quote(name), base::ErrnoError("if_nametoindex", errno)));
    }
    auto link = AttachXdp(objects_.ObserveIngress(), name, static_cast<int>(index));
    if (!link) return base::Fail(link.error());
    xdp_.push_back(Watched{.name = name, .index = static_cast<int>(index), .link = std::move(*link)});
  }
  readers_.Go([this] { WatchLinks(); });

  auto reader = RingReader::Open(objects_.Events(), QueueSink(records_, queue_loss_));
  if (!reader) return base::Fail(base::Errorf("open XDP ring buffer: {}", reader.error()));
  reader_ = std::move(*reader);
  StartReader(*reader_, records_);
  return {};
}

void LinuxCollector::WatchLinks() {
  for (;;) {
    pollfd fds[2] = {{link_watch_->fd(), POLLIN, 0}, {stop_watch_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    bool overrun = false;
    auto notices = link_watch_->Read(overrun);
    // A socket that fails for good leaves the attachments as they are.
    if (!notices) return;
    for (const LinkNotice& notice : *notices) OnNotice(notice);
    if (overrun) Resync();
  }
}

void LinuxCollector::OnNotice(const LinkNotice& notice) {
  for (Watched& w : xdp_) {
    if (notice.removed && w.link.valid() && notice.index == w.index) {
      // The kernel has detached the program with the interface.
      w.link.reset();
      w.index = 0;
      Note(w);
    } else if (!notice.removed && !w.link.valid() && notice.name == w.name) {
      Reattach(w, notice.index);
    }
  }
}

void LinuxCollector::Resync() {
  for (Watched& w : xdp_) {
    const int index = static_cast<int>(::if_nametoindex(w.name.c_str()));
    if (w.link.valid() && index == w.index) continue;
    if (w.link.valid()) {
      w.link.reset();
      w.index = 0;
      Note(w);
    }
    if (index != 0) Reattach(w, index);
  }
}

void LinuxCollector::Reattach(Watched& w, int index) {
  // A failed attach leaves the interface lost until it is made again.
  auto link = AttachXdp(objects_.ObserveIngress(), w.name, index);
  if (!link) return;
  w.link = std::move(*link);
  w.index = index;
  Note(w);
}

base::Error LinuxCollector::Teardown() {
  std::vector<base::Error> errs;
  if (stop_watch_) (void)base::SignalEventFd(stop_watch_.get());
  for (auto* reader : {reader_.get(), process_reader_.get()}) {
    if (reader == nullptr) continue;
    if (auto ok = reader->Close(); !ok) errs.push_back(base::Wrap("close ring reader", ok.error()));
  }
  // The readers are gone before any map they read is closed.
  readers_.Wait();
  reader_.reset();
  process_reader_.reset();
  for (auto it = xdp_.rbegin(); it != xdp_.rend(); ++it) {
    if (it->link.valid() && ::close(it->link.release()) != 0) errs.push_back(base::ErrnoError("close link", errno));
  }
  xdp_.clear();
  for (auto it = links_.rbegin(); it != links_.rend(); ++it) {
    if (::close(it->release()) != 0) errs.push_back(base::ErrnoError("close link", errno));
  }
  links_.clear();
  if (auto ok = objects_.Close(); !ok) errs.push_back(ok.error());
  if (process_objects_) {
    if (auto ok = process_objects_->Close(); !ok) errs.push_back(ok.error());
  }
  return base::Join(errs);
}

base::Expected<CollectorStats> LinuxCollector::Stats(const base::Context& ctx) {
  if (base::Error err = ctx.Err()) return base::Fail(err);
  std::lock_guard lock(stats_mu_);
  // Every counter is read before any is committed: a failed read leaves
  // the previous values in place, so its counts show up next time.
  std::array<std::uint64_t, STAT_COUNT> now{};
  for (std::uint32_t i = 0; i < STAT_COUNT; ++i) {
    auto value = bpf::Lookup<std::uint64_t>(objects_.Stats(), i);
    if (!value) return base::Fail(base::Errorf("read XDP stat {}: {}", i, value.error()));
    now[i] = *value;
  }
  std::uint64_t process_ring = 0;
  if (process_objects_) {
    auto value = bpf::Lookup<std::uint64_t>(process_objects_->ProcessStats(), std::uint32_t{0});
    if (!value) return base::Fail(base::Errorf("read process ring stat: {}", value.error()));
    process_ring = *value;
  }

  std::array<std::uint64_t, STAT_COUNT> growth{};
  for (int i = 0; i < STAT_COUNT; ++i) growth[i] = now[i] - last_stats_[i];
  last_stats_ = now;
  CollectorStats out;
  out.process_ring_loss = process_queue_loss_.exchange(0);
  if (process_objects_) {
    out.process_ring_loss += process_ring - last_process_ring_loss_;
    last_process_ring_loss_ = process_ring;
  }
  out.ring_loss = queue_loss_.exchange(0) + growth[STAT_RING_OUTPUT];
  out.unsupported = growth[STAT_ETHERNET] + growth[STAT_VLAN] + growth[STAT_IPV6_EXTENSION];
  out.malformed = growth[STAT_IPV4_HEADER] + growth[STAT_IPV4_FRAGMENT] + growth[STAT_TCP_HEADER];
  out.map_pressure = 0;
  return out;
}

}  // namespace

base::Expected<std::unique_ptr<Collector>> OpenPlatformCollector(const base::Context&,
                                                                 const CollectorSettings& settings) {
  // Kernels that still charge BPF maps to the locked-memory limit need it
  // lifted; newer ones ignore it, so a refusal is not fatal.
  rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  (void)::setrlimit(RLIMIT_MEMLOCK, &unlimited);

  auto objects = bpf::LoadObjects();
  if (!objects) return base::Fail(base::Errorf("load embedded XDP objects: {}", objects.error()));
  auto collector = std::make_unique<LinuxCollector>(std::move(*objects));
  if (auto ok = collector->Open(settings); !ok) {
    (void)collector->Close();
    return base::Fail(ok.error());
  }
  return collector;
}

}  // namespace rarada::sensor::network::collector
