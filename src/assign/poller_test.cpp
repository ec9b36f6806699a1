// The poller against a scripted fetcher on a fake clock.
#include "assign/poller.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "assign/poller_test_support.h"
#include "base/fake_clock.h"
#include "base/log.h"
#include "report/client_errors.h"
#include "report/outdated_error.h"

namespace rarada::assign {
namespace {

using namespace std::chrono_literals;
using testing::AsgSpec;
using testing::IdsOf;
using testing::SetJson;

// Answers each poll with the next scripted step; with none left, holds the
// poll until its context ends, as a zarn with nothing new would.
class ScriptedFetcher final : public Fetcher {
 public:
  using Step = std::function<base::Expected<report::AgentConfig>()>;
  struct Call {
    std::string version;
    base::Duration wait;
  };

  void Push(Step step) {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(step));
  }
  void Push(report::AgentConfig answer) {
    Push([answer]() -> base::Expected<report::AgentConfig> { return answer; });
  }
  void PushError(base::Error err) {
    Push([err]() -> base::Expected<report::AgentConfig> { return base::Fail(err); });
  }

  base::Expected<report::AgentConfig> AgentConfig(const base::Context& ctx, std::string_view version,
                                                  base::Duration wait) override {
    Step step;
    {
      std::lock_guard lock(mu_);
      calls_.push_back({std::string(version), wait});
      if (!steps_.empty()) {
        step = std::move(steps_.front());
        steps_.pop_front();
      }
    }
    cv_.notify_all();
    if (!step) {
      ctx.Wait();
      return base::Fail(report::MakeCancelledError(ctx.Err()));
    }
    return step();
  }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::size_t Count() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  [[nodiscard]] bool WaitCount(std::size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return calls_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Step> steps_;
  std::vector<Call> calls_;
};

report::AgentConfig Changed(std::string version, std::vector<AsgSpec> set) {
  return report::AgentConfig{.version = std::move(version), .changed = true, .assignments = SetJson(set)};
}
report::AgentConfig Unchanged(std::string version, std::int64_t park_s = 0) {
  return report::AgentConfig{.version = std::move(version), .park_s = park_s};
}
base::Error Unreachable() {
  return report::MakeRetryableError(report::RetryableError{.status_code = 0, .body = "connection refused"});
}

std::string Attr(const base::LogRecord& record, std::string_view key) {
  for (const auto& attr : record.attrs) {
    if (attr.key == key) return attr.value;
  }
  return "<none>";
}

// One poller with its fakes; Start runs it on a thread of its own, the end
// of the rig cancels and joins it.
struct Rig {
  Rig() = default;
  Rig(const Rig&) = delete;
  ~Rig() { Stop(); }

  Options Base() {
    Options o;
    o.fetcher = fetcher;
    o.cache = dir.path() + "/assignments.json";
    o.registry = registry.get();
    o.log = base::Logger(logs);
    o.wait = kPollWait;
    o.clock = &clock;
    return o;
  }
  std::unique_ptr<Poller> Make(Options o) {
    auto made = New(std::move(o));
    EXPECT_TRUE(made.has_value()) << made.error().Text();
    return made ? std::move(*made) : nullptr;
  }
  void Start(Options o) {
    poller = Make(std::move(o));
    ASSERT_NE(poller, nullptr);
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    thread = std::jthread([this] { poller->Run(ctx, applier); });
  }
  void Stop() {
    if (cancel) cancel();
    if (thread.joinable()) thread.join();
  }
  void WriteCache(std::string version, std::vector<AsgSpec> set) {
    auto list = Decode(SetJson(set));
    ASSERT_TRUE(list.has_value()) << list.error().Text();
    ASSERT_TRUE(Cache(dir.path() + "/assignments.json", base::Logger(), clock).Write(version, *list).has_value());
  }

  // The poller sleeps exactly `d` before its next poll.
  void ExpectPause(base::Duration d) {
    std::size_t calls = fetcher->Count();
    ASSERT_TRUE(clock.BlockUntilTimers(1)) << "no pause armed, wanted " << base::FormatDuration(d);
    clock.Advance(d - 1ns);
    ASSERT_EQ(clock.PendingTimers(), 1u) << "pause shorter than " << base::FormatDuration(d);
    EXPECT_EQ(fetcher->Count(), calls);
    clock.Advance(1ns);
    ASSERT_TRUE(fetcher->WaitCount(calls + 1)) << "no poll after " << base::FormatDuration(d);
  }

  base::FakeClock clock;
  testing::TempDir dir;
  std::shared_ptr<ScriptedFetcher> fetcher = std::make_shared<ScriptedFetcher>();
  std::unique_ptr<addon::Registry> registry = testing::TestRegistry();
  std::shared_ptr<base::CaptureLogHandler> logs = std::make_shared<base::CaptureLogHandler>();
  testing::RecordingApplier applier;
  std::unique_ptr<Poller> poller;
  base::Context ctx;
  base::CancelFunc cancel;
  std::jthread thread;
};

TEST(PollerNew, RefusesMissingPartsInOrder) {
  Rig rig;
  struct Case {
    std::function<void(Options&)> spoil;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[](Options& o) { o = Options{}; }, "assign: fetcher is required"},
      {[](Options& o) {
         o.cache.clear();
         o.registry = nullptr;
       },
       "assign: cache path is required"},
      {[](Options& o) { o.registry = nullptr; }, "assign: registry is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Options o = rig.Base();
    c.spoil(o);
    auto made = New(std::move(o));
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().Text(), c.want);
  }
}

TEST(PollerRun, TheCachedSetRunsBeforeTheFirstPoll) {
  Rig rig;
  rig.WriteCache("v3", {{.id = "asg_a", .env_json = R"({"TOKEN":"t"})"}, {.id = "asg_b"}, {.id = "asg_c"}});
  rig.clock.Advance(90s);
  std::size_t applied_before_poll = 0;
  rig.fetcher->Push([&]() -> base::Expected<report::AgentConfig> {
    applied_before_poll = rig.applier.Applied().size();
    return Unchanged("v3");
  });
  rig.Start(rig.Base());
  ASSERT_TRUE(rig.fetcher->WaitCount(1));
  ASSERT_TRUE(rig.applier.WaitFor(1, 1));

  EXPECT_EQ(applied_before_poll, 1u);
  EXPECT_EQ(IdsOf(rig.applier.Applied()[0]), (std::vector<std::string>{"asg_b", "asg_c"}));
  // A held secret means the cached set is not the whole set: ask for all.
  EXPECT_EQ(rig.fetcher->Calls()[0].version, "");
  EXPECT_EQ(rig.fetcher->Calls()[0].wait, 30s);
  auto lines = rig.logs->WithMessage("running cached assignment set until the zarn answers");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, base::LogLevel::kInfo);
  EXPECT_EQ(Attr(lines[0], "assignments"), "2");
  EXPECT_EQ(Attr(lines[0], "version"), "v3");
  EXPECT_EQ(Attr(lines[0], "held_for_env"), "1");
  EXPECT_EQ(Attr(lines[0], "age"), "1m30s");
  EXPECT_TRUE(rig.poller->Status(rig.clock.MonoNow()).known);
}

TEST(PollerRun, AChangedSetIsCachedAppliedAndItsVersionAskedWith) {
  Rig rig;
  rig.fetcher->Push(Changed("v1", {{.id = "asg_a"}, {.id = "asg_b"}}));
  rig.Start(rig.Base());
  ASSERT_TRUE(rig.applier.WaitFor(1, 1));
  EXPECT_EQ(IdsOf(rig.applier.Applied()[0]), (std::vector<std::string>{"asg_a", "asg_b"}));
  EXPECT_EQ(rig.applier.RerunLists()[0], std::vector<std::string>{});
  EXPECT_EQ(rig.applier.Trace(), (std::vector<std::string>{"apply", "reruns"}));
  rig.ExpectPause(1s);
  EXPECT_EQ(rig.fetcher->Calls()[1].version, "v1");

  auto cached = ParseCache(testing::ReadFile(rig.dir.path() + "/assignments.json"));
  ASSERT_TRUE(cached.has_value()) << cached.error().Text();
  EXPECT_EQ(cached->version, "v1");
  EXPECT_EQ(cached->assignments.size(), 2u);
  auto applied = rig.logs->WithMessage("assignment set applied");
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(Attr(applied[0], "assignments"), "2");
  EXPECT_EQ(Attr(applied[0], "version"), "v1");
}

TEST(PollerRun, AnUnchangedAnswerAppliesNothingButHandsOverItsUploadsThenItsReruns) {
  Rig rig;
  report::AgentConfig answer = Unchanged("v9");
  answer.reruns = {"asg_a"};
  answer.uploads = {{"0123456789abcdef0123456789abcdef", "bc-0123456789abcdef01234567", "trace"}};
  rig.fetcher->Push(answer);
  std::vector<report::Upload> handed;
  Options o = rig.Base();
  o.uploads = [&](const base::Context&, const std::vector<report::Upload>& uploads) {
    handed = uploads;
    rig.applier.Note("uploads");
  };
  rig.Start(o);
  ASSERT_TRUE(rig.applier.WaitFor(0, 1));
  rig.ExpectPause(1s);
  EXPECT_EQ(rig.applier.Trace(), (std::vector<std::string>{"uploads", "reruns"}));
  EXPECT_EQ(handed, answer.uploads);
  EXPECT_EQ(rig.applier.RerunLists()[0], std::vector<std::string>{"asg_a"});
  EXPECT_FALSE(std::filesystem::exists(rig.dir.path() + "/assignments.json"));
  EXPECT_EQ(rig.fetcher->Calls()[1].version, "");
  EXPECT_FALSE(rig.poller->Status(rig.clock.MonoNow()).known);
}

TEST(PollerRun, EveryAnswersRerunsAreHandedOverOnce) {
  Rig rig;
  report::AgentConfig first = Changed("v1", {{.id = "asg_a"}});
  first.reruns = {"asg_a"};
  report::AgentConfig second = Unchanged("v1");
  second.reruns = {"asg_a"};
  rig.fetcher->Push(first);
  rig.fetcher->Push(second);
  rig.fetcher->Push(Unchanged("v1"));
  rig.Start(rig.Base());
  ASSERT_TRUE(rig.applier.WaitFor(1, 1));
  rig.ExpectPause(1s);
  ASSERT_TRUE(rig.applier.WaitFor(1, 2));
  rig.ExpectPause(1s);
  ASSERT_TRUE(rig.applier.WaitFor(1, 3));
  EXPECT_EQ(rig.applier.RerunLists(), (std::vector<std::vector<std::string>>{{"asg_a"}, {"asg_a"}, {}}));
}

TEST(PollerRun, ASetThatDoesNotDecodeLeavesTheHeldSetAndBacksOff) {
  Rig rig;
  rig.fetcher->Push(Changed("v1", {{.id = "asg_a"}}));
  report::AgentConfig bad = Changed("v2", {});
  bad.assignments = R"([{"id":"asg_b","surprise":1}])";
  rig.fetcher->Push(bad);
  rig.Start(rig.Base());
  ASSERT_TRUE(rig.applier.WaitFor(1, 1));
  rig.ExpectPause(1s);  // the pace of an agent
  rig.ExpectPause(1s);  // the first back-off
  EXPECT_EQ(rig.fetcher->Calls()[2].version, "v1");
  EXPECT_EQ(rig.applier.Applied().size(), 1u);
  EXPECT_EQ(rig.applier.RerunLists().size(), 1u);
  auto warned = rig.logs->WithMessage("assignment poll failed; running last known set");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, base::LogLevel::kWarn);
  EXPECT_TRUE(Attr(warned[0], "err").starts_with("decode assignments: ")) << Attr(warned[0], "err");
  auto cached = ParseCache(testing::ReadFile(rig.dir.path() + "/assignments.json"));
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->version, "v1");
  EXPECT_EQ(rig.poller->Status(rig.clock.MonoNow()).version, "v1");
}

TEST(PollerRun, EachAssignmentIsJudgedAlone) {
  const std::vector<AsgSpec> set = {
      {.id = "asg_dup"},
      {.id = "asg_dup", .url = "https://other.test/"},
      {.id = "asg_bad", .interval = ""},
      {.id = "asg_bad"},
      {.id = "asg_local", .addon = "localcheck"},
      {.id = "asg_agent", .addon = "agentcheck"},
      {.id = "asg_root", .addon = "rootcheck"},
      {.id = "asg_nourl", .url = ""},
      {.id = "job_1"},
      {.id = "asg_unknown", .addon = "nosuch"},
  };
  struct Rejection {
    std::string id;
    std::string err_prefix;
  };
  const std::vector<Rejection> both = {
      {"asg_dup", "duplicated in the set"},
      {"asg_bad", "assignment asg_bad: interval: required"},
      {"asg_local", "addon localcheck runs only from the agent's local config, never from a zarn assignment"},
      {"asg_root", "invalid check: addon: \"rootcheck\" is privileged"},
      {"asg_nourl", "invalid check: with: param url: required"},
      {"job_1", "assignment id \"job_1\": want a asg_\u2026 id"},
      {"asg_unknown", "invalid check: addon: unknown addon \"nosuch\""},
  };
  for (bool fleet : {false, true}) {
    SCOPED_TRACE(fleet ? "fleet box" : "agent");
    Rig rig;
    rig.fetcher->Push(Changed("v1", set));
    Options o = rig.Base();
    o.fleet = fleet;
    rig.Start(o);
    ASSERT_TRUE(rig.applier.WaitFor(1, 1));

    std::vector<std::string> want_ids = {"asg_dup", "asg_bad"};
    std::vector<Rejection> want_rejected = both;
    if (fleet) {
      want_rejected.insert(want_rejected.begin() + 3,
                           {"asg_agent", "addon agentcheck runs only on a customer's own agent, never on the fleet"});
    } else {
      want_ids.push_back("asg_agent");
    }
    EXPECT_EQ(IdsOf(rig.applier.Applied()[0]), want_ids);
    EXPECT_EQ(rig.applier.Applied()[0][0].with.at("url").AsString(), "https://web.test/");

    auto lines = rig.logs->WithMessage("assignment rejected");
    ASSERT_EQ(lines.size(), want_rejected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE(want_rejected[i].id);
      EXPECT_EQ(lines[i].level, base::LogLevel::kError);
      EXPECT_EQ(Attr(lines[i], "assignment"), want_rejected[i].id);
      EXPECT_TRUE(Attr(lines[i], "err").starts_with(want_rejected[i].err_prefix)) << Attr(lines[i], "err");
    }
    EXPECT_EQ(Attr(lines[3], "addon"), fleet ? "agentcheck" : "rootcheck");
    auto status = rig.poller->Status(rig.clock.MonoNow());
    EXPECT_EQ(status.count, static_cast<std::int64_t>(want_ids.size()));
    EXPECT_EQ(status.rejected, static_cast<std::int64_t>(want_rejected.size()));

    // Only what was accepted is cached, so nothing is rejected again at
    // the next start.
    auto cached = ParseCache(testing::ReadFile(rig.dir.path() + "/assignments.json"));
    ASSERT_TRUE(cached.has_value()) << cached.error().Text();
    std::vector<std::string> cached_ids;
    for (const auto& a : cached->assignments) cached_ids.push_back(a.id);
    EXPECT_EQ(cached_ids, want_ids);
    EXPECT_EQ(cached->assignments[0].with->at("url").AsString(), "https://web.test/");
  }
}

TEST(PollerRun, RejectedAssignmentsAreLoggedOneByOneOnlyUpToABound) {
  Rig rig;
  std::vector<AsgSpec> set;
  for (int i = 0; i < kMaxRejectedLogged + 5; ++i) set.push_back({.id = fmt::format("asg_bad{}", i), .interval = ""});
  set.push_back({.id = "asg_good"});
  rig.fetcher->Push(Changed("v1", set));
  rig.Start(rig.Base());
  ASSERT_TRUE(rig.applier.WaitFor(1, 1));

  auto lines = rig.logs->WithMessage("assignment rejected");
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kMaxRejectedLogged));
  EXPECT_EQ(Attr(lines.front(), "assignment"), "asg_bad0");
  EXPECT_EQ(Attr(lines.back(), "assignment"), fmt::format("asg_bad{}", kMaxRejectedLogged - 1));
  auto rest = rig.logs->WithMessage("more assignments rejected");
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].level, base::LogLevel::kError);
  EXPECT_EQ(Attr(rest[0], "count"), "5");
  EXPECT_EQ(Attr(rest[0], "rejected"), std::to_string(kMaxRejectedLogged + 5));
  EXPECT_EQ(IdsOf(rig.applier.Applied()[0]), std::vector<std::string>{"asg_good"});
  EXPECT_EQ(rig.poller->Status(rig.clock.MonoNow()).rejected, kMaxRejectedLogged + 5);
}

// A "written_at" centuries old is an old cache, logged with the largest
// age there is rather than an overflowed one.
TEST(PollerRun, TheAgeOfAnAncientCacheSaturates) {
  Rig rig;
  const std::string cache = rig.dir.path() + "/assignments.json";
  std::ofstream(cache) << R"({"version":"v1","written_at":"1680-01-01T00:00:00Z","assignments":[)" +
                              testing::AsgJson({.id = "asg_a"}) + "]}";
  rig.fetcher->PushError(Unreachable());
  rig.Start(rig.Base());
  ASSERT_TRUE(rig.fetcher->WaitCount(1));  // the line comes before the first poll
  auto lines = rig.logs->WithMessage("running cached assignment set until the zarn answers");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Attr(lines[0], "age"), "2562047h47m16.854775807s");
  rig.Stop();

  auto once = rig.Make(rig.Base());
  rig.fetcher->PushError(Unreachable());
  auto shown = once->Once(base::Background());
  ASSERT_TRUE(shown.has_value());
  auto warned = rig.logs->WithMessage("zarn not answering; showing the cached set");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(Attr(warned[0], "age"), "2562047h47m16.854775807s");
}

TEST(PollerRun, FailuresBackOffDoublingToAMinuteAndLogOnceAtWarn) {
  Rig rig;
  for (int i = 0; i < 8; ++i) rig.fetcher->PushError(Unreachable());
  rig.fetcher->Push(Unchanged(""));
  rig.fetcher->PushError(Unreachable());
  rig.Start(rig.Base());
  ASSERT_TRUE(rig.fetcher->WaitCount(1));
  for (auto pause : {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}) {
    SCOPED_TRACE(base::FormatDuration(pause));
    rig.ExpectPause(pause);
  }
  // The success, the pace of an agent, then a failure that starts over.
  rig.ExpectPause(1s);
  rig.ExpectPause(1s);

  auto warned = rig.logs->WithMessage("assignment poll failed; running last known set");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0].level, base::LogLevel::kWarn);
  EXPECT_EQ(Attr(warned[0], "err"), "ingest: status 0");
  auto quiet = rig.logs->WithMessage("assignment poll failed");
  ASSERT_EQ(quiet.size(), 7u);
  for (const auto& line : quiet) EXPECT_EQ(line.level, base::LogLevel::kDebug);
  auto recovered = rig.logs->WithMessage("assignment poll recovered");
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].level, base::LogLevel::kInfo);
}

TEST(PollerRun, TheServersWaitReplacesAShorterBackOffWithinADay) {
  struct Case {
    std::string name;
    base::Error err;
    base::Duration pause;
    std::string logged;
    base::LogLevel level;
  };
  const std::vector<Case> cases = {
      {"429 retry after 120", report::MakeRetryableError({.status_code = 429, .retry_after = 120s}), 120s,
       "assignment poll failed; running last known set", base::LogLevel::kWarn},
      {"retry after below the back-off", report::MakeRetryableError({.status_code = 503, .retry_after = 300ms}), 1s,
       "assignment poll failed; running last known set", base::LogLevel::kWarn},
      {"outdated", report::MakeOutdatedError(report::OutdatedError{.min_version = "9.0.0"}), 15min,
       "assignment poll held", base::LogLevel::kDebug},
      {"a wait of two days", report::MakeRetryableError({.status_code = 503, .retry_after = 48h}), 24h,
       "assignment poll failed; running last known set", base::LogLevel::kWarn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.fetcher->PushError(c.err);
    rig.Start(rig.Base());
    ASSERT_TRUE(rig.fetcher->WaitCount(1));
    rig.ExpectPause(c.pause);
    auto lines = rig.logs->WithMessage(c.logged);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.level);
    EXPECT_EQ(rig.logs->Records().size(), 1u);
  }
}

TEST(PollerRun, AnAgentPollsAgainAtOnceButNeverTwiceInASecond) {
  Rig rig;
  auto taking = [&](base::Duration d) {
    return [&rig, d]() -> base::Expected<report::AgentConfig> {
      rig.clock.Advance(d);  // the zarn held the poll this long
      return Unchanged("");
    };
  };
  rig.fetcher->Push(taking(0s));
  rig.fetcher->Push(taking(1500ms));
  rig.fetcher->Push(taking(400ms));
  rig.Start(rig.Base());
  ASSERT_TRUE(rig.fetcher->WaitCount(1));
  rig.ExpectPause(1s);
  ASSERT_TRUE(rig.fetcher->WaitCount(3));  // after the held poll, no pause at all
  rig.ExpectPause(600ms);
}

TEST(PollerRun, AFleetBoxPollsAgainAtOnceOnlyWhileParked) {
  struct Case {
    std::string name;
    bool confirm;
    base::Duration wait;
    base::Duration idle;
    std::int64_t park_s;
    base::Duration pause;
  };
  const std::vector<Case> cases = {
      {"not parked", true, 30s, 60s, 0, 60s},     {"parked", true, 30s, 60s, 5, 1s},
      {"negative park", true, 30s, 60s, -1, 60s}, {"idle unset", true, 30s, 0s, 0, 60s},
      {"own idle", true, 30s, 10s, 0, 10s},       {"no wait asked", false, 0s, 0s, 5, 60s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.fetcher->Push(Unchanged("v1", c.park_s));
    Options o = rig.Base();
    o.fleet = true;
    o.confirm = c.confirm;
    o.wait = c.wait;
    o.idle = c.idle;
    rig.Start(o);
    ASSERT_TRUE(rig.fetcher->WaitCount(1));
    rig.ExpectPause(c.pause);
    EXPECT_EQ(rig.fetcher->Calls()[0].wait, c.wait);
  }
}

TEST(PollerRun, EndsWithItsContextWhereverItIs) {
  for (bool in_backoff : {false, true}) {
    SCOPED_TRACE(in_backoff ? "in the back-off" : "in a poll");
    Rig rig;
    if (in_backoff) rig.fetcher->PushError(Unreachable());
    rig.Start(rig.Base());
    ASSERT_TRUE(rig.fetcher->WaitCount(1));
    if (in_backoff) {
      ASSERT_TRUE(rig.clock.BlockUntilTimers(1));
    }
    rig.Stop();
    EXPECT_EQ(rig.fetcher->Count(), 1u);
    EXPECT_EQ(rig.logs->WithMessage("assignment poll failed; running last known set").size(), in_backoff ? 1u : 0u);
    EXPECT_EQ(rig.clock.PendingTimers(), 0u);
  }
}

TEST(PollerRun, ASetIsAppliedEvenWhenTheCacheCannotBeWritten) {
  Rig rig;
  rig.fetcher->Push(Changed("v1", {{.id = "asg_a"}}));
  Options o = rig.Base();
  o.cache = rig.dir.path() + "/gone/assignments.json";
  rig.Start(o);
  ASSERT_TRUE(rig.applier.WaitFor(1, 1));
  EXPECT_EQ(IdsOf(rig.applier.Applied()[0]), std::vector<std::string>{"asg_a"});
  auto lines = rig.logs->WithMessage("assignment cache not written");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, base::LogLevel::kError);
  EXPECT_EQ(Attr(lines[0], "path"), o.cache);
  EXPECT_EQ(rig.logs->WithMessage("assignment set applied").size(), 1u);
}

TEST(PollerOnce, ShowsTheCurrentSetAndChangesNothing) {
  enum class Cached { kNone, kSome };
  struct Case {
    std::string name;
    Cached cached;
    std::optional<report::AgentConfig> answer;  // none: the zarn does not answer
    std::vector<std::string> want_ids;
    std::string want_err;
    bool warned = false;
  };
  const std::vector<Case> cases = {
      {"down, no cache",
       Cached::kNone,
       std::nullopt,
       {},
       "assignments: zarn: ingest: status 0; and no cached set to show"},
      {"down, cache", Cached::kSome, std::nullopt, {"asg_c1"}, "", true},
      {"changed", Cached::kSome, Changed("v2", {{.id = "asg_n1"}, {.id = "asg_n2"}}), {"asg_n1", "asg_n2"}, ""},
      {"unchanged, cache", Cached::kSome, Unchanged("v1"), {"asg_c1"}, ""},
      {"unchanged, no cache", Cached::kNone, Unchanged("v1"), {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (c.cached == Cached::kSome) rig.WriteCache("v1", {{.id = "asg_c1"}});
    std::string before = testing::ReadFile(rig.dir.path() + "/assignments.json");
    if (c.answer) {
      rig.fetcher->Push(*c.answer);
    } else {
      rig.fetcher->PushError(Unreachable());
    }
    Options o = rig.Base();
    o.wait = 0s;
    auto poller = rig.Make(o);
    ASSERT_NE(poller, nullptr);
    auto shown = poller->Once(base::Background());
    if (!c.want_err.empty()) {
      ASSERT_FALSE(shown.has_value());
      EXPECT_EQ(shown.error().Text(), c.want_err);
    } else {
      ASSERT_TRUE(shown.has_value()) << shown.error().Text();
      EXPECT_EQ(IdsOf(*shown), c.want_ids);
    }
    ASSERT_EQ(rig.fetcher->Calls().size(), 1u);
    EXPECT_EQ(rig.fetcher->Calls()[0].version, c.cached == Cached::kSome ? "v1" : "");
    EXPECT_EQ(rig.fetcher->Calls()[0].wait, 0s);
    EXPECT_EQ(rig.logs->WithMessage("zarn not answering; showing the cached set").size(), c.warned ? 1u : 0u);
    EXPECT_EQ(testing::ReadFile(rig.dir.path() + "/assignments.json"), before);
    EXPECT_FALSE(poller->Status(rig.clock.MonoNow()).known);
  }
}

TEST(PollerStatus, ReportsTheHeldSet) {
  struct Case {
    std::string name;
    std::vector<std::string> intervals;
    std::int64_t want_slots;
  };
  // A webcheck weighs 1: its cost per minute is 60 s over its interval.
  const std::vector<Case> cases = {
      {"2.5 rounds up", {"60s", "60s", "120s"}, 3},
      {"2.4 rounds down", {"60s", "60s", "150s"}, 2},
      {"none", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    std::vector<AsgSpec> set;
    for (std::size_t i = 0; i < c.intervals.size(); ++i) {
      set.push_back({.id = "asg_" + std::to_string(i), .interval = c.intervals[i]});
    }
    set.push_back({.id = "nope"});
    rig.fetcher->Push(Changed("v7", set));
    rig.Start(rig.Base());
    ASSERT_TRUE(rig.applier.WaitFor(1, 1));
    auto status = rig.poller->Status(rig.clock.MonoNow() + 42s);
    EXPECT_TRUE(status.known);
    EXPECT_EQ(status.version, "v7");
    EXPECT_EQ(status.count, static_cast<std::int64_t>(c.intervals.size()));
    EXPECT_EQ(status.rejected, 1);
    EXPECT_EQ(status.age, 42s);
    EXPECT_EQ(status.observed_slots, c.want_slots);
  }
}

}  // namespace
}  // namespace rarada::assign
