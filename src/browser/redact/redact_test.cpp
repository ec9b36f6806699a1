#include "browser/redact/redact.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "browser/wire/wire.h"
#include "redact/forms.h"

namespace rarada::browser::redact {
namespace {

using ::testing::ElementsAre;

using EnvMap = std::map<std::string, std::string>;

// Every distinct form of one value, as the redactor hides them.
std::vector<std::string> Distinct(std::string_view value) { return rarada::redact::SecretForms(value); }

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
