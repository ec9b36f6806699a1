#include "sensor/pressure/psi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "tests/support/file_text.h"

namespace rarada::sensor::pressure {
namespace {

TEST(ParsePSITest, ReadsBothClassesAsTheKernelWritesThem) {
  auto parsed = ParsePSI("memory",
                         "some avg10=1.50 avg60=0.25 avg300=0.00 total=38284898\r\n"
                         "full avg10=0.00 avg60=0.66 avg300=0.77 total=18446744073709551615");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ(parsed->at("some"), (Sample{.resource = "memory", .stall_class = "some", .avg10 = 1.5, .avg60 = 0.25,
                                        .avg300 = 0, .total = 38284898}));
  EXPECT_EQ(parsed->at("full").total, 18446744073709551615u);
  EXPECT_EQ(parsed->at("full").avg300, 0.77);
}

TEST(ParsePSITest, ALaterLineOfAClassReplacesTheEarlierOne) {
  auto parsed = ParsePSI("io", "some avg10=1 avg60=1 avg300=1 total=1\nsome avg10=2 avg60=2 avg300=2 total=2\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ(parsed->at("some").total, 2u);
}

TEST(ParsePSITest, RefusesMalformedText) {
  struct Case {
    std::string data;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"some avg10=0 avg60=0 avg300=0\n", "malformed PSI line"},
      {"some avg10=0 avg60=0 avg300=0 total=0\n\nfull avg10=0 avg60=0 avg300=0 total=0\n", "malformed PSI line"},
      {"most avg10=0 avg60=0 avg300=0 total=0", "invalid PSI class"},
      {"some avg10 avg60=0 avg300=0 total=0", "malformed PSI value"},
      {"some foo=0 avg60=0 avg300=0 total=0", "unknown PSI field \"foo\""},
      {"some avg10=0 avg60=0 avg300=0 total=-1",
       "invalid PSI total: strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"some avg10=x avg60=0 avg300=0 total=0",
       "invalid PSI avg10: strconv.ParseFloat: parsing \"x\": invalid syntax"},
      {"", "empty PSI data"},
      {std::string(70000, 'a'), "PSI line too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.substr(0, 60));
    auto parsed = ParsePSI("cpu", c.data);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().Text(), c.want);
  }
}

TEST(ParsePSITest, ReadsThisHostsPressureFiles) {
  for (const char* resource : {"cpu", "memory", "io"}) {
    SCOPED_TRACE(resource);
    auto text = rarada::testing::FileText(std::string("/proc/pressure/") + resource);
    ASSERT_TRUE(text.has_value()) << text.error().Text();
    auto parsed = ParsePSI(resource, *text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
    EXPECT_TRUE(parsed->contains("some"));
    EXPECT_EQ(parsed->at("some").resource, resource);
  }
}

}  // namespace
}  // namespace rarada::sensor::pressure
