// The agent command in process: its flags and texts, --check and --once,
// and whole runs against the fake zarn that end when the test cancels.
#include "cmd/rarada/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <optional>
#include <thread>

#include "addon/tcpcheck/tcpcheck.h"
#include "assign/cache.h"
#include "base/clock.h"
#include "base/text.h"
#include "net/test_listener.h"
#include "cmd/rarada/agent_test_support.h"
#include "cmd/rarada/test_output.h"
#include "tests/support/fake_zarn.h"
#include "tests/support/fake_zarn_config.h"

namespace rarada::cmd {
namespace {

using namespace std::chrono_literals;
using rarada::testing::FakeConfigRoutes;
using rarada::testing::FakeUpload;
using rarada::testing::FakeZarn;
using testing::EnvOf;
using testing::FlagAddon;
using testing::FlagSensor;
using testing::LockedOutput;
using testing::TempDir;
using testing::WaitUntil;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kUsageHead = "usage: rarada agent --config PATH [flags]\n";
const std::string kRunID = "bc-0123456789abcdef01234567";
const std::string kUploadID = "0123456789abcdef0123456789abcdef";
const std::string kMissingID = "fedcba9876543210fedcba9876543210";

std::string Assignment(std::string_view id, std::string_view address, std::string_view extra_with = "",
                       std::string_view addon = "tcpcheck") {
  return fmt::format(
      R"({{"id":"{}","addon":"{}","with":{{"address":"{}"{}}},"interval":"1h","sample_interval":"60s",)"
      R"("timeout":"5s","report":"on_change","down_level":400}})",
      id, addon, address, extra_with);
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(zarn_.Start());
    ASSERT_TRUE(addons_.Register(std::make_shared<addon::tcpcheck::Addon>()).has_value());
    ASSERT_TRUE(addons_.Register(std::make_shared<FlagAddon>("logs", true)).has_value());
    ASSERT_TRUE(addons_.Register(std::make_shared<FlagAddon>("hook", false, /*takes_env=*/true)).has_value());
    ASSERT_TRUE(sensors_.Register(std::make_shared<FlagSensor>("failing", false, /*stops=*/true)).has_value());
    ASSERT_TRUE(sensors_.Register(std::make_shared<FlagSensor>("files", true)).has_value());
  }
  void TearDown() override { Stop(); }

  // The credentials the fake zarn hands out, under the names the configs use.
  config::LookupEnv Env() const {
    return EnvOf({{"ING", zarn_.options().ingest_token},
                  {"AGT", zarn_.options().agent_token},
                  {"FLT", zarn_.options().fleet_token}});
  }
  AgentPlatform Platform() const { return AgentPlatform{Env(), dir_.Sub("artifacts")}; }

  // An agent section with the fake zarn's URL and the spool in the test's
  // directory; `zarn_extra` and `rest` are added YAML.
  std::string Config(std::string_view zarn_extra, std::string_view rest, std::string url = "") const {
    if (url.empty()) url = zarn_.BaseUrl();
    return fmt::format(
        "agent:\n"
        "  id: box-1\n"
        "  heartbeat: 1h\n"
        "  zarn:\n"
        "    url: {}\n"
        "    spool_dir: {}\n"
        "{}"
        "{}",
        url, dir_.Sub("q/spool"), zarn_extra, rest);
  }
  std::string WriteConfig(const std::string& yaml) const { return dir_.Write("agent.yaml", yaml); }

  struct Ran {
    base::Expected<void> result;
    std::string out;
    std::string err;
  };
  Ran RunNow(const std::vector<std::string>& args, AgentPlatform platform) {
    StringOutput out;
    StringOutput err;
    auto result = RunAgentWithSensors(base::Background(), addons_, sensors_, args, out, err, platform);
    return Ran{result, out.Text(), err.Text()};
  }
  Ran RunNow(const std::vector<std::string>& args) { return RunNow(args, Platform()); }

  // Starts the agent in a task of its own; Stop() cancels it and gives its
  // result.
  void Start(const std::vector<std::string>& args) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    task_ = std::jthread([this, args] {
      result_ = RunAgentWithSensors(ctx_, addons_, sensors_, args, out_, err_, Platform());
      ended_.store(true);
    });
  }
  base::Expected<void> Stop() {
    if (cancel_) cancel_();
    if (task_.joinable()) task_.join();
    return result_;
  }

  TempDir dir_;
  FakeZarn zarn_;
  FakeConfigRoutes config_{zarn_, 10s};
  addon::Registry addons_;
  sensor::Registry sensors_;

  base::Context ctx_;
  base::CancelFunc cancel_;
  std::jthread task_;
  LockedOutput out_;
  LockedOutput err_;
  base::Expected<void> result_;
  std::atomic<bool> ended_{false};
};

TEST_F(AgentTest, FlagProblemsShowTheUsageAndFail) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, "agent: --config is required"},
      {{"--config="}, "agent: --config is required"},
      {{"-config", ""}, "agent: --config is required"},
      {{"-h"}, "invalid arguments"},
      {{"--help"}, "invalid arguments"},
      {{"--config", "x", "--bogus"}, "invalid arguments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    Ran ran = RunNow(c.args);
    ASSERT_FALSE(ran.result.has_value());
    EXPECT_EQ(ran.result.error().Text(), c.error);
    EXPECT_THAT(ran.err, HasSubstr(kUsageHead));
    EXPECT_THAT(ran.err, EndsWith("holds no other credential, and runs the assignment set the zarn places on it\n"
                                  "and nothing else.\n"));
    EXPECT_EQ(ran.out, "");
  }
}

TEST_F(AgentTest, ABadConfigurationListsEveryProblem) {
  const std::string path = WriteConfig(Config("    token_env: ING\n",
                                              "checks:\n"
                                              "  - id: a\n"
                                              "    addon: nosuch\n"
                                              "  - id: b\n"
                                              "    addon: tcpcheck\n"
                                              "    interval: -1s\n"
                                              "    with:\n"
                                              "      address: 127.0.0.1:1\n"));
  Ran ran = RunNow({"--config", path});
  ASSERT_FALSE(ran.result.has_value());
  const std::string text = ran.result.error().Text();
  EXPECT_THAT(text, StartsWith("invalid config:\n  - "));
  EXPECT_THAT(text, HasSubstr("nosuch"));
  EXPECT_THAT(text, HasSubstr("interval"));
  EXPECT_EQ(ran.err, "");
  EXPECT_THAT(dir_.Entries(), ::testing::ElementsAre("agent.yaml"));
}

TEST_F(AgentTest, AnEmptyCredentialFailsBeforeAnyDirectoryIsLookedAt) {
  dir_.Write("file", "x");
  const std::string yaml = fmt::format(
      "agent:\n  id: box-1\n  zarn:\n    url: {}\n    spool_dir: {}\n    token_env: ING_EMPTY\n"
      "    agent_token_env: AGT_EMPTY\n"
      "checks:\n  - id: a\n    addon: tcpcheck\n    with:\n      address: 127.0.0.1:1\n",
      zarn_.BaseUrl(), dir_.Sub("file/spool"));
  Ran ran = RunNow({"--config", WriteConfig(yaml), "--check"}, AgentPlatform{EnvOf({}), ""});
  ASSERT_FALSE(ran.result.has_value());
  EXPECT_EQ(ran.result.error().Text(), "ingest token: $ING_EMPTY is empty");
  EXPECT_EQ(ran.out, "");
}

TEST_F(AgentTest, CheckWinsOverOncePrintsTheSummaryAndCreatesNothing) {
  const std::string path = WriteConfig(Config("    token_env: ING\n    agent_token_env: AGT\n",
                                              "checks:\n"
                                              "  - id: a\n"
                                              "    addon: tcpcheck\n"
                                              "    with:\n"
                                              "      address: 127.0.0.1:1\n"));
  Ran ran = RunNow({"--config", path, "--check", "--once"});
  ASSERT_TRUE(ran.result.has_value()) << ran.result.error().Text();
  // An agent credential means a state directory at run time, so it is probed.
  EXPECT_EQ(ran.out, fmt::format("config ok: 1 checks, reporting to {} as agent \"box-1\"\n"
                                 "spool dir ok: {}\nstate dir ok: {}\n",
                                 zarn_.BaseUrl(), dir_.Sub("q/spool"), dir_.Sub("q/state")));
  EXPECT_EQ(ran.err, "");
  EXPECT_THAT(dir_.Entries(), ::testing::ElementsAre("agent.yaml"));
  EXPECT_THAT(zarn_.Requests(), IsEmpty());
}

TEST_F(AgentTest, OnceNeedsTheAgentCredentialOrAFleetBox) {
  const std::string path = WriteConfig(Config("    token_env: ING\n",
                                              "checks:\n  - id: a\n    addon: tcpcheck\n"
                                              "    with:\n      address: 127.0.0.1:1\n"));
  Ran ran = RunNow({"--config", path, "--once"});
  ASSERT_FALSE(ran.result.has_value());
  EXPECT_EQ(ran.result.error().Text(),
            "agent: --once shows the zarn-owned set, which needs agent.zarn.agent_token_env or "
            "agent.zarn.channel: fleet");
  EXPECT_THAT(zarn_.Requests(), IsEmpty());
}

TEST_F(AgentTest, OncePrintsTheSetSortedByIdWithoutSecretsAndCreatesNothing) {
  config_.Publish("v7", "[" + Assignment("asg_b", "127.0.0.1:2", R"(,"env":{"TOKEN":"s3cret-value"})", "hook") + "," +
                            Assignment("asg_a", "127.0.0.1:1") + "]");
  const std::string path = WriteConfig(Config("    agent_token_env: AGT\n", ""));
  Ran ran = RunNow({"--config", path, "--once"});
  ASSERT_TRUE(ran.result.has_value()) << ran.result.error().Text();
  EXPECT_EQ(ran.out,
            "[\n"
            "  {\n"
            "    \"id\": \"asg_a\",\n"
            "    \"addon\": \"tcpcheck\",\n"
            "    \"with\": {\n"
            "      \"address\": \"127.0.0.1:1\"\n"
            "    },\n"
            "    \"interval\": \"3600s\",\n"
            "    \"sample_interval\": \"60s\",\n"
            "    \"timeout\": \"5s\",\n"
            "    \"report\": \"on_change\",\n"
            "    \"down_level\": 400\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"asg_b\",\n"
            "    \"addon\": \"hook\",\n"
            "    \"with\": {\n"
            "      \"address\": \"127.0.0.1:2\"\n"
            "    },\n"
            "    \"interval\": \"3600s\",\n"
            "    \"sample_interval\": \"60s\",\n"
            "    \"timeout\": \"5s\",\n"
            "    \"report\": \"on_change\",\n"
            "    \"down_level\": 400\n"
            "  }\n"
            "]\n");
  EXPECT_THAT(ran.out + ran.err, Not(HasSubstr("s3cret")));
  EXPECT_THAT(dir_.Entries(), ::testing::ElementsAre("agent.yaml"));
  auto polls = zarn_.RequestsTo("/v1/agent/config");
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_THAT(polls[0].query, HasSubstr("wait=0"));
}

TEST_F(AgentTest, OnceShowsAnEmptySetAsBrackets) {
  config_.Publish("v1", "[]");
  Ran ran = RunNow({"--config", WriteConfig(Config("    agent_token_env: AGT\n", "")), "--once"});
  ASSERT_TRUE(ran.result.has_value()) << ran.result.error().Text();
  EXPECT_EQ(ran.out, "[]\n");
}

TEST_F(AgentTest, OnceShowsTheCachedSetWhenTheZarnDoesNotAnswer) {
  net::testing::LoopbackSocket closed(/*v6=*/false, /*listen=*/false);
  const std::string url = "http://" + closed.address();
  const std::string path = WriteConfig(Config("    agent_token_env: AGT\n", "", url));

  Ran none = RunNow({"--config", path, "--once"});
  ASSERT_FALSE(none.result.has_value());
  EXPECT_THAT(none.result.error().Text(), StartsWith("assignments: zarn: "));
  EXPECT_THAT(none.result.error().Text(), EndsWith("; and no cached set to show"));

  auto list = assign::Decode("[" + Assignment("asg_z", "127.0.0.1:9") + "]");
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  assign::Cache cache(dir_.Sub("q/state/assignments.json"), base::Logger(), base::SystemClock());
  std::filesystem::create_directories(dir_.Sub("q/state"));
  ASSERT_TRUE(cache.Write("v3", *list).has_value());
  Ran cached = RunNow({"--config", path, "--once"});
  ASSERT_TRUE(cached.result.has_value()) << cached.result.error().Text();
  EXPECT_THAT(cached.out, StartsWith("[\n  {\n    \"id\": \"asg_z\",\n"));
  EXPECT_THAT(cached.err, HasSubstr("zarn not answering; showing the cached set"));
}

TEST_F(AgentTest, RunsUntilCancelledWithTheStateDirBesideTheSpoolAndStopsInOrder) {
  config_.Publish("v1", "[" + Assignment("asg_a", "127.0.0.1:1") + "]");
  const std::string url = zarn_.BaseUrl();
  const std::string with_user = "http://someone:pa55word@" + url.substr(std::string_view("http://").size());
  Start({"--config", WriteConfig(Config("    token_env: ING\n    agent_token_env: AGT\n", "", with_user))});

  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(dir_.Sub("q/state/assignments.json")); }));
  ASSERT_TRUE(config_.WaitForHeld(1));
  ASSERT_TRUE(Stop().has_value()) << result_.error().Text();

  const std::string err = err_.Text();
  EXPECT_THAT(err, HasSubstr(fmt::format("msg=\"agent starting\" agent=box-1 checks=0 sensors=0 assignments=true "
                                         "channel=source zarn={}\n",
                                         url)));
  EXPECT_THAT(err, Not(HasSubstr("pa55word")));
  EXPECT_THAT(err, EndsWith("msg=\"agent stopped\"\n"));
  struct stat st {};
  ASSERT_EQ(::stat(dir_.Sub("q/state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(out_.Text(), "");
}

// An event planted where someone else can write would go out under the
// agent's credential: such a directory is refused before anything is sent.
TEST_F(AgentTest, ASpoolDirectoryOthersCanWriteToIsRefusedAtStartAndNothingIsSent) {
  const std::string spool = dir_.Sub("q/spool");
  dir_.Write("q/spool/00000000000000000099.event.json", R"({"message":"planted","level":200})");
  ASSERT_EQ(::chmod(spool.c_str(), 0777), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(spool.c_str(), 65534, 65534), 0);
  }
  const std::string config = WriteConfig(Config(
      "    token_env: ING\n", "checks:\n  - id: a\n    addon: tcpcheck\n    with:\n      address: 127.0.0.1:1\n"));
  Ran ran = RunNow({"--config", config});
  ASSERT_FALSE(ran.result.has_value());
  EXPECT_EQ(ran.result.error().Text(),
            "spool dir: " + spool + " is not the agent's own directory: " +
                (root ? std::string("it is owned by uid 65534, not 0")
                      : std::string("it is writable by its group or others (mode 0777)")));
  EXPECT_THAT(zarn_.Requests(), IsEmpty());
  EXPECT_TRUE(std::filesystem::exists(spool + "/00000000000000000099.event.json"));

  // The same directory made the agent's own is used, and its event sent.
  if (root) {
    ASSERT_EQ(::chown(spool.c_str(), 0, 0), 0);
  }
  ASSERT_EQ(::chmod(spool.c_str(), 0755), 0);
  Start({"--config", config});
  auto sent_planted = [&] {
    for (const auto& request : zarn_.RequestsTo("/v1/ingest")) {
      if (request.body.find("planted") != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(WaitUntil(sent_planted));
  ASSERT_TRUE(Stop().has_value()) << result_.error().Text();
}

TEST_F(AgentTest, EveryNamedCredentialIsKeptFromTheProgramsItStarts) {
  AgentPlatform platform = Platform();
  platform.credentials = std::make_shared<exec::CredentialVariables>();
  // --check starts no program, but the names are given before it as before
  // a run, so no path of the command misses them.
  Ran ran = RunNow({"--config", WriteConfig(Config("    token_env: ING\n    agent_token_env: AGT\n", "")), "--check"},
                   platform);
  ASSERT_TRUE(ran.result.has_value()) << ran.result.error().Text();
  EXPECT_THAT(platform.credentials->Names(), ::testing::UnorderedElementsAre("QUORLANE_INGEST_TOKEN", "ING", "AGT"));
}

TEST_F(AgentTest, ASensorThatStopsEndsTheAgentWithItsError) {
  Start({"--config",
         WriteConfig(Config("    token_env: ING\n",
                            "  enable_sensors: [failing]\n"
                            "sensors:\n"
                            "  - id: s1\n"
                            "    sensor: failing\n"))});
  // Ends by itself, before the test cancels anything.
  ASSERT_TRUE(WaitUntil([&] { return ended_.load(); }));
  auto result = Stop();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "sensor s1 (failing): watch lost");
  EXPECT_THAT(err_.Text(), Not(HasSubstr("agent stopped")));
}

TEST_F(AgentTest, AFleetBoxPollsTheFleetRouteBeatsAndUploadsTheExactBytes) {
  std::string png(3000, '\0');
  for (std::size_t i = 0; i < png.size(); ++i) png[i] = static_cast<char>(i * 7);
  dir_.Write("artifacts/" + kRunID + "/screenshot.png", png);
  config_.SetUploads({FakeUpload{kUploadID, kRunID, "screenshot"}, FakeUpload{kMissingID, kRunID, "video"}});
  config_.Publish("v1", "[]");
  const std::string yaml = fmt::format(
      "agent:\n  heartbeat: 200ms\n  zarn:\n    url: {}\n    channel: fleet\n    fleet_token_env: FLT\n"
      "    spool_dir: {}\n",
      zarn_.BaseUrl(), dir_.Sub("q/spool"));
  Start({"--config", WriteConfig(yaml)});

  ASSERT_TRUE(WaitUntil([&] { return !config_.Posted(kUploadID).empty() && !config_.Posted(kMissingID).empty(); }));
  ASSERT_TRUE(WaitUntil([&] { return !zarn_.RequestsTo("/v1/fleet/heartbeat").empty(); }));
  ASSERT_TRUE(Stop().has_value()) << result_.error().Text();

  const auto uploaded = config_.Posted(kUploadID);
  ASSERT_EQ(uploaded.size(), 1u);
  EXPECT_EQ(uploaded[0].body, png);
  EXPECT_FALSE(uploaded[0].missing);
  EXPECT_EQ(uploaded[0].content_length, std::to_string(png.size()));
  const auto missing = config_.Posted(kMissingID);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_TRUE(missing[0].missing);
  EXPECT_EQ(missing[0].body, "");

  EXPECT_FALSE(zarn_.RequestsTo("/v1/fleet/config").empty());
  EXPECT_TRUE(zarn_.RequestsTo("/v1/agent/config").empty());
  EXPECT_TRUE(std::filesystem::is_directory(dir_.Sub("q/state")));
  const std::string err = err_.Text();
  EXPECT_THAT(err, HasSubstr("assignments=true channel=fleet"));
  EXPECT_THAT(err, HasSubstr("msg=\"artifact uploaded\""));
  EXPECT_THAT(err, EndsWith("msg=\"agent stopped\"\n"));
}

}  // namespace
}  // namespace rarada::cmd
