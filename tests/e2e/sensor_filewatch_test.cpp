// `rarada agent` with a filewatch sensor on a directory of the test: what
// the zarn hears when files come, change and go, and after a restart only
// what changed while the agent was down.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/agent_process.h"
#include "tests/support/fake_zarn.h"

namespace rarada::e2e {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

constexpr const char* kIngestVar = "RARADA_E2E_INGEST";

class FilewatchE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(zarn_.Start());
    std::filesystem::create_directories(Watched());
  }
  std::string Watched() const { return dir_.Sub("watched"); }
  // Where the agent keeps the sensor's state: beside the spool, by sensor
  // and id.
  std::string StateFile() const { return dir_.Sub("state/filewatch/files/files.json"); }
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

// Whatever stands where the state file should be, the agent neither hangs
// on it nor holds it whole: the state is reported unavailable, a baseline
// follows, the file is replaced by a good one, and SIGTERM stops the agent.
TEST_F(FilewatchE2eTest, AnUnusableStateFileIsReportedAndReplaced) {
  const std::string state = StateFile();
  struct Case {
    std::string name;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0); }},
      {"character device through a link", [&] { std::filesystem::create_symlink("/dev/zero", state); }},
      {"link to a good file", [&] { std::filesystem::create_symlink(dir_.Write("elsewhere.json", ""), state); }},
      {"over its cap", [&] {
         { std::ofstream(state, std::ios::binary) << "{"; }
         std::filesystem::resize_file(state, (64 << 20) + 1);  // sparse
       }},
      {"empty", [&] { std::ofstream(state, std::ios::binary) << ""; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.Sub("state"));
    std::filesystem::create_directories(dir_.Sub("state/filewatch/files"));
    c.make();
    const std::size_t before = Only(EventsTo(zarn_, "/v1/ingest"), "sensor:filewatch").size();
    auto agent = Start(WriteConfig());
    ASSERT_NE(agent, nullptr);
    ASSERT_TRUE(HeardCount(before + 2)) << agent->Err();
    const std::vector<Received> events = Only(EventsTo(zarn_, "/v1/ingest"), "sensor:filewatch");
    EXPECT_TRUE(HasTag(events[before].event, "kind:sensor-health"));
    EXPECT_EQ(TextKey(events[before].event, "reason"), "state-unavailable");
    EXPECT_EQ(events[before + 1].event.message, "selected filesystem baseline observed");
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::is_regular_file(std::filesystem::symlink_status(state)); }))
        << agent->Err();
    TerminateAgent(*agent);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Sub("state/filewatch/files")),
                            std::filesystem::directory_iterator()),
              1)
        << "only files.json stays";
  }
}

// True once the process blocks SIGINT and SIGTERM in its main thread: the
// first thing its main() does, before any file is read.
bool BlocksStopSignals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("SigBlk:")) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    const unsigned long long stop = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
    return (mask & stop) == stop;
  }
  return false;
}

// A SIGTERM at any moment of the start (here with a FIFO as the state file)
// ends the agent: with exit 0 after its orderly stop, or exit 1 with the
// error of the step it ended, never a hang and never death by the signal.
TEST_F(FilewatchE2eTest, ASignalAtAnyPointOfTheStartEndsTheAgent) {
  const std::string config = WriteConfig();
  for (int delay_ms : {0, 1, 3, 10, 30, 100, 300}) {
    SCOPED_TRACE(fmt::format("SIGTERM {} ms into the start", delay_ms));
    std::filesystem::remove_all(dir_.Sub("state"));
    std::filesystem::create_directories(dir_.Sub("state/filewatch/files"));
    ASSERT_EQ(::mkfifo(StateFile().c_str(), 0600), 0);
    auto agent = Start(config);
    ASSERT_NE(agent, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return BlocksStopSignals(agent->pid()); })) << agent->Err();
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    agent->Signal(SIGTERM);
    std::optional<Finished> f = agent->Wait(30s);
    ASSERT_TRUE(f.has_value()) << "the agent did not stop\n" << agent->Err();
    EXPECT_EQ(f->signal, 0);
    if (f->exit_status == 0) {
      EXPECT_THAT(f->err, ::testing::EndsWith("msg=\"agent stopped\"\n"));
    } else {
      EXPECT_EQ(f->exit_status, 1) << f->err;
      EXPECT_THAT(f->err, ::testing::HasSubstr("rarada: ")) << "one error line";
    }
  }
}

}  // namespace
}  // namespace rarada::e2e
