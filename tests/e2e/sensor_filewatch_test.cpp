// `rarada agent` with a filewatch sensor on a directory of the test: what
// the zarn hears when files come, change and go, and after a restart only
// what changed while the agent was down.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/agent_process.h"
#include "tests/support/fake_zarn.h"

namespace rarada::e2e {
namespace {

using ::testing::ElementsAre;

constexpr const char* kIngestVar = "RARADA_E2E_INGEST";

class FilewatchE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(zarn_.Start());
    std::filesystem::create_directories(Watched());
  }
  std::string Watched() const { return dir_.Sub("watched"); }
  // A whole file appears at once (a rename into the watched directory), so
  // that its creation is one change however slowly the writes would go.
  void Place(const std::string& name, std::string_view text) const {
    const std::string staged = dir_.Write("staging/" + name, text);
    std::filesystem::rename(staged, Watched() + "/" + name);
  }

  std::string WriteConfig() const {
    return dir_.Write("agent.yaml", fmt::format("agent:\n"
                                                "  id: box-e2e\n"
                                                "  heartbeat: 1h\n"
                                                "  enable_sensors: [filewatch]\n"
                                                "  zarn:\n"
                                                "    url: {}\n"
                                                "    spool_dir: {}\n"
                                                "    token_env: {}\n"
                                                "sensors:\n"
                                                "  - id: files\n"
                                                "    sensor: filewatch\n"
                                                "    with:\n"
                                                "      paths: [{}]\n"
                                                "      settle: 50ms\n",
                                                zarn_.BaseUrl(), dir_.Sub("spool"), kIngestVar, Watched()));
  }

  std::unique_ptr<AgentProcess> Start(const std::string& config) const {
    auto child = AgentProcess::Start({"agent", "--config", config},
                                     {{"QUORLANE_URL", std::nullopt},
                                      {"QUORLANE_INGEST_TOKEN", std::nullopt},
                                      {"QUORLANE_ENABLE_TEST_SENSOR", std::nullopt},
                                      {"XDG_CACHE_HOME", dir_.Sub("cache")},
                                      {kIngestVar, zarn_.options().ingest_token}});
    EXPECT_TRUE(child.has_value()) << child.error().Text();
    return child ? std::move(*child) : nullptr;
  }

  // The filewatch observations the zarn has, from the `from`th on, each as
  // "message path change trigger".
  std::vector<std::string> Heard(std::size_t from = 0) const {
    std::vector<std::string> heard;
    const std::vector<Received> events = Only(EventsTo(zarn_, "/v1/ingest"), "sensor:filewatch");
    for (std::size_t i = from; i < events.size(); ++i) {
      const report::Event& e = events[i].event;
      heard.push_back(fmt::format("{}|{}|{}|{}", e.message, TextKey(e, "path"), TextKey(e, "change"),
                                  TextKey(e, "trigger")));
    }
    return heard;
  }
  bool HeardCount(std::size_t n) const {
    return WaitUntil([&] { return Heard().size() >= n; });
  }

  TempDir dir_;
  testing::FakeZarn zarn_;
};

TEST_F(FilewatchE2eTest, ChangesReachTheZarnAndARestartReportsOnlyWhatChangedMeanwhile) {
  dir_.Write("watched/kept", "kept");
  const std::string config = WriteConfig();
  auto agent = Start(config);
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(HeardCount(1)) << agent->Err();

  Place("new.conf", "one");
  ASSERT_TRUE(HeardCount(2)) << agent->Err();
  std::ofstream(Watched() + "/new.conf", std::ios::app) << "two";
  ASSERT_TRUE(HeardCount(3)) << agent->Err();
  std::filesystem::remove(Watched() + "/new.conf");
  ASSERT_TRUE(HeardCount(4)) << agent->Err();
  EXPECT_THAT(Heard(), ElementsAre("selected filesystem baseline observed|||",
                                   "selected filesystem object changed|watched/new.conf|created|notification",
                                   "selected filesystem object changed|watched/new.conf|content-changed|notification",
                                   "selected filesystem object changed|watched/new.conf|deleted|notification"));
  const std::vector<Received> events = Only(EventsTo(zarn_, "/v1/ingest"), "sensor:filewatch");
  const report::Event& changed = events[2].event;
  EXPECT_EQ(changed.level, 300);
  EXPECT_TRUE(HasTag(changed, "kind:file-integrity"));
  EXPECT_TRUE(HasTag(changed, "sensor_id:files"));
  EXPECT_TRUE(HasTag(changed, "status:degraded"));
  EXPECT_EQ(TextKey(changed, "mode"), "0644");
  EXPECT_EQ(TextKey(changed, "object_type"), "file");
  EXPECT_EQ(TextKey(changed, "content_hash").size(), 64u);
  EXPECT_EQ(events[0].event.level, 200);
  TerminateAgent(*agent);

  // While the agent is down one file changes and one appears.
  std::ofstream(Watched() + "/kept", std::ios::app) << " and changed";
  Place("while-down", "x");
  const std::size_t before = Heard().size();
  auto again = Start(config);
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(HeardCount(before + 2)) << again->Err();
  // A change after the restart still comes through, and nothing else came
  // before it: no new baseline, nothing for the files that stayed.
  Place("after", "y");
  ASSERT_TRUE(HeardCount(before + 3)) << again->Err();
  EXPECT_THAT(Heard(before),
              ElementsAre("selected filesystem object changed|watched/kept|content-changed|restart",
                          "selected filesystem object changed|watched/while-down|created|restart",
                          "selected filesystem object changed|watched/after|created|notification"));
  TerminateAgent(*again);
}

}  // namespace
}  // namespace rarada::e2e
