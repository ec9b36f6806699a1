#include "metric/metric.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

namespace rarada::metric {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Human, Table) {
  struct Case {
    base::Duration d;
    std::string want;
  };
  const std::vector<Case> cases = {
      {nanoseconds(-1), "0s"},
      {seconds(-5), "0s"},
      {base::kMinDuration, "0s"},
      {nanoseconds(0), "0.00ms"},
      {nanoseconds(1), "0.00ms"},
      {microseconds(250), "0.25ms"},
      {nanoseconds(999'999), "1.00ms"},  // still under 1 ms: the two-decimal form
      {milliseconds(1), "1ms"},
      {microseconds(1'499), "1ms"},
      {microseconds(1'500), "2ms"},  // a half rounds away from zero
      {milliseconds(250), "250ms"},
      {microseconds(999'600), "1s"},
      {milliseconds(1'004), "1s"},
      {milliseconds(1'005), "1.01s"},
      {milliseconds(1'230), "1.23s"},
      {milliseconds(12'500), "12.5s"},
      {microseconds(59'996'000), "1m0s"},
      {milliseconds(61'400), "1m1s"},
      {milliseconds(90'000), "1m30s"},
      {milliseconds(90'500), "1m31s"},
      {hours(1), "1h0m0s"},
      {base::kMaxDuration, "2562047h47m16.854775807s"},  // rounding up saturates, never wraps
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d.count());
    EXPECT_EQ(Human(c.d), c.want);
  }
}

// Every value under 1 ms against the two-decimal rendering of its double,
// halves included: the hand-made text must never differ by a byte.
TEST(Human, EverySubMillisecondValueMatchesTheDoubleRendering) {
  int mismatches = 0;
  for (std::int64_t ns = 0; ns < 1'000'000; ++ns) {
    const std::string want = fmt::format("{:.2f}ms", static_cast<double>(ns) / 1e6);
    const std::string got = Human(nanoseconds(ns));
    if (got != want && ++mismatches <= 5) ADD_FAILURE() << ns << "ns: got " << got << ", want " << want;
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(Millis, Table) {
  struct Case {
    base::Duration d;
    double want;
  };
  const std::vector<Case> cases = {
      {nanoseconds(0), 0},
      {nanoseconds(1'234'567), 1.235},
      {nanoseconds(1'234'499), 1.234},
      {nanoseconds(1'234'500), 1.235},  // a half rounds away from zero
      {nanoseconds(-1'234'500), -1.235},
      {nanoseconds(499), 0},
      {milliseconds(1'500), 1500},
      {seconds(90), 90'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d.count());
    EXPECT_DOUBLE_EQ(Millis(c.d), c.want);
  }
}

}  // namespace
}  // namespace rarada::metric
