#include "report/retry_after.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fake_clock.h"

namespace rarada::report {
namespace {

using namespace std::chrono_literals;

// 2024-01-02T03:04:05Z, a Tuesday.
constexpr base::WallTime kNow = base::FakeClock::kDefaultStart;

TEST(ParseRetryAfter, SecondsAndDatesClampedToADay) {
  struct Case {
    std::string value;
    base::Duration want;
  };
  const std::vector<Case> cases = {
      {"30", 30s},
      {" 30 ", 30s},
      {"+30", 30s},
      {"0", 0s},
      {"", 0s},
      {"-5", 0s},
      {"1.5", 0s},
      {"soon", 0s},
      {"86400", 24h},
      {"86401", 24h},
      {"9223372036854775807", 24h},
      {"99999999999999999999999999", 24h},
      {"Tue, 02 Jan 2024 03:05:35 GMT", 90s},
      {"tue, 02 JAN 2024 03:05:35 GMT", 90s},
      {"Tuesday, 02-Jan-24 03:05:35 GMT", 90s},
      {"Tue Jan  2 03:05:35 2024", 90s},
      {"Tue Jan 02 03:05:35 2024", 90s},
      {"Tue, 02 Jan 2024 03:04:05 GMT", 0s},
      {"Tue, 02 Jan 2024 03:04:04 GMT", 0s},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 0s},
      {"Wed, 03 Jan 2024 03:04:05 GMT", 24h},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 24h},
      {"Mon, 01 Jan 0001 00:00:00 GMT", 0s},
      {"Fri, 30 Feb 2024 00:00:00 GMT", 0s},
      {"Tue, 02 Jan 2024 24:00:00 GMT", 0s},
      {"Tue, 02 Jan 2024 03:05:35 UTC", 0s},
      {"Tue, 2 Jan 2024 03:05:35 GMT", 0s},
      {"Tue, 02 Jan 2024 03:05:35 GMT extra", 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ParseRetryAfter(c.value, kNow), c.want);
  }
}

TEST(ParseRetryAfter, ADateCountsFromThePresentInstant) {
  EXPECT_EQ(ParseRetryAfter("Tue, 02 Jan 2024 03:05:35 GMT", kNow + 500ms), 89500ms);
  EXPECT_EQ(ParseRetryAfter("Tue, 02 Jan 2024 03:04:05 GMT", kNow - 1ms), 1ms);
}

TEST(ParseHttpDate, ReadsTheThreeForms) {
  auto want = std::chrono::sys_days(std::chrono::year(1994) / 11 / 6) + 8h + 49min + 37s;
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), want);
  EXPECT_EQ(ParseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), want);
  EXPECT_EQ(ParseHttpDate("Sun Nov  6 08:49:37 1994"), want);
  EXPECT_EQ(ParseHttpDate("Sunday, 06-Nov-68 08:49:37 GMT"),
            std::chrono::sys_days(std::chrono::year(2068) / 11 / 6) + 8h + 49min + 37s);
  EXPECT_EQ(ParseHttpDate("1994-11-06T08:49:37Z"), std::nullopt);
}

}  // namespace
}  // namespace rarada::report
