#include "sensor/listeningports/watcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/fake_clock.h"
#include "base/fs.h"
#include "sensor/listeningports/state.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/temp_dir.h"

namespace rarada::sensor::listeningports {
namespace {

using namespace std::chrono_literals;

Listener Raw(std::string protocol, const std::string& address, std::uint16_t port, std::string command = "") {
  Listener l;
  l.netns = 1;
  l.protocol = std::move(protocol);
  l.address = *net::ParseIp(address);
  l.port = port;
  if (!command.empty()) {
    l.owned = true;
    l.owner = ProcessIdentity{.pid = 9, .tgid = 9, .uid = 33, .cgroup_id = 0, .command = std::move(command)};
  }
  return l;
}

// A source whose listeners the test sets; every snapshot is counted.
class FakeSource final : public Source {
 public:
  struct Shared {
    std::mutex mu;
    std::vector<Listener> listeners;
    base::Error fail;
    int snapshots = 0;
    base::Chan<Notification> notify{4};
  };
  explicit FakeSource(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  base::Expected<void> Close() override { return {}; }
  base::Chan<Notification> Notifications() const override { return shared_->notify; }
  base::Expected<std::vector<Listener>> Snapshot(const base::Context&) override {
    std::lock_guard lock(shared_->mu);
    ++shared_->snapshots;
    if (shared_->fail) return base::Fail(shared_->fail);
    return shared_->listeners;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// "kind key=value ..." with the keys that tell observations apart.
std::string Brief(const Observation& o) {
  std::string out = o.kind + " " + std::string(sensor::StatusText(o.status));
  for (const auto& [key, value] : o.keys) {
    if (value.IsString()) out += fmt::format(" {}={}", key, value.AsString());
    if (value.IsInt()) out += fmt::format(" {}={}", key, value.AsInt());
  }
  return out;
}

base::ValueMap Entry(std::string protocol, std::int64_t port, base::ValueList scopes, std::string process = "") {
  base::ValueMap m{{"protocol", std::move(protocol)}, {"port", port}, {"scopes", std::move(scopes)}};
  if (!process.empty()) m["process"] = std::move(process);
  return m;
}

class ListenerRunTest : public ::testing::Test {
 protected:
  void SetListeners(std::vector<Listener> l) {
    std::lock_guard lock(shared_->mu);
    shared_->listeners = std::move(l);
  }
  void Start(base::ValueList baseline, base::ValueMap extra = {}) {
    Watcher registered(
        [this](const base::Context&, const Settings&) -> base::Expected<std::unique_ptr<Source>> {
          return std::unique_ptr<Source>(new FakeSource(shared_));
        },
        clock_);
    Config c;
    c.id = "ports";
    c.params = std::move(extra);
    c.params["baseline"] = std::move(baseline);
    c.state_dir = dir_.path();
    auto made = registered.Configure(c);
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    sensor_ = *made;
    emitter_ = std::make_unique<testing::RecordingEmitter>();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    done_ = false;
    thread_ = std::jthread([this, ctx = ctx] {
      result_ = sensor_->Run(ctx, *emitter_);
      done_ = true;
    });
  }
  void Stop() {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
  }
  void TearDown() override { Stop(); }
  int Snapshots() {
    std::lock_guard lock(shared_->mu);
    return shared_->snapshots;
  }
  // Waits for `n` observations and gives them in brief.
  std::vector<std::string> Heard(std::size_t n) {
    EXPECT_TRUE(emitter_->WaitFor(n));
    std::vector<std::string> out;
    for (const Observation& o : emitter_->Seen()) out.push_back(Brief(o));
    return out;
  }
  // Lets the settle delay pass once the loop has armed it, and waits for
  // the reconciliation it starts.
  void Settle() {
    const int before = Snapshots();
    // The reconcile ticker, and the settle timer once armed.
    ASSERT_TRUE(clock_.BlockUntilTimers(2));
    clock_.Advance(250ms);
    for (int i = 0; i < 2000 && Snapshots() == before; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_GT(Snapshots(), before);
  }
  void Notify(Notification n) { ASSERT_TRUE(shared_->notify.Send(base::Background(), std::move(n)).has_value()); }
  std::string StatePath() const { return dir_.path() + "/listeners.json"; }

  base::FakeClock clock_;
  testing::TempDir dir_;
  std::shared_ptr<FakeSource::Shared> shared_ = std::make_shared<FakeSource::Shared>();
  std::unique_ptr<testing::RecordingEmitter> emitter_;
  std::shared_ptr<Sensor> sensor_;
  base::CancelFunc cancel_;
  std::jthread thread_;
  std::atomic<bool> done_{false};
  base::Expected<void> result_;
};

const base::ValueList kBaseline = {Entry("tcp", 22, {"all-addresses"}, "sshd"), Entry("udp", 53, {"loopback"})};

TEST_F(ListenerRunTest, AFirstStartReportsThePostureStoresItAndReconcilesAfterTheOpeningNotice) {
  SetListeners({Raw("tcp", "0.0.0.0", 22, "sshd"), Raw("tcp", "0.0.0.0", 8080, "app")});
  Notification notice;
  notice.reason = "transition-source-unavailable";
  Notify(notice);
  Start(kBaseline);
  EXPECT_EQ(Heard(2), (std::vector<std::string>{
                          "listening-port-baseline degraded attribution_unknown=0 config_changed=0 listeners=2 "
                          "listeners_dropped=0 missing_expected=1 unexpected=1",
                          "sensor-health degraded listeners_dropped=0 losses=0 reason=transition-source-unavailable"}));
  auto stored = LoadState(StatePath(), 4096);
  ASSERT_TRUE(stored.has_value()) << stored.error().Text();
  EXPECT_EQ(stored->snapshot.listeners.size(), 2u);
  // The reconciliation the notice asked for finds nothing new; a listener
  // that appears after it is found by the next one.
  Settle();
  SetListeners({Raw("tcp", "0.0.0.0", 22, "sshd"), Raw("tcp", "0.0.0.0", 8080, "app"), Raw("udp", "127.0.0.1", 53)});
  Notify(Notification{});
  Settle();
  EXPECT_EQ(Heard(3).back(),
            "listening-port-drift degraded attribution=unknown baseline_relation=expected change=added family=ipv4 "
            "local_port=53 owners=0 owners_dropped=0 protocol=udp scope_after=loopback trigger=notification");
}

TEST_F(ListenerRunTest, ARestartReportsWhatChangedMeanwhileAndAnEditedBaselineOnlyThePosture) {
  SetListeners({Raw("tcp", "0.0.0.0", 22, "sshd")});
  Start(kBaseline);
  Heard(1);
  Stop();

  // The same listeners: nothing at all.
  Start(kBaseline);
  ASSERT_TRUE(clock_.BlockUntilTimers(1));
  EXPECT_TRUE(emitter_->Seen().empty());
  Stop();

  SetListeners({Raw("tcp", "0.0.0.0", 22, "sshd"), Raw("tcp", "0.0.0.0", 8080, "app")});
  Start(kBaseline);
  EXPECT_EQ(Heard(1), (std::vector<std::string>{
                          "listening-port-drift degraded attribution=observed baseline_relation=unexpected "
                          "change=added command=app family=ipv4 local_port=8080 owners=1 owners_dropped=0 "
                          "protocol=tcp scope_after=all-addresses trigger=restart uid=33"}));
  Stop();

  SetListeners({Raw("udp", "127.0.0.1", 53)});
  Start({Entry("udp", 53, {"loopback"})});
  EXPECT_EQ(Heard(1), (std::vector<std::string>{
                          "listening-port-baseline up attribution_unknown=0 config_changed=1 listeners=1 "
                          "listeners_dropped=0 missing_expected=0 unexpected=0"}));
}

TEST_F(ListenerRunTest, AnUnusableStateFileIsReportedAndReplaced) {
  SetListeners({Raw("tcp", "0.0.0.0", 22, "sshd")});
  std::string owners;
  for (int i = 0; i < 9; ++i)
    owners += fmt::format("{}{{\"uid\":{},\"cgroup_id\":0,\"command\":\"c\"}}", i ? "," : "", i);
  auto record = [](const std::string& listeners, const std::string& dropped = "0") {
    return fmt::format("{{\"version\":1,\"value\":{{\"baseline_hash\":\"x\",\"listeners\":[{}],\"dropped\":{}}}}}",
                       listeners, dropped);
  };
  const std::string one = "{\"netns\":1,\"protocol\":\"tcp\",\"address\":\"0.0.0.0\",\"port\":22}";
  const std::vector<std::string> files = {
      "not json",
      "{\"version\":2,\"value\":{}}",
      record("", "-1"),
      record("{\"netns\":1,\"protocol\":\"tcp\",\"address\":\"0.0.0.0\",\"port\":22,\"owners\":[" + owners + "]}"),
      record(one + "," + one),
      record("{\"netns\":1,\"protocol\":\"tcp\",\"address\":\"nowhere\",\"port\":22}"),
  };
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    std::ofstream(StatePath(), std::ios::trunc) << file;
    Start(kBaseline);
    const std::vector<std::string> heard = Heard(2);
    EXPECT_EQ(heard[0], "sensor-health degraded listeners_dropped=0 losses=0 reason=state-unavailable");
    EXPECT_TRUE(heard[1].starts_with("listening-port-baseline degraded")) << heard[1];
    EXPECT_NE(heard[1].find("config_changed=0"), std::string::npos);
    Stop();
    EXPECT_TRUE(LoadState(StatePath(), 4096).has_value());
  }
  // More listeners stored than the budget allows.
  SetListeners({Raw("tcp", "0.0.0.0", 22, "sshd"), Raw("tcp", "0.0.0.0", 23, "telnetd")});
  Start(kBaseline, {{"listener_budget", 2}});
  Heard(1);
  Stop();
  Start(kBaseline, {{"listener_budget", 1}});
  EXPECT_EQ(Heard(2)[0], "sensor-health degraded listeners_dropped=0 losses=0 reason=state-unavailable");
}

TEST_F(ListenerRunTest, TransitionsBeyondTheBudgetAreCountedAsOneHealthObservation) {
  SetListeners({});
  Start(kBaseline, {{"transition_budget", 2}});
  Heard(1);
  SetListeners({Raw("tcp", "0.0.0.0", 1), Raw("tcp", "0.0.0.0", 2), Raw("tcp", "0.0.0.0", 3),
                Raw("tcp", "0.0.0.0", 4), Raw("tcp", "0.0.0.0", 5)});
  Notify(Notification{});
  Settle();
  const std::vector<std::string> heard = Heard(4);
  ASSERT_EQ(heard.size(), 4u);
  EXPECT_NE(heard[1].find("local_port=1 "), std::string::npos) << heard[1];
  EXPECT_NE(heard[2].find("local_port=2 "), std::string::npos) << heard[2];
  EXPECT_EQ(heard[3], "sensor-health degraded listeners_dropped=0 losses=3 reason=budget-exceeded");
}

TEST_F(ListenerRunTest, TheRelationToTheBaselineEntry) {
  // sshd unattributable in a permitted scope; dns on a scope its entry
  // does not allow; the posture counts both.
  SetListeners({Raw("tcp", "0.0.0.0", 22), Raw("udp", "0.0.0.0", 53, "dnsd")});
  Start(kBaseline);
  EXPECT_EQ(Heard(1)[0],
            "listening-port-baseline degraded attribution_unknown=1 config_changed=0 listeners=2 listeners_dropped=0 "
            "missing_expected=1 unexpected=0");
  Stop();
  std::filesystem::remove(StatePath());
  SetListeners({});
  Start(kBaseline);
  Heard(1);
  SetListeners({Raw("tcp", "0.0.0.0", 22), Raw("udp", "0.0.0.0", 53, "dnsd"), Raw("tcp", "::", 22, "sshd")});
  Notify(Notification{});
  Settle();
  std::vector<std::string> heard = Heard(4);
  ASSERT_EQ(heard.size(), 4u);
  EXPECT_NE(heard[1].find("baseline_relation=process-unknown"), std::string::npos) << heard[1];
  EXPECT_NE(heard[2].find("baseline_relation=expected"), std::string::npos) << heard[2];  // tcp :: 22 sshd
  EXPECT_NE(heard[3].find("baseline_relation=scope-not-permitted"), std::string::npos) << heard[3];
  SetListeners({});
  Notify(Notification{});
  Settle();
  heard = Heard(7);
  ASSERT_EQ(heard.size(), 7u);
  EXPECT_NE(heard[6].find("baseline_relation=expected change=removed"), std::string::npos) << heard[6];
}

TEST_F(ListenerRunTest, ALossMakesTheNextReconciliationOneAndAFailedSnapshotIsReported) {
  SetListeners({});
  Start(kBaseline);
  Heard(1);
  SetListeners({Raw("tcp", "0.0.0.0", 22, "sshd")});
  Notification lost;
  lost.loss = 4;
  Notify(lost);
  Settle();
  std::vector<std::string> heard = Heard(3);
  EXPECT_EQ(heard[1], "sensor-health degraded listeners_dropped=0 losses=4 reason=source-loss");
  EXPECT_NE(heard[2].find("trigger=reconciliation"), std::string::npos) << heard[2];
  {
    std::lock_guard lock(shared_->mu);
    shared_->fail = base::Error::New("netlink gone");
  }
  Notify(Notification{});
  Settle();
  EXPECT_EQ(Heard(4).back(), "sensor-health degraded listeners_dropped=0 losses=0 reason=snapshot-failed");
  EXPECT_FALSE(done_.load());
}

TEST_F(ListenerRunTest, AFailedFirstSnapshotEndsTheRun) {
  shared_->fail = base::Error::New("netlink gone");
  Start(kBaseline);
  thread_.join();
  ASSERT_FALSE(result_.has_value());
  EXPECT_EQ(result_.error().Text(), "initial listener snapshot: netlink gone");
}

}  // namespace
}  // namespace rarada::sensor::listeningports
