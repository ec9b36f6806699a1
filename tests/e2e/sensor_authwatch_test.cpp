// `rarada agent` with an authwatch sensor: it reaches the host's journal
// through libsystemd loaded at run time and reports what it finds there;
// a bad adapter keeps the agent from starting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/agent_process.h"
#include "tests/e2e/process.h"
#include "tests/support/fake_zarn.h"

namespace rarada::e2e {
namespace {

using ::testing::HasSubstr;

constexpr const char* kIngestVar = "RARADA_E2E_INGEST";

class AuthwatchE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(zarn_.Start());
  }

  std::string WriteConfig(std::string_view provider) const {
    return dir_.Write("agent.yaml", fmt::format("agent:\n"
                                                "  id: box-e2e\n"
                                                "  heartbeat: 1h\n"
                                                "  enable_sensors: [authwatch]\n"
                                                "  zarn:\n"
                                                "    url: {}\n"
                                                "    spool_dir: {}\n"
                                                "    token_env: {}\n"
                                                "sensors:\n"
                                                "  - id: auth\n"
                                                "    sensor: authwatch\n"
                                                "    with:\n"
                                                "      adapters:\n"
                                                "        - provider: {}\n"
                                                "          executable: /usr/sbin/sshd\n"
                                                "          contract: debian13\n",
                                                zarn_.BaseUrl(), dir_.Sub("spool"), kIngestVar, provider));
  }

  std::map<std::string, std::optional<std::string>> Env() const {
    return {{"QUORLANE_URL", std::nullopt},
            {"QUORLANE_INGEST_TOKEN", std::nullopt},
            {"QUORLANE_ENABLE_TEST_SENSOR", std::nullopt},
            {"XDG_CACHE_HOME", dir_.Sub("cache")},
            {kIngestVar, zarn_.options().ingest_token}};
  }

  TempDir dir_;
  testing::FakeZarn zarn_;
};

TEST_F(AuthwatchE2eTest, TheSensorReportsTheHostJournalItFindsOrThatItHasNone) {
  auto agent = AgentProcess::Start({"agent", "--config", WriteConfig("openssh")}, Env());
  ASSERT_TRUE(agent.has_value()) << agent.error().Text();
  auto heard = [&] { return Only(EventsTo(zarn_, "/v1/ingest"), "sensor:authwatch"); };
  ASSERT_TRUE(WaitUntil([&] { return !heard().empty(); })) << (*agent)->Err();
  const report::Event first = heard().front().event;
  EXPECT_TRUE(HasTag(first, "sensor_id:auth"));
  // Which one depends on the host: a journal with entries gives the
  // baseline; none (as in a container without journald) a retried open.
  if (HasTag(first, "kind:authentication-baseline")) {
    EXPECT_EQ(first.message, "authentication evidence baseline established");
    EXPECT_EQ(first.level, 200);
  } else {
    EXPECT_TRUE(HasTag(first, "kind:sensor-health"));
    EXPECT_EQ(first.message, "authentication visibility degraded");
    EXPECT_EQ(TextKey(first, "reason"), "provider-unavailable");
    EXPECT_EQ(first.level, 300);
  }
  TerminateAgent(**agent);
}

TEST_F(AuthwatchE2eTest, AnUnsupportedProviderKeepsTheAgentFromStarting) {
  auto f = RunRarada({"agent", "--config", WriteConfig("telnet")}, RunOptions{.env = Env()});
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  EXPECT_EQ(f->exit_status, 1);
  EXPECT_THAT(f->err, HasSubstr("sensors[0].with: adapter 0: unsupported provider \"telnet\""));
  EXPECT_TRUE(Only(EventsTo(zarn_, "/v1/ingest"), "sensor:authwatch").empty());
}

}  // namespace
}  // namespace rarada::e2e
