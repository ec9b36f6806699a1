#include "cmd/rarada/run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "cmd/rarada/test_output.h"
#include "cmd/rarada/version.h"

namespace rarada::cmd {
namespace {

constexpr std::string_view kWantUsage =
    "rarada - add-ons for QuorLane\n"
    "\n"
    "usage:\n"
    "  rarada <command> [flags]\n"
    "\n"
    "commands:\n"
    "  agent     run every check in a config file on its schedule\n"
    "  check     run one check once and report or print the event\n"
    "  list      list the available addons\n"
    "  browser-runner\n"
    "            run the browser runner service (browser boxes only)\n"
    "  version   print the version\n"
    "  help      print this message\n"
    "\n"
    "run \"rarada agent -h\" or \"rarada check -h\" for their flags.\n";

struct Ran {
  base::Expected<void> result;
  std::string out;
  std::string err;
};

Ran RunWith(const std::vector<std::string>& args) {
  StringOutput out;
  StringOutput err;
  auto result = cmd::Run(args, out, err);
  return Ran{result, out.Text(), err.Text()};
}

TEST(RunTest, HelpFormsWriteTheUsageToStandardOutput) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"help"}, {"-h"}, {"--help"}, {"help", "agent"}}) {
    SCOPED_TRACE(base::Join(args, " "));
    Ran ran = RunWith(args);
    EXPECT_TRUE(ran.result.has_value()) << ran.result.error().Text();
    EXPECT_EQ(ran.out, kWantUsage);
    EXPECT_EQ(ran.err, "");
  }
}

TEST(RunTest, AnythingElseIsAnUnknownCommand) {
  for (std::string name : {"-help", "bogus", "Help", "HELP", "--h", "-", "", "Version", "list\n"}) {
    SCOPED_TRACE(base::Quote(name));
    Ran ran = RunWith({name, "--help"});
    ASSERT_FALSE(ran.result.has_value());
    EXPECT_EQ(ran.result.error().Text(),
              "unknown command " + base::Quote(name) + "; try \"rarada help\"");
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "");
  }
  EXPECT_EQ(RunWith({"-help"}).result.error().Text(),
            "unknown command \"-help\"; try \"rarada help\"");
}

TEST(RunTest, VersionAndListIgnoreFurtherArguments) {
  Ran version = RunWith({"version", "--bogus", "x"});
  ASSERT_TRUE(version.result.has_value());
  EXPECT_EQ(version.out, VersionText());
  EXPECT_EQ(version.err, "");

  Ran list = RunWith({"list", "--bogus"});
  ASSERT_TRUE(list.result.has_value());
  EXPECT_EQ(list.err, "");
}

TEST(RunTest, BrowserRunnerGetsTheArgumentsAfterItsName) {
  Ran ran = RunWith({"browser-runner", "-h"});
  ASSERT_FALSE(ran.result.has_value());
  EXPECT_EQ(ran.result.error().Text(), "invalid arguments");
  EXPECT_EQ(ran.out, "");
  EXPECT_TRUE(base::HasPrefix(ran.err, "usage: rarada browser-runner [--config PATH] [--check]\n")) << ran.err;
}

TEST(RunTest, AgentGetsTheArgumentsAfterItsName) {
  Ran ran = RunWith({"agent", "-h"});
  ASSERT_FALSE(ran.result.has_value());
  EXPECT_EQ(ran.result.error().Text(), "invalid arguments");
  EXPECT_EQ(ran.out, "");
  EXPECT_TRUE(base::HasPrefix(ran.err, "usage: rarada agent --config PATH [flags]\n")) << ran.err;
}

TEST(RunTest, CheckGetsTheArgumentsAfterItsName) {
  Ran ran = RunWith({"check", "-h"});
  ASSERT_FALSE(ran.result.has_value());
  EXPECT_EQ(ran.result.error().Text(), "invalid arguments");
  EXPECT_EQ(ran.out, "");
  EXPECT_TRUE(base::HasPrefix(ran.err, "usage: rarada check <addon> --param key=value [flags]\n")) << ran.err;
}

TEST(RunTest, FailedWriteOfOutputIsTheError) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"help"}, {"version"}}) {
    SCOPED_TRACE(base::Join(args, " "));
    FailingOutput out;
    StringOutput err;
    auto result = cmd::Run(args, out, err);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Text(), "write output: write /dev/stdout: broken pipe");
    EXPECT_EQ(err.Text(), "");
  }
}

}  // namespace
}  // namespace rarada::cmd
