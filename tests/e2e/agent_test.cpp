// `rarada agent` as an operator runs it: the built executable with a
// configuration file in a temporary directory, credentials in its
// environment, and the fake zarn on loopback; the tests read what it
// sends, logs and writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <tuple>
#include <iostream>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/agent_process.h"
#include "tests/e2e/process.h"
#include "tests/support/fake_zarn.h"
#include "tests/support/fake_zarn_config.h"
#include "tests/support/json_view.h"

namespace rarada::e2e {
namespace {

using namespace std::chrono_literals;
using rarada::testing::FakeConfigRoutes;
using rarada::testing::FakeUpload;
using rarada::testing::FakeZarn;
using rarada::testing::ZarnAnswer;
using rarada::testing::ZarnRequest;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kIngestVar = "RARADA_E2E_INGEST";
constexpr const char* kAgentVar = "RARADA_E2E_AGENT";
constexpr const char* kFleetVar = "RARADA_E2E_FLEET";

std::string AssignmentJson(std::string_view id, std::string_view address, std::string_view interval,
                           std::string_view extra_with = "") {
  return fmt::format(
      R"({{"id":"{}","addon":"tcpcheck","with":{{"address":"{}"{}}},"interval":"{}","sample_interval":"{}",)"
      R"("timeout":"200ms","report":"on_change","down_level":400}})",
      id, address, extra_with, interval, interval);
}

std::string TcpCheck(std::string_view id, std::string_view address, std::string_view report = "on_change") {
  return fmt::format(
      "  - id: {}\n"
      "    addon: tcpcheck\n"
      "    interval: 200ms\n"
      "    timeout: 150ms\n"
      "    report: {}\n"
      "    with:\n"
      "      address: {}\n",
      id, report, address);
}

class AgentE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(zarn_.Start());
  }

  std::map<std::string, std::optional<std::string>> Env() const {
    return {{"QUORLANE_URL", std::nullopt},
            {"QUORLANE_INGEST_TOKEN", std::nullopt},
            {"QUORLANE_ENABLE_TEST_SENSOR", std::nullopt},
            {"XDG_CACHE_HOME", dir_.Sub("cache")},
            {kIngestVar, zarn_.options().ingest_token},
            {kAgentVar, zarn_.options().agent_token},
            {kFleetVar, zarn_.options().fleet_token}};
  }

  // The agent section: the fake zarn, the spool in the test's directory,
  // heartbeats far apart unless asked; `zarn_extra` and `rest` are YAML.
  std::string Config(std::string_view zarn_extra, std::string_view rest, std::string_view agent_extra = "") const {
    return fmt::format(
        "agent:\n"
        "  id: box-e2e\n"
        "  region: eu-west\n"
        "  heartbeat: 1h\n"
        "{}"
        "  zarn:\n"
        "    url: {}\n"
        "    spool_dir: {}\n"
        "{}"
        "{}",
        agent_extra, zarn_.BaseUrl(), Spool(), zarn_extra, rest);
  }
  std::string WriteConfig(const std::string& yaml) const { return dir_.Write("agent.yaml", yaml); }
  std::string Spool() const { return dir_.Sub("spool"); }

  std::unique_ptr<AgentProcess> Start(const std::vector<std::string>& args,
                                      std::map<std::string, std::optional<std::string>> env = {}) const {
    auto vars = Env();
    for (auto& [name, value] : env) vars[name] = std::move(value);
    auto child = AgentProcess::Start(args, vars);
    EXPECT_TRUE(child.has_value()) << child.error().Text();
    return child ? std::move(*child) : nullptr;
  }
  Finished RunToEnd(const std::vector<std::string>& args,
                    std::map<std::string, std::optional<std::string>> env = {}) const {
    auto vars = Env();
    for (auto& [name, value] : env) vars[name] = std::move(value);
    auto finished = RunRarada(args, RunOptions{.env = vars});
    EXPECT_TRUE(finished.has_value()) << finished.error().Text();
    return finished.value_or(Finished{});
  }

  TempDir dir_;
  FakeZarn zarn_;
};

TEST_F(AgentE2eTest, ACheckTravelsToIngestWithItsKeysAndOnlyChangesAreReported) {
  TcpTarget target;
  ASSERT_TRUE(target.ok());
  const std::string path =
      WriteConfig(Config(fmt::format("    token_env: {}\n", kIngestVar), "checks:\n" + TcpCheck("web", target.address())));
  auto agent = Start({"agent", "--config", path, "--verbose"});
  ASSERT_NE(agent, nullptr);

  auto web = [&] { return Only(EventsTo(zarn_, "/v1/ingest"), "check:web"); };
  ASSERT_TRUE(WaitUntil([&] { return !web().empty(); })) << agent->Err();
  const Received up = web()[0];
  EXPECT_EQ(up.event.level, 200);
  EXPECT_THAT(up.event.message, StartsWith("tcpcheck ok: check web"));
  EXPECT_EQ(up.event.tags, (std::vector<std::string>{"addon:tcpcheck", "check:web", "status:up"}));
  EXPECT_EQ(TextKey(up.event, "agent_id"), "box-e2e");
  EXPECT_EQ(TextKey(up.event, "region"), "eu-west");
  EXPECT_EQ(up.request.Header("Authorization"), "Bearer " + zarn_.options().ingest_token);
  EXPECT_THAT(up.request.Header("User-Agent").value_or(""), ::testing::MatchesRegex("Quorlane-Rarada/.+ \\(linux/amd64\\)"));

  // Unchanged runs are withheld: they are logged at Debug and never sent.
  ASSERT_TRUE(agent->WaitForErr("msg=\"result withheld\" check=web status=up", 3)) << agent->Err();
  EXPECT_EQ(web().size(), 1u);

  target.Close();
  ASSERT_TRUE(WaitUntil([&] { return web().size() >= 2; })) << agent->Err();
  ASSERT_TRUE(agent->WaitForErr("msg=\"result withheld\" check=web status=down", 3)) << agent->Err();
  const std::vector<Received> events = web();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].event.level, 400);
  EXPECT_TRUE(HasTag(events[1].event, "status:down"));
  EXPECT_EQ(agent->CountErr("msg=result check=web status=down"), 1u);
  EXPECT_THAT(agent->Err(), ::testing::ContainsRegex("msg=result check=web status=down [^\n]*reason=changed"));
  TerminateAgent(*agent);
}

// The fake zarn's ingest route, answering 503 while `down` is set.
class Outage {
 public:
  explicit Outage(FakeZarn& zarn) {
    zarn.Route("POST", "/v1/ingest", FakeZarn::Credential::kIngest,
               [this](const base::Context&, const ZarnRequest&) {
                 if (down_.load()) return ZarnAnswer{.status = 503, .body = "{}"};
                 return ZarnAnswer{.status = 202, .body = R"({"template_id":"tpl_e2e","alerted":false})"};
               });
  }
  void Down(bool down) { down_.store(down); }

 private:
  std::atomic<bool> down_{true};
};

// The bodies of the files, oldest first.
std::vector<std::string> Bodies(const std::map<std::string, std::string>& files) {
  std::vector<std::string> bodies;
  for (const auto& [name, body] : files) bodies.push_back(body);
  return bodies;
}

// Where `part` stands in `all` as one unbroken run, or npos.
std::size_t RunAt(const std::vector<std::string>& all, const std::vector<std::string>& part) {
  if (part.empty() || all.size() < part.size()) return std::string::npos;
  for (std::size_t i = 0; i + part.size() <= all.size(); ++i) {
    if (std::equal(part.begin(), part.end(), all.begin() + static_cast<std::ptrdiff_t>(i))) return i;
  }
  return std::string::npos;
}

TEST_F(AgentE2eTest, AnOutageSpoolsEventsThatGoOutOldestFirstAlsoAfterARestart) {
  TcpTarget target;
  ASSERT_TRUE(target.ok());
  Outage outage(zarn_);
  const std::string path = WriteConfig(
      Config(fmt::format("    token_env: {}\n", kIngestVar), "checks:\n" + TcpCheck("web", target.address(), "always")));
  auto ingest_bodies = [&] {
    std::vector<std::string> bodies;
    for (const ZarnRequest& r : zarn_.RequestsTo("/v1/ingest")) bodies.push_back(r.body);
    return bodies;
  };

  auto agent = Start({"agent", "--config", path});
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return SpoolFiles(Spool()).size() >= 3; })) << agent->Err();
  EXPECT_THAT(agent->Err(), HasSubstr("level=WARN msg=\"event spooled\""));
  const std::regex name("[0-9]{20}\\.event\\.json");
  for (const auto& [file, body] : SpoolFiles(Spool())) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(std::regex_match(file, name));
    struct stat st {};
    ASSERT_EQ(::stat((Spool() + "/" + file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }

  const std::vector<std::string> spooled = Bodies(SpoolFiles(Spool()));
  const std::size_t before = zarn_.RequestsTo("/v1/ingest").size();
  outage.Down(false);
  ASSERT_TRUE(WaitUntil([&] { return SpoolFiles(Spool()).empty(); })) << agent->Err();
  std::vector<std::string> after = ingest_bodies();
  after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(before));
  // The first accepted send drains the spool behind it, oldest first.
  EXPECT_EQ(RunAt(after, spooled), 1u);

  // Down again, stopped with a backlog, back up, started again.
  outage.Down(true);
  ASSERT_TRUE(WaitUntil([&] { return SpoolFiles(Spool()).size() >= 3; })) << agent->Err();
  TerminateAgent(*agent);
  const std::vector<std::string> kept = Bodies(SpoolFiles(Spool()));
  ASSERT_GE(kept.size(), 3u);
  const std::size_t restart_at = zarn_.RequestsTo("/v1/ingest").size();
  outage.Down(false);
  auto again = Start({"agent", "--config", path});
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return SpoolFiles(Spool()).empty(); })) << again->Err();
  std::vector<std::string> resent = ingest_bodies();
  resent.erase(resent.begin(), resent.begin() + static_cast<std::ptrdiff_t>(restart_at));
  // One live event is accepted; every kept event follows it, oldest first,
  // before any other new one.
  EXPECT_EQ(RunAt(resent, kept), 1u);
  TerminateAgent(*again);
}

TEST_F(AgentE2eTest, AnOutdatedAgentLogsOnceAndSendsNothingMoreWhileEventsPileUp) {
  TcpTarget target;
  ASSERT_TRUE(target.ok());
  zarn_.Script("/v1/ingest", ZarnAnswer{.status = 426, .body = R"({"code":"client_outdated","min_version":"9.0.0"})"});
  const std::string path = WriteConfig(
      Config(fmt::format("    token_env: {}\n", kIngestVar), "checks:\n" + TcpCheck("web", target.address(), "always")));
  auto agent = Start({"agent", "--config", path});
  ASSERT_NE(agent, nullptr);

  ASSERT_TRUE(agent->WaitForErr("level=ERROR msg=\"The Quorlane server no longer accepts this agent")) << agent->Err();
  EXPECT_THAT(agent->Err(), HasSubstr("it needs version 9.0.0 or later."));
  ASSERT_TRUE(WaitUntil([&] { return SpoolFiles(Spool()).size() >= 5; })) << agent->Err();
  EXPECT_EQ(zarn_.Requests().size(), 1u);
  EXPECT_EQ(agent->CountErr("level=ERROR"), 1u) << agent->Err();
  // Held events are spooled quietly (at Debug).
  EXPECT_THAT(agent->Err(), Not(HasSubstr("msg=\"event spooled\"")));
  TerminateAgent(*agent);
  EXPECT_EQ(zarn_.Requests().size(), 1u);
}

TEST_F(AgentE2eTest, AssignedChecksFollowTheZarnsSetAndTheGuardRefusesLoopback) {
  FakeConfigRoutes config(zarn_, 5s);
  config.Publish("v1", "[" + AssignmentJson("asg_a", "127.0.0.1:1", "300ms") + "," +
                           AssignmentJson("asg_s", "127.0.0.1:2", "1h", R"(,"env":{"TOKEN":"s3cret-e2e"})") + "]");
  const std::string path = WriteConfig(Config(fmt::format("    agent_token_env: {}\n", kAgentVar), ""));
  auto agent = Start({"agent", "--config", path});
  ASSERT_NE(agent, nullptr);

  auto results = [&](std::string_view id) {
    std::vector<Received> kept;
    for (Received& r : EventsTo(zarn_, "/v1/agent/results")) {
      if (r.event.assignment_id == id) kept.push_back(std::move(r));
    }
    return kept;
  };
  ASSERT_TRUE(WaitUntil([&] { return results("asg_a").size() >= 2; })) << agent->Err();
  const Received refused = results("asg_a")[0];
  EXPECT_EQ(refused.event.level, 400);
  EXPECT_THAT(refused.event.message, HasSubstr("tcpcheck could not run: check asg_a"));
  EXPECT_THAT(refused.event.message, HasSubstr("refusing to dial a blocked address"));
  EXPECT_TRUE(HasTag(refused.event, "status:error"));
  EXPECT_EQ(refused.request.Header("Authorization"), "Bearer " + zarn_.options().agent_token);
  EXPECT_THAT(agent->Err(), HasSubstr("msg=\"assignment rejected\" assignment=asg_s"));

  // The cache beside the spool holds what was accepted, and no secret.
  const std::string cache = ReadFile(dir_.Sub("state/assignments.json"));
  EXPECT_THAT(cache, HasSubstr("\"version\":\"v1\""));
  EXPECT_THAT(cache, HasSubstr("asg_a"));
  EXPECT_THAT(cache, Not(HasSubstr("asg_s")));
  EXPECT_THAT(cache + agent->Err(), Not(HasSubstr("s3cret")));

  // The next poll is a long poll for a change of v1.
  ASSERT_TRUE(config.WaitForHeld(1)) << agent->Err();
  const std::vector<ZarnRequest> polls = zarn_.RequestsTo("/v1/agent/config");
  EXPECT_EQ(polls.back().query, "version=v1&wait=30");

  // A changed asg_a starts afresh (its failures counted from one again); asg_b is new.
  config.Publish("v2", "[" + AssignmentJson("asg_a", "127.0.0.1:3", "300ms") + "," +
                           AssignmentJson("asg_b", "127.0.0.1:4", "1h") + "]");
  ASSERT_TRUE(agent->WaitForErr("msg=\"assignment set applied\" assignments=2 version=v2")) << agent->Err();
  const std::size_t before_change = results("asg_a").size();
  ASSERT_TRUE(WaitUntil([&] { return !results("asg_b").empty(); })) << agent->Err();
  ASSERT_TRUE(WaitUntil([&] {
    auto a = results("asg_a");
    for (std::size_t i = before_change; i < a.size(); ++i) {
      auto found = a[i].event.keys.find("consecutive_failures");
      if (found != a[i].event.keys.end() && found->second.IsFloat() && found->second.AsFloat() == 1) return true;
    }
    return false;
  })) << agent->Err();

  // asg_a removed: it stops; a rerun of asg_b is reported as one, once
  // however many answers in a row list it.
  config.Publish("v3", "[" + AssignmentJson("asg_b", "127.0.0.1:4", "1h") + "]");
  ASSERT_TRUE(agent->WaitForErr("msg=\"assignment set applied\" assignments=1 version=v3")) << agent->Err();
  const std::size_t at_removal = results("asg_a").size();
  config.SetReruns({"asg_b"});
  auto reruns = [&] {
    std::vector<Received> kept;
    for (Received& r : results("asg_b")) {
      if (r.event.trigger == "rerun") kept.push_back(std::move(r));
    }
    return kept;
  };
  ASSERT_TRUE(config.WaitForHeld(1)) << agent->Err();
  config.Release();
  ASSERT_TRUE(WaitUntil([&] { return !reruns().empty(); })) << agent->Err();
  EXPECT_THAT(reruns()[0].event.message, HasSubstr("could not run: check asg_b"));
  ASSERT_TRUE(config.WaitForHeld(1)) << agent->Err();
  config.Release();
  ASSERT_TRUE(config.WaitForHeld(1)) << agent->Err();
  EXPECT_EQ(reruns().size(), 1u);
  // Two polls a second apart since the removal: asg_a would have run three
  // times or more; at most the run in flight at the change reports.
  EXPECT_LE(results("asg_a").size(), at_removal + 1);
  EXPECT_THAT(ReadFile(dir_.Sub("state/assignments.json")), Not(HasSubstr("asg_a")));
  TerminateAgent(*agent);
}

// The kernel's high-water mark of the agent's resident memory, in KiB.
std::int64_t PeakRssKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::atoll(line.c_str() + 6);
  }
  return -1;
}

// Ten million empty objects fit the answer's 32 MiB cap. The agent refuses
// the set before it is built, keeps running the set it had, caches
// nothing of it, and its peak memory stays within a few times the answer.
TEST_F(AgentE2eTest, AHugeAssignmentSetIsRefusedWithinAFewTimesItsSize) {
  FakeConfigRoutes config(zarn_, 5s);
  config.Publish("v1", "[" + AssignmentJson("asg_a", "127.0.0.1:1", "1h") + "]");
  const std::string path = WriteConfig(Config(fmt::format("    agent_token_env: {}\n", kAgentVar), ""));
  auto agent = Start({"agent", "--config", path});
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(agent->WaitForErr("msg=\"assignment set applied\" assignments=1 version=v1")) << agent->Err();
  ASSERT_TRUE(config.WaitForHeld(1)) << agent->Err();
  const std::int64_t before = PeakRssKib(agent->pid());

  constexpr std::size_t kItems = 10'000'000;
  std::string huge;
  huge.reserve(3 * kItems + 2);
  huge += '[';
  for (std::size_t i = 0; i < kItems; ++i) huge += i == 0 ? "{}" : ",{}";
  huge += ']';
  const std::size_t answer_bytes = huge.size();
  config.Publish("v2", std::move(huge));
  // 30 MB through both sanitized ends takes a minute or more on a busy
  // machine; the bound only keeps a broken agent from hanging the test.
  ASSERT_TRUE(agent->WaitForErr("more than 10000 assignments in the set", 1, 200s)) << agent->Err().substr(0, 4000);
  const std::int64_t after = PeakRssKib(agent->pid());
  std::cout << "agent peak RSS: " << before << " KiB before the " << answer_bytes << " byte answer, " << after
            << " KiB after it\n";

  EXPECT_THAT(agent->Err(), HasSubstr("msg=\"assignment poll failed; running last known set\""));
  EXPECT_THAT(agent->Err(), Not(HasSubstr("assignment rejected")));
  EXPECT_THAT(ReadFile(dir_.Sub("state/assignments.json")), HasSubstr("\"version\":\"v1\""));
  EXPECT_LT(ReadFile(dir_.Sub("state/assignments.json")).size(), 4096u);
  // The answer is held a few times over while it is read and judged (the
  // body, its "assignments" text, the client's buffers, and in a sanitizer
  // build the freed memory it keeps back), never built up.
  EXPECT_LT((after - before) * 1024, static_cast<std::int64_t>(12 * answer_bytes));
  TerminateAgent(*agent);
}

// Two agents on one spool would send every event twice.
TEST_F(AgentE2eTest, ASecondAgentOnTheSameSpoolFailsAtStartNamingIt) {
  TcpTarget target;
  ASSERT_TRUE(target.ok());
  const std::string path = WriteConfig(
      Config(fmt::format("    token_env: {}\n", kIngestVar), "checks:\n" + TcpCheck("web", target.address())));
  auto first = Start({"agent", "--config", path});
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->WaitForErr("msg=\"agent starting\"")) << first->Err();

  Finished second = RunToEnd({"agent", "--config", path});
  EXPECT_EQ(second.exit_status, 1) << second.err;
  EXPECT_THAT(second.err, HasSubstr("lock spool dir: " + Spool() + " is in use by another agent"));
  EXPECT_THAT(second.err, StartsWith("rarada: "));
  TerminateAgent(*first);

  // Once the first one has stopped, the spool is free again.
  auto third = Start({"agent", "--config", path});
  ASSERT_NE(third, nullptr);
  ASSERT_TRUE(third->WaitForErr("msg=\"agent starting\"")) << third->Err();
  TerminateAgent(*third);
}

TEST_F(AgentE2eTest, AFleetBoxPollsTheFleetRouteBeatsAndReportsAMissingArtifact) {
  FakeConfigRoutes config(zarn_, 5s);
  const std::string upload_id = "00112233445566778899aabbccddeeff";
  config.SetUploads({FakeUpload{upload_id, "bc-ffffffffffffffffffffff00", "trace"}});
  config.Publish("f1", "[]");
  const std::string yaml = fmt::format(
      "agent:\n  heartbeat: 200ms\n  zarn:\n    url: {}\n    channel: fleet\n    fleet_token_env: {}\n"
      "    spool_dir: {}\n",
      zarn_.BaseUrl(), kFleetVar, Spool());
  auto agent = Start({"agent", "--config", WriteConfig(yaml)});
  ASSERT_NE(agent, nullptr);

  ASSERT_TRUE(WaitUntil([&] { return !config.Posted(upload_id).empty(); })) << agent->Err();
  const auto posted = config.Posted(upload_id);
  EXPECT_TRUE(posted[0].missing);
  EXPECT_EQ(posted[0].body, "");
  ASSERT_TRUE(WaitUntil([&] { return zarn_.RequestsTo("/v1/fleet/heartbeat").size() >= 2; })) << agent->Err();
  EXPECT_EQ(zarn_.RequestsTo("/v1/fleet/heartbeat")[0].Header("Authorization"),
            "Bearer " + zarn_.options().fleet_token);
  EXPECT_FALSE(zarn_.RequestsTo("/v1/fleet/config").empty());
  EXPECT_THAT(zarn_.RequestsTo("/v1/agent/config"), IsEmpty());
  EXPECT_THAT(zarn_.RequestsTo("/v1/ingest"), IsEmpty());
  EXPECT_TRUE(std::filesystem::is_directory(dir_.Sub("state")));
  EXPECT_THAT(agent->Err(), HasSubstr("msg=\"artifact not on this box; telling the zarn\""));
  EXPECT_THAT(agent->Err(), HasSubstr("channel=fleet"));
  TerminateAgent(*agent);
}

// The time of the log line `line` (its "time=" in UTC), or nullopt.
std::optional<std::time_t> LoggedAt(const std::string& line) {
  std::tm tm{};
  const std::size_t at = line.find("time=");
  if (at == std::string::npos) return std::nullopt;
  if (std::sscanf(line.c_str() + at, "time=%4d-%2d-%2dT%2d:%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return ::timegm(&tm);
}

// An NTP step of the wall clock, made with libfaketime under the agent
// while its monotonic clock runs on: the age of the held set, on both
// heartbeats, is the time since it was applied, never negative and never
// hours too large.
TEST_F(AgentE2eTest, TheSetsAgeOnEveryHeartbeatIgnoresStepsOfTheWallClock) {
  const std::string faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
  ASSERT_TRUE(std::filesystem::exists(faketime)) << "libfaketime is missing: run scripts/install-deps";
  struct Case {
    std::string name;
    std::string zarn_yaml;
    std::string route;
    std::function<testing::JsonView(const testing::JsonView&)> age;
  };
  const Case cases[] = {
      {"agent credential", fmt::format("    agent_token_env: {}\n", kAgentVar), "/v1/agent/heartbeat",
       [](const testing::JsonView& body) { return body["keys"]["assignments_age_s"]; }},
      {"fleet box", fmt::format("    channel: fleet\n    fleet_token_env: {}\n", kFleetVar), "/v1/fleet/heartbeat",
       [](const testing::JsonView& body) { return body["stats"]["assignment_age_s"]; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeZarn zarn;
    ASSERT_TRUE(zarn.Start());
    FakeConfigRoutes config(zarn, 5s);
    config.SetParkS(1);  // a fleet box asks again at once, not after a minute
    // The offset libfaketime applies, read afresh at every clock reading;
    // replaced whole, so that no reading sees a half-written file.
    const std::string step = dir.Sub("faketime");
    auto set_step = [&](const std::string& offset) {
      dir.Write("faketime.new", offset + "\n");
      std::filesystem::rename(dir.Sub("faketime.new"), step);
    };
    set_step("+0");
    const auto first_applied = std::chrono::steady_clock::now();
    config.Publish("v1", "[]");
    const std::string yaml = fmt::format("agent:\n  id: box-e2e\n  heartbeat: 300ms\n  zarn:\n    url: {}\n{}    spool_dir: {}\n",
                                         zarn.BaseUrl(), c.zarn_yaml, dir.Sub("spool"));
    auto vars = Env();
    vars[kAgentVar] = zarn.options().agent_token;
    vars[kFleetVar] = zarn.options().fleet_token;
    const char* asan = std::getenv("ASAN_OPTIONS");
    vars["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
    vars["LD_PRELOAD"] = faketime;
    vars["FAKETIME_TIMESTAMP_FILE"] = step;
    vars["FAKETIME_NO_CACHE"] = "1";
    vars["DONT_FAKE_MONOTONIC"] = "1";
    auto child = AgentProcess::Start({"agent", "--config", dir.Write("agent.yaml", yaml)}, vars);
    ASSERT_TRUE(child.has_value()) << child.error().Text();
    AgentProcess& agent = **child;

    auto ages = [&] {
      std::vector<double> out;
      for (const ZarnRequest& beat : zarn.RequestsTo(c.route)) {
        testing::JsonView age = c.age(testing::JsonView::Parse(beat.body));
        if (age.IsNumber()) out.push_back(age.Number());
      }
      return out;
    };
    auto beats_after = [&](std::size_t more) {
      const std::size_t from = ages().size();
      return WaitUntil([&] { return ages().size() >= from + more; });
    };
    // The set is applied again after each step: the line's own time shows
    // the step took hold in the agent.
    auto applied_at = [&](int times) -> std::optional<std::time_t> {
      if (!agent.WaitForErr("msg=\"assignment set applied\"", static_cast<std::size_t>(times))) return std::nullopt;
      const std::string err = agent.Err();
      std::size_t at = std::string::npos;
      for (int i = 0; i < times; ++i) at = err.find("msg=\"assignment set applied\"", at + 1);
      const std::size_t line = err.rfind('\n', at);
      const std::size_t start = line == std::string::npos ? 0 : line + 1;
      return LoggedAt(err.substr(start, at - start));
    };
    ASSERT_TRUE(applied_at(1).has_value()) << agent.Err();
    ASSERT_TRUE(beats_after(2)) << agent.Err();

    for (const auto& [offset, version, hours] : {std::tuple{"-2h", "v2", -2}, std::tuple{"+3h", "v3", 3}}) {
      SCOPED_TRACE(offset);
      set_step(offset);
      ASSERT_TRUE(beats_after(3)) << agent.Err();  // the beats across the step
      const std::time_t now = std::time(nullptr);
      config.Publish(version, "[]");
      auto logged = applied_at(version == std::string("v2") ? 2 : 3);
      ASSERT_TRUE(logged.has_value()) << agent.Err();
      EXPECT_NEAR(static_cast<double>(*logged - now), hours * 3600.0, 600.0);
      ASSERT_TRUE(beats_after(2)) << agent.Err();
    }
    TerminateAgent(agent);

    // Never more than the real time since the first set came, nor below 0.
    const double bound =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - first_applied).count() + 1.0;
    const std::vector<double> seen = ages();
    ASSERT_GE(seen.size(), 12u);
    for (double age : seen) {
      EXPECT_GE(age, 0.0);
      EXPECT_LE(age, bound);
    }
  }
}

// The programs the checks start run with the agent's environment, less
// every credential variable the configuration names.
TEST_F(AgentE2eTest, NoCredentialReachesTheProgramsTheChecksStart) {
  FakeConfigRoutes config(zarn_, 5s);
  config.Publish("v1", "[]");
  // A stand-in nmap, first on the agent's PATH, writes its environment down.
  const std::string seen = dir_.Sub("nmap-env");
  const std::string nmap = dir_.Write("bin/nmap", fmt::format("#!/bin/sh\nenv > {0}.new && mv {0}.new {0}\n", seen));
  ASSERT_EQ(::chmod(nmap.c_str(), 0755), 0);
  const std::string path = WriteConfig(Config(fmt::format("    token_env: {}\n    agent_token_env: {}\n", kIngestVar, kAgentVar),
                                              "checks:\n  - id: scan\n    addon: portscan\n    interval: 1h\n    timeout: 30s\n"
                                              "    with:\n      host: 127.0.0.1\n      ports: \"22\"\n      baseline: [22]\n      host_timeout: 5s\n",
                                              "  enable_rarada: [portscan]\n"));
  const char* inherited = std::getenv("PATH");
  auto agent = Start({"agent", "--config", path},
                     {{"PATH", dir_.Sub("bin") + ":" + (inherited ? inherited : "/usr/bin:/bin")}});
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(seen); })) << agent->Err();
  const std::string env = ReadFile(seen);
  EXPECT_THAT(env, HasSubstr("XDG_CACHE_HOME=" + dir_.Sub("cache")));  // the agent's own environment
  for (const std::string& secret : {zarn_.options().ingest_token, zarn_.options().agent_token}) {
    EXPECT_THAT(env, Not(HasSubstr(secret)));
  }
  for (const char* name : {kIngestVar, kAgentVar}) EXPECT_THAT(env, Not(HasSubstr(std::string(name) + "=")));
  // The agent itself still holds them: its events go out.
  ASSERT_TRUE(WaitUntil([&] { return !zarn_.RequestsTo("/v1/ingest").empty(); })) << agent->Err();
  TerminateAgent(*agent);
}

TEST_F(AgentE2eTest, ASignalDuringALongPollStopsTheAgentWithinASecond) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    FakeConfigRoutes config(zarn_, 60s);
    config.Publish("v1", "[]");
    auto agent = Start({"agent", "--config", WriteConfig(Config(fmt::format("    agent_token_env: {}\n", kAgentVar), ""))});
    ASSERT_NE(agent, nullptr);
    ASSERT_TRUE(config.WaitForHeld(1)) << agent->Err();

    const auto signalled = base::SteadyNow();
    agent->Signal(sig);
    // Timed to the agent's last line, not to its exit: the sanitizers'
    // checks at exit are no part of the agent's stop.
    EXPECT_TRUE(agent->WaitForErr("msg=\"agent stopped\"", 1, 10s)) << agent->Err();
    const auto took = base::SteadyNow() - signalled;
    std::optional<Finished> f = agent->Wait(10s);
    ASSERT_TRUE(f.has_value()) << agent->Err();
    EXPECT_EQ(f->exit_status, 0) << f->err;
    EXPECT_THAT(f->err, EndsWith("msg=\"agent stopped\"\n"));
    EXPECT_LT(took, 1500ms);
    std::cout << strsignal(sig) << ": stopped after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms, exited after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(base::SteadyNow() - signalled).count()
              << " ms\n";
  }
}

TEST_F(AgentE2eTest, CheckAndOnceLeaveAfterTheirOutput) {
  FakeConfigRoutes config(zarn_, 5s);
  config.Publish("v9", "[" + AssignmentJson("asg_b", "192.0.2.1:80", "1h") + "," +
                           AssignmentJson("asg_a", "192.0.2.1:81", "1h") + "]");
  const std::string path = WriteConfig(Config(
      fmt::format("    token_env: {}\n    agent_token_env: {}\n", kIngestVar, kAgentVar), "checks:\n" + TcpCheck("web", "127.0.0.1:1")));

  Finished check = RunToEnd({"agent", "--config", path, "--check"});
  EXPECT_EQ(check.exit_status, 0) << check.err;
  EXPECT_EQ(check.out, fmt::format("config ok: 1 checks, reporting to {} as agent \"box-e2e\"\nspool dir ok: {}\n"
                                   "state dir ok: {}\n",
                                   zarn_.BaseUrl(), Spool(), dir_.Sub("state")));
  EXPECT_EQ(check.err, "");
  EXPECT_FALSE(std::filesystem::exists(Spool()));
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("state")));
  EXPECT_THAT(zarn_.Requests(), IsEmpty());

  Finished once = RunToEnd({"agent", "--config", path, "--once"});
  EXPECT_EQ(once.exit_status, 0) << once.err;
  EXPECT_THAT(once.out, StartsWith("[\n  {\n    \"id\": \"asg_a\",\n"));
  EXPECT_THAT(once.out, HasSubstr("  },\n  {\n    \"id\": \"asg_b\",\n"));
  EXPECT_THAT(once.out, EndsWith("\n]\n"));
  EXPECT_FALSE(std::filesystem::exists(Spool()));
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("state")));
  EXPECT_EQ(zarn_.RequestsTo("/v1/agent/config").size(), 1u);
}

TEST_F(AgentE2eTest, TheTestSensorReportsOnlyWhenEnabledExactly) {
  const std::string path = WriteConfig(Config(fmt::format("    token_env: {}\n", kIngestVar),
                                              "sensors:\n  - id: probe\n    sensor: teststream\n",
                                              "  enable_sensors: [teststream]\n"));
  auto agent = Start({"agent", "--config", path}, {{"QUORLANE_ENABLE_TEST_SENSOR", "1"}});
  ASSERT_NE(agent, nullptr);
  auto ready = [&] {
    for (const Received& r : EventsTo(zarn_, "/v1/ingest")) {
      if (r.event.message == "test sensor is ready") return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitUntil(ready)) << agent->Err();
  EXPECT_THAT(agent->Err(), HasSubstr("sensors=1"));
  TerminateAgent(*agent);

  Finished off = RunToEnd({"agent", "--config", path}, {{"QUORLANE_ENABLE_TEST_SENSOR", "true"}});
  EXPECT_EQ(off.exit_status, 1);
  EXPECT_THAT(off.err, StartsWith("rarada: invalid config:\n  - "));
  EXPECT_THAT(off.err, HasSubstr("teststream"));
}

TEST_F(AgentE2eTest, ABadConfigurationExitsOneWithEveryProblemListed) {
  const std::string path = WriteConfig(
      "agent:\n"
      "  max_concurrent: -1\n"
      "  zarn:\n"
      "    url: ftp://nowhere\n"
      "checks:\n"
      "  - id: a\n"
      "    addon: nosuch\n");
  Finished f = RunToEnd({"agent", "--config", path});
  EXPECT_EQ(f.exit_status, 1);
  EXPECT_EQ(f.out, "");
  EXPECT_THAT(f.err, StartsWith("rarada: invalid config:\n  - "));
  for (const char* part : {"agent.id", "agent.max_concurrent", "nosuch", "token_env"}) {
    EXPECT_THAT(f.err, HasSubstr(part));
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("cache")));

  Finished missing = RunToEnd({"agent", "--config", dir_.Sub("nope.yaml")});
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_THAT(missing.err, StartsWith("rarada: read config: "));
}

// Nesting and aliases are bounded with one message each, whichever reader
// layer notices first; the free-form `with:` map is where they can hide.
TEST_F(AgentE2eTest, CheckRefusesDeepNestingAndAnAliasBombNamingWhy) {
  auto with_value = [](std::string_view value) {
    return fmt::format("checks:\n  - id: web\n    addon: tcpcheck\n    with:\n      address: 127.0.0.1:1\n"
                       "      deep: {}\n", value);
  };
  auto block_maps = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "\n" + std::string(8 + static_cast<std::size_t>(i) * 2, ' ') + "k:";
    return text + " v";
  };
  std::string bomb = "&l0 [x, x]";
  for (int i = 1; i <= 20; ++i) bomb = fmt::format("&l{} [{}, *l{}]", i, bomb, i - 1);
  struct Case {
    std::string name;
    std::string value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"block maps past the bound", block_maps(300), "nested deeper than 256 levels"},
      {"block maps where the parser's own guard stops", block_maps(700), "nested deeper than 256 levels"},
      {"flow sequences", std::string(5000, '['), "nested deeper than 256 levels"},
      {"an alias bomb", bomb, "the document holds more than 200000 nodes once its aliases are expanded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteConfig(Config(fmt::format("    token_env: {}\n", kIngestVar), with_value(c.value)));
    Finished f = RunToEnd({"agent", "--config", path, "--check"});
    EXPECT_EQ(f.exit_status, 1);
    EXPECT_EQ(f.out, "");
    EXPECT_THAT(f.err, StartsWith("rarada: parse config: yaml: "));
    EXPECT_THAT(f.err, EndsWith(c.error + "\n"));
  }
}

// A large agent is within the file's 4 MiB bound and holds no alias: it
// loads however many nodes it has.
TEST_F(AgentE2eTest, CheckLoadsAConfigurationOf45000Checks) {
  constexpr int kChecks = 45'000;
  std::string checks = "checks:\n";
  for (int i = 0; i < kChecks; ++i) {
    checks += fmt::format("  - id: c{}\n    addon: tcpcheck\n    with:\n      address: 127.0.0.1:1\n", i);
  }
  const std::string yaml = Config(fmt::format("    token_env: {}\n", kIngestVar), checks);
  ASSERT_LT(yaml.size(), std::size_t{4} << 20);
  const std::string path = WriteConfig(yaml);
  Finished f = RunToEnd({"agent", "--config", path, "--check"});
  EXPECT_EQ(f.exit_status, 0) << f.err.substr(0, 2000);
  EXPECT_THAT(f.out, StartsWith(fmt::format("config ok: {} checks, ", kChecks)));
}

TEST_F(AgentE2eTest, WithoutFlagsOrWithHelpTheUsageComesFirst) {
  struct Case {
    std::vector<std::string> args;
    std::string last_line;
  };
  for (const Case& c : std::vector<Case>{{{"agent"}, "rarada: agent: --config is required\n"},
                                         {{"agent", "-h"}, "rarada: invalid arguments\n"}}) {
    SCOPED_TRACE(c.last_line);
    Finished f = RunToEnd(c.args);
    EXPECT_EQ(f.exit_status, 1);
    EXPECT_EQ(f.out, "");
    EXPECT_THAT(f.err, StartsWith("usage: rarada agent --config PATH [flags]\n"));
    EXPECT_THAT(f.err, EndsWith("and nothing else.\n" + c.last_line));
  }
}

}  // namespace
}  // namespace rarada::e2e
