#include "base/duration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"

namespace rarada::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(ParseDurationTest, Accepts) {
  struct Case {
    std::string in;
    Duration want;
  };
  const std::vector<Case> cases = {
      {"0", Duration::zero()},
      {"-0", Duration::zero()},
      {"+0", Duration::zero()},
      {"0s", Duration::zero()},
      {"5s", seconds(5)},
      {"+5s", seconds(5)},
      {"-5s", seconds(-5)},
      {"1.5s", milliseconds(1500)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"1h30m", minutes(90)},
      {"1h1h", hours(2)},
      {"2h45m10.5s", hours(2) + minutes(45) + milliseconds(10500)},
      {"1ms2us3ns", nanoseconds(1'002'003)},
      {"3us", microseconds(3)},
      {"3\u00b5s", microseconds(3)},
      {"3\u03bcs", microseconds(3)},
      {"1.000000001s", nanoseconds(1'000'000'001)},
      {"0.0000000009s", Duration::zero()},  // below a nanosecond truncates
      {"0.1h", minutes(6)},
      {"1.00000000000000000000000000001h", hours(1)},  // excess digits only stop adding precision
      {"9223372036854775807ns", kMaxDuration},
      {"-9223372036854775808ns", kMinDuration},
      {"2562047h47m16.854775807s", kMaxDuration},
      {"-2562047h47m16.854775808s", kMinDuration},
      {"-4611686018427387904ns4611686018427387904ns", kMinDuration},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->count(), c.want.count());
  }
}

TEST(ParseDurationTest, Refuses) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"+", R"(time: invalid duration "+")"},
      {".", R"(time: invalid duration ".")"},
      {"-.s", R"(time: invalid duration "-.s")"},
      {"s", R"(time: invalid duration "s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1h5", R"(time: missing unit in duration "1h5")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"5x", R"(time: unknown unit "x" in duration "5x")"},
      {"1e3s", R"(time: unknown unit "e" in duration "1e3s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"3\xc2\xb5x", "time: unknown unit \"\xc2\xb5x\" in duration \"3\xc2\xb5x\""},
      {"3\xffs", R"(time: unknown unit "\xffs" in duration "3\xffs")"},
      {"1s\n", R"(time: unknown unit "s\n" in duration "1s\n")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"123456789012345678901234567890ns", R"(time: invalid duration "123456789012345678901234567890ns")"},
      {"9223372036854775807ns1ns", R"(time: invalid duration "9223372036854775807ns1ns")"},
      // The two halves add up to exactly 2^64: a sum that wraps to zero
      // must not read as a valid duration.
      {"9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "9223372036854775808ns9223372036854775808ns")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << got->count();
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(FormatDurationTest, GoText) {
  struct Case {
    Duration in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Duration::zero(), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(-1), "-1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1000), "1\u00b5s"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {microseconds(500), "500\u00b5s"},
      {nanoseconds(999'999), "999.999\u00b5s"},
      {milliseconds(1), "1ms"},
      {microseconds(1500), "1.5ms"},
      {milliseconds(250), "250ms"},
      {nanoseconds(999'999'999), "999.999999ms"},
      {seconds(1), "1s"},
      {milliseconds(1230), "1.23s"},
      {nanoseconds(1'000'000'001), "1.000000001s"},
      {seconds(59), "59s"},
      {seconds(60), "1m0s"},
      {seconds(90), "1m30s"},
      {hours(1), "1h0m0s"},
      {hours(2), "2h0m0s"},
      {hours(1) + milliseconds(5500), "1h0m5.5s"},
      {-(hours(1) + minutes(1)), "-1h1m0s"},
      {kMaxDuration, "2562047h47m16.854775807s"},
      {kMinDuration, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.in), c.want);
    EXPECT_EQ(fmt::format("{}", c.in), c.want);
  }
}

TEST(FormatDurationTest, ReadsBack) {
  const std::vector<Duration> cases = {nanoseconds(1),  microseconds(1500), milliseconds(1230),
                                       hours(1) + milliseconds(5500), kMaxDuration, kMinDuration,
                                       -seconds(90)};
  for (Duration d : cases) {
    SCOPED_TRACE(FormatDuration(d));
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->count(), d.count());
  }
}

TEST(RoundDurationTest, HalfAwayFromZeroAndSaturating) {
  struct Case {
    Duration in;
    Duration unit;
    Duration want;
  };
  const std::vector<Case> cases = {
      {nanoseconds(1'234'567), microseconds(1), nanoseconds(1'235'000)},
      {nanoseconds(1'234'499), microseconds(1), nanoseconds(1'234'000)},
      {nanoseconds(1'500), microseconds(1), microseconds(2)},
      {nanoseconds(-1'500), microseconds(1), microseconds(-2)},
      {nanoseconds(-1'499), microseconds(1), microseconds(-1)},
      {milliseconds(1005), milliseconds(10), milliseconds(1010)},
      {milliseconds(1004), milliseconds(10), milliseconds(1000)},
      {milliseconds(59996), milliseconds(10), seconds(60)},
      {seconds(61) + milliseconds(400), seconds(1), seconds(61)},
      {seconds(7), seconds(7), seconds(7)},
      {Duration::zero(), seconds(1), Duration::zero()},
      // A unit of zero or below leaves the duration alone.
      {milliseconds(1234), Duration::zero(), milliseconds(1234)},
      {milliseconds(1234), nanoseconds(-5), milliseconds(1234)},
      // Rounding beyond the range stays at the extreme of that sign.
      {kMaxDuration, seconds(1), kMaxDuration},
      {kMinDuration, seconds(1), kMinDuration},
      {kMaxDuration - nanoseconds(10), hours(1), kMaxDuration},
      {kMaxDuration, kMaxDuration, kMaxDuration},
      {kMinDuration, kMaxDuration, -kMaxDuration},
      {kMinDuration + nanoseconds(1), kMaxDuration, -kMaxDuration},
      {kMaxDuration, nanoseconds(1), kMaxDuration},
      {kMinDuration, nanoseconds(2), kMinDuration},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FormatDuration(c.in) + " to " + FormatDuration(c.unit));
    EXPECT_EQ(RoundDuration(c.in, c.unit).count(), c.want.count());
  }
}

}  // namespace
}  // namespace rarada::base
