#include "sensor/servicewatch/unit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sensor/observe/canonical_hash.h"

namespace rarada::sensor::servicewatch {
namespace {

Unit Service(std::string name) {
  return Unit{.name = std::move(name), .load_state = "loaded", .active_state = "active", .sub_state = "running"};
}

TEST(CanonicalizeTest, RefusesWhatBreaksTheBoundsNamingThePosition) {
  const std::string long_name = std::string(248, 'a') + ".service";  // 256 bytes
  struct Case {
    std::string label;
    std::vector<Unit> units;
    std::int64_t budget;
    std::string want;  // empty: accepted
  };
  auto with = [](auto change) {
    Unit u = Service("a.service");
    change(u);
    return u;
  };
  const std::vector<Case> cases = {
      {"budget 0", {}, 0, "unit budget must be positive"},
      {"over budget", {Service("a.service"), Service("b.service"), Service("c.service")}, 2,
       "unit inventory exceeds budget 2"},
      {"second name without the suffix", {Service("a.service"), Service("b.socket")}, 5,
       "unit 1: invalid service unit name"},
      {"name with a slash", {Service("a/b.service")}, 5, "unit 0: invalid service unit name"},
      {"name with a line feed", {Service("a\n.service")}, 5, "unit 0: invalid service unit name"},
      {"name of 256 bytes", {Service(long_name)}, 5, ""},
      {"name of 257 bytes", {Service("a" + long_name)}, 5, "unit 0: invalid service unit name"},
      {"empty active state", {with([](Unit& u) { u.active_state = ""; })}, 5, "unit 0: invalid active state"},
      {"load state of 65 bytes", {with([](Unit& u) { u.load_state = std::string(65, 'l'); })}, 5,
       "unit 0: invalid load state"},
      {"unit hash of 63", {with([](Unit& u) { u.unit_hash = std::string(63, 'f'); })}, 5,
       "unit 0: invalid unit hash"},
      {"empty unit hash", {with([](Unit& u) { u.unit_hash = ""; })}, 5, ""},
      {"repeated name", {Service("a.service"), Service("a.service")}, 5, "duplicate unit \"a.service\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto snapshot = Canonicalize(c.units, c.budget);
    if (c.want.empty()) {
      EXPECT_TRUE(snapshot.has_value()) << snapshot.error().Text();
    } else {
      ASSERT_FALSE(snapshot.has_value());
      EXPECT_EQ(snapshot.error().Text(), c.want);
    }
  }
}

TEST(CanonicalizeTest, BoundsFreeTextsWithoutRefusingThem) {
  Unit u = Service("a.service");
  u.command = std::string(70, 'c');
  u.sub_state = std::string(63, 's') + "\xc3\xa9";  // a two-byte character across the limit
  u.result = "ab\xff\xfe" "cd";
  auto snapshot = Canonicalize({u}, 1);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().Text();
  const Unit& b = snapshot->units.at("a.service");
  EXPECT_EQ(b.command, std::string(64, 'c'));
  EXPECT_EQ(b.sub_state, std::string(63, 's'));
  EXPECT_EQ(b.result, "ab?cd");
  EXPECT_EQ(BoundText("\xe2\x82\xac ok \xff", 64), "\xe2\x82\xac ok ?");
}

TEST(CanonicalizeTest, TheHashCoversEveryFieldButNotTheOrderGiven) {
  Unit a = Service("a.service");
  Unit b = Service("b.service");
  b.n_restarts = 2;
  auto one = Canonicalize({a, b}, 2);
  auto other = Canonicalize({b, a}, 2);
  ASSERT_TRUE(one.has_value() && other.has_value());
  EXPECT_EQ(one->hash, other->hash);
  EXPECT_EQ(one->hash, observe::CanonicalHash({"a.service", "loaded", "active", "running", "", "0", "0", "0", "", "",
                                               "b.service", "loaded", "active", "running", "", "0", "0", "2", "",
                                               ""}));
  b.n_restarts = 3;
  auto restarted = Canonicalize({a, b}, 2);
  ASSERT_TRUE(restarted.has_value());
  EXPECT_NE(restarted->hash, one->hash);
  b.exec_main_code = -1;
  auto negative = Canonicalize({a, b}, 2);
  ASSERT_TRUE(negative.has_value());
  EXPECT_EQ(negative->hash, observe::CanonicalHash({"a.service", "loaded", "active", "running", "", "0", "0", "0", "",
                                                    "", "b.service", "loaded", "active", "running", "", "-1", "0",
                                                    "3", "", ""}));

  auto empty = Canonicalize({}, 5);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->units.empty());
  EXPECT_EQ(empty->hash, observe::CanonicalHash({}));
}

}  // namespace
}  // namespace rarada::sensor::servicewatch
