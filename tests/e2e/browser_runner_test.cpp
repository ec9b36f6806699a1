// `rarada browser-runner` serving `rarada check browsercheck` on one box,
// with a stand-in runsc that plays each sandbox: the runner runs as root
// over a temporary tree (its socket in a directory that each check's
// private mount namespace sees at /run, where the check dials it), and the
// check's script steers what the stand-in sandbox leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "report/event.h"
#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/agent_process.h"
#include "tests/e2e/process.h"
#include "tests/support/fake_zarn.h"
#include "tests/support/fake_zarn_config.h"
#include "tests/support/runsc_standin.h"
#include "tests/support/temp_dir.h"

namespace rarada::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Box {
  testing::TempDir tmp{"browser-runner-e2e"};
  std::string run_dir = tmp.path() + "/run";
  // Seen at /var/lib by the fleet agent, which looks for kept artifacts in
  // the runner's default store there.
  std::string var_lib = tmp.path() + "/var-lib";
  std::string artifacts = var_lib + "/rarada-browser-artifacts";
  std::string config = tmp.path() + "/runner.yaml";
  std::unique_ptr<AgentProcess> runner;

  Box() {
    fs::create_directories(tmp.path() + "/rootfs/work");
    fs::create_directories(tmp.path() + "/runsc-log");
    fs::create_directories(run_dir);
    std::ofstream(config) << "runsc: " << testing::WriteRunscStandin(tmp.path()) << "\n"
                          << "rootfs: " << tmp.path() << "/rootfs\n"
                          << "socket: " << run_dir << "/rarada-browser/runner.sock\n"
                          << "socket_group: nogroup\n"
                          << "state_dir: " << tmp.path() << "/state\n"
                          << "runsc_root: " << tmp.path() << "/runsc-root\n"
                          << "artifacts_dir: " << artifacts << "\n";
  }

  // A browsercheck run as a user runs it, its /run being the box's.
  Finished Check(const std::string& script) {
    auto ran = RunRarada({"check", "browsercheck", "--param", "url=https://shop.example/", "--param",
                          "script=" + script},
                         RunOptions{
                             .env = {{"QUORLANE_URL", std::nullopt}, {"QUORLANE_INGEST_TOKEN", std::nullopt}},
                             .launcher = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                          "mount --bind \"$0\" /run && exec \"$@\"", run_dir},
                         });
    EXPECT_TRUE(ran.has_value()) << ran.error().Text();
    return ran.value_or(Finished{});
  }
};

report::Event EventOf(const std::string& out) {
  const std::size_t last = out.size() >= 2 ? out.rfind('\n', out.size() - 2) : std::string::npos;
  if (last == std::string::npos) return {};
  return report::Decode(out.substr(0, last + 1)).value_or(report::Event{});
}

TEST(BrowserRunnerE2eTest, ServesChecksEndToEndAndStopsOnSigterm) {
  Box box;
  auto started = AgentProcess::Start({"browser-runner", "--config", box.config},
                                     {{"RARADA_RUNSC_LOG", box.tmp.path() + "/runsc-log"}});
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  box.runner = std::move(*started);
  ASSERT_TRUE(box.runner->WaitForErr("msg=\"browser runner listening\"")) << box.runner->Err();
  struct stat st{};
  ASSERT_EQ(::stat((box.run_dir + "/rarada-browser/runner.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);

  // An up run: the stand-in's default sandbox passes one step.
  Finished up = box.Check("test('open', async ({ page }) => {});");
  EXPECT_EQ(up.exit_status, 0) << up.err;
  report::Event up_event = EventOf(up.out);
  EXPECT_THAT(up_event.message, StartsWith("browsercheck ok: check browsercheck (1 steps passed in "));
  EXPECT_THAT(up_event.tags, ::testing::Contains("status:up"));

  // A down run keeps its screenshot in the store, for the agent's group.
  const std::string plan =
      R"(// plan: {"result": {"final": true, "outcome": "down", "steps": [{"name": "buy", "status": "down", "ms": 40, "error": "button not found"}]}, "artifacts": {"screenshot.png": "png"}})";
  Finished down = box.Check("test('buy', async ({ page }) => {});\n" + plan + "\n");
  EXPECT_EQ(down.exit_status, 0) << down.err;
  report::Event down_event = EventOf(down.out);
  EXPECT_EQ(down_event.message, "browsercheck failed: check browsercheck (step \"buy\" failed: button not found)");
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(box.artifacts)) {
    if (entry.path().filename() != ".staging") kept.push_back(entry.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_THAT(kept[0].filename().string(), StartsWith("bc-"));
  EXPECT_TRUE(fs::is_regular_file(kept[0] / "screenshot.png"));

  EXPECT_EQ(box.runner->CountErr("level=INFO msg=run "), 2u) << box.runner->Err();

  // On a fleet box the agent uploads the kept file when the zarn asks.
  testing::FakeZarn zarn;
  ASSERT_TRUE(zarn.Start());
  testing::FakeConfigRoutes routes(zarn, std::chrono::seconds(5));
  const std::string upload_id = "00112233445566778899aabbccddeeff";
  routes.SetUploads({testing::FakeUpload{upload_id, kept[0].filename().string(), "screenshot"}});
  routes.Publish("f1", "[]");
  const std::string agent_yaml = box.tmp.path() + "/agent.yaml";
  std::ofstream(agent_yaml) << fmt::format(
      "agent:\n  heartbeat: 1h\n  zarn:\n    url: {}\n    channel: fleet\n    fleet_token_env: RARADA_E2E_FLEET\n"
      "    spool_dir: {}/spool\n",
      zarn.BaseUrl(), box.tmp.path());
  auto agent = AgentProcess::Start(
      {"agent", "--config", agent_yaml},
      {{"QUORLANE_URL", std::nullopt},
       {"QUORLANE_INGEST_TOKEN", std::nullopt},
       {"XDG_CACHE_HOME", box.tmp.path() + "/cache"},
       {"RARADA_E2E_FLEET", zarn.options().fleet_token}},
      {"unshare", "--mount", "--propagation", "private", "sh", "-c",
       "mount --bind \"$0\" /var/lib && exec \"$@\"", box.var_lib});
  ASSERT_TRUE(agent.has_value()) << agent.error().Text();
  ASSERT_TRUE(WaitUntil([&] { return !routes.Posted(upload_id).empty(); })) << (*agent)->Err();
  const auto posted = routes.Posted(upload_id);
  EXPECT_FALSE(posted[0].missing);
  EXPECT_EQ(posted[0].body, "png");
  (*agent)->Signal(SIGTERM);
  EXPECT_TRUE((*agent)->Wait(std::chrono::seconds(30)).has_value());
  box.runner->Signal(SIGTERM);
  auto finished = box.runner->Wait(std::chrono::seconds(60));
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->exit_status, 0) << finished->err;
}

}  // namespace
}  // namespace rarada::e2e
