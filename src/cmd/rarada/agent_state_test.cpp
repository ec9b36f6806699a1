#include "cmd/rarada/agent_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cmd/rarada/agent_test_support.h"

namespace rarada::cmd {
namespace {

using testing::EnvOf;
using testing::FlagAddon;
using testing::FlagSensor;
using testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class AgentStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(addons_.Register(std::make_shared<FlagAddon>("plain", false)).has_value());
    ASSERT_TRUE(addons_.Register(std::make_shared<FlagAddon>("logs", true)).has_value());
    ASSERT_TRUE(addons_.Register(std::make_shared<FlagAddon>("metrics", true)).has_value());
    ASSERT_TRUE(sensors_.Register(std::make_shared<FlagSensor>("files", true)).has_value());
    ASSERT_TRUE(sensors_.Register(std::make_shared<FlagSensor>("stream", false)).has_value());
  }

  static config::Check CheckOf(std::string id, std::string addon) {
    config::Check c;
    c.id = std::move(id);
    c.addon = std::move(addon);
    return c;
  }

  TempDir dir_;
  addon::Registry addons_;
  sensor::Registry sensors_;
};

TEST_F(AgentStateTest, NamespacesAreTheStatefulAddonsInUseAndEachStatefulSensorById) {
  config::Config cfg;
  cfg.checks = {CheckOf("a", "metrics"), CheckOf("b", "plain"), CheckOf("c", "logs"), CheckOf("d", "metrics"),
                CheckOf("e", "unknown")};
  cfg.sensors = {{"web", "files", {}}, {"s", "stream", {}}, {"etc", "files", {}}};

  EXPECT_THAT(StatefulAddonNames(addons_, cfg), ElementsAre("metrics", "logs"));
  EXPECT_THAT(StatefulNamespaces(addons_, sensors_, cfg), ElementsAre("files/etc", "files/web", "logs", "metrics"));
}

TEST_F(AgentStateTest, OpenStateDirCreatesEveryNamespaceOnlyWhenOneIsNeeded) {
  config::Config cfg;
  cfg.agent.state_dir = dir_.Sub("state");
  cfg.checks = {CheckOf("a", "plain")};
  auto none = OpenStateDir(addons_, sensors_, cfg, EnvOf({}));
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_EQ(*none, "");
  EXPECT_THAT(dir_.Entries(), IsEmpty());

  cfg.checks.push_back(CheckOf("b", "logs"));
  cfg.sensors = {{"web", "files", {}}};
  auto made = OpenStateDir(addons_, sensors_, cfg, EnvOf({}));
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  EXPECT_EQ(*made, dir_.Sub("state"));
  EXPECT_THAT(dir_.Entries(), ElementsAre("state", "state/files", "state/files/web", "state/logs"));
  for (const char* sub : {"state", "state/files", "state/files/web", "state/logs"}) {
    SCOPED_TRACE(sub);
    struct stat st {};
    ASSERT_EQ(::stat(dir_.Sub(sub).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

// What a replace cut short by a crash left in the state directory or a
// namespace is gone once the agent has opened it; the state itself stays.
TEST_F(AgentStateTest, OpenStateDirRemovesTheLeftoversOfCutShortReplaces) {
  config::Config cfg;
  cfg.agent.state_dir = dir_.Sub("state");
  cfg.checks = {CheckOf("b", "logs")};
  cfg.sensors = {{"web", "files", {}}};
  for (const char* name : {"state/assignments.json", "state/assignments.json.0123456789abcdef.tmp",
                           "state/files/web/files.json", "state/files/web/files.json.fedcba9876543210.tmp",
                           "state/logs/x.json", "state/logs/x.json.00112233445566ff.tmp", "state/logs/notes.tmp"}) {
    dir_.Write(name, "x");
  }
  auto made = OpenStateDir(addons_, sensors_, cfg, EnvOf({}));
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  EXPECT_THAT(dir_.Entries(), ElementsAre("state", "state/assignments.json", "state/files", "state/files/web",
                                          "state/files/web/files.json", "state/logs", "state/logs/notes.tmp",
                                          "state/logs/x.json"));
}

TEST_F(AgentStateTest, TheDefaultStateDirFollowsTheSpoolOrTheCacheDirectory) {
  config::Config cfg;
  cfg.checks = {CheckOf("b", "logs")};
  cfg.agent.zarn.spool_dir = dir_.Sub("q/spool");
  auto beside = OpenStateDir(addons_, sensors_, cfg, EnvOf({}));
  ASSERT_TRUE(beside.has_value()) << beside.error().Text();
  EXPECT_EQ(*beside, dir_.Sub("q/state"));

  cfg.agent.zarn.spool_dir.clear();
  auto cached = OpenStateDir(addons_, sensors_, cfg, EnvOf({{"XDG_CACHE_HOME", dir_.Sub("cache")}}));
  ASSERT_TRUE(cached.has_value()) << cached.error().Text();
  EXPECT_EQ(*cached, dir_.Sub("cache/quorlane-addons/state"));

  auto lost = OpenStateDir(addons_, sensors_, cfg, EnvOf({}));
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().Text(), "resolve default state dir: neither $XDG_CACHE_HOME nor $HOME are defined");
}

TEST_F(AgentStateTest, CreationFailuresNameTheDirectoryOrTheNamespace) {
  dir_.Write("file", "x");
  config::Config cfg;
  cfg.checks = {CheckOf("b", "logs")};
  cfg.agent.state_dir = dir_.Sub("file/state");
  auto below_file = OpenStateDir(addons_, sensors_, cfg, EnvOf({}));
  ASSERT_FALSE(below_file.has_value());
  EXPECT_THAT(below_file.error().Text(), ::testing::StartsWith("create state dir: mkdir "));

  cfg.agent.state_dir = dir_.Sub("state");
  dir_.Write("state/logs", "not a directory");
  auto ns = OpenStateDir(addons_, sensors_, cfg, EnvOf({}));
  ASSERT_FALSE(ns.has_value());
  EXPECT_THAT(ns.error().Text(), ::testing::StartsWith("create state dir for logs: mkdir "));
}

}  // namespace
}  // namespace rarada::cmd
