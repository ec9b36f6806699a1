#include "param/param.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/strconv.h"

namespace rarada::param {
namespace {

using base::Value;
using base::ValueList;
using base::ValueMap;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One value under the key "k" and what the reader must make of it: the
// value when `err` is empty, else exactly that error (with the zero value
// and present false).
template <class T>
struct Case {
  Case(std::string n, Value v, T w, std::string e = "")
      : name(std::move(n)), value(std::move(v)), want(std::move(w)), err(std::move(e)) {}
  std::string name;
  Value value;
  T want;
  std::string err;
};

template <class T, class Reader>
void RunCases(Reader reader, const std::vector<Case<T>>& cases) {
  for (const Case<T>& c : cases) {
    SCOPED_TRACE(c.name);
    const ValueMap params{{"k", c.value}, {"other", Value("x")}};
    const Read<T> got = reader(params, "k");
    if (c.err.empty()) {
      EXPECT_FALSE(got.err) << got.err.Text();
      EXPECT_TRUE(got.present);
      EXPECT_EQ(got.value, c.want);
    } else {
      ASSERT_TRUE(got.err);
      EXPECT_EQ(got.err.Text(), c.err);
      EXPECT_FALSE(got.present);
      EXPECT_EQ(got.value, T{});
    }
  }
}

TEST(Readers, AbsentKeyIsZeroNotPresentNoError) {
  const ValueMap params{{"other", Value(5)}};
  auto expect_absent = [](const auto& got) {
    EXPECT_FALSE(got.present);
    EXPECT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.value, std::decay_t<decltype(got.value)>{});
  };
  expect_absent(String(params, "k"));
  expect_absent(Bool(params, "k"));
  expect_absent(Int(params, "k"));
  expect_absent(Duration(params, "k"));
  expect_absent(IntList(params, "k"));
  expect_absent(StringList(params, "k"));
  expect_absent(StringMap(params, "k"));
  expect_absent(String(ValueMap{}, "k"));
}

TEST(String, Table) {
  RunCases<std::string>(String, {
      {"text unchanged, not trimmed", Value("  a b "), "  a b "},
      {"empty text", Value(""), ""},
      {"null from a key with no value", Value(), {}, "param k: want a string, got <nil>"},
      {"integer", Value(5), {}, "param k: want a string, got int"},
      {"float", Value(1.5), {}, "param k: want a string, got float64"},
      {"list", Value(ValueList{Value("a")}), {}, "param k: want a string, got []interface {}"},
  });
}

TEST(Bool, Table) {
  std::vector<Case<bool>> cases = {
      {"bool true", Value(true), true},
      {"bool false", Value(false), false},
      {"integer", Value(1), {}, "param k: want a bool, got int"},
      {"null", Value(), {}, "param k: want a bool, got <nil>"},
      {"other text", Value("yes"), {}, "param k: strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {"text is not trimmed", Value(" true"), {},
       "param k: strconv.ParseBool: parsing \" true\": invalid syntax"},
  };
  for (const char* text : {"1", "t", "T", "TRUE", "true", "True"}) cases.push_back({text, Value(text), true});
  for (const char* text : {"0", "f", "F", "FALSE", "false", "False"}) cases.push_back({text, Value(text), false});
  RunCases<bool>(Bool, cases);
}

TEST(Int, Table) {
  RunCases<std::int64_t>(Int, {
      {"integer", Value(std::int64_t{-7}), -7},
      {"largest integer", Value(std::numeric_limits<std::int64_t>::max()),
       std::numeric_limits<std::int64_t>::max()},
      {"text with blanks", Value(" 42 "), 42},
      {"text with a tab and a sign", Value("\t+42\n"), 42},
      {"negative text", Value("-42"), -42},
      {"float truncated", Value(4.9), 4},
      {"negative float truncated toward zero", Value(-4.9), -4},
      {"float -2^63", Value(-0x1p63), std::numeric_limits<std::int64_t>::min()},
      {"largest float below 2^63", Value(0x1.fffffffffffffp62), 9223372036854774784},
      {"fraction text", Value("4.2"), {}, "param k: strconv.ParseInt: parsing \"4.2\": invalid syntax"},
      {"text beyond int64", Value("9223372036854775808"), {},
       "param k: strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"empty text", Value(""), {}, "param k: strconv.ParseInt: parsing \"\": invalid syntax"},
      {"bool", Value(true), {}, "param k: want an integer, got bool"},
      {"null", Value(), {}, "param k: want an integer, got <nil>"},
      {"map", Value(ValueMap{}), {}, "param k: want an integer, got map[string]interface {}"},
      // Floats with no integer to truncate to are refused, never converted.
      {"NaN", Value(kNaN), {}, "param k: NaN is not a representable integer"},
      {"+Inf", Value(kInf), {}, "param k: +Inf is not a representable integer"},
      {"-Inf", Value(-kInf), {}, "param k: -Inf is not a representable integer"},
      {"float 2^63", Value(0x1p63), {}, "param k: 9.223372036854776e+18 is not a representable integer"},
      {"float 1e30", Value(1e30), {}, "param k: 1e+30 is not a representable integer"},
      {"float below -2^63", Value(-0x1.0000000000001p63), {},
       "param k: -9.223372036854778e+18 is not a representable integer"},
  });
}

TEST(Int, ConversionErrorKeepsItsCause) {
  const Read<std::int64_t> got = Int(ValueMap{{"port", Value("x")}}, "port");
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(base::Is(got.err, base::ErrSyntax()));
  const Read<std::int64_t> big = Int(ValueMap{{"port", Value("99999999999999999999")}}, "port");
  EXPECT_TRUE(base::Is(big.err, base::ErrRange()));
}

TEST(Duration, Table) {
  RunCases<base::Duration>(Duration, {
      {"integer milliseconds", Value(1500), milliseconds(1500)},
      {"negative integer milliseconds", Value(-250), milliseconds(-250)},
      {"float milliseconds", Value(0.5), microseconds(500)},
      {"negative float milliseconds", Value(-1.25), microseconds(-1250)},
      {"float below a nanosecond", Value(1e-7), nanoseconds(0)},
      {"duration text", Value("90s"), seconds(90)},
      {"compound duration text", Value("1h30m"), std::chrono::minutes(90)},
      {"largest integer milliseconds", Value(std::int64_t{9223372036854}),
       nanoseconds(9223372036854000000)},
      {"smallest integer milliseconds", Value(std::int64_t{-9223372036854}),
       nanoseconds(-9223372036854000000)},
      // The rounded product reaches 2^63 here; the exact one does not.
      {"largest float milliseconds", Value(9223372036854.775), nanoseconds(9223372036854775390)},
      {"smallest float milliseconds", Value(-9223372036854.775), nanoseconds(-9223372036854775390)},
      {"integer one above the limit", Value(std::int64_t{9223372036855}), {},
       "param k: duration 9223372036855ms is outside the \u00b19223372036854ms a duration can hold"},
      {"integer one below the limit", Value(std::int64_t{-9223372036855}), {},
       "param k: duration -9223372036855ms is outside the \u00b19223372036854ms a duration can hold"},
      {"largest integer", Value(std::numeric_limits<std::int64_t>::max()), {},
       "param k: duration 9223372036854775807ms is outside the \u00b19223372036854ms a duration can "
       "hold"},
      {"float above the limit", Value(9223372036854.78), {},
       "param k: duration 9223372036854.78ms is outside the \u00b19223372036854.775ms a duration can "
       "hold"},
      {"float below the limit", Value(-1e300), {},
       "param k: duration -1" + std::string(300, '0') +
           "ms is outside the \u00b19223372036854.775ms a duration can hold"},
      {"NaN", Value(kNaN), {}, "param k: want a duration, got NaN"},
      {"+Inf", Value(kInf), {}, "param k: want a duration, got +Inf"},
      {"-Inf", Value(-kInf), {}, "param k: want a duration, got -Inf"},
      {"bool", Value(false), {}, "param k: want a duration, got bool"},
      {"null", Value(), {}, "param k: want a duration, got <nil>"},
      {"list", Value(ValueList{}), {}, "param k: want a duration, got []interface {}"},
  });
}

TEST(Duration, TextErrorsWrapTheDurationReader) {
  for (const char* text : {"1500", "", " 5s", "5 s", "3x"}) {
    SCOPED_TRACE(text);
    const Read<base::Duration> got = Duration(ValueMap{{"timeout", Value(text)}}, "timeout");
    ASSERT_TRUE(got.err);
    EXPECT_FALSE(got.present);
    const auto direct = base::ParseDuration(text);
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(got.err.Text(), "param timeout: " + direct.error().Text());
  }
}

TEST(IntList, Table) {
  using List = std::vector<std::int64_t>;
  RunCases<List>(IntList, {
      {"comma text with empty items", Value("22, 80,,443 "), List{22, 80, 443}},
      {"empty text", Value(""), List{}},
      {"only commas", Value(" , ,"), List{}},
      {"one integer", Value(7), List{7}},
      {"one float", Value(8.0), List{8}},
      {"mixed list", Value(ValueList{Value(1), Value("2"), Value(3.7)}), List{1, 2, 3}},
      {"list text item trimmed", Value(ValueList{Value(" 5 ")}), List{5}},
      {"empty list", Value(ValueList{}), List{}},
      {"bad text item", Value("22,x,80"), {}, "param k: strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"bad list text item", Value(ValueList{Value(1), Value("4.5")}), {},
       "param k: strconv.ParseInt: parsing \"4.5\": invalid syntax"},
      {"bool list item", Value(ValueList{Value(true)}), {}, "param k: want integers, got bool"},
      {"first bad list item wins", Value(ValueList{Value(1), Value(), Value(true)}), {},
       "param k: want integers, got <nil>"},
      {"nested list item", Value(ValueList{Value(ValueList{})}), {},
       "param k: want integers, got []interface {}"},
      {"NaN list item", Value(ValueList{Value(kNaN)}), {}, "param k: NaN is not a representable integer"},
      {"lone infinite float", Value(kInf), {}, "param k: +Inf is not a representable integer"},
      {"bool", Value(true), {}, "param k: want a list of integers, got bool"},
      {"map", Value(ValueMap{}), {}, "param k: want a list of integers, got map[string]interface {}"},
  });
}

TEST(StringList, Table) {
  using List = std::vector<std::string>;
  RunCases<List>(StringList, {
      {"comma text", Value(" a, ,b"), List{"a", "b"}},
      {"empty text", Value(""), List{}},
      {"list kept as given", Value(ValueList{Value("x"), Value(" y ")}), List{"x", " y "}},
      {"empty list", Value(ValueList{}), List{}},
      {"integer list item", Value(ValueList{Value(1)}), {}, "param k: want strings, got int"},
      {"null list item", Value(ValueList{Value("a"), Value()}), {}, "param k: want strings, got <nil>"},
      {"integer", Value(1), {}, "param k: want a list of strings, got int"},
      {"map", Value(ValueMap{}), {}, "param k: want a list of strings, got map[string]interface {}"},
  });
}

TEST(StringMap, Table) {
  using Map = std::map<std::string, std::string>;
  RunCases<Map>(StringMap, {
      {"texts", Value(ValueMap{{"A", Value("1")}, {"B", Value("")}}), Map{{"A", "1"}, {"B", ""}}},
      {"empty map", Value(ValueMap{}), Map{}},
      {"integer value", Value(ValueMap{{"A", Value("1")}, {"B", Value(2)}}), {},
       "param k.B: want a string, got int"},
      {"nested map value", Value(ValueMap{{"A", Value(ValueMap{})}}), {},
       "param k.A: want a string, got map[string]interface {}"},
      {"text", Value("A=1"), {}, "param k: want a string map, got string"},
      {"list", Value(ValueList{}), {}, "param k: want a string map, got []interface {}"},
  });
}

TEST(RejectUnknown, Table) {
  struct RejectCase {
    std::string name;
    ValueMap params;
    std::vector<std::string_view> known;
    std::string err;  // empty: accepted
  };
  const std::vector<RejectCase> cases = {
      {"all known", {{"url", Value("x")}, {"timeout", Value(5)}}, {"url", "timeout", "method"}, ""},
      {"empty map", {}, {"url"}, ""},
      {"unknown sorted", {{"zeta", Value(1)}, {"url", Value("x")}, {"alpha", Value()}}, {"url"},
       "unknown param(s): alpha, zeta"},
      {"byte order", {{"b", Value(1)}, {"B", Value(1)}, {"a", Value(1)}}, {}, "unknown param(s): B, a, b"},
      {"one unknown", {{"urll", Value("x")}}, {"url"}, "unknown param(s): urll"},
  };
  for (const RejectCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = RejectUnknown(c.params, std::span<const std::string_view>(c.known));
    if (c.err.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Text();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

TEST(RejectUnknown, TakesABracedList) {
  const ValueMap params{{"url", Value("x")}, {"extra", Value(1)}};
  EXPECT_TRUE(RejectUnknown(params, {"url", "extra"}).has_value());
  EXPECT_EQ(RejectUnknown(params, {"url"}).error().Text(), "unknown param(s): extra");
}

}  // namespace
}  // namespace rarada::param
