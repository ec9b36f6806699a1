#include "config/dirs.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace rarada::config {
namespace {

LookupEnv FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(UserCacheDir, FollowsXdgThenHome) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string dir;    // when it succeeds
    std::string error;  // when it fails
  };
  const std::vector<Case> cases = {
      {"xdg wins", {{"XDG_CACHE_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/xdg", ""},
      {"empty xdg falls back", {{"XDG_CACHE_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.cache", ""},
      {"home only", {{"HOME", "/home/u"}}, "/home/u/.cache", ""},
      {"relative xdg", {{"XDG_CACHE_HOME", "cache"}, {"HOME", "/home/u"}}, "",
       "path in $XDG_CACHE_HOME is relative"},
      {"neither", {}, "", "neither $XDG_CACHE_HOME nor $HOME are defined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = UserCacheDir(FakeEnv(c.env));
    if (c.error.empty()) {
      ASSERT_TRUE(dir.has_value()) << dir.error().Text();
      EXPECT_EQ(*dir, c.dir);
    } else {
      ASSERT_FALSE(dir.has_value());
      EXPECT_EQ(dir.error().Text(), c.error);
    }
  }
}

TEST(DefaultStateDirFor, IsStateBesideTheSpool) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/var/spool/q", "/var/spool/state"},
      {"q", "state"},
      {"/var/spool/q/", "/var/spool/q/state"},
      {"spool/q", "spool/state"},
      {"/q", "/state"},
      {"/", "/state"},
      {"./a//b", "a/state"},
      {"../q", "../state"},
      {"/var/spool/../q", "/var/state"},
  };
  for (const auto& [spool, state] : cases) {
    SCOPED_TRACE(spool);
    EXPECT_EQ(DefaultStateDirFor(spool), state);
  }
}

TEST(ResolveDirs, ConfiguredThenBesideTheSpoolThenTheCache) {
  const LookupEnv env = FakeEnv({{"HOME", "/home/u"}});
  Config config;
  EXPECT_EQ(ResolveSpoolDir(config, env).value(), "/home/u/.cache/quorlane-addons/spool");
  EXPECT_EQ(ResolveStateDir(config, env).value(), "/home/u/.cache/quorlane-addons/state");

  config.agent.zarn.spool_dir = "/var/spool/q";
  EXPECT_EQ(ResolveSpoolDir(config, env).value(), "/var/spool/q");
  EXPECT_EQ(ResolveStateDir(config, env).value(), "/var/spool/state");

  config.agent.state_dir = "/var/lib/q";
  EXPECT_EQ(ResolveStateDir(config, env).value(), "/var/lib/q");

  const LookupEnv trailing = FakeEnv({{"XDG_CACHE_HOME", "/xdg/"}});
  EXPECT_EQ(ResolveSpoolDir(Config{}, trailing).value(), "/xdg/quorlane-addons/spool");
}

TEST(ResolveDirs, ErrorsSayWhichDefault) {
  const LookupEnv none = FakeEnv({});
  EXPECT_EQ(ResolveSpoolDir(Config{}, none).error().Text(),
            "resolve default spool dir: neither $XDG_CACHE_HOME nor $HOME are defined");
  EXPECT_EQ(ResolveStateDir(Config{}, none).error().Text(),
            "resolve default state dir: neither $XDG_CACHE_HOME nor $HOME are defined");
}

}  // namespace
}  // namespace rarada::config
