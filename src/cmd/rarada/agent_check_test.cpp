#include "cmd/rarada/agent_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "cmd/rarada/agent_test_support.h"
#include "cmd/rarada/test_output.h"

namespace rarada::cmd {
namespace {

using testing::EnvOf;

constexpr uid_t kNobody = 65534;
using testing::FlagAddon;
using testing::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

TEST(ProbeCreatableTest, ProvesTheNearestExistingDirectoryWritableAndLeavesNothing) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  dir.Write("file", "x");
  std::filesystem::create_directory(dir.Sub("real"));
  std::filesystem::create_directory_symlink(dir.Sub("real"), dir.Sub("to-dir"));
  std::filesystem::create_symlink(dir.Sub("file"), dir.Sub("to-file"));
  std::filesystem::create_symlink(dir.Sub("nowhere"), dir.Sub("dangling"));
  const std::vector<std::string> before = dir.Entries();

  struct Case {
    std::string path;
    std::string error;  // empty: creatable
  };
  const std::vector<Case> cases = {
      {dir.path(), ""},
      {dir.Sub("real"), ""},
      {dir.Sub("a/b/c"), ""},
      {dir.Sub("to-dir/a/b"), ""},
      {dir.Sub("file"), dir.Sub("file") + " is not a directory"},
      {dir.Sub("file/spool"), dir.Sub("file") + " is not a directory"},
      {dir.Sub("to-file/x"), dir.Sub("to-file") + " does not resolve to a directory"},
      {dir.Sub("dangling/x"), dir.Sub("dangling") + " does not resolve to a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto probed = ProbeCreatable(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(probed.has_value()) << probed.error().Text();
    } else {
      ASSERT_FALSE(probed.has_value());
      EXPECT_EQ(probed.error().Text(), c.error);
    }
  }
  EXPECT_THAT(dir.Entries(), ElementsAreArray(before));
}

TEST(ProbeCreatableTest, ADirectoryWithoutWriteAccessIsNotWritable) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any directory, so no mode can refuse it";
  TempDir dir;
  std::filesystem::create_directory(dir.Sub("locked"));
  std::filesystem::permissions(dir.Sub("locked"), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto probed = ProbeCreatable(dir.Sub("locked/spool"));
  ASSERT_FALSE(probed.has_value());
  EXPECT_THAT(probed.error().Text(), ::testing::StartsWith(dir.Sub("locked") + ": not writable: "));
}

class RunAgentCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(addons_.Register(std::make_shared<FlagAddon>("plain", false)).has_value());
    ASSERT_TRUE(addons_.Register(std::make_shared<FlagAddon>("logs", true)).has_value());
    cfg_.agent.id = "box \"1\"";
    cfg_.agent.zarn.url = "https://user:secret@zarn.example";
    cfg_.agent.zarn.spool_dir = dir_.Sub("q/spool");
    config::Check check;
    check.id = "a";
    check.addon = "plain";
    cfg_.checks = {check};
  }

  TempDir dir_;
  addon::Registry addons_;
  sensor::Registry sensors_;
  config::Config cfg_;
};

TEST_F(RunAgentCheckTest, PrintsTheSummaryWithoutTheUrlsUserInformationAndCreatesNothing) {
  StringOutput out;
  auto ran = RunAgentCheck(addons_, sensors_, out, cfg_, EnvOf({}));
  ASSERT_TRUE(ran.has_value()) << ran.error().Text();
  EXPECT_EQ(out.Text(), "config ok: 1 checks, reporting to https://zarn.example as agent \"box \\\"1\\\"\"\n"
                        "spool dir ok: " + dir_.Sub("q/spool") + "\n");
  EXPECT_TRUE(dir_.Entries().empty());
}

TEST_F(RunAgentCheckTest, AStatefulAddonAddsTheStateLine) {
  config::Check logs;
  logs.id = "b";
  logs.addon = "logs";
  cfg_.checks.push_back(logs);
  StringOutput out;
  auto ran = RunAgentCheck(addons_, sensors_, out, cfg_, EnvOf({}));
  ASSERT_TRUE(ran.has_value()) << ran.error().Text();
  EXPECT_THAT(out.Text(), ::testing::EndsWith("\nstate dir ok: " + dir_.Sub("q/state") + "\n"));
  EXPECT_TRUE(dir_.Entries().empty());
}

TEST_F(RunAgentCheckTest, AnAgentThatTakesAssignmentsAddsTheStateLine) {
  cfg_.agent.zarn.agent_token_env = "QL_AGENT";
  StringOutput out;
  auto ran = RunAgentCheck(addons_, sensors_, out, cfg_, EnvOf({}));
  ASSERT_TRUE(ran.has_value()) << ran.error().Text();
  EXPECT_THAT(out.Text(), ::testing::EndsWith("\nstate dir ok: " + dir_.Sub("q/state") + "\n"));
  EXPECT_TRUE(dir_.Entries().empty());
}

TEST_F(RunAgentCheckTest, FailuresNameTheDirectoryAndPrintNothing) {
  dir_.Write("file", "x");
  config::Check logs;
  logs.id = "b";
  logs.addon = "logs";
  struct Case {
    std::string name;
    std::function<void(config::Config&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"spool below a file", [&](config::Config& c) { c.agent.zarn.spool_dir = dir_.Sub("file/spool"); },
       "spool dir " + dir_.Sub("file/spool") + ": " + dir_.Sub("file") + " is not a directory"},
      {"state below a file",
       [&](config::Config& c) {
         c.checks.push_back(logs);
         c.agent.state_dir = dir_.Sub("file/state");
       },
       "state dir " + dir_.Sub("file/state") + ": " + dir_.Sub("file") + " is not a directory"},
      {"namespace is a file",
       [&](config::Config& c) {
         c.checks.push_back(logs);
         c.agent.state_dir = dir_.path();
         c.agent.zarn.spool_dir = dir_.Sub("spool");
         dir_.Write("logs", "x");
       },
       "state dir " + dir_.Sub("logs") + ": " + dir_.Sub("logs") + " is not a directory"},
      // The run makes the state directory for the assignment cache even
      // when nothing in the file keeps state.
      {"agent credential, state below a file",
       [&](config::Config& c) {
         c.agent.zarn.agent_token_env = "QL_AGENT";
         c.agent.state_dir = dir_.Sub("file/state");
       },
       "state dir " + dir_.Sub("file/state") + ": " + dir_.Sub("file") + " is not a directory"},
      {"fleet box, state below a file",
       [&](config::Config& c) {
         c.agent.zarn.channel = "fleet";
         c.checks.clear();
         c.agent.state_dir = dir_.Sub("file/state");
       },
       "state dir " + dir_.Sub("file/state") + ": " + dir_.Sub("file") + " is not a directory"},
      {"no cache directory", [](config::Config& c) { c.agent.zarn.spool_dir.clear(); },
       "resolve default spool dir: neither $XDG_CACHE_HOME nor $HOME are defined"},
      // Directories that are not the agent's own.
      {"spool open to another user",
       [&](config::Config& c) {
         c.agent.zarn.spool_dir = dir_.Sub("shared");
         std::filesystem::create_directories(dir_.Sub("shared"));
         ASSERT_EQ(::chmod(dir_.Sub("shared").c_str(), 0777), 0);
         // Only root can give it away; the mode alone is refused too.
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(dir_.Sub("shared").c_str(), kNobody, kNobody), 0);
         }
       },
       "spool dir " + dir_.Sub("shared") + ": " + dir_.Sub("shared") + " is not the agent's own directory: " +
           (::geteuid() == 0 ? fmt::format("it is owned by uid {}, not 0", kNobody)
                             : std::string("it is writable by its group or others (mode 0777)"))},
      {"link as the spool dir",
       [&](config::Config& c) {
         c.agent.zarn.spool_dir = dir_.Sub("spool-link");
         std::filesystem::create_directories(dir_.Sub("real"));
         std::filesystem::create_directory_symlink(dir_.Sub("real"), dir_.Sub("spool-link"));
       },
       "spool dir " + dir_.Sub("spool-link") + ": " + dir_.Sub("spool-link") +
           " is not the agent's own directory: it is a symbolic link"},
      {"link as a namespace",
       [&](config::Config& c) {
         c.checks.push_back(logs);
         c.agent.state_dir = dir_.Sub("state");
         std::filesystem::create_directories(dir_.Sub("state"));
         std::filesystem::create_directories(dir_.Sub("real"));
         std::filesystem::create_directory_symlink(dir_.Sub("real"), dir_.Sub("state/logs"));
       },
       "state dir " + dir_.Sub("state/logs") + ": " + dir_.Sub("state/logs") +
           " is not the agent's own directory: it is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = cfg_;
    c.change(cfg);
    StringOutput out;
    auto ran = RunAgentCheck(addons_, sensors_, out, cfg, EnvOf({}));
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().Text(), c.error);
    EXPECT_EQ(out.Text(), "");
  }
}

TEST_F(RunAgentCheckTest, AFailedWriteIsTheError) {
  FailingOutput out;
  auto ran = RunAgentCheck(addons_, sensors_, out, cfg_, EnvOf({}));
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().Text(), "write output: write /dev/stdout: broken pipe");
}

TEST_F(RunAgentCheckTest, AZarnURLNoRequestCanGoToFailsBeforeAnythingElse) {
  struct Case {
    std::string url;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"http://exa mple", R"(build request: parse "http://exa mple": invalid character " " in host name)"},
      {"http://[::1", R"(build request: parse "http://[::1": missing ']' in host)"},
      {"http://user:pw@host:99999/", R"(build request: parse "http://host:99999": invalid port ":99999" after host)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    config::Config cfg = cfg_;
    cfg.agent.zarn.url = c.url;
    StringOutput out;
    auto ran = RunAgentCheck(addons_, sensors_, out, cfg, EnvOf({}));
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().Text(), c.error);
    EXPECT_EQ(out.Text(), "");
    EXPECT_TRUE(dir_.Entries().empty());
  }
}

}  // namespace
}  // namespace rarada::cmd
