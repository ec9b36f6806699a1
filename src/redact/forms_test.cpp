#include "redact/forms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace rarada::redact {
namespace {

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

// Beyond the eight: each JSON escaping in use, once and twice, so a text a
// server escaped and the detail renderer escaped again is found too.
TEST(SecretFormsTest, EscapedOnceMoreAsRenderedNodesAre) {
  struct Case {
    std::string value;
    std::vector<std::string> among;
  };
  const std::vector<Case> cases = {
      {"<T&K>", {"<T&K>", "\\u003cT\\u0026K\\u003e", "\\\\u003cT\\\\u0026K\\\\u003e", "%3CT%26K%3E",
                 "%3CT\\u0026K%3E"}},
      {"p\"w\\d", {"p\\\"w\\\\d", "p\\\\\\\"w\\\\\\\\d"}},
      {"a\bb\fc", {"a\\bb\\fc", "a\\u0008b\\u000cc", "a\\\\u0008b\\\\u000cc", "a\\\\bb\\\\fc"}},
      // JavaScript leaves the separator as it is while it escapes the quote.
      {"x\"\xe2\x80\xa8y", {"x\\\"\\u2028y", "x\\\"\xe2\x80\xa8y"}},
      // A browser's form encoding keeps "*" and escapes "~", where query
      // escaping does the opposite.
      {"a~* b", {"a~%2A+b", "a%7E*+b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::vector<std::string> forms = SecretForms(c.value);
    const std::set<std::string> distinct(forms.begin(), forms.end());
    EXPECT_EQ(distinct.size(), forms.size());
    for (const std::string& form : c.among) EXPECT_TRUE(distinct.contains(form)) << form;
  }
  // Letters and digits have one form whatever escapes them.
  EXPECT_EQ(SecretForms("Secret42"), std::vector<std::string>{"Secret42"});
}

// A browser removes tabs and newlines from a URL it parses, and controls
// and spaces at the URL's ends, and reads a backslash in an http(s) path as
// a slash: what it then shows holds the value in none of the eight forms.
TEST(SecretFormsTest, AsABrowserShowsAURLThatHoldsTheValue) {
  struct Case {
    std::string value;
    std::vector<std::string> among;
  };
  const std::vector<Case> cases = {
      // Saved with its newline; at the end of a query or path.
      {"hunter2-token\n", {"hunter2-token"}},
      {"two\r\nlines", {"twolines"}},
      // Leading spaces go only where the value starts the URL; in the
      // middle of one they are escaped.
      {"  spaced out ", {"spaced%20out", "%20%20spaced%20out%20", "%20%20spaced%20out", "spaced%20out%20"}},
      {"\x01\tctl\x1f", {"ctl", "%01ctl%1F", "%01ctl", "ctl%1F"}},
      // A backslash is a slash in the path only.
      {"dir\\to\\file?", {"dir/to/file%3F", "dir\\to\\file?"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::vector<std::string> forms = SecretForms(c.value);
    const std::set<std::string> distinct(forms.begin(), forms.end());
    for (const std::string& form : c.among) EXPECT_TRUE(distinct.contains(form)) << form;
  }
}

}  // namespace
}  // namespace rarada::redact
