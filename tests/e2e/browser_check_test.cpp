// `rarada check browsercheck` as a user on a browser box runs it: the check
// dials the runner's fixed socket, /run/rarada-browser/runner.sock. The
// test gives the child a private mount namespace in which a directory of
// its own stands at /run, so the stand-in runner it serves there is the
// one the check reaches, and the host's /run is never touched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "browser/wire/wire.h"
#include "report/event.h"
#include "tests/e2e/process.h"
#include "tests/support/fake_browser_runner.h"
#include "tests/support/temp_dir.h"

namespace rarada::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
namespace wire = browser::wire;

// No zarn configured, and the child's /run replaced by `run_dir`.
RunOptions WithRunAt(const std::string& run_dir) {
  return RunOptions{
      .env = {{"QUORLANE_URL", std::nullopt}, {"QUORLANE_INGEST_TOKEN", std::nullopt}},
      .launcher = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                   "mount --bind \"$0\" /run && exec \"$@\"", run_dir},
  };
}

const std::vector<std::string> kCheck = {"check", "browsercheck", "--param", "url=http://127.0.0.1:9/shop",
                                         "--param", "script=test('buy', async ({ page }) => {});"};

struct Printed {
  report::Event event;
  std::string status_line;
};

Printed Parse(const std::string& out) {
  std::size_t last = out.size() >= 2 ? out.rfind('\n', out.size() - 2) : std::string::npos;
  EXPECT_NE(last, std::string::npos) << out;
  if (last == std::string::npos) return {};
  auto event = report::Decode(out.substr(0, last + 1));
  EXPECT_TRUE(event.has_value()) << out;
  return {event.value_or(report::Event{}), out.substr(last + 1)};
}

wire::Step StepOf(std::string name, std::string status, std::int64_t ms, std::string error = "") {
  return wire::Step{.name = std::move(name), .status = std::move(status), .ms = ms, .error = std::move(error)};
}

TEST(BrowserCheckE2eTest, PrintsTheUpAndDownEventsOfTheRunnerAnswer) {
  struct Case {
    wire::Response answer;
    std::string message;
    std::string status;
    std::int64_t level;
    std::string line;
    report::Event keys;  // only the keys are compared, each that is named
  };
  const std::vector<Case> cases = {
      {{.outcome = "up",
        .steps = {StepOf("open", "up", 800), StepOf("buy", "up", 430)},
        .total_ms = 1234,
        .run_id = "bc-0123456789abcdef01234567"},
       "browsercheck ok: check browsercheck (2 steps passed in 1.23s)",
       "up",
       200,
       "UP in 1.23s \u2014 not sent \\(no --report\\)\n",
       {.keys = {{"steps", 2.0},
                 {"steps_failed", 0.0},
                 {"total_ms", 1234.0},
                 {"step.1.ms", 800.0},
                 {"step.2.ms", 430.0},
                 {"step.1.name", "open"},
                 {"step.2.status", "up"}}}},
      {{.outcome = "down",
        .steps = {StepOf("open", "up", 800), StepOf("buy", "down", 5000, "timeout 5000ms exceeded")},
        .total_ms = 5800,
        .run_id = "bc-0123456789abcdef01234567"},
       "browsercheck failed: check browsercheck (step \"buy\" failed: timeout 5000ms exceeded)",
       "down",
       400,
       "DOWN in 5.8s \u2014 not sent \\(no --report\\)\n",
       {.keys = {{"steps", 2.0},
                 {"steps_failed", 1.0},
                 {"step.2.ms", 5000.0},
                 {"step.2.status", "down"},
                 {"step.2.error", "timeout 5000ms exceeded"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    testing::TempDir run("browsercheck-e2e");
    std::filesystem::create_directory(run.path() + "/rarada-browser");
    auto runner = testing::FakeBrowserRunner::Start(run.path() + "/rarada-browser/runner.sock",
                                                    testing::FakeBrowserRunner::Validating(c.answer));
    ASSERT_TRUE(runner.has_value()) << runner.error().Text();

    auto f = RunRarada(kCheck, WithRunAt(run.path()));
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    EXPECT_EQ(f->exit_status, 0) << f->err;
    Printed printed = Parse(f->out);
    EXPECT_EQ(printed.event.message, c.message);
    EXPECT_EQ(printed.event.level, c.level);
    EXPECT_THAT(printed.event.tags, ::testing::Contains("status:" + c.status));
    for (const auto& [key, value] : c.keys.keys) {
      ASSERT_TRUE(printed.event.keys.contains(key)) << key << "\n" << f->out;
      EXPECT_EQ(printed.event.keys.at(key), value) << key;
    }
    EXPECT_THAT(printed.status_line, MatchesRegex(c.line));

    // The runner got the request the check's parameters make.
    auto requests = (*runner)->Requests();
    ASSERT_EQ(requests.size(), 1u);
    auto request = wire::DecodeRequest(requests.front());
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->url, "http://127.0.0.1:9/shop");
    EXPECT_EQ(request->max_steps, 20);
    EXPECT_EQ(request->timeout_ms, 60000);
  }
}

TEST(BrowserCheckE2eTest, NoRunnerOnTheBox) {
  testing::TempDir run("browsercheck-e2e");
  auto f = RunRarada(kCheck, WithRunAt(run.path()));
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  EXPECT_EQ(f->exit_status, 1);
  EXPECT_EQ(f->out, "");
  EXPECT_THAT(f->err, HasSubstr("check browsercheck: browser runner not configured on this box "
                                "(/run/rarada-browser/runner.sock): dial unix /run/rarada-browser/runner.sock: "
                                "connect: no such file or directory"));
}

}  // namespace
}  // namespace rarada::e2e
