#include "addon/traceroute/config.h"

#include <gtest/gtest.h>

namespace rarada::addon::traceroute {
namespace {

using namespace std::chrono_literals;

TEST(TracerouteConfigTest, DefaultsGiveTheArgumentsAndTheDeadline) {
  auto cfg = ParseConfig({{"host", "example.net"}});
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(TraceArgs(*cfg, net::ParseIp("192.0.2.1").value()),
            (std::vector<std::string>{"-n", "-m", "30", "-q", "3", "-w", "1", "192.0.2.1"}));
  EXPECT_EQ(WorstCase(*cfg) + kBudgetMargin, 92s);
  EXPECT_EQ(TraceArgs(*cfg, net::ParseIp("fe80::1%veth0").value()).back(), "fe80::1%veth0");

  auto tuned = ParseConfig({{"host", "h"}, {"max_hops", 64}, {"probes", "10"}, {"wait", "30s"}});
  ASSERT_TRUE(tuned.has_value()) << tuned.error().Text();
  EXPECT_EQ(TraceArgs(*tuned, net::ParseIp("::1").value()),
            (std::vector<std::string>{"-n", "-m", "64", "-q", "10", "-w", "30", "::1"}));
  EXPECT_TRUE(ParseConfig({{"host", "h"}, {"wait", 2000}}).has_value());
}

TEST(TracerouteConfigTest, ProblemsInOrder) {
  struct Case {
    std::string name;
    base::ValueMap params;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no host", {}, "param host: required"},
      {"hops 0", {{"host", "h"}, {"max_hops", 0}}, "param max_hops: 0, want 1 to 64"},
      {"hops 65", {{"host", "h"}, {"max_hops", 65}}, "param max_hops: 65, want 1 to 64"},
      {"probes 11", {{"host", "h"}, {"probes", 11}}, "param probes: 11, want 1 to 10"},
      {"wait 0", {{"host", "h"}, {"wait", "0s"}}, "param wait: want a positive duration"},
      {"wait 31s", {{"host", "h"}, {"wait", "31s"}}, "param wait: 31s, want at most 30s"},
      {"wait 1500", {{"host", "h"}, {"wait", 1500}},
       "param wait: 1.5s is not a whole number of seconds; traceroute's -w takes seconds"},
      {"unknown", {{"host", "h"}, {"port", 1}}, "unknown param(s): port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseConfig(c.params);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

TEST(TracerouteConfigTest, BudgetKeepsTwoSecondsOfMargin) {
  Config cfg;
  EXPECT_TRUE(CheckBudget(cfg, 0s).has_value());
  EXPECT_TRUE(CheckBudget(cfg, 92s).has_value());
  auto refused = CheckBudget(cfg, 60s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "params max_hops/probes/wait: worst case 1m30s (max_hops 30 \u00d7 probes 3 \u00d7 wait 1s) leaves less "
            "than 2s of margin against the check's 1m0s timeout; raise the check's timeout or lower these");
}

}  // namespace
}  // namespace rarada::addon::traceroute
