#include "sensor/authwatch/watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/fake_clock.h"
#include "base/fs.h"
#include "sensor/authwatch/state.h"
#include "tests/support/temp_dir.h"
#include "tests/support/file_text.h"
#include "tests/support/wait_until.h"

namespace rarada::sensor::authwatch {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kSshd = "/usr/sbin/sshd";

// 2026-01-01T00:00:00Z and the seconds after it.
observe::Time At(std::int64_t seconds) { return observe::Time{.unix_seconds = 1767225600 + seconds}; }

std::string Key(std::string provider, std::string category, std::string prefix) {
  return EventKey(AuthEvent{.provider = std::move(provider), .outcome = "", .category = std::move(category),
                            .prefix = std::move(prefix), .cursor = "", .timestamp = {}});
}

std::string Text(const Observation& o, const char* key) {
  auto it = o.keys.find(key);
  if (it == o.keys.end()) return "-";
  if (it->second.IsString()) return it->second.AsString();
  if (it->second.IsInt()) return std::to_string(it->second.AsInt());
  return "?";
}

// "health <reason> <losses>", "baseline <providers> <seen>" or
// "<change> <provider> <category> <count> <prefix>".
std::string Brief(const Observation& o) {
  if (o.kind == "sensor-health") return "health " + Text(o, "reason") + " " + Text(o, "losses");
  if (o.kind == "authentication-baseline") return "baseline " + Text(o, "providers") + " " + Text(o, "seen_prefixes");
  return Text(o, "change") + " " + Text(o, "provider") + " " + Text(o, "account_category") + " " +
         Text(o, "count_window") + " " + Text(o, "remote_prefix");
}

// Every observation on a channel the test reads at its own pace.
class ChanEmitter final : public Emitter {
 public:
  base::Expected<void> Emit(const base::Context& ctx, Observation o) override {
    if (failing_.load()) return base::Fail("emit refused");
    return seen_.Send(ctx, std::move(o));
  }
  // The next observation's brief, or "none" after a long wait.
  std::string Next() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
    auto o = seen_.Recv(ctx);
    if (!o) return "none";
    last_ = *o;
    return Brief(*o);
  }
  std::vector<std::string> Next(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(Next());
    return out;
  }
  std::size_t Waiting() const { return seen_.Len(); }
  const Observation& Last() const { return last_; }
  void Fail() { failing_.store(true); }

 private:
  base::Chan<Observation> seen_{4096};
  Observation last_;
  std::atomic<bool> failing_{false};
};

// A source the test speaks for.
class ScriptedSource final : public Source {
 public:
  ScriptedSource(base::Chan<Notification> notes, std::string start) : notes_(notes), start_(std::move(start)) {}
  base::Expected<void> Close() override { return {}; }
  base::Chan<Notification> Notifications() const override { return notes_; }
  std::string StartCursor() const override { return start_; }

 private:
  base::Chan<Notification> notes_;
  std::string start_;
};

// What each open gives, in turn, and the cursors the watcher asked for.
class Script {
 public:
  // The next open succeeds with a source starting at `start`; its queue.
  base::Chan<Notification> Source(std::string start) {
    base::Chan<Notification> notes(64);
    std::lock_guard lock(mu_);
    outcomes_.push_back(Outcome{notes, std::move(start), {}});
    return notes;
  }
  void Failure() {
    std::lock_guard lock(mu_);
    outcomes_.push_back(Outcome{base::Chan<Notification>(), "", base::Error::New("journal open failed (-2)")});
  }
  OpenSource Open() {
    return [this](const base::Context&, const Settings&, const std::string& cursor)
               -> base::Expected<std::unique_ptr<authwatch::Source>> {
      std::unique_lock lock(mu_);
      (void)opened_.TrySend(cursor);
      if (outcomes_.empty()) return base::Fail("nothing scripted");
      Outcome o = std::move(outcomes_.front());
      outcomes_.pop_front();
      if (o.err) return base::Fail(o.err);
      return std::unique_ptr<authwatch::Source>(new ScriptedSource(o.notes, o.start));
    };
  }
  // The cursor of the next open, or "none" after a long wait.
  std::string NextOpen() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
    auto c = opened_.Recv(ctx);
    return c ? *c : "none";
  }

 private:
  struct Outcome {
    base::Chan<Notification> notes;
    std::string start;
    base::Error err;
  };
  std::mutex mu_;
  std::deque<Outcome> outcomes_;
  base::Chan<std::string> opened_{64};
};

Notification EntryNote(std::string cursor, observe::Time when, std::string message, std::uint64_t dropped = 0) {
  auto e = std::make_shared<Entry>();
  e->cursor = std::move(cursor);
  e->timestamp = when;
  e->fields = {{"_EXE", kSshd},
               {"_SYSTEMD_UNIT", "ssh.service"},
               {"_TRANSPORT", "syslog"},
               {"SYSLOG_IDENTIFIER", "sshd"},
               {"MESSAGE", std::move(message)}};
  Notification n;
  n.entry = std::move(e);
  n.dropped = dropped;
  return n;
}

Notification SudoNote(std::string cursor, observe::Time when) {
  Notification n = EntryNote(std::move(cursor), when,
                             "pam_unix(sudo:auth): authentication failure; logname=alice uid=1000  user=alice");
  auto e = std::make_shared<Entry>(*n.entry);
  e->fields["_EXE"] = "/usr/bin/sudo";
  e->fields["SYSLOG_IDENTIFIER"] = "sudo";
  e->fields.erase("_SYSTEMD_UNIT");
  n.entry = std::move(e);
  return n;
}

std::string Failed(const std::string& account, const std::string& address) {
  return "Failed password for " + account + " from " + address + " port 40000 ssh2";
}
std::string Accepted(const std::string& account, const std::string& address) {
  return "Accepted publickey for " + account + " from " + address + " port 40000 ssh2: ED25519 SHA256:x";
}

Notification NoteOf(const char* reason, std::string cursor, std::uint64_t dropped) {
  Notification n;
  n.reason = reason;
  n.cursor = std::move(cursor);
  n.dropped = dropped;
  return n;
}

class AuthWatcherTest : public ::testing::Test {
 protected:
  base::ValueMap With(base::ValueMap extra = {}) {
    extra.emplace("adapters", base::ValueList{base::ValueMap{
                                  {"provider", "openssh"}, {"executable", kSshd}, {"contract", "debian13"}},
                              base::ValueMap{{"provider", "sudo"},
                                             {"executable", "/usr/bin/sudo"},
                                             {"contract", "debian13"}}});
    extra.emplace("account_categories", base::ValueMap{{"alice", "human"}});
    return extra;
  }

  void Start(base::ValueMap extra = {}) {
    Watcher registered(script_.Open(), clock_);
    auto made = registered.Configure(Config{"auth", With(std::move(extra)), StateDir()});
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    sensor_ = *made;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    thread_ = std::jthread([this, ctx = ctx] {
      result_ = sensor_->Run(ctx, emitter_);
      ended_.Close();
    });
  }
  // Run's result once it returned by itself.
  std::optional<base::Expected<void>> Ended() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
    (void)ended_.Recv(ctx);
    if (!ended_.Closed()) return std::nullopt;
    thread_.join();
    return result_;
  }
  void Stop() {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
  }
  void TearDown() override { Stop(); }

  // Lets the retry pause pass once the loop waits in it.
  void PassRetry(base::Duration retry = 30s) {
    ASSERT_TRUE(clock_.BlockUntilTimers(1));
    clock_.Advance(retry);
  }

  std::string StateDir() const { return tmp_.path() + "/state"; }
  std::string StatePath() const { return StateDir() + "/auth.json"; }
  PersistedState Stored() {
    auto s = LoadState(StatePath(), 4096, 4096);
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return s ? *s : PersistedState{};
  }
  // Sends `n` as a batch of its own, as the reader does with an entry
  // alone in a drain, and waits until the watcher has stored its cursor.
  void Feed(base::Chan<Notification>& notes, Notification n) {
    const std::string cursor = n.entry ? n.entry->cursor : n.cursor;
    ASSERT_TRUE(notes.Send(base::Background(), std::move(n)).has_value());
    Notification end;
    end.batch_end = true;
    ASSERT_TRUE(notes.Send(base::Background(), std::move(end)).has_value());
    const auto until = base::SteadyNow() + 20s;
    while (Stored().cursor != cursor && base::SteadyNow() < until) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(Stored().cursor, cursor);
  }

  testing::TempDir tmp_;
  base::FakeClock clock_;
  Script script_;
  ChanEmitter emitter_;
  std::shared_ptr<Sensor> sensor_;
  base::CancelFunc cancel_;
  std::jthread thread_;
  base::Chan<int> ended_{0};
  base::Expected<void> result_;
};

TEST_F(AuthWatcherTest, AFirstStartStoresTheTailCursorAndReportsTheBaseline) {
  script_.Source("s=tail");
  Start();
  EXPECT_EQ(script_.NextOpen(), "");
  EXPECT_EQ(emitter_.Next(), "baseline 2 0");
  EXPECT_EQ(sensor::StatusText(emitter_.Last().status), "up");
  EXPECT_EQ(emitter_.Last().message, "authentication evidence baseline established");
  EXPECT_EQ(Stored().cursor, "s=tail");
  auto text = rarada::testing::FileText(StatePath());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"version":1,"value":{"cursor":"s=tail"}})");
}

TEST_F(AuthWatcherTest, AnUnusableStateFileIsReportedOnceAndTheWatcherStartsAfresh) {
  auto group = [](int n, bool ordered) {
    std::string list;
    for (int i = 0; i < n; ++i) {
      if (i) list += ",";
      list += "\"2026-01-01T00:00:" + std::to_string(ordered ? 10 + i / 10 : 50 - i) + "Z\"";
    }
    return R"({"version":1,"value":{"cursor":"s=old","failures":{"k":{"timestamps":[)" + list + "]}}}}";
  };
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"not json", "{"},
      {"other version", R"({"version":2,"value":{"cursor":"s=old"}})"},
      {"long cursor", R"({"version":1,"value":{"cursor":")" + std::string(2049, 'c') + "\"}}"},
      {"empty cursor", R"({"version":1,"value":{"cursor":""}})"},
      {"101 timestamps", group(101, true)},
      {"timestamps going back", group(2, false)},
      {"null group", R"({"version":1,"value":{"cursor":"s=old","failures":{"k":null}}})"},
      {"zero seen time", R"({"version":1,"value":{"cursor":"s=old","seen":{"k":"0001-01-01T00:00:00Z"}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(StateDir());
    std::ofstream(StatePath(), std::ios::trunc) << c.content;
    script_.Source("s=tail");
    Start();
    EXPECT_EQ(script_.NextOpen(), "");
    EXPECT_THAT(emitter_.Next(2), ElementsAre("health state-unavailable 0", "baseline 2 0"));
    Stop();
    EXPECT_EQ(Stored().cursor, "s=tail");
    std::filesystem::remove(StatePath());
  }
}

TEST_F(AuthWatcherTest, RepeatedFailuresOfOneGroupAlertOnceUntilTheGroupExpires) {
  auto notes = script_.Source("s=0");
  Start();
  EXPECT_EQ(emitter_.Next(), "baseline 2 0");
  int c = 0;
  auto fail = [&](std::int64_t second, const std::string& address) {
    Feed(notes, EntryNote("s=" + std::to_string(++c), At(second), Failed("alice", address)));
  };
  fail(0, "192.0.2.1");
  fail(10, "192.0.2.200");  // the same /24: the same group
  fail(20, "198.51.100.1");  // another group
  fail(30, "192.0.2.3");
  EXPECT_EQ(emitter_.Next(), "repeated-failure openssh human 3 192.0.2.0/24");
  EXPECT_EQ(sensor::StatusText(emitter_.Last().status), "degraded");
  EXPECT_EQ(emitter_.Last().message, "authentication anomaly observed");
  fail(40, "192.0.2.4");  // still alerting
  EXPECT_EQ(Stored().failures.size(), 2u);
  EXPECT_EQ(Stored().failures.at(Key("openssh", "human", "192.0.2.0/24")).timestamps.size(), 3u);
  EXPECT_EQ(emitter_.Waiting(), 0u);

  // Past the window of every failure both groups are gone; three more alert again.
  fail(400, "192.0.2.9");
  EXPECT_EQ(Stored().failures.size(), 1u);
  fail(401, "192.0.2.9");
  fail(402, "192.0.2.9");
  EXPECT_EQ(emitter_.Next(), "repeated-failure openssh human 3 192.0.2.0/24");
  EXPECT_EQ(emitter_.Waiting(), 0u);

  auto text = rarada::testing::FileText(StatePath());
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(*text, ::testing::HasSubstr(R"("failures":{"openssh\u0000human\u0000192.0.2.0/24":{"timestamps":[)"));
  EXPECT_THAT(*text, ::testing::HasSubstr(R"("2026-01-01T00:06:42Z"],"alerting":true})"));
}

TEST_F(AuthWatcherTest, BoundedGroupsAndOrigins) {
  auto notes = script_.Source("s=0");
  Start({{"max_failure_groups", 1}, {"max_prefixes", 1}});
  EXPECT_EQ(emitter_.Next(), "baseline 2 0");
  Feed(notes, EntryNote("s=1", At(0), Failed("alice", "192.0.2.1")));
  Feed(notes, EntryNote("s=2", At(1), Failed("bob", "192.0.2.1")));  // another category: another group
  EXPECT_EQ(emitter_.Next(), "health failure-cardinality 1");
  EXPECT_EQ(Stored().failures.size(), 1u);

  Feed(notes, EntryNote("s=3", At(2), Accepted("alice", "192.0.2.1")));
  EXPECT_EQ(emitter_.Next(), "new-origin openssh human 1 192.0.2.0/24");
  Feed(notes, EntryNote("s=4", At(3), Accepted("alice", "2001:db8:5:6::7")));
  EXPECT_THAT(emitter_.Next(2),
              ElementsAre("health seen-prefix-cardinality 1", "new-origin openssh human 1 2001:db8:5:6::/64"));
  ASSERT_EQ(Stored().seen.size(), 1u);
  EXPECT_EQ(Stored().seen.begin()->first, Key("openssh", "human", "2001:db8:5:6::/64"));
}

TEST_F(AuthWatcherTest, RootLoginsAndNewOrigins) {
  auto notes = script_.Source("s=0");
  Start();
  EXPECT_EQ(emitter_.Next(), "baseline 2 0");
  Feed(notes, EntryNote("s=1", At(0), Accepted("root", "203.0.113.9")));
  EXPECT_THAT(emitter_.Next(2),
              ElementsAre("root-login openssh root 1 203.0.113.0/24", "new-origin openssh root 1 203.0.113.0/24"));
  Feed(notes, EntryNote("s=2", At(1), Accepted("root", "203.0.113.10")));
  EXPECT_EQ(emitter_.Next(), "root-login openssh root 1 203.0.113.0/24");
  // A sudo failure has no origin; a refused entry is skipped, its cursor stored all the same.
  Feed(notes, SudoNote("s=3", At(2)));
  Feed(notes, SudoNote("s=4", At(3)));
  Feed(notes, SudoNote("s=5", At(4)));
  EXPECT_EQ(emitter_.Next(), "repeated-failure sudo human 3 -");
  Feed(notes, EntryNote("s=6", At(5), "Connection closed by 203.0.113.9 port 22"));
  EXPECT_EQ(emitter_.Waiting(), 0u);
  EXPECT_EQ(Stored().seen.size(), 1u);
}

TEST_F(AuthWatcherTest, NewOriginsCanBeSwitchedOff) {
  auto notes = script_.Source("s=0");
  Start({{"new_origin", false}});
  EXPECT_EQ(emitter_.Next(), "baseline 2 0");
  Feed(notes, EntryNote("s=1", At(0), Accepted("alice", "203.0.113.9")));
  Feed(notes, EntryNote("s=2", At(1), Accepted("root", "203.0.113.9")));
  EXPECT_EQ(emitter_.Next(), "root-login openssh root 1 203.0.113.0/24");
  EXPECT_EQ(emitter_.Waiting(), 0u);
  EXPECT_THAT(Stored().seen, IsEmpty());
}

TEST_F(AuthWatcherTest, TheRateWindowLetsThroughAllButOneAndTellsHowManyItWithheld) {
  auto notes = script_.Source("s=0");
  Start({{"new_origin", false}});
  EXPECT_EQ(emitter_.Next(), "baseline 2 0");
  for (int i = 1; i <= 70; ++i) {
    ASSERT_TRUE(notes.Send(base::Background(), EntryNote("s=" + std::to_string(i), At(i / 10),
                                                          Accepted("root", "203.0.113.9")))
                    .has_value());
  }
  for (int i = 0; i < 59; ++i) ASSERT_EQ(emitter_.Next(), "root-login openssh root 1 203.0.113.0/24") << i;
  EXPECT_EQ(emitter_.Next(), "health event-rate-limited 1");
  Feed(notes, EntryNote("s=71", At(60), Accepted("root", "203.0.113.9")));
  EXPECT_THAT(emitter_.Next(2),
              ElementsAre("health event-rate-limited 10", "root-login openssh root 1 203.0.113.0/24"));
  // A time before the window's start starts a new one.
  Feed(notes, EntryNote("s=72", At(-100), Accepted("root", "203.0.113.9")));
  EXPECT_EQ(emitter_.Next(), "root-login openssh root 1 203.0.113.0/24");
  EXPECT_EQ(emitter_.Waiting(), 0u);
}

TEST_F(AuthWatcherTest, TheStateIsStoredAtTheEndOfEachBatchAndAtAStopBetweenEntries) {
  auto notes = script_.Source("s=0");
  Start({{"new_origin", false}});
  EXPECT_EQ(emitter_.Next(), "baseline 2 0");
  ASSERT_TRUE(notes.Send(base::Background(), EntryNote("s=1", At(0), "unrelated")).has_value());
  ASSERT_TRUE(notes.Send(base::Background(), EntryNote("s=2", At(1), Accepted("root", "203.0.113.9"))).has_value());
  EXPECT_EQ(emitter_.Next(), "root-login openssh root 1 203.0.113.0/24");
  // Handled, but the batch has not ended: the file still says where it began.
  EXPECT_EQ(Stored().cursor, "s=0");
  Notification end;
  end.batch_end = true;
  ASSERT_TRUE(notes.Send(base::Background(), std::move(end)).has_value());
  ASSERT_TRUE(testing::WaitUntil([&] { return Stored().cursor == "s=2"; }, 20s));

  ASSERT_TRUE(notes.Send(base::Background(), EntryNote("s=3", At(2), Accepted("root", "203.0.113.9"))).has_value());
  EXPECT_EQ(emitter_.Next(), "root-login openssh root 1 203.0.113.0/24");
  Stop();
  EXPECT_EQ(Stored().cursor, "s=3");
}

TEST_F(AuthWatcherTest, NoticesAndLossesBecomeHealthObservations) {
  auto notes = script_.Source("s=0");
  Start();
  EXPECT_EQ(emitter_.Next(), "baseline 2 0");
  Feed(notes, NoteOf(kCursorInvalidated, "s=tail", 2));
  EXPECT_EQ(emitter_.Next(), "health journal-cursor-invalidated 2");
  Feed(notes, NoteOf(kRateLimited, "s=record", 12));
  EXPECT_EQ(emitter_.Next(), "health journal-rate-limited 12");
  ASSERT_TRUE(notes.Send(base::Background(), NoteOf(kRotated, "", 0)).has_value());
  EXPECT_EQ(emitter_.Next(), "health journal-rotated 0");
  ASSERT_TRUE(notes.Send(base::Background(), NoteOf(kDrainLimited, "", 1)).has_value());
  EXPECT_EQ(emitter_.Next(), "health source-drain-limited 1");
  EXPECT_EQ(emitter_.Last().message, "authentication visibility degraded");
  EXPECT_EQ(Stored().cursor, "s=record");
  Feed(notes, EntryNote("s=5", At(0), Accepted("alice", "192.0.2.1"), 3));
  EXPECT_THAT(emitter_.Next(2),
              ElementsAre("health source-loss 3", "new-origin openssh human 1 192.0.2.0/24"));
}

TEST_F(AuthWatcherTest, TroubleWithTheSourceIsReportedAndTheSourceReopenedAtTheStoredCursor) {
  script_.Failure();
  auto first = script_.Source("s=start");
  Start();
  EXPECT_EQ(script_.NextOpen(), "");
  EXPECT_EQ(emitter_.Next(), "health provider-unavailable 0");
  PassRetry();
  EXPECT_EQ(script_.NextOpen(), "");
  EXPECT_EQ(emitter_.Next(), "baseline 2 0");
  Feed(first, EntryNote("s=1", At(0), "unrelated"));

  auto second = script_.Source("s=1");
  Notification err;
  err.err = base::Error::New("journal wait failed (-5)");
  err.dropped = 4;
  ASSERT_TRUE(first.Send(base::Background(), std::move(err)).has_value());
  EXPECT_EQ(emitter_.Next(), "health provider-unavailable 4");
  PassRetry();
  EXPECT_EQ(script_.NextOpen(), "s=1");
  // A queue that closes ends the source the same way, without a report.
  auto third = script_.Source("s=1");
  second.Close();
  PassRetry();
  EXPECT_EQ(script_.NextOpen(), "s=1");
  Feed(third, EntryNote("s=2", At(1), Accepted("alice", "192.0.2.1")));
  EXPECT_EQ(emitter_.Next(), "new-origin openssh human 1 192.0.2.0/24");  // no second baseline
}

TEST_F(AuthWatcherTest, ASourceWithoutAStartCursorIsRetried) {
  script_.Source("");
  script_.Source("s=late");
  Start();
  EXPECT_EQ(emitter_.Next(), "health cursor-unavailable 0");
  PassRetry();
  EXPECT_EQ(emitter_.Next(), "baseline 2 0");
  EXPECT_EQ(Stored().cursor, "s=late");
}

TEST_F(AuthWatcherTest, ResumesAfterAStoredCursorAndCountsItsSeenOrigins) {
  PersistedState s;
  s.cursor = "s=stored";
  s.seen[Key("openssh", "human", "192.0.2.0/24")] = At(0);
  ASSERT_TRUE(StoreState(StatePath(), s).has_value());
  auto notes = script_.Source("s=stored");
  Start();
  EXPECT_EQ(script_.NextOpen(), "s=stored");
  EXPECT_EQ(emitter_.Next(), "baseline 2 1");
  Feed(notes, EntryNote("s=1", At(10), Accepted("alice", "192.0.2.1")));
  Feed(notes, EntryNote("s=2", At(11), Accepted("alice", "192.0.3.1")));
  EXPECT_EQ(emitter_.Next(), "new-origin openssh human 1 192.0.3.0/24");
}

TEST_F(AuthWatcherTest, RunEndsWhenTheStateCannotBeStoredOrAnObservationCannotBeEmitted) {
  std::ofstream(tmp_.path() + "/state") << "a file where the directory should be";
  script_.Source("s=tail");
  Start();
  auto ended = Ended();
  ASSERT_TRUE(ended.has_value());
  ASSERT_FALSE(ended->has_value());
  EXPECT_THAT(ended->error().Text(), ::testing::StartsWith("create state directory: "));
  std::filesystem::remove(tmp_.path() + "/state");

  script_.Source("s=tail");
  emitter_.Fail();
  ended_ = base::Chan<int>(0);
  Start();
  ended = Ended();
  ASSERT_TRUE(ended.has_value());
  ASSERT_FALSE(ended->has_value());
  EXPECT_EQ(ended->error().Text(), "emit refused");
}

TEST_F(AuthWatcherTest, TheEndOfTheContextEndsRunWithoutError) {
  script_.Failure();
  Start();
  EXPECT_EQ(emitter_.Next(), "health provider-unavailable 0");
  ASSERT_TRUE(clock_.BlockUntilTimers(1));
  cancel_();
  auto ended = Ended();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->has_value());
}

}  // namespace
}  // namespace rarada::sensor::authwatch
