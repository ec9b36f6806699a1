#include "cmd/rarada/browser_runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/context.h"
#include "cmd/rarada/test_output.h"
#include "tests/support/temp_dir.h"

namespace rarada::cmd {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWantUsage =
    "usage: rarada browser-runner [--config PATH] [--check]\n"
    "\n"
    "Runs the browser runner: the root service on a browser box that runs each\n"
    "browsercheck's script in its own gVisor sandbox, for the agent on the same\n"
    "box. It is started by rarada-browser.service, which the browser_runner role\n"
    "installs; it is not something to run by hand.\n"
    "\n"
    "flags:\n"
    "  --config PATH  runner configuration (default /etc/rarada-browser/runner.yaml)\n"
    "  --check        validate the configuration and exit\n";

struct Ran {
  base::Expected<void> result;
  std::string out;
  std::string err;
};

Ran RunWith(const std::vector<std::string>& args) {
  StringOutput out;
  StringOutput err;
  Ran ran{RunBrowserRunner(base::Background(), args, out, err), "", ""};
  ran.out = out.Text();
  ran.err = err.Text();
  return ran;
}

TEST(BrowserRunnerTest, CheckValidatesTheFileAndTouchesNothing) {
  testing::TempDir tmp;
  const std::string path = tmp.path() + "/runner.yaml";
  const std::string state = tmp.path() + "/state";
  std::ofstream(path) << "runsc: /usr/bin/runsc\nrootfs: /srv/rootfs\nstate_dir: " << state
                      << "\nsocket: " << tmp.path() << "/sock/runner.sock\n";
  Ran ran = RunWith({"--config", path, "--check", "ignored-positional"});
  ASSERT_TRUE(ran.result) << ran.result.error().Text();
  EXPECT_EQ(ran.out, "browser runner config " + path + ": ok\n");
  EXPECT_EQ(ran.err, "");
  EXPECT_FALSE(fs::exists(state));
  EXPECT_FALSE(fs::exists(tmp.path() + "/sock"));
}

TEST(BrowserRunnerTest, FailuresBeforeServing) {
  testing::TempDir tmp;
  const std::string missing = tmp.path() + "/missing.yaml";
  Ran ran = RunWith({"--config", missing});
  ASSERT_FALSE(ran.result);
  EXPECT_EQ(ran.result.error().Text().rfind("browser runner config: ", 0), 0u) << ran.result.error().Text();
  EXPECT_NE(ran.result.error().Text().find(missing), std::string::npos);

  const std::string invalid = tmp.path() + "/invalid.yaml";
  std::ofstream(invalid) << "runsc: bin/runsc\nrootfs: /srv/rootfs\n";
  ran = RunWith({"--config", invalid, "--check"});
  ASSERT_FALSE(ran.result);
  EXPECT_EQ(ran.result.error().Text(),
            "browser runner config " + invalid + ": runsc: \"bin/runsc\" is not an absolute path");
  EXPECT_EQ(ran.out, "");

  ran = RunWith({"--bogus"});
  ASSERT_FALSE(ran.result);
  EXPECT_EQ(ran.result.error().Text(), "invalid arguments");
  EXPECT_TRUE(ran.err.ends_with(kWantUsage)) << ran.err;

  // Preparation fails before any socket is made.
  const std::string no_work = tmp.path() + "/no-work.yaml";
  fs::create_directories(tmp.path() + "/rootfs");
  std::ofstream(no_work) << "runsc: /usr/bin/runsc\nrootfs: " << tmp.path() << "/rootfs\nsocket: " << tmp.path()
                         << "/sock/runner.sock\n";
  ran = RunWith({"--config", no_work});
  ASSERT_FALSE(ran.result);
  EXPECT_EQ(ran.result.error().Text().rfind("browser runner: rootfs " + tmp.path() + "/rootfs has no /work", 0), 0u)
      << ran.result.error().Text();
  EXPECT_FALSE(fs::exists(tmp.path() + "/sock"));
}

}  // namespace
}  // namespace rarada::cmd
