// The run loop over a source the test scripts, on a fake clock: what is
// reported at start against each kind of stored baseline, and how
// notifications, losses, failed snapshots and reconciliations are told.
#include "sensor/nftwatch/watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <optional>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/fake_clock.h"
#include "base/fs.h"
#include "sensor/nftwatch/baseline.h"
#include "sensor/nftwatch/linux_source.h"
#include "sensor/nftwatch/listing.h"
#include "sensor/nftwatch/canonical.h"
#include "tests/support/temp_dir.h"
#include "tests/support/file_text.h"

namespace rarada::sensor::nftwatch {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Ruleset = std::vector<Object>;

// A ruleset of one table and `rules` rules.
Ruleset Rules(int rules) {
  Ruleset r = {Object{.family = "inet", .table = "t", .kind = "table", .name = "t", .parent = "", .spec = ""}};
  for (int i = 0; i < rules; ++i) {
    r.push_back(Object{.family = "inet", .table = "t", .kind = "rule", .name = "", .parent = "c",
                       .spec = "{\"n\":" + std::to_string(i) + "}"});
  }
  return r;
}
std::string HashOf(const Ruleset& r) { return Canonicalize(r, false)->hash; }

std::string Text(const Observation& o, const std::string& key) {
  auto it = o.keys.find(key);
  return it != o.keys.end() && it->second.IsString() ? it->second.AsString() : "";
}
std::int64_t Number(const Observation& o, const std::string& key) {
  auto it = o.keys.find(key);
  return it != o.keys.end() && it->second.IsInt() ? it->second.AsInt() : -1;
}
// Short forms: "baseline <rules> corrupt=<n>", "change <rules> <trigger>",
// "health <reason> <losses>".
std::string Brief(const Observation& o) {
  if (o.kind == "ruleset-baseline") {
    return "baseline " + std::to_string(Number(o, "rules")) + " corrupt=" +
           std::to_string(Number(o, "corrupt_previous_state"));
  }
  if (o.kind == "ruleset-change") return "change " + std::to_string(Number(o, "rules")) + " " + Text(o, "trigger");
  return "health " + Text(o, "reason") + " " + std::to_string(Number(o, "losses"));
}

class RecordingEmitter final : public Emitter {
 public:
  base::Expected<void> Emit(const base::Context& ctx, Observation o) override {
    if (ctx.Done()) return base::Fail(ctx.Err());
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(o));
    return {};
  }
  std::vector<Observation> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<std::string> Briefs() {
    std::vector<std::string> out;
    for (const Observation& o : Seen()) out.push_back(Brief(o));
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Observation> seen_;
};

// Snapshots in the order given (the last repeats), counted, and a queue
// of notifications the test writes.
class ScriptedSource final : public Source {
 public:
  ScriptedSource(std::deque<base::Expected<Ruleset>> snapshots, base::Chan<Notification> notes)
      : snapshots_(std::move(snapshots)), notes_(std::move(notes)) {}
  base::Expected<void> Close() override { return {}; }
  base::Chan<Notification> Notifications() const override { return notes_; }
  // While churning, a snapshot that does not tolerate commits meets one
  // and gives up, and no scripted snapshot is used.
  base::Expected<void> Snapshot(const base::Context&, ObjectSink& into, bool tolerate_commits) override {
    std::lock_guard lock(mu_);
    ++taken_;
    tolerant_ += tolerate_commits ? 1 : 0;
    cv_.notify_all();
    if (churning_ && !tolerate_commits) return base::Fail(ErrRulesetChanged());
    auto next = snapshots_.front();
    if (snapshots_.size() > 1) snapshots_.pop_front();
    if (!next) return base::Fail(next.error());
    for (const Object& o : *next) {
      if (auto added = into.Add(o); !added) return added;
    }
    return {};
  }
  void Churn(bool on) {
    std::lock_guard lock(mu_);
    churning_ = on;
  }
  int Tolerant() {
    std::lock_guard lock(mu_);
    return tolerant_;
  }
  int Taken() {
    std::lock_guard lock(mu_);
    return taken_;
  }
  bool WaitTaken(int n, base::Duration timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return taken_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::Expected<Ruleset>> snapshots_;
  base::Chan<Notification> notes_;
  int taken_ = 0;
  int tolerant_ = 0;
  bool churning_ = false;
};

class WatcherTest : public ::testing::Test {
 protected:
  void TearDown() override { Stop(); }

  std::string StateDir() const { return tmp_.path() + "/nftwatch/fw"; }

  // Runs a configured watcher over the scripted snapshots.
  void Start(std::deque<base::Expected<Ruleset>> snapshots) {
    finished_ = false;
    source_ = std::make_shared<ScriptedSource>(std::move(snapshots), notes_);
    Watcher registered(
        [s = source_](const base::Context&, const Settings&) -> base::Expected<std::unique_ptr<Source>> {
          // The run owns a source that hands every call on to the shared one.
          struct Shared final : Source {
            std::shared_ptr<ScriptedSource> s;
            base::Expected<void> Close() override { return s->Close(); }
            base::Chan<Notification> Notifications() const override { return s->Notifications(); }
            base::Expected<void> Snapshot(const base::Context& c, ObjectSink& into, bool tolerate) override {
              return s->Snapshot(c, into, tolerate);
            }
          };
          auto shared = std::make_unique<Shared>();
          shared->s = s;
          return std::unique_ptr<Source>(std::move(shared));
        },
        clock_);
    auto made = registered.Configure(Config{"fw", {{"settle", "10ms"}, {"reconcile", "1h"}}, StateDir()});
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    sensor_ = *made;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    thread_ = std::jthread([this, ctx = ctx] {
      auto result = sensor_->Run(ctx, emitter_);
      std::lock_guard lock(mu_);
      result_ = result;
      finished_ = true;
      cv_.notify_all();
    });
  }
  base::Expected<void> Stop() {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  std::optional<base::Expected<void>> Ended() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 20s, [&] { return finished_; })) return std::nullopt;
    return result_;
  }
  // Sends a notification and lets the settle delay pass once the watcher
  // has armed it, until it has taken its next snapshot.
  void Notify(Notification note) {
    const int before = source_->Taken();
    ASSERT_TRUE(notes_.TrySend(std::move(note)));
    WaitSnapshot(before + 1, 10ms);
  }
  // Lets `step` of time pass whenever the ticker and the settle timer are
  // both armed (or, for a tick, whenever the ticker is), until the
  // snapshot count reaches `n`.
  void WaitSnapshot(int n, base::Duration step, std::size_t timers = 2) {
    const auto until = base::SteadyNow() + 20s;
    while (!source_->WaitTaken(n, 0s)) {
      ASSERT_LT(base::SteadyNow(), until) << "no snapshot came";
      if (clock_.BlockUntilTimers(timers, 50ms)) clock_.Advance(step);
      (void)source_->WaitTaken(n, 50ms);
    }
    // The snapshot's observations are emitted before the loop waits again.
    ASSERT_TRUE(clock_.BlockUntilTimers(1));
  }
  // Waits until `n` observations have been emitted.
  void WaitSeen(std::size_t n) {
    const auto until = base::SteadyNow() + 20s;
    while (emitter_.Seen().size() < n) {
      ASSERT_LT(base::SteadyNow(), until) << "only " << emitter_.Seen().size() << " observations";
      std::this_thread::sleep_for(1ms);
    }
  }
  // Waits until the watcher has finished its start (baseline stored).
  void WaitStarted() {
    ASSERT_TRUE(source_->WaitTaken(1, 20s));
    ASSERT_TRUE(clock_.BlockUntilTimers(1));
  }

  testing::TempDir tmp_;
  base::FakeClock clock_;
  base::Chan<Notification> notes_{16};
  std::shared_ptr<ScriptedSource> source_;
  RecordingEmitter emitter_;
  std::shared_ptr<Sensor> sensor_;
  base::CancelFunc cancel_;
  std::jthread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
  base::Expected<void> result_;
};

TEST_F(WatcherTest, TheStartAgainstEachKindOfStoredBaseline) {
  const std::string live = HashOf(Rules(1));
  const std::string odd(64, 'z');
  const std::string form = fmt::format(R"(,"form":{})", kRecordForm);
  struct Case {
    std::optional<std::string> stored;  // the file's content; none: no file
    std::vector<std::string> briefs;
    std::string old_hash;  // of a change
  };
  const Case cases[] = {
      {std::nullopt, {"baseline 1 corrupt=0"}, ""},
      {R"({"version":1,"hash":")" + live + "\"" + form + R"(,"note":"kept by hand"})", {}, ""},
      {R"({"version":1,"hash":")" + odd + "\"" + form + "}", {"change 1 restart"}, odd},
      // A hash over the records of an earlier listing is no drift, even
      // when it differs: the baseline is taken anew.
      {R"({"version":1,"hash":")" + odd + R"("})", {"baseline 1 corrupt=0"}, ""},
      {R"({"version":1,"hash":")" + odd + R"(","form":2})", {"baseline 1 corrupt=0"}, ""},
      {R"({"version":2,"hash":")" + live + R"("})", {"health baseline-corrupt 0", "baseline 1 corrupt=1"}, ""},
      {R"({"version":1,"hash":")" + live.substr(1) + R"("})", {"health baseline-corrupt 0", "baseline 1 corrupt=1"},
       ""},
      {"{", {"health baseline-corrupt 0", "baseline 1 corrupt=1"}, ""},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(StateDir());
    if (c.stored) {
      std::filesystem::create_directories(StateDir());
      std::ofstream(StateDir() + "/baseline.json") << *c.stored;
    }
    const std::size_t from = emitter_.Seen().size();
    Start({Rules(1)});
    WaitStarted();
    EXPECT_TRUE(Stop().has_value());
    std::vector<std::string> briefs = emitter_.Briefs();
    briefs.erase(briefs.begin(), briefs.begin() + static_cast<std::ptrdiff_t>(from));
    EXPECT_EQ(briefs, c.briefs) << c.stored.value_or("no file");
    // The file always holds the live hash afterwards, written anew.
    EXPECT_EQ(*rarada::testing::FileText(StateDir() + "/baseline.json"), R"({"version":1,"hash":")" + live + "\"" + form + "}");
    const std::vector<Observation> seen = emitter_.Seen();
    if (seen.size() > from) {
      const Observation& last = seen.back();
      EXPECT_EQ(Text(last, "new_hash"), live);
      EXPECT_EQ(Number(last, "tables"), 1);
      for (const char* key : {"chains", "sets", "elements", "objects"}) EXPECT_EQ(Number(last, key), 0) << key;
      if (last.kind == "ruleset-change") {
        EXPECT_EQ(Text(last, "old_hash"), c.old_hash);
        EXPECT_EQ(Text(last, "actor_attribution"), "unknown");
        EXPECT_EQ(sensor::StatusText(last.status), "degraded");
        EXPECT_EQ(last.message, "nftables ruleset changed");
      } else {
        EXPECT_EQ(Number(last, "cold_start"), 1);
        EXPECT_EQ(sensor::StatusText(last.status), "up");
        EXPECT_EQ(last.message, "nftables ruleset baseline observed");
      }
    }
  }
}

TEST_F(WatcherTest, NotificationsLossesAndFailuresAsTheLoopMeetsThem) {
  Start({Rules(0), Rules(1), Rules(1), base::Fail(base::Error::New("list chains: busy")), Rules(2), Rules(3),
         Rules(3), Rules(4), Rules(5)});
  WaitStarted();
  Notify({});                                                 // 1 rule: a change
  Notify({});                                                 // the same: nothing
  Notify(Notification{base::Error::New("bad message"), false});  // a loss; the snapshot fails
  Notify({});                                                 // 2 rules, still after the loss
  Notify({});                                                 // 3 rules
  Notify(Notification{base::Error::New("lost"), true});          // 3 rules again: nothing, and the word resets
  Notify({});                                                 // 4 rules
  // A reconciliation tick, whatever the word.
  const int before = source_->Taken();
  WaitSnapshot(before + 1, 1h, 1);
  // Closing the queue ends the run once the tick's snapshot is reported.
  notes_.Close();
  auto ended = Ended();
  ASSERT_TRUE(ended.has_value());
  ASSERT_FALSE(ended->has_value());
  EXPECT_EQ(ended->error().Text(), "nftables notification stream closed");
  EXPECT_THAT(emitter_.Briefs(),
              ElementsAre("baseline 0 corrupt=0", "change 1 notification", "health listener-loss 0",
                          "health snapshot-failed 0", "change 2 reconciliation", "change 3 notification",
                          "health listener-loss 1", "change 4 notification", "change 5 reconciliation"));
  const std::vector<Observation> seen = emitter_.Seen();
  EXPECT_EQ(Text(seen[4], "old_hash"), HashOf(Rules(1)));
  EXPECT_EQ(Text(seen[4], "new_hash"), HashOf(Rules(2)));
  EXPECT_EQ(*LoadBaseline(StateDir()), HashOf(Rules(5)));
}

TEST_F(WatcherTest, AChangeUndoneWithinTheSettleDelayIsNotReported) {
  Start({Rules(1), Rules(1)});
  WaitStarted();
  ASSERT_TRUE(notes_.TrySend({}));
  ASSERT_TRUE(notes_.TrySend({}));
  WaitSnapshot(2, 10ms);
  EXPECT_THAT(emitter_.Briefs(), ElementsAre("baseline 1 corrupt=0"));
}

TEST(WatcherContractTest, DescribesItselfAndRunsOnlyWhenConfigured) {
  auto registered = NewDefault();
  EXPECT_EQ(registered->Name(), "nftwatch");
  const Descriptor d = registered->Describe();
  EXPECT_EQ(d.summary, "watch nftables ruleset changes");
  EXPECT_EQ(d.requires_, std::vector<std::string>{"Linux nftables netlink access"});
  EXPECT_TRUE(d.stateful);
  RecordingEmitter emitter;
  auto ran = registered->Run(base::Background(), emitter);
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().Text(), "nftwatch must be configured before Run");

  // The configuration check gives no state directory; the runner always does.
  EXPECT_TRUE(registered->Validate(Config{"fw", {}, ""}).has_value());
  auto bad = registered->Validate(Config{"fw", {{"settle", "1ms"}}, ""});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "param settle: want 10ms through 10s");
  struct Case {
    OpenSource open;
    Config config;
    std::string error;
  };
  const Case cases[] = {
      {OpenPlatformSource, Config{"fw", {{"netns", "red"}}, "/s"}, "param netns: \"red\", only host is supported"},
      {nullptr, Config{"fw", {}, "/s"}, "nftwatch source is unavailable on this platform"},
      {OpenPlatformSource, Config{"fw", {}, ""}, "state directory is required"},
  };
  for (const Case& c : cases) {
    auto made = Watcher(c.open).Configure(c.config);
    ASSERT_FALSE(made.has_value()) << c.error;
    EXPECT_EQ(made.error().Text(), c.error);
  }
}

TEST(WatcherContractTest, ASourceThatCannotOpenEndsTheRun) {
  testing::TempDir tmp;
  auto configured = Watcher([](const base::Context&, const Settings&) -> base::Expected<std::unique_ptr<Source>> {
                      return base::Fail(base::Error::New("no netlink"));
                    }).Configure(Config{"fw", {}, tmp.path()});
  ASSERT_TRUE(configured.has_value());
  RecordingEmitter emitter;
  auto ran = (*configured)->Run(base::Background(), emitter);
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().Text(), "open nftables source: no netlink");
  EXPECT_THAT(emitter.Seen(), IsEmpty());
}

// A ruleset the sensor cannot take in, at the start as later, is its
// health: the run goes on and the start is tried again at the next
// reconciliation.
TEST_F(WatcherTest, ASnapshotThatFailsAtTheStartIsHealthAndTheStartIsTriedAgain) {
  const base::Error too_large = base::Error::WithCauses("ruleset exceeds 5 objects", {ErrRulesetTooLarge()});
  Start({base::Fail(too_large), base::Fail(base::Error::New("list tables: denied")),
         Ruleset{Object{.family = "", .table = "", .kind = "rule", .name = "", .parent = "", .spec = ""}}, Rules(1),
         base::Fail(too_large), Rules(2)});
  WaitStarted();
  for (int n = 2; n <= 5; ++n) {
    WaitSnapshot(n, 1h, 1);
    WaitSeen(static_cast<std::size_t>(n));
  }
  Notify({});
  WaitSeen(6);
  EXPECT_THAT(emitter_.Briefs(),
              ElementsAre("health ruleset-too-large 0", "health snapshot-failed 0", "health snapshot-failed 0",
                          "baseline 1 corrupt=0", "health ruleset-too-large 0", "change 2 notification"));
  EXPECT_TRUE(Stop().has_value());
  EXPECT_EQ(*LoadBaseline(StateDir()), HashOf(Rules(2)));
}

// Commits that keep coming, closer together than the settle delay: a
// snapshot that meets one is not reported nor taken again at once, and
// once the first of them is two seconds old one is taken that tolerates
// them; when they stop, the settled snapshot reports what is left.
TEST_F(WatcherTest, ChurnDefersSnapshotsButHidesNothingForLong) {
  Start({Rules(1), Rules(2), Rules(3)});
  WaitStarted();
  source_->Churn(true);
  const base::MonoTime churn_start = clock_.MonoNow();
  const auto until = base::SteadyNow() + 20s;
  while (source_->Tolerant() == 0) {
    ASSERT_LT(base::SteadyNow(), until) << "no snapshot under churn";
    while (notes_.Len() > 1) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(notes_.TrySend({}));
    ASSERT_TRUE(clock_.BlockUntilTimers(2, 1s));
    clock_.Advance(2ms);
  }
  ASSERT_TRUE(clock_.BlockUntilTimers(2));
  EXPECT_GE(clock_.MonoNow() - churn_start, 2s);
  WaitSeen(2);
  source_->Churn(false);
  Notify({});
  WaitSeen(3);
  EXPECT_THAT(emitter_.Briefs(), ElementsAre("baseline 1 corrupt=0", "change 2 notification", "change 3 notification"));
}

}  // namespace
}  // namespace rarada::sensor::nftwatch
