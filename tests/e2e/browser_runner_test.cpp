// `rarada browser-runner` serving `rarada check browsercheck` on one box,
// with a stand-in runsc that plays each sandbox, steered by the check's
// script.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "report/event.h"
#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/agent_process.h"
#include "tests/e2e/browser_box.h"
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

// A box whose runsc is the stand-in.
struct Box : BrowserBox {
  Box() {
    fs::create_directories(tmp.path() + "/rootfs/work");
    fs::create_directories(tmp.path() + "/runsc-log");
    Configure(testing::WriteRunscStandin(tmp.path()), tmp.path() + "/rootfs");
  }

  Finished Check(const std::string& script) {
    return BrowserBox::Check({"--param", "url=https://shop.example/", "--param", "script=" + script});
  }
};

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
  auto agent = box.StartFleetAgent(zarn);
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
