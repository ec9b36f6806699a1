#include "assign/timestamp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/fake_clock.h"

namespace rarada::assign {
namespace {

using namespace std::chrono_literals;

TEST(Timestamp, FormatsInTheLocalOffset) {
  // The offset depends on the host's zone; the text must read back to the
  // same instant and carry its fraction without trailing zeros.
  const std::vector<std::pair<base::Duration, std::string>> fractions = {
      {0ns, ""}, {500ms, ".5"}, {123456789ns, ".123456789"}, {1000ns, ".000001"}};
  for (const auto& [frac, text] : fractions) {
    SCOPED_TRACE(text);
    base::WallTime t = base::FakeClock::kDefaultStart + frac;
    std::string s = FormatTimestamp(t);
    EXPECT_EQ(s.substr(19, text.size()), text) << s;
    auto back = ParseTimestamp(s);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, t);
  }
}

TEST(Timestamp, Parses) {
  const base::WallTime start = base::FakeClock::kDefaultStart;
  const std::vector<std::pair<std::string, base::WallTime>> good = {
      {"2024-01-02T03:04:05Z", start},
      {"2024-01-02T04:04:05+01:00", start},
      {"2024-01-01T21:34:05.25-05:30", start + 250ms},
      {"2024-01-02T03:04:05.1234567891Z", start + 123456789ns},
  };
  for (const auto& [text, want] : good) {
    SCOPED_TRACE(text);
    auto t = ParseTimestamp(text);
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(*t, want);
  }
  for (std::string_view text : {"", "2024-01-02", "2024-01-02T03:04:05", "2024-01-02 03:04:05Z",
                                "2024-02-30T03:04:05Z", "2024-01-02T24:00:00Z", "2024-01-02T03:04:05.Z",
                                "2024-01-02T03:04:05+0100", "2024-01-02T03:04:05Zx", "0001-01-01T00:00:00Z"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseTimestamp(text));
  }
}

}  // namespace
}  // namespace rarada::assign
