#include "cmd/rarada/agent_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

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
    ASSERT_TRUE(
        addons_.Register(std::make_shared<FlagAddon>("tail", true, false, /*local_only=*/true)).has_value());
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
  EXPECT_THAT(AssignableStatefulAddonNames(addons_), ElementsAre("logs", "metrics"));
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

// An addon that runs only as an assigned check has no namespace from the
// file; what a killed run of it left is still gone once an agent that takes
// assignments has opened its state directory, before any assignment runs.
// A local-only addon is never assigned, so only a check of the file sweeps
// its directory.
TEST_F(AgentStateTest, OpenStateDirSweepsWhatAssignedChecksLeft) {
  const std::string top = "state/assignments.json.0123456789abcdef.tmp";
  const std::string logs = "state/logs/x.json.fedcba9876543210.tmp";
  const std::string metrics = "state/metrics/baseline.json.0123456789abcdef.tmp";
  const std::string tail = "state/tail/x.json.00112233445566ff.tmp";
  struct Case {
    std::string name;
    std::string agent_token_env;
    std::string channel;
    std::vector<config::Check> checks;
    bool opened;                         // a state directory is given
    std::vector<std::string> leftovers;  // what stays of top, logs, metrics and tail
  };
  const std::vector<Case> cases = {
      {"an agent credential", "AGENT_TOKEN", "", {}, true, {tail}},
      {"a fleet box", "", "fleet", {}, true, {tail}},
      {"an agent credential and a local-only check", "AGENT_TOKEN", "", {CheckOf("t", "tail")}, true, {}},
      {"no assignments", "", "", {}, false, {top, logs, metrics, tail}},
      {"no assignments, a local-only check", "", "", {CheckOf("t", "tail")}, true, {logs, metrics}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.Sub("state"));
    for (const std::string& name : {top, logs, metrics, tail}) dir_.Write(name, "x");
    dir_.Write("state/metrics/baseline.json", "{}");

    config::Config cfg;
    cfg.agent.state_dir = dir_.Sub("state");
    cfg.agent.zarn.agent_token_env = c.agent_token_env;
    cfg.agent.zarn.channel = c.channel;
    cfg.checks = c.checks;
    auto opened = OpenStateDir(addons_, sensors_, cfg, EnvOf({}));
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    EXPECT_EQ(*opened, c.opened ? dir_.Sub("state") : "");
    std::vector<std::string> files;
    for (const std::string& name : dir_.Entries()) {
      if (std::filesystem::is_regular_file(dir_.Sub(name))) files.push_back(name);
    }
    std::vector<std::string> want = c.leftovers;
    want.push_back("state/metrics/baseline.json");
    std::sort(want.begin(), want.end());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, want);
  }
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
  EXPECT_EQ(ns.error().Text(),
            "create state dir for logs: " + dir_.Sub("state/logs") + " is not the agent's own directory: it is not a directory");
}

// A directory that is not the agent's own (a link in its place, one others
// may write to) is refused at start, naming it; nothing in a link's target
// is touched, not even a leftover of the agent's own pattern.
TEST_F(AgentStateTest, OnlyTheAgentsOwnDirectoriesAreUsed) {
  namespace fs = std::filesystem;
  const std::string leftover = "state.json.0123456789abcdef.tmp";
  struct Case {
    std::string name;
    std::function<void(const std::string& state, const std::string& elsewhere)> plant;
    std::string want_err;  // "%s" for the state directory; empty: accepted
  };
  const Case cases[] = {
      {"own 0700", [](const std::string& state, const std::string&) { fs::create_directories(state); }, ""},
      {"own 0755",
       [](const std::string& state, const std::string&) {
         fs::create_directories(state + "/logs");
         fs::permissions(state, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
       },
       ""},
      {"link as the state dir",
       [](const std::string& state, const std::string& elsewhere) { fs::create_directory_symlink(elsewhere, state); },
       "state dir: %s is not the agent's own directory: it is a symbolic link"},
      {"state dir open to all",
       [](const std::string& state, const std::string&) {
         fs::create_directories(state);
         fs::permissions(state, fs::perms::all);
       },
       "state dir: %s is not the agent's own directory: it is writable by its group or others (mode 0777)"},
      {"link as a namespace",
       [](const std::string& state, const std::string& elsewhere) {
         fs::create_directories(state);
         fs::create_directory_symlink(elsewhere, state + "/logs");
       },
       "create state dir for logs: %s/logs is not the agent's own directory: it is a symbolic link"},
      {"link below a sensor's namespace",
       [](const std::string& state, const std::string& elsewhere) {
         fs::create_directories(state + "/files");
         fs::create_directory_symlink(elsewhere, state + "/files/web");
       },
       "create state dir for files/web: %s/files/web is not the agent's own directory: it is a symbolic link"},
      {"link as an assigned addon's directory",
       [](const std::string& state, const std::string& elsewhere) {
         fs::create_directories(state);
         fs::create_directory_symlink(elsewhere, state + "/metrics");
       },
       "state dir for metrics: %s/metrics is not the agent's own directory: it is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string state = dir.Sub("state");
    const std::string elsewhere = dir.Sub("elsewhere");
    fs::create_directories(elsewhere);
    dir.Write("elsewhere/" + leftover, "someone else's");
    c.plant(state, elsewhere);
    config::Config cfg;
    cfg.agent.state_dir = state;
    cfg.agent.zarn.agent_token_env = "AGT";  // takes assignments: "metrics" may be assigned
    cfg.checks = {CheckOf("b", "logs")};
    cfg.sensors = {{"web", "files", {}}};
    auto opened = OpenStateDir(addons_, sensors_, cfg, EnvOf({}));
    EXPECT_TRUE(fs::exists(elsewhere + "/" + leftover));
    if (c.want_err.empty()) {
      ASSERT_TRUE(opened.has_value()) << opened.error().Text();
      EXPECT_TRUE(fs::is_directory(state + "/files/web"));
      continue;
    }
    ASSERT_FALSE(opened.has_value());
    std::string want = c.want_err;
    want.replace(want.find("%s"), 2, state);
    EXPECT_EQ(opened.error().Text(), want);
  }
}

}  // namespace
}  // namespace rarada::cmd
