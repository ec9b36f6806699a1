#include "addon/addon.h"

#include <gtest/gtest.h>

namespace rarada::addon {
namespace {

TEST(StatusText, Table) {
  struct Case {
    int value;
    std::string_view text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {0, "unknown", false}, {1, "up", true},       {2, "degraded", true},
      {3, "down", true},     {4, "unknown", false}, {-1, "unknown", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto status = static_cast<Status>(c.value);
    EXPECT_EQ(StatusText(status), c.text);
    EXPECT_EQ(Valid(status), c.valid);
  }
}

class PlainAddon : public Addon {
 public:
  base::Expected<Result> Check(const base::Context&, const Target&) override { return Result{}; }
  Descriptor Describe() const override { return {}; }
  std::string Name() const override { return "plain"; }
};

class CheckedAddon : public PlainAddon, public Validator {
 public:
  base::Expected<void> Validate(const Target&) const override { return base::Fail("bad"); }
};

TEST(ValidatorOf, FindsTheValidatorBesideTheAddon) {
  CheckedAddon checked;
  const Validator* validator = ValidatorOf(checked);
  ASSERT_NE(validator, nullptr);
  EXPECT_EQ(validator->Validate(Target{}).error().Text(), "bad");

  PlainAddon plain;
  EXPECT_EQ(ValidatorOf(plain), nullptr);
}

TEST(UnknownError, TextPayloadAndChain) {
  const base::Error cause = base::Error::New("connection refused");
  const base::Error err = MakeUnknownError("dial_failed", cause);

  EXPECT_EQ(err.Text(), "dial_failed: connection refused");
  const UnknownError* unknown = base::As<UnknownError>(err);
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->reason, "dial_failed");
  EXPECT_TRUE(unknown->err.SameAs(cause));
  EXPECT_TRUE(base::Is(err, cause));

  // Still found after more context is wrapped around it.
  const base::Error wrapped = base::Wrap("check web", err);
  EXPECT_EQ(wrapped.Text(), "check web: dial_failed: connection refused");
  ASSERT_NE(base::As<UnknownError>(wrapped), nullptr);
  EXPECT_EQ(base::As<UnknownError>(wrapped)->reason, "dial_failed");
  EXPECT_TRUE(base::Is(wrapped, cause));
}

TEST(UnknownError, FindsTypedErrorsDeeperInTheCause) {
  const base::Error inner = MakeBrowserRunError(base::Error::New("timeout"), R"({"id":"bc-1"})");
  const base::Error err = MakeUnknownError("browser", inner);
  ASSERT_NE(base::As<BrowserRunError>(err), nullptr);
  EXPECT_EQ(base::As<BrowserRunError>(err)->run, R"({"id":"bc-1"})");
}

TEST(BrowserRunError, TextIsTheCauseAndCarriesTheRun) {
  const base::Error cause = base::Error::New("step 2 failed");
  const base::Error err = MakeBrowserRunError(cause, R"({"run_id":"bc-0123"})");

  EXPECT_EQ(err.Text(), "step 2 failed");
  EXPECT_TRUE(base::Is(err, cause));
  const BrowserRunError* run = base::As<BrowserRunError>(err);
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->run, R"({"run_id":"bc-0123"})");
  EXPECT_TRUE(run->err.SameAs(cause));
  EXPECT_EQ(base::As<UnknownError>(err), nullptr);
}

}  // namespace
}  // namespace rarada::addon
