#include "addon/addon.h"

#include <gtest/gtest.h>

#include "base/context.h"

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

// Reads `port` and counts its reads; each run reports the port it was given.
class CountingAddon final : public AddonOf<std::string> {
 public:
  Descriptor Describe() const override { return {}; }
  std::string Name() const override { return "counting"; }
  mutable int reads = 0;

 private:
  base::Expected<std::string> Read(const Target& target) const override {
    ++reads;
    auto port = target.params.find("port");
    if (port == target.params.end()) return base::Fail("param port: required");
    return port->second.AsString();
  }
  base::Expected<Result> Check(const base::Context&, const Target&, const std::string& port) override {
    Result result;
    result.status = Status::kUp;
    result.labels["port"] = port;
    return result;
  }
};

// Runs read nothing of the params: a Target whose params changed or went
// still runs on what was read, and only Prepare reads.
TEST(AddonOf, SettingsAreReadOnceAndEveryRunGetsThem) {
  CountingAddon addon;
  Target target;
  target.params = {{"port", base::Value("443")}};
  auto prepared = addon.Prepare(target);
  ASSERT_TRUE(prepared) << prepared.error().Text();
  target.params.clear();
  for (int run = 0; run < 3; ++run) {
    auto result = (*prepared)->Check(base::Background(), target);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->labels["port"], "443");
  }
  EXPECT_EQ(addon.reads, 1);
}

TEST(AddonOf, ValidateAndCheckOnceReportTheReadingsProblem) {
  CountingAddon addon;
  EXPECT_EQ(addon.Validate(Target{}).error().Text(), "param port: required");
  EXPECT_EQ(CheckOnce(addon, base::Background(), Target{}).error().Text(), "param port: required");

  Target target;
  target.params = {{"port", base::Value("22")}};
  EXPECT_TRUE(addon.Validate(target));
  auto once = CheckOnce(addon, base::Background(), target);
  ASSERT_TRUE(once);
  EXPECT_EQ(once->labels["port"], "22");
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
