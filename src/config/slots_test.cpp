#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "config/config.h"

namespace rarada::config {
namespace {

using namespace std::chrono_literals;
using base::Value;
using base::ValueList;
using base::ValueMap;

TEST(SlotCost, WeighsEachAddon) {
  const double inf = std::numeric_limits<double>::infinity();
  const ValueMap oauth_step = {{"auth", Value("oauth_client_credentials")}};
  const ValueMap plain_step = {{"url", Value("https://example.com")}};
  struct Case {
    std::string name;
    std::string addon;
    ValueMap with;
    base::Duration interval;
    double weight;
    double cost;
  };
  const std::vector<Case> cases = {
      {"httpcheck with a body every 30s", "httpcheck", {{"body", Value("x")}}, 30s, 2, 4},
      {"httpcheck with an empty body", "httpcheck", {{"body", Value("")}}, 1min, 1, 1},
      {"httpcheck with a non-text body", "httpcheck", {{"body", Value(1)}}, 1min, 1, 1},
      {"browsercheck every 5m", "browsercheck", {}, 5min, 20, 4},
      {"icmpping count 10 every 1m", "icmpping", {{"count", Value(10)}}, 1min, 10, 10},
      {"icmpping count 0", "icmpping", {{"count", Value(0)}}, 1min, 3, 3},
      {"icmpping without count", "icmpping", {}, 1min, 3, 3},
      {"icmpping fractional count", "icmpping", {{"count", Value(2.5)}}, 1min, 2.5, 2.5},
      {"icmpping count as text", "icmpping", {{"count", Value(" 4 ")}}, 2min, 4, 2},
      {"icmpping count as bad text", "icmpping", {{"count", Value("four")}}, 1min, 3, 3},
      {"icmpping infinite count", "icmpping", {{"count", Value(inf)}}, 1min, 3, 3},
      {"icmpping count text inf", "icmpping", {{"count", Value("inf")}}, 1min, 3, 3},
      {"icmpping count true", "icmpping", {{"count", Value(true)}}, 1min, 3, 3},
      {"synthetic steps", "synthetic",
       {{"steps", Value(ValueList{Value(oauth_step), Value(plain_step), Value("not a step")})}},
       1min, 3, 3},
      {"synthetic without map steps", "synthetic", {{"steps", Value(ValueList{Value(1)})}}, 1min, 1,
       1},
      {"synthetic steps not a list", "synthetic", {{"steps", Value("x")}}, 1min, 1, 1},
      {"other addon every 10s", "tcpcheck", {}, 10s, 1, 6},
      {"interval not positive", "tcpcheck", {}, 0s, 1, 0},
      {"negative interval", "browsercheck", {}, -1s, 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Check check;
    check.addon = c.addon;
    check.with = c.with;
    check.interval = c.interval;
    EXPECT_DOUBLE_EQ(check.SlotWeight(), c.weight);
    EXPECT_DOUBLE_EQ(check.SlotCost(), c.cost);
  }
}

}  // namespace
}  // namespace rarada::config
