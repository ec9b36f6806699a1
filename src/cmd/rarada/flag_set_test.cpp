#include "cmd/rarada/flag_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/text.h"
#include "cmd/rarada/test_output.h"

namespace rarada::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

constexpr std::string_view kUsage = "usage: test [flags]\n\nflags:\n  --id NAME\n";

// A repeatable flag, as --param is: every value accumulates, and a value
// without "=" is refused with the flag kind's own reason.
class ListValue : public Value {
 public:
  base::Expected<void> Set(std::string_view text) override {
    if (text.find('=') == std::string_view::npos) {
      return base::Fail("want key=value, got " + base::Quote(text));
    }
    values.emplace_back(text);
    return {};
  }
  std::string String() const override { return base::Join(values, ","); }
  std::vector<std::string> values;
};

struct Flags {
  bool verbose = false;
  std::string id = "default";
  std::int64_t level = 400;
  base::Duration timeout{0};
  ListValue param;
};

struct Parsed {
  bool ok = false;
  std::string error;
  std::string diagnostics;
  std::vector<std::string> positional;
};

Parsed ParseInto(Flags& flags, const std::vector<std::string>& args) {
  FlagSet set("test", std::string(kUsage));
  set.BoolVar(flags.verbose, "verbose");
  set.StringVar(flags.id, "id");
  set.Int64Var(flags.level, "level");
  set.DurationVar(flags.timeout, "timeout");
  set.Var(flags.param, "param");
  StringOutput err;
  auto result = set.Parse(args, err);
  Parsed parsed;
  parsed.ok = result.has_value();
  if (!result) {
    parsed.error = result.error().Text();
    EXPECT_TRUE(base::Is(result.error(), ErrInvalidArguments()));
  }
  parsed.diagnostics = err.Text();
  parsed.positional.assign(set.Args().begin(), set.Args().end());
  return parsed;
}

TEST(FlagSetTest, AcceptsBothDashFormsAndBothValueForms) {
  struct Case {
    std::vector<std::string> args;
    bool verbose;
    std::string id;
    std::vector<std::string> positional;
  };
  const std::vector<Case> cases = {
      {{}, false, "default", {}},
      {{"-verbose"}, true, "default", {}},
      {{"--verbose"}, true, "default", {}},
      {{"--verbose=true"}, true, "default", {}},
      {{"-verbose=1"}, true, "default", {}},
      {{"--verbose=T"}, true, "default", {}},
      {{"--verbose=TRUE"}, true, "default", {}},
      {{"--verbose", "--verbose=false"}, false, "default", {}},
      {{"--verbose", "--verbose=F"}, false, "default", {}},
      {{"--verbose", "--verbose=0"}, false, "default", {}},
      // A boolean never takes the next argument as its value.
      {{"--verbose", "false"}, true, "default", {"false"}},
      {{"--id", "web"}, false, "web", {}},
      {{"-id", "web"}, false, "web", {}},
      {{"--id=web"}, false, "web", {}},
      {{"-id=web"}, false, "web", {}},
      {{"--id="}, false, "", {}},
      {{"--id=a=b"}, false, "a=b", {}},
      // The next argument is the value even when it looks like a flag.
      {{"--id", "--verbose"}, false, "--verbose", {}},
      {{"--id", "-"}, false, "-", {}},
      {{"--id", "a", "--id", "b"}, false, "b", {}},
      {{"--id", "web", "--verbose", "rest", "--id", "x"}, true, "web", {"rest", "--id", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    Flags flags;
    Parsed parsed = ParseInto(flags, c.args);
    EXPECT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(parsed.diagnostics, "");
    EXPECT_EQ(flags.verbose, c.verbose);
    EXPECT_EQ(flags.id, c.id);
    EXPECT_EQ(parsed.positional, c.positional);
  }
}

TEST(FlagSetTest, StopsAtTheFirstNonFlag) {
  struct Case {
    std::vector<std::string> args;
    bool verbose;
    std::vector<std::string> positional;
  };
  const std::vector<Case> cases = {
      {{"tcpcheck", "--verbose"}, false, {"tcpcheck", "--verbose"}},
      {{"--verbose", "extra", "--id", "x"}, true, {"extra", "--id", "x"}},
      {{"-", "--verbose"}, false, {"-", "--verbose"}},
      {{"--", "--verbose"}, false, {"--verbose"}},
      {{"--verbose", "--", "--", "x"}, true, {"--", "x"}},
      {{"--"}, false, {}},
      {{"", "--verbose"}, false, {"", "--verbose"}},
      // Flags end before a help request that follows a positional.
      {{"x", "-h"}, false, {"x", "-h"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    Flags flags;
    Parsed parsed = ParseInto(flags, c.args);
    EXPECT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(flags.verbose, c.verbose);
    EXPECT_EQ(parsed.positional, c.positional);
  }
}

TEST(FlagSetTest, BadFlagsWriteOneDiagnosticThenTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string diagnostic;
  };
  const std::vector<Case> cases = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"-nope=1"}, "flag provided but not defined: -nope"},
      {{"--verbose", "--Verbose"}, "flag provided but not defined: -Verbose"},
      {{"--id"}, "flag needs an argument: -id"},
      {{"--verbose", "-id"}, "flag needs an argument: -id"},
      {{"---id", "x"}, "bad flag syntax: ---id"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--="}, "bad flag syntax: --="},
      {{"--verbose=yes"}, "invalid boolean value \"yes\" for -verbose: parse error"},
      {{"--verbose="}, "invalid boolean value \"\" for -verbose: parse error"},
      {{"-verbose=true=false"}, "invalid boolean value \"true=false\" for -verbose: parse error"},
      {{"--level", "high"}, "invalid value \"high\" for flag -level: parse error"},
      {{"--level=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -level: value out of range"},
      {{"--timeout", "5"}, "invalid value \"5\" for flag -timeout: parse error"},
      {{"--param", "nokey"},
       "invalid value \"nokey\" for flag -param: want key=value, got \"nokey\""},
      {{"--param=a\tb"}, "invalid value \"a\\tb\" for flag -param: want key=value, got \"a\\tb\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    Flags flags;
    Parsed parsed = ParseInto(flags, c.args);
    EXPECT_FALSE(parsed.ok);
    EXPECT_EQ(parsed.error, "invalid arguments");
    EXPECT_EQ(parsed.diagnostics, c.diagnostic + "\n" + std::string(kUsage));
  }
}

TEST(FlagSetTest, HelpRequestsWriteOnlyTheUsage) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--h"}, {"-help"}, {"--help"}, {"-h=1"}, {"--verbose", "--help", "x"}}) {
    SCOPED_TRACE(base::Join(args, " "));
    Flags flags;
    Parsed parsed = ParseInto(flags, args);
    EXPECT_FALSE(parsed.ok);
    EXPECT_EQ(parsed.error, "invalid arguments");
    EXPECT_EQ(parsed.diagnostics, kUsage);
  }
}

TEST(FlagSetTest, DefinedFlagNamedHelpIsAnOrdinaryFlag) {
  bool help = false;
  FlagSet set("test", std::string(kUsage));
  set.BoolVar(help, "help");
  StringOutput err;
  std::vector<std::string> args = {"--help"};
  ASSERT_TRUE(set.Parse(args, err).has_value());
  EXPECT_TRUE(help);
  EXPECT_EQ(err.Text(), "");
}

TEST(FlagSetTest, RepeatableValueAccumulatesInOrder) {
  Flags flags;
  Parsed parsed = ParseInto(flags, {"--param", "a=1", "--param=b=2", "-param", "a=3"});
  ASSERT_TRUE(parsed.ok) << parsed.error;
  EXPECT_THAT(flags.param.values, ElementsAre("a=1", "b=2", "a=3"));
}

TEST(FlagSetTest, IntegersReadGoSyntax) {
  struct Case {
    std::string text;
    bool ok;
    std::int64_t want;  // when ok
    std::string reason;  // when not
  };
  const std::vector<Case> cases = {
      {"500", true, 500, ""},
      {"0", true, 0, ""},
      {"-5", true, -5, ""},
      {"+5", true, 5, ""},
      {"0x1F", true, 31, ""},
      {"0X1f", true, 31, ""},
      {"010", true, 8, ""},
      {"-010", true, -8, ""},
      {"0o17", true, 15, ""},
      {"0b101", true, 5, ""},
      {"1_000", true, 1000, ""},
      {"0x_1F", true, 31, ""},
      {"0_7", true, 7, ""},
      {"9223372036854775807", true, INT64_MAX, ""},
      {"-9223372036854775808", true, INT64_MIN, ""},
      {"9223372036854775808", false, 0, "value out of range"},
      {"-9223372036854775809", false, 0, "value out of range"},
      {"0xFFFFFFFFFFFFFFFFF", false, 0, "value out of range"},
      {"", false, 0, "parse error"},
      {"-", false, 0, "parse error"},
      {" 5", false, 0, "parse error"},
      {"5 ", false, 0, "parse error"},
      {"1.5", false, 0, "parse error"},
      {"08", false, 0, "parse error"},
      {"0x", false, 0, "parse error"},
      {"0b2", false, 0, "parse error"},
      {"_1", false, 0, "parse error"},
      {"1_", false, 0, "parse error"},
      {"1__0", false, 0, "parse error"},
      {"--5", false, 0, "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Flags flags;
    Parsed parsed = ParseInto(flags, {"--level=" + c.text});
    EXPECT_EQ(parsed.ok, c.ok) << parsed.diagnostics;
    if (c.ok) {
      EXPECT_EQ(flags.level, c.want);
    } else {
      EXPECT_EQ(flags.level, 400) << "a refused value must leave the default";
      EXPECT_EQ(parsed.diagnostics, "invalid value " + base::Quote(c.text) + " for flag -level: " +
                                        c.reason + "\n" + std::string(kUsage));
    }
  }
}

TEST(FlagSetTest, DurationsReadTheDurationText) {
  struct Case {
    std::string text;
    base::Duration want;
  };
  const std::vector<Case> cases = {
      {"1m30s", 90s}, {"1.5s", 1500ms}, {"0", 0s}, {"250ms", 250ms}, {"-2h", -2h},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Flags flags;
    Parsed parsed = ParseInto(flags, {"--timeout", c.text});
    ASSERT_TRUE(parsed.ok) << parsed.diagnostics;
    EXPECT_EQ(flags.timeout, c.want);
  }
}

TEST(FlagSetTest, UnwritableErrorOutputStillFails) {
  Flags flags;
  FlagSet set("test", std::string(kUsage));
  set.StringVar(flags.id, "id");
  FailingOutput err;
  std::vector<std::string> args = {"--nope"};
  auto result = set.Parse(args, err);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "invalid arguments");
  EXPECT_GT(err.Writes(), 0);
}

TEST(FlagSetDeathTest, DefiningANameTwiceIsAProgramFault) {
  EXPECT_DEATH(
      {
        bool a = false;
        bool b = false;
        FlagSet set("test", "");
        set.BoolVar(a, "x");
        set.BoolVar(b, "x");
      },
      "test flag redefined: x");
}

}  // namespace
}  // namespace rarada::cmd
