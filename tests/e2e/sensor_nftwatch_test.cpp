// `rarada agent` with an nftwatch sensor, run inside a network namespace
// of the test's own (the fake zarn listens there too): the zarn hears of
// a rule the test adds, hears nothing of the same ruleset loaded again,
// and after a restart hears of what changed while the agent was down.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/agent_process.h"
#include "tests/support/fake_zarn.h"
#include "tests/support/net_namespace.h"

namespace rarada::e2e {
namespace {

using ::testing::ElementsAre;

constexpr const char* kIngestVar = "RARADA_E2E_INGEST";

constexpr const char* kRuleset = R"(table inet filter {
  set admins { type ipv4_addr; elements = { 10.0.0.1 } }
  chain input {
    type filter hook input priority 0; policy accept;
    ip saddr @admins tcp dport 22 accept
  }
}
)";

class NftwatchE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    auto ns = testing::NetNamespace::Create("nftwatch-e2e");
    ASSERT_TRUE(ns.has_value()) << ns.error().Text();
    ns_ = std::move(*ns);
    // The zarn's listening socket is made inside, so the agent reaches it.
    bool started = false;
    ASSERT_TRUE(ns_->RunInside([&] { started = zarn_.Start(); }).has_value());
    ASSERT_TRUE(started);
  }

  void Nft(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"nft"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto ran = ns_->Exec(argv);
    ASSERT_TRUE(ran.has_value()) << ran.error().Text();
  }
  void Load(std::string_view ruleset) const {
    Nft({"-f", dir_.Write("ruleset.nft", fmt::format("flush ruleset\n{}", ruleset))});
  }

  std::string WriteConfig() const {
    return dir_.Write("agent.yaml", fmt::format("agent:\n"
                                                "  id: box-e2e\n"
                                                "  heartbeat: 1h\n"
                                                "  enable_sensors: [nftwatch]\n"
                                                "  zarn:\n"
                                                "    url: {}\n"
                                                "    spool_dir: {}\n"
                                                "    token_env: {}\n"
                                                "sensors:\n"
                                                "  - id: fw\n"
                                                "    sensor: nftwatch\n"
                                                "    with:\n"
                                                "      settle: 50ms\n",
                                                zarn_.BaseUrl(), dir_.Sub("spool"), kIngestVar));
  }

  // The agent, started from a thread inside the namespace so that it runs
  // there and watches the namespace's ruleset.
  std::unique_ptr<AgentProcess> Start(const std::string& config) const {
    std::unique_ptr<AgentProcess> agent;
    auto inside = ns_->RunInside([&] {
      auto child = AgentProcess::Start({"agent", "--config", config},
                                       {{"QUORLANE_URL", std::nullopt},
                                        {"QUORLANE_INGEST_TOKEN", std::nullopt},
                                        {"QUORLANE_ENABLE_TEST_SENSOR", std::nullopt},
                                        {"XDG_CACHE_HOME", dir_.Sub("cache")},
                                        {kIngestVar, zarn_.options().ingest_token}});
      EXPECT_TRUE(child.has_value()) << child.error().Text();
      if (child) agent = std::move(*child);
    });
    EXPECT_TRUE(inside.has_value()) << inside.error().Text();
    return agent;
  }

  std::vector<report::Event> Heard() const {
    std::vector<report::Event> heard;
    for (Received& r : Only(EventsTo(zarn_, "/v1/ingest"), "sensor:nftwatch")) heard.push_back(std::move(r.event));
    return heard;
  }
  // "kind trigger" of each nftwatch event from the `from`th on.
  std::vector<std::string> Briefs(std::size_t from = 0) const {
    std::vector<std::string> out;
    const std::vector<report::Event> heard = Heard();
    for (std::size_t i = from; i < heard.size(); ++i) {
      std::string kind;
      for (const std::string& tag : heard[i].tags) {
        if (tag.starts_with("kind:")) kind = tag.substr(5);
      }
      out.push_back(kind + " " + TextKey(heard[i], "trigger"));
    }
    return out;
  }
  bool HeardCount(std::size_t n) const {
    return WaitUntil([&] { return Heard().size() >= n; });
  }

  TempDir dir_;
  std::unique_ptr<testing::NetNamespace> ns_;
  testing::FakeZarn zarn_;
};

TEST_F(NftwatchE2eTest, AnAddedRuleIsDriftAndTheSameRulesetLoadedAgainIsNot) {
  Load(kRuleset);
  const std::string config = WriteConfig();
  auto agent = Start(config);
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(HeardCount(1)) << agent->Err();
  const std::string baseline_hash = TextKey(Heard()[0], "new_hash");
  EXPECT_EQ(baseline_hash.size(), 64u);

  Nft({"add", "rule", "inet", "filter", "input", "tcp", "dport", "443", "accept"});
  ASSERT_TRUE(HeardCount(2)) << agent->Err();
  const report::Event drift = Heard()[1];
  EXPECT_EQ(TextKey(drift, "old_hash"), baseline_hash);
  EXPECT_TRUE(HasTag(drift, "status:degraded"));
  EXPECT_TRUE(HasTag(drift, "sensor_id:fw"));
  EXPECT_EQ(drift.message, "nftables ruleset changed");

  // The live ruleset, loaded again whole: a commit, and no drift. The next
  // real change is then the next thing the zarn hears, from the same hash.
  const std::string live = ns_->Exec({"nft", "list", "ruleset"}).value_or("");
  ASSERT_FALSE(live.empty());
  Load(live);
  Nft({"add", "element", "inet", "filter", "admins", "{ 10.0.0.2 }"});
  ASSERT_TRUE(HeardCount(3)) << agent->Err();
  EXPECT_THAT(Briefs(), ElementsAre("ruleset-baseline ", "ruleset-change notification",
                                    "ruleset-change notification"));
  EXPECT_EQ(TextKey(Heard()[2], "old_hash"), TextKey(drift, "new_hash"));
  TerminateAgent(*agent);

  // While the agent is down the ruleset goes back to the first one.
  Load(kRuleset);
  auto again = Start(config);
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(HeardCount(4)) << again->Err();
  EXPECT_THAT(Briefs(3), ElementsAre("ruleset-change restart"));
  EXPECT_EQ(TextKey(Heard()[3], "new_hash"), baseline_hash);
  TerminateAgent(*again);
}

}  // namespace
}  // namespace rarada::e2e
