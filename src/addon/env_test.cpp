#include "addon/env.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "addon/env_format.h"
#include "base/log.h"

namespace rarada::addon {
namespace {

using Values = std::map<std::string, std::string>;

TEST(EnvDigest, Table) {
  struct Case {
    std::string name;
    Values values;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty", {}, ""},
      // Names in byte order whatever the insertion order: "1:A1:11:B1:2".
      {"two entries", {{"B", "2"}, {"A", "1"}},
       "a6df947ad57366918e6c5b68ab6c0ab3a5c7d80c8acbd96b078388e0f47086e4"},
      // "1:A3:xyz"
      {"one entry", {{"A", "xyz"}}, "7d42eca5f2bab7d1b531393abc8e2cdf65a79e76aca73c11ea452c853ff361d3"},
      // Upper case sorts before lower case: "1:Z1:11:a1:2".
      {"byte order", {{"a", "2"}, {"Z", "1"}},
       "5686966621a9984fb549d30542a324929c5d4ddb3b27c6f568a8252a433d432d"},
      // Lengths count bytes, not characters: "2:é2:ü".
      {"utf-8 lengths in bytes", {{"\xc3\xa9", "\xc3\xbc"}},
       "a28cef0b3af02f4586f117b39429137c83eecf513099f1571100510af44eda1b"},
      // "1:a3:b:c" and "3:a:b1:c": the length prefixes keep these apart.
      {"colon in value", {{"a", "b:c"}}, "804536b63b049b4dcd2bcfedd2982e9b28736d83fdfeda47d3f05ddfad7b3532"},
      {"colon in name", {{"a:b", "c"}}, "1c2de18a3ef3c0cdcce3495f7903aff96f0fa91c6a862095865919b9be96554b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Env(c.values).Digest(), c.want);
  }
}

TEST(EnvDigest, EntryWithEmptyValueIsNotTheEmptyEnv) {
  EXPECT_NE(Env(Values{{"A", ""}}).Digest(), "");
}

TEST(EnvRedaction, EveryTextFormHidesTheValues) {
  const Env env(Values{{"TOKEN", "s3cr3t-value"}, {"PASSWORD", "hunter2"}});

  std::ostringstream debug;
  debug << env;
  const base::LogAttr attr("env", env);

  struct Form {
    std::string name;
    std::string text;
  };
  const std::vector<Form> forms = {
      {"String", env.String()},
      {"fmt", fmt::format("{}", env)},
      {"fmt padded", fmt::format("{:>14}", env)},
      {"ostream", debug.str()},
      {"log attribute", attr.value},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.text.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(f.text.find("hunter2"), std::string::npos);
    EXPECT_NE(f.text.find("[2 redacted]"), std::string::npos) << f.text;
  }
  EXPECT_EQ(env.String(), "[2 redacted]");
  EXPECT_EQ(attr.value, "[2 redacted]");
}

TEST(EnvRedaction, CountsEntries) {
  EXPECT_EQ(Env().String(), "[0 redacted]");
  EXPECT_EQ(Env(Values{{"A", "1"}}).String(), "[1 redacted]");
}

TEST(EnvPlain, GivesTheValues) {
  const Env env(Values{{"A", "1"}});
  EXPECT_EQ(env.Plain().at("A"), "1");
  EXPECT_TRUE(Env().Plain().empty());
  EXPECT_TRUE(Env().empty());
  EXPECT_EQ(Env(), Env(Values{}));
}

}  // namespace
}  // namespace rarada::addon
