#include "exec/environment.h"

#include <gtest/gtest.h>

namespace rarada::exec {
namespace {

TEST(ChildEnvironmentTest, LaterEntriesWinAndCredentialsAreStripped) {
  struct Case {
    std::string label;
    std::vector<std::string> own;
    std::vector<std::string> extra;
    std::vector<std::string> want;
  };
  std::set<std::string> strip = {"QUORLANE_INGEST_TOKEN", "AGENT_TOKEN"};
  std::vector<Case> cases = {
      {"own unchanged", {"A=1", "B=2"}, {}, {"A=1", "B=2"}},
      {"replaced in place", {"LANG=en", "B=2"}, {"LANG=C"}, {"LANG=C", "B=2"}},
      {"appended", {"A=1"}, {"Z=9", "Z=10"}, {"A=1", "Z=10"}},
      {"stripped from own", {"QUORLANE_INGEST_TOKEN=s", "A=1", "AGENT_TOKEN=t"}, {}, {"A=1"}},
      {"stripped from extra", {"A=1"}, {"AGENT_TOKEN=t", "QUORLANE_INGEST_TOKEN=s"}, {"A=1"}},
      {"only the exact name", {"AGENT_TOKEN_X=1", "XAGENT_TOKEN=2"}, {}, {"AGENT_TOKEN_X=1", "XAGENT_TOKEN=2"}},
      {"empty value", {"A="}, {"A=", "B="}, {"A=", "B="}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ChildEnvironment(c.own, c.extra, strip), c.want);
  }
}

}  // namespace
}  // namespace rarada::exec
