#include "sensor/network/watcher.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/fake_clock.h"
#include "net/ip.h"
#include "sensor/network/bpf/record_layout.h"
#include "tests/support/sensor_run.h"

namespace rarada::sensor::network {
namespace {

using namespace std::chrono_literals;
using collector::CollectorStats;
using collector::Record;

constexpr std::uint64_t kNetNs = 4026531840;
constexpr std::uint64_t kT0 = 5'000'000'000'000;
constexpr std::uint64_t kSecond = 1'000'000'000;

void PutAddress(const char* text, std::uint8_t (&field)[16]) {
  const net::IpAddress ip = *net::ParseIp(text);
  const auto bytes = ip.bytes();
  std::memcpy(field + (bytes.size() == 4 ? 12 : 0), bytes.data(), bytes.size());
}
std::uint8_t FamilyOf(const char* text) { return net::ParseIp(text)->size() == 4 ? 4 : 6; }

template <class T>
Record Bytes(const T& raw) {
  Record r(sizeof raw);
  std::memcpy(r.data(), &raw, sizeof raw);
  return r;
}

// One connection's two ends as the test writes them.
struct Conn {
  const char* local = "198.51.100.1";
  std::uint16_t local_port = 443;
  const char* remote = "192.0.2.7";
  std::uint16_t remote_port = 40000;
};

// The XDP program's record of an inbound SYN.
Record Syn(const Conn& c, std::uint64_t ts, std::uint32_t length = 60) {
  rr_event e{};
  e.version = RR_RECORD_VERSION;
  e.size = sizeof e;
  e.ifindex = 2;
  e.family = FamilyOf(c.local);
  e.tcp_flags = 0x02;
  e.local_port = htons(c.local_port);
  e.remote_port = htons(c.remote_port);
  e.packet_len = length;
  e.timestamp_ns = ts;
  PutAddress(c.local, e.local_addr);
  PutAddress(c.remote, e.remote_addr);
  return Bytes(e);
}

// The socket-send program's record of the answering process's send.
Record Sent(const Conn& c, std::uint64_t ts, const char* command = "nginx", std::uint32_t uid = 33) {
  rr_process_event e{};
  e.version = RR_RECORD_VERSION;
  e.size = sizeof e;
  e.family = FamilyOf(c.local);
  e.state = 1;
  e.command_len = RR_COMMAND_LEN;
  e.pid = 101;
  e.tgid = 100;
  e.uid = uid;
  e.netns = kNetNs;
  e.cgroup_id = 7;
  e.timestamp_ns = ts;
  e.local_port = htons(c.local_port);
  e.remote_port = htons(c.remote_port);
  PutAddress(c.local, e.local_addr);
  PutAddress(c.remote, e.remote_addr);
  std::strncpy(e.command, command, sizeof e.command);
  return Bytes(e);
}

// What the fake collector shares with the test.
struct Kernel {
  // Rendezvous queues: a send returns once the loop has taken the record,
  // which orders it against the test's ticks.
  base::Chan<Record> records{0};
  base::Chan<Record> process_records{0};
  base::Chan<collector::InterfaceChange> interfaces{0};
  std::mutex mu;
  std::deque<base::Expected<CollectorStats>> answers;  // then zero counts
  CollectorStats every;                                // added to every successful answer
  std::atomic<int> closes{0};
  collector::CollectorSettings opened_with;
  std::condition_variable stats_cv;
  int stats_calls = 0;

  bool WaitForStats(int n) {
    std::unique_lock lock(mu);
    return stats_cv.wait_for(lock, 10s, [&] { return stats_calls >= n; });
  }
  base::Expected<CollectorStats> Next() {
    std::lock_guard lock(mu);
    ++stats_calls;
    stats_cv.notify_all();
    if (answers.empty()) return every;
    auto a = std::move(answers.front());
    answers.pop_front();
    return a;
  }
};

class FakeCollector final : public collector::Collector {
 public:
  explicit FakeCollector(std::shared_ptr<Kernel> k) : k_(std::move(k)) {}
  base::Expected<void> Close() override {
    ++k_->closes;
    return {};
  }
  base::Chan<collector::InterfaceChange> InterfaceChanges() const override { return k_->interfaces; }
  std::uint64_t NetworkNamespace() const override { return kNetNs; }
  base::Chan<Record> ProcessRecords() const override { return k_->process_records; }
  base::Chan<Record> Records() const override { return k_->records; }
  base::Expected<CollectorStats> Stats(const base::Context& ctx) override {
    if (ctx.Done()) return base::Fail(ctx.Err());
    return k_->Next();
  }

 private:
  std::shared_ptr<Kernel> k_;
};

std::string Brief(const Observation& o) {
  auto i = [&](const char* k) { return o.keys.at(k).AsInt(); };
  auto s = [&](const char* k) { return o.keys.at(k).AsString(); };
  if (o.kind == "connection-summary") {
    return fmt::format("summary {} attempts={} bytes={} prefixes={} dropped={}", i("local_port"), i("attempts"),
                       i("bytes"), i("unique_remote_prefixes"), i("prefixes_dropped"));
  }
  if (o.kind == "accepting-process") {
    EXPECT_EQ(s("attribution"), "observed");
    return fmt::format("accepting {} {} uid={} cgroup={} pid={} tgid={}", i("local_port"), s("command"), i("uid"),
                       i("cgroup_id"), i("pid"), i("tgid"));
  }
  if (o.kind == "connection-lifecycle") {
    EXPECT_EQ(s("attribution"), "unknown");
    EXPECT_EQ(o.message, "network process observation was not correlated");
    return fmt::format("lifecycle {}<-{} v{} {}", i("local_port"), i("remote_port"), i("family"), s("mismatch"));
  }
  EXPECT_EQ(o.kind, "sensor-health");
  EXPECT_EQ(sensor::StatusText(o.status), "degraded");
  EXPECT_EQ(o.message, "network sensor visibility degraded");
  EXPECT_EQ(i("map_pressure"), 0);
  if (o.keys.contains("interface")) {
    return fmt::format("health {} {} decode={} ring={}", s("reason"), s("interface"), i("decode_loss"), i("ring_loss"));
  }
  return fmt::format("health {} decode={} ring={} process_ring={} unsupported={} malformed={} misses={} overflow={}",
                     s("reason"), i("decode_loss"), i("ring_loss"), i("process_ring_loss"), i("unsupported_packets"),
                     i("malformed_packets"), i("correlation_misses"), i("correlation_overflow"));
}

std::vector<std::string> Briefs(const std::vector<Observation>& seen) {
  std::vector<std::string> out;
  for (const Observation& o : seen) out.push_back(Brief(o));
  return out;
}

const base::ValueMap kEth = {{"interfaces", base::ValueList{"eth0"}}};
const base::ValueMap kWithProcesses = {{"interfaces", base::ValueList{"eth0"}},
                                       {"ports", base::ValueList{443, 22}},
                                       {"process_metadata", true}};

class NetworkRunTest : public ::testing::Test {
 protected:
  collector::OpenCollector Opener() {
    return [k = kernel_](const base::Context&,
                         const collector::CollectorSettings& s) -> base::Expected<std::unique_ptr<collector::Collector>> {
      k->opened_with = s;
      return std::unique_ptr<collector::Collector>(new FakeCollector(k));
    };
  }
  std::shared_ptr<Sensor> Configured(const base::ValueMap& params) {
    Watcher registered(Opener(), {}, clock_);
    auto made = registered.Configure(Config{.id = "net", .params = params, .state_dir = ""});
    EXPECT_TRUE(made.has_value()) << made.error().Text();
    return made ? *made : nullptr;
  }
  void Start(const base::ValueMap& params) {
    run_ = std::make_unique<testing::RunningSensor>(Configured(params), clock_);
    auto settings = DecodeSettings("net", params, "");
    ASSERT_TRUE(settings.has_value());
    window_ = settings->window;
    // The window ticker is armed once the loop runs.
    ASSERT_TRUE(clock_.BlockUntilTimers(1));
  }
  void Packet(Record r) { ASSERT_TRUE(kernel_->records.Send(base::Background(), std::move(r)).has_value()); }
  void Process(Record r) { ASSERT_TRUE(kernel_->process_records.Send(base::Background(), std::move(r)).has_value()); }
  // One window passes; returns once the loop has taken the tick (it reads
  // the counters at every tick), so the next tick is a beat of its own.
  void Tick() {
    clock_.Advance(window_);
    ASSERT_TRUE(kernel_->WaitForStats(++ticks_));
  }
  // Every record sent and every tick made before has been handled once a
  // further record has been taken; it is one that does not decode, whose
  // loss only a later tick would report.
  std::vector<std::string> Finish() {
    Packet(Record{});
    EXPECT_TRUE(run_->Stop().has_value());
    EXPECT_EQ(kernel_->closes.load(), 1);
    return Briefs(run_->emitter.Seen());
  }

  base::FakeClock clock_;
  std::shared_ptr<Kernel> kernel_ = std::make_shared<Kernel>();
  std::unique_ptr<testing::RunningSensor> run_;
  base::Duration window_ = 60s;
  int ticks_ = 0;
};

TEST_F(NetworkRunTest, EachTickSummarisesTheWindowAndReportsOnlyRealLosses) {
  kernel_->answers.push_back(CollectorStats{.ring_loss = 2, .unsupported = 1, .malformed = 3});
  kernel_->answers.push_back(CollectorStats{});
  kernel_->answers.push_back(base::Fail("read XDP stat 3: gone"));
  Start(kEth);
  EXPECT_EQ(kernel_->opened_with.interfaces, std::vector<std::string>{"eth0"});
  EXPECT_FALSE(kernel_->opened_with.process_metadata);

  Packet(Syn({}, kT0, 60));
  Packet(Syn({.remote = "192.0.2.200"}, kT0, 40));
  Packet(Syn({.local_port = 22, .remote = "203.0.113.9"}, kT0, 52));
  Packet(Record{1, 2, 3});  // does not decode
  Tick();
  Tick();  // nothing came and nothing was lost: nothing to say
  Packet(Record(64, 0));  // no version: does not decode either
  Tick();  // the counters cannot be read
  Tick();
  Packet(Syn({.local_port = 80}, kT0 + 300 * kSecond));
  EXPECT_EQ(Finish(), (std::vector<std::string>{
                          "summary 22 attempts=1 bytes=52 prefixes=1 dropped=0",
                          "summary 443 attempts=2 bytes=100 prefixes=1 dropped=0",
                          "health input-loss decode=1 ring=2 process_ring=0 unsupported=1 malformed=3 misses=0 "
                          "overflow=0",
                          "health stats-unavailable decode=1 ring=0 process_ring=0 unsupported=0 malformed=0 "
                          "misses=0 overflow=0",
                          // The window cut short by the stop is still reported.
                          "summary 80 attempts=1 bytes=60 prefixes=1 dropped=0",
                      }));
}

// While a watched interface is gone nothing can be counted on it: the gap
// is told as it opens and as it closes, and the window goes on.
TEST_F(NetworkRunTest, AnInterfaceThatGoesAndComesBackIsToldAndCountingGoesOn) {
  Start(kEth);
  Packet(Syn({}, kT0));
  auto change = [&](bool attached) {
    ASSERT_TRUE(kernel_->interfaces.Send(base::Background(), {"eth0", attached}).has_value());
  };
  change(false);
  change(true);
  Packet(Syn({.remote = "192.0.2.200"}, kT0 + kSecond));
  Tick();
  EXPECT_EQ(Finish(), (std::vector<std::string>{
                          "health interface-lost eth0 decode=0 ring=0",
                          "health interface-restored eth0 decode=0 ring=0",
                          "summary 443 attempts=2 bytes=120 prefixes=1 dropped=0",
                      }));
}

TEST_F(NetworkRunTest, NamesTheAcceptingProcessOncePerWindowAndReportsWhatDidNotPair) {
  Start(kWithProcesses);
  EXPECT_EQ(kernel_->opened_with.ports, (std::vector<std::uint16_t>{443, 22}));
  EXPECT_TRUE(kernel_->opened_with.process_metadata);

  const Conn a{}, b{.remote_port = 40001}, lone{.remote = "203.0.113.5"};
  Packet(Syn(a, kT0));
  Process(Sent(a, kT0 + kSecond));
  Process(Sent(b, kT0 + kSecond));  // the send first, its packet after
  Packet(Syn(b, kT0));
  Process(Sent({.local_port = 22, .remote_port = 40002}, kT0, "sshd", 0));
  Packet(Syn(lone, kT0));
  Tick();
  Packet(Syn(a, kT0 + 100 * kSecond));
  Process(Sent(a, kT0 + 101 * kSecond));
  Tick();
  EXPECT_EQ(Finish(), (std::vector<std::string>{
                          "accepting 443 nginx uid=33 cgroup=7 pid=101 tgid=100",
                          // A 60 s window expires whatever still waits at its tick.
                          "lifecycle 22<-40002 v4 tuple",
                          "summary 443 attempts=3 bytes=180 prefixes=2 dropped=0",
                          "health input-loss decode=0 ring=0 process_ring=0 unsupported=0 malformed=0 misses=2 "
                          "overflow=0",
                          "accepting 443 nginx uid=33 cgroup=7 pid=101 tgid=100",
                          "summary 443 attempts=1 bytes=60 prefixes=1 dropped=0",
                      }));
}

TEST_F(NetworkRunTest, AShortWindowKeepsAnEntryUntilItIsOlderThanTheMaximumAge) {
  kernel_->every.ring_loss = 1;  // a health observation ends every tick
  base::ValueMap params = kWithProcesses;
  params["window"] = "5s";
  Start(params);
  Process(Sent({.local_port = 22}, kT0, "sshd"));
  for (int tick = 1; tick <= 3; ++tick) Tick();
  EXPECT_EQ(Finish(), (std::vector<std::string>{
                          "health input-loss decode=0 ring=1 process_ring=0 unsupported=0 malformed=0 misses=0 "
                          "overflow=0",
                          // 10 s on the correlation clock is not yet too old.
                          "health input-loss decode=0 ring=1 process_ring=0 unsupported=0 malformed=0 misses=0 "
                          "overflow=0",
                          "lifecycle 22<-40000 v4 tuple",
                          "health input-loss decode=0 ring=1 process_ring=0 unsupported=0 malformed=0 misses=1 "
                          "overflow=0",
                      }));
}

TEST_F(NetworkRunTest, ASendOfADualStackSocketPairsWithItsIPv4Packet) {
  Start(kWithProcesses);
  const Conn v4{.remote_port = 41000};
  const Conn mapped{.local = "::ffff:198.51.100.1", .remote = "::ffff:192.0.2.7", .remote_port = 41000};
  // Only one address mapped: a real IPv6 connection, left as it is.
  const Conn half{.local = "::ffff:198.51.100.1", .local_port = 22, .remote = "2001:db8::2"};
  Packet(Syn(v4, kT0));
  Process(Sent(mapped, kT0 + kSecond, "haproxy"));
  Process(Sent(mapped, kT0 + 2 * kSecond, "late"));  // its packet is taken: it waits, as IPv4
  Process(Sent(half, kT0, "sshd"));
  Tick();
  EXPECT_EQ(Finish(), (std::vector<std::string>{
                          "accepting 443 haproxy uid=33 cgroup=7 pid=101 tgid=100",
                          "lifecycle 22<-40000 v6 tuple",
                          "lifecycle 443<-41000 v4 tuple",
                          "summary 443 attempts=1 bytes=60 prefixes=1 dropped=0",
                          "health input-loss decode=0 ring=0 process_ring=0 unsupported=0 malformed=0 misses=2 "
                          "overflow=0",
                      }));
}

TEST_F(NetworkRunTest, AClosedQueueEndsTheRunAndClosesTheCollector) {
  struct Case {
    const char* name;
    bool process_queue;
    const char* want;
  };
  for (const Case& c : {Case{"packets", false, "network collector record stream closed"},
                        Case{"processes", true, "network process record stream closed"}}) {
    SCOPED_TRACE(c.name);
    kernel_ = std::make_shared<Kernel>();
    testing::RunningSensor run(Configured(kWithProcesses), clock_);
    (c.process_queue ? kernel_->process_records : kernel_->records).Close();
    auto ended = run.Ended();
    ASSERT_TRUE(ended.has_value());
    ASSERT_FALSE(ended->has_value());
    EXPECT_EQ(ended->error().Text(), c.want);
    EXPECT_EQ(kernel_->closes.load(), 1);
  }
}

TEST_F(NetworkRunTest, RefusesToRunUnconfiguredOrWithoutItsCollector) {
  testing::RecordingEmitter emitter;
  Watcher registered(Opener(), {}, clock_);
  auto unready = registered.Run(base::Background(), emitter);
  ASSERT_FALSE(unready.has_value());
  EXPECT_EQ(unready.error().Text(), "network sensor must be configured before Run");

  Watcher failing(
      [](const base::Context&, const collector::CollectorSettings&)
          -> base::Expected<std::unique_ptr<collector::Collector>> { return base::Fail("load embedded XDP objects: no BTF"); },
      {}, clock_);
  auto made = failing.Configure(Config{.id = "net", .params = kEth, .state_dir = ""});
  ASSERT_TRUE(made.has_value());
  auto ran = (*made)->Run(base::Background(), emitter);
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().Text(), "open network collector: load embedded XDP objects: no BTF");
  EXPECT_TRUE(emitter.Seen().empty());
}

// An agent queue nobody drains any more: each emission waits for the end
// of the context it was given.
class StuckEmitter final : public Emitter {
 public:
  base::Expected<void> Emit(const base::Context& ctx, Observation) override {
    (void)entered_.TrySend(1);
    ctx.Wait();
    return base::Fail(ctx.Err());
  }
  base::Chan<int> entered_{1};
};

TEST_F(NetworkRunTest, AnEmissionErrorEndsTheRunWithThatError) {
  class Refusing final : public Emitter {
   public:
    base::Expected<void> Emit(const base::Context&, Observation) override { return base::Fail("agent queue closed"); }
  } emitter;
  auto sensor = Configured(kEth);
  std::optional<base::Expected<void>> result;
  std::jthread run([&] { result = sensor->Run(base::Background(), emitter); });
  ASSERT_TRUE(clock_.BlockUntilTimers(1));
  Packet(Syn({}, kT0));
  clock_.Advance(60s);
  run.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().Text(), "agent queue closed");
  EXPECT_EQ(kernel_->closes.load(), 1);
}

TEST_F(NetworkRunTest, TheFinalFlushGivesUpAfterItsBound) {
  auto sensor = Configured(kEth);
  StuckEmitter emitter;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::optional<base::Expected<void>> result;
  std::jthread run([&, ctx = ctx] { result = sensor->Run(ctx, emitter); });
  Packet(Syn({}, kT0));
  cancel();
  // The flush is waiting for room, under its own deadline on the clock.
  ASSERT_TRUE(emitter.entered_.Recv(base::Background()).has_value());
  clock_.Advance(kFinalFlushBound);
  run.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().Text(), "context deadline exceeded");
  EXPECT_EQ(kernel_->closes.load(), 1);
}

}  // namespace
}  // namespace rarada::sensor::network
