#include "base/strconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace rarada::base {
namespace {

enum class Want { kOk, kSyntax, kRange };

struct IntCase {
  std::string in;
  Want want;
  std::int64_t value = 0;
};

void ExpectParsedInts(const std::vector<IntCase>& cases, int base) {
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseInt64(c.in, base);
    if (c.want == Want::kOk) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.value);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    const bool syntax = c.want == Want::kSyntax;
    EXPECT_EQ(got.error().Text(), "strconv.ParseInt: parsing \"" + c.in + "\": " +
                                      (syntax ? "invalid syntax" : "value out of range"));
    EXPECT_EQ(Is(got.error(), ErrSyntax()), syntax);
    EXPECT_EQ(Is(got.error(), ErrRange()), !syntax);
  }
}

TEST(ParseInt64Test, GoGrammarAndMessages) {
  const std::vector<IntCase> cases = {
      {"0", Want::kOk, 0},
      {"42", Want::kOk, 42},
      {"+42", Want::kOk, 42},
      {"-42", Want::kOk, -42},
      {"007", Want::kOk, 7},
      {"9223372036854775807", Want::kOk, INT64_MAX},
      {"-9223372036854775808", Want::kOk, INT64_MIN},
      {"9223372036854775808", Want::kRange},
      {"-9223372036854775809", Want::kRange},
      {"18446744073709551616", Want::kRange},
      {"99999999999999999999x", Want::kRange},  // the overflow is seen first
      {"", Want::kSyntax},
      {"+", Want::kSyntax},
      {"-", Want::kSyntax},
      {" 42", Want::kSyntax},
      {"42 ", Want::kSyntax},
      {"4.2", Want::kSyntax},
      {"1_000", Want::kSyntax},
      {"0x10", Want::kSyntax},
      {"--1", Want::kSyntax},
  };
  ExpectParsedInts(cases, 10);
}

TEST(ParseInt64Test, GoLiteralsWithBaseZero) {
  const std::vector<IntCase> cases = {
      {"0", Want::kOk, 0},
      {"-0x1F", Want::kOk, -31},
      {"0X1f", Want::kOk, 31},
      {"017", Want::kOk, 15},
      {"0o17", Want::kOk, 15},
      {"0B101", Want::kOk, 5},
      {"1_000", Want::kOk, 1000},
      {"0x_1F", Want::kOk, 31},
      {"-9223372036854775808", Want::kOk, INT64_MIN},
      {"0x8000000000000000", Want::kRange},
      {"0x1FFFFFFFFFFFFFFFF", Want::kRange},
      {"0x", Want::kSyntax},
      {"08", Want::kSyntax},
      {"0b2", Want::kSyntax},
      {"_1", Want::kSyntax},
      {"1_", Want::kSyntax},
      {"1__0", Want::kSyntax},
      {"0x1p4", Want::kSyntax},
  };
  ExpectParsedInts(cases, 0);
}

TEST(ParseInt64Test, QuotesTheText) {
  auto got = ParseInt64("4\n\xff");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), R"(strconv.ParseInt: parsing "4\n\xff": invalid syntax)");
}

TEST(ParseBoolTest, GoWords) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(ParseBool(t), true);
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(ParseBool(f), false);
  }
  for (const char* bad : {"", "yes", "tRUE", " true", "2", "on"}) {
    SCOPED_TRACE(bad);
    auto got = ParseBool(bad);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), std::string("strconv.ParseBool: parsing \"") + bad + "\": invalid syntax");
    EXPECT_TRUE(Is(got.error(), ErrSyntax()));
  }
}

TEST(ParseFloat64Test, GoGrammar) {
  struct Case {
    std::string in;
    Want want;
    double value = 0;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"0", Want::kOk, 0},
      {"1.5", Want::kOk, 1.5},
      {"-1.5", Want::kOk, -1.5},
      {"+2", Want::kOk, 2},
      {".5", Want::kOk, 0.5},
      {"5.", Want::kOk, 5},
      {"1e3", Want::kOk, 1000},
      {"1E+3", Want::kOk, 1000},
      {"2.5e-3", Want::kOk, 0.0025},
      {"1_000.5", Want::kOk, 1000.5},
      {"0.1", Want::kOk, 0.1},
      {"9223372036854.775", Want::kOk, 9223372036854.775},
      {"1.7976931348623157e308", Want::kOk, 1.7976931348623157e308},
      {"0x1p-2", Want::kOk, 0.25},
      {"0X1.8P1", Want::kOk, 3},
      {"-0x.8p1", Want::kOk, -1},
      {"0x_1p0", Want::kOk, 1},
      {"0x1p-1074", Want::kOk, 4.9406564584124654e-324},
      {"inf", Want::kOk, inf},
      {"+Inf", Want::kOk, inf},
      {"-INFINITY", Want::kOk, -inf},
      // An underflow reads as zero, not as an error.
      {"1e-400", Want::kOk, 0},
      {"-2e-324", Want::kOk, -0.0},
      {"3e-324", Want::kOk, 4.9406564584124654e-324},
      {"0e99999", Want::kOk, 0},
      {"1e400", Want::kRange},
      {"-1.7976931348623159e308", Want::kRange},
      {"0x1p1024", Want::kRange},
      {"", Want::kSyntax},
      {".", Want::kSyntax},
      {"-", Want::kSyntax},
      {"e5", Want::kSyntax},
      {"1e", Want::kSyntax},
      {"1e+", Want::kSyntax},
      {"1e_1", Want::kSyntax},
      {"1.2.3", Want::kSyntax},
      {" 1", Want::kSyntax},
      {"1 ", Want::kSyntax},
      {"1__0", Want::kSyntax},
      {"_1", Want::kSyntax},
      {"1_", Want::kSyntax},
      {"0x", Want::kSyntax},
      {"0x1", Want::kSyntax},  // hexadecimal needs its p exponent
      {"0x1.8", Want::kSyntax},
      {"0x1e3", Want::kSyntax},
      {"infin", Want::kSyntax},
      {"info", Want::kSyntax},
      {"+nan", Want::kSyntax},
      {"1.5x", Want::kSyntax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseFloat64(c.in);
    if (c.want == Want::kOk) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.value);
      EXPECT_EQ(std::signbit(*got), std::signbit(c.value));
      continue;
    }
    ASSERT_FALSE(got.has_value());
    const bool syntax = c.want == Want::kSyntax;
    EXPECT_EQ(got.error().Text(), "strconv.ParseFloat: parsing \"" + c.in + "\": " +
                                      (syntax ? "invalid syntax" : "value out of range"));
    EXPECT_EQ(Is(got.error(), ErrSyntax()), syntax);
    EXPECT_EQ(Is(got.error(), ErrRange()), !syntax);
  }
}

TEST(ParseFloat64Test, NaNInAnyCase) {
  for (const char* text : {"nan", "NaN", "NAN", "nAn"}) {
    SCOPED_TRACE(text);
    auto got = ParseFloat64(text);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(std::isnan(*got));
  }
}

TEST(FormatFloatTest, GoPercentV) {
  struct Case {
    double in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {3, "3"},
      {-3, "-3"},
      {100, "100"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9223372036854.775, "9.223372036854775e+12"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloat(c.in), c.want);
  }
}

TEST(FormatFloatTest, FixedAndExponentLayouts) {
  struct Case {
    double in;
    std::string fixed;
    std::string exponent;
  };
  const std::vector<Case> cases = {
      {0, "0", "0e+00"},
      {-0.0, "-0", "-0e+00"},
      {1.5, "1.5", "1.5e+00"},
      {1e21, "1000000000000000000000", "1e+21"},
      {1.5e-7, "0.00000015", "1.5e-07"},
      {-123.25, "-123.25", "-1.2325e+02"},
      {1e100, "1" + std::string(100, '0'), "1e+100"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN"},
      {-std::numeric_limits<double>::infinity(), "-Inf", "-Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixed);
    EXPECT_EQ(FormatFloat(c.in, 'f'), c.fixed);
    EXPECT_EQ(FormatFloat(c.in, 'e'), c.exponent);
  }
}

TEST(ParseUint64Test, DigitsOnlyUpToTheFullRange) {
  EXPECT_EQ(*ParseUint64("0"), 0u);
  EXPECT_EQ(*ParseUint64("18446744073709551615"), 18446744073709551615u);
  EXPECT_EQ(ParseUint64("18446744073709551616").error().Text(),
            "strconv.ParseUint: parsing \"18446744073709551616\": value out of range");
  for (const char* bad : {"", "+1", "-1", " 1", "1_0", "0x1"}) {
    auto r = ParseUint64(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(Is(r.error(), ErrSyntax())) << bad;
  }
}

}  // namespace
}  // namespace rarada::base
