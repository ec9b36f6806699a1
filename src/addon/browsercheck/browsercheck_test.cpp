#include "addon/browsercheck/browsercheck.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "guard/blocked.h"
#include "guard/guard.h"
#include "base/fake_clock.h"
#include "base/fd.h"
#include "base/json_reader.h"
#include "browser/wire/wire.h"
#include "tests/support/fake_browser_runner.h"
#include "tests/support/temp_dir.h"

namespace rarada::addon::browsercheck {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace wire = browser::wire;
using testing::FakeBrowserRunner;

constexpr std::string_view kRunID = "bc-0123456789abcdef01234567";
constexpr auto kRealWait = 30s;

Env EnvOf(std::map<std::string, std::string> values) { return Env(std::move(values)); }

// Gives every request the same reply.
FakeBrowserRunner::Handler Always(FakeBrowserRunner::Reply reply) {
  return [reply = std::move(reply)](const base::Expected<wire::Request>&) { return reply; };
}

base::ValueMap Params() {
  return {{"url", "http://127.0.0.1:8080/shop"}, {"script", "test('buy', async ({ page }) => {});"}};
}

Target TargetOf(base::ValueMap params = Params()) {
  Target t;
  t.check_id = "shop";
  t.params = std::move(params);
  return t;
}

wire::Step StepOf(std::string name, std::string status, std::int64_t ms, std::string error = "") {
  return wire::Step{.name = std::move(name), .status = std::move(status), .ms = ms, .error = std::move(error)};
}

// A runner stand-in in a directory of the test's own, and an addon on it.
class Box {
 public:
  explicit Box(FakeBrowserRunner::Handler handler) {
    auto started = FakeBrowserRunner::Start(dir_.path() + "/runner.sock", std::move(handler));
    EXPECT_TRUE(started.has_value()) << started.error().Text();
    if (started) runner_ = std::move(*started);
  }
  explicit Box(wire::Response answer) : Box(FakeBrowserRunner::Validating(std::move(answer))) {}

  std::string socket() const { return dir_.path() + "/runner.sock"; }
  FakeBrowserRunner& runner() { return *runner_; }
  base::Expected<Result> Check(const Target& target, base::Clock& clock = base::SystemClock()) {
    Addon addon(socket(), clock);
    return CheckOnce(addon, base::Background(), target);
  }
  // The one request the runner got.
  wire::Request Request() {
    auto lines = runner_->Requests();
    EXPECT_EQ(lines.size(), 1u);
    if (lines.empty()) return {};
    auto decoded = wire::DecodeRequest(lines.front());
    EXPECT_TRUE(decoded.has_value());
    return decoded.value_or(wire::Request{});
  }

 private:
  testing::TempDir dir_{"browsercheck"};
  std::unique_ptr<FakeBrowserRunner> runner_;
};

base::Value Record(const Result& result) {
  auto parsed = base::ParseJsonValueExact(result.browser);
  EXPECT_TRUE(parsed.has_value()) << result.browser;
  return parsed.value_or(base::Value());
}

class BrowserCheckTest : public ::testing::Test {};

TEST_F(BrowserCheckTest, DescribesItself) {
  Addon addon("/nowhere", base::SystemClock());
  Descriptor d = addon.Describe();
  EXPECT_EQ(addon.Name(), "browsercheck");
  EXPECT_EQ(d.summary, "scripted Playwright browser journey in a gVisor sandbox, with per-step results");
  EXPECT_TRUE(d.takes_env);
  EXPECT_FALSE(d.privileged || d.local_only || d.agent_only || d.stateful);
  EXPECT_TRUE(d.requires_.empty() && d.metric_merge.empty());
  std::vector<std::string> names;
  for (const ParamDoc& p : d.params) names.push_back(p.name);
  EXPECT_THAT(names, ::testing::ElementsAre("url", "script", "max_steps", "script_version"));
  EXPECT_EQ(d.params[2].default_value, "20");
  EXPECT_EQ(New()->socket(), "/run/rarada-browser/runner.sock");
}

TEST_F(BrowserCheckTest, ValidateFirstFailure) {
  struct Case {
    std::string name;
    std::function<void(Target&)> change;
    std::string want;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"valid", [](Target&) {}, ""},
      {"no url", [](Target& t) { t.params.erase("url"); }, "param url: required"},
      {"url of another kind", [](Target& t) { t.params["url"] = base::ValueList{}; },
       "param url: want a string, got []interface {}"},
      {"ftp url", [](Target& t) { t.params["url"] = "ftp://x/"; }, "param url: scheme \"ftp\", want http or https"},
      {"empty script", [](Target& t) { t.params["script"] = ""; }, "param script: required"},
      {"max_steps 21", [](Target& t) { t.params["max_steps"] = 21; }, "param max_steps: 21, want 1..20"},
      {"max_steps as text", [](Target& t) { t.params["max_steps"] = "5"; }, ""},
      {"negative script_version", [](Target& t) { t.params["script_version"] = -1; },
       "param script_version: -1, want 0 or more"},
      {"unknown key", [](Target& t) { t.params["headless"] = true; }, "unknown param(s): headless"},
      {"reserved variable", [](Target& t) { t.env = EnvOf({{"NODE_OPTIONS", "--inspect"}}); },
       "env: name NODE_OPTIONS is reserved"},
      {"timeout of 120s", [](Target& t) { t.timeout = 120s; }, ""},
      {"timeout of 121s", [](Target& t) { t.timeout = 121s; }, "timeout 2m1s: at most 2m0s"},
      {"no timeout", [](Target& t) { t.timeout = 0s; }, ""},
      {"negative timeout", [](Target& t) { t.timeout = -5s; }, ""},
      {"timeout of 1ms", [](Target& t) { t.timeout = 1ms; }, ""},
      {"timeout below 1ms", [](Target& t) { t.timeout = 500us; }, "timeout 500\u00b5s: at least 1ms"},
  };
  Addon addon("/nowhere", base::SystemClock());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Target t = TargetOf();
    c.change(t);
    auto ok = addon.Validate(t);
    EXPECT_EQ(ok ? "" : ok.error().Text(), c.want);
  }
}

// A check that fails validation or meets the egress guard never reaches
// the runner, and reports a run that did not start.
TEST_F(BrowserCheckTest, RefusedBeforeTheRunner) {
  Box box(wire::Response{.outcome = "up"});
  Target bad = TargetOf();
  bad.params["max_steps"] = 0;
  Target assigned = TargetOf();
  assigned.network = guard::New();  // 127.0.0.1 is a blocked address
  for (const Target& t : {bad, assigned}) {
    auto result = box.Check(t);
    ASSERT_FALSE(result.has_value());
    const auto* run = base::As<BrowserRunError>(result.error());
    ASSERT_NE(run, nullptr) << result.error().Text();
    EXPECT_EQ(run->run, "");
  }
  auto blocked = box.Check(assigned);
  EXPECT_TRUE(base::Is(blocked.error(), guard::ErrBlocked())) << blocked.error().Text();
  EXPECT_TRUE(box.runner().Requests().empty());
}

TEST_F(BrowserCheckTest, SendsOneRequestWithTheCheckBudget) {
  struct Case {
    base::Duration timeout;
    std::int64_t timeout_ms;
  };
  const std::vector<Case> cases = {{0s, 60000}, {-1s, 60000}, {120s, 120000}, {1500999us, 1500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout_ms);
    Box box(wire::Response{.outcome = "up", .total_ms = 4});
    Target t = TargetOf();
    t.timeout = c.timeout;
    t.params["max_steps"] = 7;
    t.env = EnvOf({{"TOKEN", "hunter22"}});
    auto result = box.Check(t);
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    wire::Request got = box.Request();
    EXPECT_EQ(got.url, "http://127.0.0.1:8080/shop");
    EXPECT_EQ(got.script, "test('buy', async ({ page }) => {});");
    EXPECT_EQ(got.max_steps, 7);
    EXPECT_EQ(got.timeout_ms, c.timeout_ms);
    EXPECT_EQ(got.env, (wire::EnvMap{{"TOKEN", "hunter22"}}));
  }
  Box box(wire::Response{.outcome = "up"});
  ASSERT_TRUE(box.Check(TargetOf()).has_value());
  EXPECT_THAT(box.runner().Requests().front(), ::testing::Not(HasSubstr("\"env\"")));
}

TEST_F(BrowserCheckTest, UpAnswer) {
  Box box(wire::Response{.outcome = "up",
                         .steps = {StepOf("open", "up", 400), StepOf("search", "up", 500), StepOf("buy", "up", 330)},
                         .total_ms = 1234,
                         .run_id = std::string(kRunID),
                         .vitals = wire::Vitals{.lcp_ms = 900, .cls = 0.02, .inp_ms = std::nullopt}});
  Target t = TargetOf();
  t.params["script_version"] = 3;
  auto result = box.Check(t);
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(result->status, Status::kUp);
  EXPECT_EQ(result->detail, "3 steps passed in 1.23s");
  EXPECT_EQ(result->duration, 1234ms);
  EXPECT_FALSE(result->err);
  EXPECT_EQ(result->metrics, (std::map<std::string, double>{{"steps", 3},
                                                            {"steps_failed", 0},
                                                            {"total_ms", 1234},
                                                            {"step.1.ms", 400},
                                                            {"step.2.ms", 500},
                                                            {"step.3.ms", 330}}));
  EXPECT_EQ(result->labels, (std::map<std::string, std::string>{{"step.1.name", "open"},
                                                                {"step.1.status", "up"},
                                                                {"step.2.name", "search"},
                                                                {"step.2.status", "up"},
                                                                {"step.3.name", "buy"},
                                                                {"step.3.status", "up"}}));
  EXPECT_EQ(result->browser,
            "{\"run_id\":\"bc-0123456789abcdef01234567\",\"script_version\":3,\"duration_ms\":1234,"
            "\"steps\":[{\"name\":\"open\",\"status\":\"up\",\"ms\":400},{\"name\":\"search\",\"status\":\"up\","
            "\"ms\":500},{\"name\":\"buy\",\"status\":\"up\",\"ms\":330}],"
            "\"vitals\":{\"lcp_ms\":900,\"cls\":0.02,\"inp_ms\":null}}");
}

TEST_F(BrowserCheckTest, DownAnswers) {
  struct Case {
    std::string name;
    wire::Response answer;
    std::string detail;
    std::map<std::string, std::string> labels;  // only these are checked
    double failed;
  };
  const std::vector<Case> cases = {
      {"first down step with error",
       {.outcome = "down",
        .steps = {StepOf("open", "up", 1), StepOf("pay", "down", 2, "timeout 5000ms"), StepOf("x", "down", 3, "later")},
        .total_ms = 9,
        .run_id = std::string(kRunID)},
       "step \"pay\" failed: timeout 5000ms",
       {{"step.2.error", "timeout 5000ms"}, {"step.3.error", "later"}},
       2},
      {"first down step without error",
       {.outcome = "down", .steps = {StepOf("pay \"now\"", "down", 2)}, .total_ms = 2},
       "step \"pay \\\"now\\\"\" failed",
       {{"step.1.error", ""}},
       1},
      {"no down step, no error", {.outcome = "down", .steps = {StepOf("a", "up", 1)}, .total_ms = 1}, "script failed",
       {},
       0},
      {"no down step, the answer's error",
       {.outcome = "down", .total_ms = 1, .error = "navigation to http://127.0.0.1:8080/shop failed"},
       "navigation to http://127.0.0.1:8080/shop failed",
       {},
       0},
      {"an up answer with a down step", {.outcome = "up", .steps = {StepOf("a", "down", 1, "boom")}},
       "step \"a\" failed: boom", {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Box box(c.answer);
    auto result = box.Check(TargetOf());
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    EXPECT_EQ(result->status, Status::kDown);
    EXPECT_EQ(result->detail, c.detail);
    ASSERT_TRUE(result->err);
    EXPECT_EQ(result->err.Text(), c.detail);
    EXPECT_EQ(result->metrics.at("steps_failed"), c.failed);
    for (const auto& [key, value] : c.labels) EXPECT_EQ(result->labels.at(key), value) << key;
  }
}

TEST_F(BrowserCheckTest, RecordsAndArtifacts) {
  const std::string sha(64, 'c');
  wire::Response down{.outcome = "down",
                      .steps = {StepOf("pay", "down", 2, "boom")},
                      .total_ms = 2,
                      .run_id = std::string(kRunID),
                      .artifacts = {{.kind = "screenshot", .bytes = 10, .sha256 = sha}}};
  {
    Box box(down);
    auto result = box.Check(TargetOf());
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    base::Value record = Record(*result);
    EXPECT_EQ(record.AsMap().at("artifacts").AsList().size(), 1u);
    EXPECT_FALSE(record.AsMap().contains("script_version"));
    EXPECT_EQ(record.AsMap().at("vitals"),
              base::Value(base::ValueMap{{"lcp_ms", nullptr}, {"cls", nullptr}, {"inp_ms", nullptr}}));
  }
  wire::Response anonymous = down;
  anonymous.run_id.clear();
  {
    Box box(Always(FakeBrowserRunner::Answer(anonymous)));
    auto result = box.Check(TargetOf());
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    EXPECT_EQ(result->browser, "");
    EXPECT_EQ(result->status, Status::kDown);
  }
  {
    // More steps than the check asked for: the answer is bounded again.
    wire::Response seven{.outcome = "up", .run_id = std::string(kRunID)};
    for (int i = 0; i < 7; ++i) seven.steps.push_back(StepOf("s" + std::to_string(i), "up", i));
    Box box(Always(FakeBrowserRunner::Answer(seven)));
    Target t = TargetOf();
    t.params["max_steps"] = 5;
    auto result = box.Check(t);
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    EXPECT_EQ(result->metrics.at("steps"), 5);
    EXPECT_FALSE(result->labels.contains("step.6.name"));
    EXPECT_EQ(Record(*result).AsMap().at("steps").AsList().size(), 5u);
  }
}

TEST_F(BrowserCheckTest, ErrorAnswers) {
  struct Case {
    std::string name;
    wire::Response answer;
    std::string text;
    std::string record;
  };
  const std::vector<Case> cases = {
      {"with a run id",
       {.outcome = "error",
        .steps = {StepOf("open", "up", 5)},
        .total_ms = 70,
        .error = "sandbox did not start",
        .run_id = std::string(kRunID),
        .vitals = wire::Vitals{.lcp_ms = 5}},
       "browser runner: sandbox did not start",
       "{\"run_id\":\"bc-0123456789abcdef01234567\",\"script_version\":4,\"duration_ms\":70,\"steps\":[],"
       "\"vitals\":{\"lcp_ms\":null,\"cls\":null,\"inp_ms\":null}}"},
      {"without a run id", {.outcome = "error", .error = "all slots busy"}, "browser runner: all slots busy", ""},
      {"an unknown outcome", {.outcome = "flaky"}, "browser runner: runner reported no outcome", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Box box(Always(FakeBrowserRunner::Answer(c.answer)));
    Target t = TargetOf();
    t.params["script_version"] = 4;
    auto result = box.Check(t);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Text(), c.text);
    const auto* run = base::As<BrowserRunError>(result.error());
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->run, c.record);
  }
}

TEST_F(BrowserCheckTest, HidesTheCheckSecretsEverywhereTheyReach) {
  Box box(wire::Response{.outcome = "down",
                         .steps = {StepOf("log in as hunter22", "down", 3, "POST body {\"pw\":\"hunter22\"}")},
                         .total_ms = 3,
                         .run_id = std::string(kRunID)});
  Target t = TargetOf();
  t.env = EnvOf({{"PASSWORD", "hunter22"}});
  auto result = box.Check(t);
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(result->labels.at("step.1.name"), "log in as [redacted]");
  EXPECT_EQ(result->labels.at("step.1.error"), "POST body {\"pw\":\"[redacted]\"}");
  EXPECT_EQ(result->detail, "step \"log in as [redacted]\" failed: POST body {\"pw\":\"[redacted]\"}");
  EXPECT_EQ(result->err.Text(), result->detail);
  EXPECT_THAT(result->browser, ::testing::Not(HasSubstr("hunter22")));
  EXPECT_THAT(result->browser, HasSubstr("log in as [redacted]"));
}

// What the runner can do wrong on the socket, and no runner at all.
TEST_F(BrowserCheckTest, TransportFailures) {
  struct Case {
    std::string name;
    std::string line;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"closed without an answer", "", "browser runner: read: EOF"},
      {"an answer without its newline", "{\"outcome\":\"up\",\"total_ms\":1}", "browser runner: read: EOF"},
      {"a line past the cap", std::string(wire::kMaxResponseLine + 10, ' ') + "\n", "browser runner: read: EOF"},
      {"a line that is not JSON", "<html>busy</html>\n", "browser runner: decode: invalid JSON"},
      {"an answer of the wrong shape", "{\"outcome\":\"up\",\"total_ms\":\"soon\"}\n",
       "browser runner: decode: cannot unmarshal string into Response.total_ms of type int64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Box box(Always(FakeBrowserRunner::Reply{.line = c.line}));
    auto result = box.Check(TargetOf());
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().Text(), StartsWith(c.want_prefix));
    EXPECT_EQ(base::As<BrowserRunError>(result.error()), nullptr) << "a plain error once the runner was reached";
  }
}

// Every legal answer fits the reader, the largest one too: twenty steps
// whose texts are all characters the writer escapes six-fold.
TEST_F(BrowserCheckTest, TakesTheLargestLegalAnswer) {
  wire::Response worst{.outcome = "down", .total_ms = 1, .error = std::string(512, '&')};
  for (int i = 0; i < 20; ++i) worst.steps.push_back(StepOf(std::string(128, '<'), "down", 1, std::string(512, '>')));
  Box box(Always(FakeBrowserRunner::Answer(worst)));
  ASSERT_GT(FakeBrowserRunner::Answer(worst).line.size(), 65536u);
  auto result = box.Check(TargetOf());
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(result->metrics.at("steps_failed"), 20);
  EXPECT_EQ(result->labels.at("step.20.name"), std::string(128, '<'));
}

TEST_F(BrowserCheckTest, NoRunnerListening) {
  testing::TempDir dir("browsercheck");
  // A socket file nobody listens on any more refuses the connect.
  const std::string stale = dir.path() + "/stale.sock";
  {
    base::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    stale.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  }
  struct Case {
    std::string socket;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {dir.path() + "/runner.sock", "no such file or directory"},
      {stale, "connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.socket);
    Addon addon(c.socket, base::SystemClock());
    auto result = CheckOnce(addon, base::Background(), TargetOf());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Text(), "browser runner not configured on this box (" + c.socket + "): dial unix " +
                                         c.socket + ": connect: " + c.cause);
    EXPECT_TRUE(base::Is(result.error(), ErrRunnerNotConfigured()));
    const auto* run = base::As<BrowserRunError>(result.error());
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->run, "");
  }
}

// A runner that never answers: the check gives up at its budget plus the
// runner's grace, and hangs up so the runner can cancel the run.
TEST_F(BrowserCheckTest, GivesUpOnARunnerThatNeverAnswers) {
  struct Case {
    base::Duration timeout;
    base::Duration wait;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0s, 90s, "browser runner: no answer within 1m30s: context deadline exceeded"},
      {120s, 150s, "browser runner: no answer within 2m30s: context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Box box(Always(FakeBrowserRunner::Reply{.hang = true}));
    base::FakeClock clock;
    auto [parent, cancel] = base::WithCancel(base::Background());
    Target t = TargetOf();
    t.timeout = c.timeout;
    Addon addon(box.socket(), clock);
    auto check = std::async(std::launch::async, [&] { return CheckOnce(addon, parent, t); });
    ASSERT_TRUE(box.runner().WaitRequests(1, kRealWait));
    ASSERT_TRUE(clock.BlockUntilTimers(1));
    clock.Advance(c.wait);
    if (check.wait_for(kRealWait) != std::future_status::ready) {
      cancel();
      FAIL() << "the check did not give up at its deadline";
    }
    auto result = check.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Text(), c.text);
    EXPECT_TRUE(box.runner().WaitHangUp(kRealWait));
    cancel();
  }
}

}  // namespace
}  // namespace rarada::addon::browsercheck
