#include "browser/redact/redact.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "browser/wire/wire.h"

namespace rarada::browser::redact {
namespace {

using ::testing::ElementsAre;

using EnvMap = std::map<std::string, std::string>;

std::set<std::string> Distinct(std::string_view value) {
  auto forms = ValueForms(value);
  return std::set<std::string>(forms.begin(), forms.end());
}

TEST(ValueFormsTest, EachFormOfAValue) {
  struct Case {
    std::string value;
    std::array<std::string, 8> forms;
  };
  const std::vector<Case> cases = {
      {"a b&c", {"a b&c", "a b&c", "a b\\u0026c", "a%20b%26c", "a+b%26c", "a%20b&c", "a%20b&c", "a%20b&c"}},
      {"q\"<\\\n\b\f\x01\t",
       {"q\"<\\\n\b\f\x01\t", "q\\\"<\\\\\\n\\b\\f\\u0001\\t", "q\\\"\\u003c\\\\\\n\\b\\f\\u0001\\t",
        "q%22%3C%5C%0A%08%0C%01%09", "q%22%3C%5C%0A%08%0C%01%09", "q%22%3C%5C%0A%08%0C%01%09",
        "q%22%3C\\%0A%08%0C%01%09", "q%22%3C\\%0A%08%0C%01%09"}},
      {"x/'?`{}#~*()!$+=:@",
       {"x/'?`{}#~*()!$+=:@", "x/'?`{}#~*()!$+=:@", "x/'?`{}#~*()!$+=:@",
        "x%2F'%3F%60%7B%7D%23~*()!%24%2B%3D%3A%40", "x%2F%27%3F%60%7B%7D%23~%2A%28%29%21%24%2B%3D%3A%40",
        "x%2F%27%3F%60%7B%7D%23~%2A%28%29%21$+=:@", "x/%27?`{}%23~*()!$+=:@", "x/'%3F%60%7B%7D%23~*()!$+=:@"}},
      {"\xc3\xa9\xe2\x80\xa8",  // é and the line separator
       {"\xc3\xa9\xe2\x80\xa8", "\xc3\xa9\\u2028", "\xc3\xa9\\u2028", "%C3%A9%E2%80%A8", "%C3%A9%E2%80%A8",
        "%C3%A9%E2%80%A8", "%C3%A9%E2%80%A8", "%C3%A9%E2%80%A8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ValueForms(c.value), c.forms);
  }
}

TEST(ValueFormsTest, DistinctForms) {
  EXPECT_EQ(Distinct("Secret42").size(), 1u);
  EXPECT_EQ(Distinct("a b&c").size(), 5u);
}

TEST(RedactorTest, ShortValuesMakeNoRedactor) {
  Redactor redactor(EnvMap({{"PIN", "123"}, {"EMPTY", ""}}));
  EXPECT_TRUE(redactor.empty());
  EXPECT_EQ(redactor.Hide("pin 123 entered"), "pin 123 entered");
}

TEST(RedactorTest, HidesEveryFormFoundInAText) {
  Redactor redactor(EnvMap({{"PASSWORD", "a b&c"}, {"PIN", "123"}}));
  for (const std::string& form : Distinct("a b&c")) {
    SCOPED_TRACE(form);
    EXPECT_EQ(redactor.Hide("sent " + form + " with pin 123"), "sent [redacted] with pin 123");
  }
  EXPECT_EQ(redactor.Hide("Secret42Secret42"), "Secret42Secret42");
  Redactor alnum(EnvMap({{"TOKEN", "Secret42"}}));
  EXPECT_EQ(alnum.Hide("Secret42Secret42 and ?t=Secret42"), "[redacted][redacted] and ?t=[redacted]");
}

// One pass, longest first: a value that holds another goes whole, and
// what was replaced is not looked at again.
TEST(RedactorTest, ALongerValueGoesWhole) {
  Redactor redactor(EnvMap({{"USER", "alice"}, {"LOGIN", "alice:wonder land"}}));
  EXPECT_EQ(redactor.Hide("as alice:wonder land then alice"), "as [redacted] then [redacted]");
  // The longer value's query form holds the shorter value too.
  EXPECT_EQ(redactor.Hide("?u=alice%3Awonder+land"), "?u=[redacted]");
  Redactor overlap(EnvMap({{"A", "abcd"}, {"B", "cdef"}}));
  EXPECT_EQ(overlap.Hide("abcdef"), "[redacted]ef");
}

TEST(RedactorTest, HidesInStepsAndTheErrorOnly) {
  Redactor redactor(EnvMap({{"TOKEN", "hunter22"}}));
  browser::wire::Response r{.outcome = "down",
                            .steps = {{.name = "login hunter22", .status = "down", .ms = 5, .error = "bad hunter22"}},
                            .total_ms = 5,
                            .error = "quoted {\"t\":\"hunter22\"}",
                            .run_id = "bc-0123456789abcdef01234567",
                            .vitals = std::nullopt,
                            .artifacts = {}};
  redactor.HideIn(r);
  ASSERT_EQ(r.steps.size(), 1u);
  EXPECT_EQ(r.steps[0].name, "login [redacted]");
  EXPECT_EQ(r.steps[0].error, "bad [redacted]");
  EXPECT_EQ(r.error, "quoted {\"t\":\"[redacted]\"}");
  EXPECT_EQ(r.run_id, "bc-0123456789abcdef01234567");
  EXPECT_EQ(r.outcome, "down");
  EXPECT_EQ(r.total_ms, 5);
}

}  // namespace
}  // namespace rarada::browser::redact
