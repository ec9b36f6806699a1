// The host checks as an operator meets them: `rarada check hostmetrics` on
// this machine, and an agent with a log watch over a file the test appends
// to, stopped and started again in between.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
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

TEST(HostChecksE2eTest, CheckHostmetricsPrintsThisMachinesGauges) {
  auto f = RunRarada({"check", "hostmetrics"},
                     RunOptions{.env = {{"QUORLANE_URL", std::nullopt}, {"QUORLANE_INGEST_TOKEN", std::nullopt}}});
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  EXPECT_EQ(f->exit_status, 0) << f->err;
  std::size_t last = f->out.size() >= 2 ? f->out.rfind('\n', f->out.size() - 2) : std::string::npos;
  ASSERT_NE(last, std::string::npos) << f->out;
  auto event = report::Decode(f->out.substr(0, last + 1));
  ASSERT_TRUE(event.has_value()) << event.error().Text() << "\n" << f->out;
  EXPECT_THAT(event->message, HasSubstr("host gauges measured; delta metrics are warming up"));
  EXPECT_EQ(event->keys.at("baseline_reason"), base::Value("no-state-dir"));
  EXPECT_EQ(event->keys.at("cpu_scope"), base::Value("process-affinity"));
  for (const char* gauge : {"load_1", "load_5", "load_15", "load_1_per_effective_cpu", "runnable_tasks",
                            "total_tasks", "logical_cpu_count", "effective_cpu_count", "memory_total_bytes",
                            "memory_available_bytes", "memory_used_bytes", "memory_used_pct", "swap_total_bytes",
                            "swap_used_bytes"}) {
    ASSERT_TRUE(event->keys.contains(gauge)) << gauge << "\n" << f->out;
    EXPECT_TRUE(event->keys.at(gauge).IsFloat()) << gauge;
  }
  EXPECT_GE(event->keys.at("effective_cpu_count").AsFloat(), 1);
  EXPECT_GT(event->keys.at("memory_total_bytes").AsFloat(), 0);
}

class LogWatchAgentE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(zarn_.Start());
  }

  std::string WriteConfig() const {
    return dir_.Write("agent.yaml", fmt::format("agent:\n"
                                                "  id: box-e2e\n"
                                                "  heartbeat: 1h\n"
                                                "  enable_rarada: [logwatch]\n"
                                                "  state_dir: {}\n"
                                                "  zarn:\n"
                                                "    url: {}\n"
                                                "    spool_dir: {}\n"
                                                "    token_env: {}\n"
                                                "checks:\n"
                                                "  - id: app-errors\n"
                                                "    addon: logwatch\n"
                                                "    interval: 500ms\n"
                                                "    timeout: 500ms\n"
                                                "    report: always\n"
                                                "    with:\n"
                                                "      path: {}\n"
                                                "      pattern: \"ERROR [0-9]+\"\n",
                                                StateDir(), zarn_.BaseUrl(), dir_.Sub("spool"), kIngestVar, Log()));
  }
  std::string Log() const { return dir_.Sub("app.log"); }
  std::string StateDir() const { return dir_.Sub("state"); }
  void Append(const std::string& text) const { std::ofstream(Log(), std::ios::binary | std::ios::app) << text; }

  std::unique_ptr<AgentProcess> Start(const std::string& config) const {
    auto child = AgentProcess::Start({"agent", "--config", config},
                                     {{"QUORLANE_URL", std::nullopt},
                                      {"QUORLANE_INGEST_TOKEN", std::nullopt},
                                      {"XDG_CACHE_HOME", dir_.Sub("cache")},
                                      {kIngestVar, zarn_.options().ingest_token}});
    EXPECT_TRUE(child.has_value()) << child.error().Text();
    return child ? std::move(*child) : nullptr;
  }

  // The events of the check's runs that read the file, so far. A run whose
  // open outlived its deadline (a busy machine) stored nothing, so the next
  // run reads what it would have read.
  std::vector<report::Event> Events() const {
    std::vector<report::Event> events;
    for (const Received& r : Only(EventsTo(zarn_, "/v1/ingest"), "check:app-errors")) {
      if (r.event.message.find("logwatch could not run") == std::string::npos) events.push_back(r.event);
    }
    return events;
  }
  static double Sum(const std::vector<report::Event>& events, std::size_t from, const char* metric) {
    double sum = 0;
    for (std::size_t i = from; i < events.size(); ++i) {
      auto it = events[i].keys.find(metric);
      if (it != events[i].keys.end() && it->second.IsFloat()) sum += it->second.AsFloat();
    }
    return sum;
  }

  TempDir dir_;
  testing::FakeZarn zarn_;
};

std::string Lines(int from, int count, const char* text) {
  std::string out;
  for (int i = from; i < from + count; ++i) out += fmt::format("{} {}\n", text, i);
  return out;
}

TEST_F(LogWatchAgentE2eTest, MatchesReachTheZarnAndARestartResumesAtTheStoredOffset) {
  Append(Lines(1, 2, "ERROR") + Lines(1, 3, "INFO"));
  const std::string config = WriteConfig();
  auto agent = Start(config);
  ASSERT_NE(agent, nullptr);

  // The cold start reads the existing tail: two matches among five lines.
  ASSERT_TRUE(WaitUntil([&] { return !Events().empty(); })) << agent->Err();
  std::vector<report::Event> first = Events();
  EXPECT_EQ(first[0].level, 300) << first[0].message;
  EXPECT_THAT(first[0].message, HasSubstr("2 match(es) of \"ERROR [0-9]+\", at or above warn_at 1"));
  EXPECT_EQ(first[0].keys.at("cold_start"), base::Value(1.0));
  EXPECT_EQ(first[0].keys.at("lines_scanned"), base::Value(5.0));

  const std::size_t mark = Events().size();
  Append(Lines(3, 3, "ERROR") + Lines(4, 1, "INFO"));
  ASSERT_TRUE(WaitUntil([&] { return Sum(Events(), mark, "lines_scanned") >= 4; })) << agent->Err();
  TerminateAgent(*agent);
  std::vector<report::Event> before = Events();
  EXPECT_EQ(Sum(before, mark, "matches"), 3);
  EXPECT_EQ(Sum(before, mark, "lines_scanned"), 4);
  EXPECT_EQ(Sum(before, 1, "cold_start"), 0);

  const std::string state = StateDir() + "/logwatch";
  ASSERT_TRUE(std::filesystem::is_directory(state));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(state)) names.push_back(e.path().filename().string());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].size(), 64u + 5);
  EXPECT_THAT(ReadFile(state + "/" + names[0]),
              HasSubstr(fmt::format("\"offset\":{},", std::filesystem::file_size(Log()))));

  // Written while the agent was down: found by the next agent, and only it.
  Append(Lines(6, 4, "ERROR") + "a line without its end");
  const std::size_t restart = Events().size();
  auto again = Start(config);
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return Sum(Events(), restart, "lines_scanned") >= 4; })) << again->Err();
  std::vector<report::Event> after = Events();
  EXPECT_EQ(after[restart].keys.at("cold_start"), base::Value(0.0));
  EXPECT_EQ(after[restart].keys.at("rotated"), base::Value(0.0));
  EXPECT_EQ(after[restart].keys.at("matches"), base::Value(4.0));
  EXPECT_THAT(after[restart].message, HasSubstr("4 match(es)"));
  TerminateAgent(*again);
  EXPECT_EQ(Sum(Events(), restart, "matches"), 4);
  EXPECT_EQ(Sum(Events(), restart, "lines_scanned"), 4);
}

}  // namespace
}  // namespace rarada::e2e
