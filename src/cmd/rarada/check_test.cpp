#include "cmd/rarada/check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "cmd/rarada/test_output.h"
#include "net/test_listener.h"
#include "report/check_event.h"
#include "report/client_errors.h"
#include "report/event.h"
#include "tests/support/fake_zarn.h"

namespace rarada::cmd {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kUsageFirstLine = "usage: rarada check <addon> --param key=value [flags]\n";
constexpr std::string_view kUsageLastLine = "The ingest token is read from $QUORLANE_INGEST_TOKEN.\n";

// An addon that gives a fixed outcome and keeps the Target it was given.
class FixedAddon : public addon::AddonOf<base::ValueMap> {
 public:
  explicit FixedAddon(std::string name) : name_(std::move(name)) {}

  base::Expected<base::ValueMap> Read(const addon::Target& target) const override { return target.params; }
  base::Expected<addon::Result> Check(const base::Context&, const addon::Target& target,
                                      const base::ValueMap&) override {
    ++calls;
    seen = target;
    if (fail) return base::Fail(fail);
    return result;
  }
  addon::Descriptor Describe() const override { return {}; }
  std::string Name() const override { return name_; }

  addon::Result result;
  base::Error fail;
  int calls = 0;
  std::optional<addon::Target> seen;

 private:
  std::string name_;
};

Getenv EnvOf(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::string {
    auto it = vars.find(name);
    return it == vars.end() ? "" : it->second;
  };
}

struct Ran {
  base::Expected<void> result;
  std::string out;
  std::string err;

  std::string ErrorText() const { return result ? "<success>" : result.error().Text(); }
};

// The printed event: everything before the status line.
std::string EventJson(const std::string& out) {
  std::size_t last_line = out.rfind('\n', out.size() - 2);
  return last_line == std::string::npos ? "" : out.substr(0, last_line + 1);
}

std::string StatusLineOf(const std::string& out) {
  std::size_t last_line = out.rfind('\n', out.size() - 2);
  return last_line == std::string::npos ? out : out.substr(last_line + 1);
}

class CheckCommandTest : public ::testing::Test {
 protected:
  CheckCommandTest() {
    probe_ = std::make_shared<FixedAddon>("probe");
    probe_->result.status = addon::Status::kUp;
    probe_->result.duration = std::chrono::milliseconds(1200);
    // Registered out of order: messages list the names sorted.
    for (auto a : {probe_, std::make_shared<FixedAddon>("zeta"), std::make_shared<FixedAddon>("alpha")}) {
      EXPECT_TRUE(registry_.Register(a).has_value());
    }
  }

  Ran Run(const std::vector<std::string>& args, std::map<std::string, std::string, std::less<>> env = {}) {
    StringOutput out;
    StringOutput err;
    auto result = RunCheck(base::Background(), registry_, args, out, err, EnvOf(std::move(env)));
    return Ran{result, out.Text(), err.Text()};
  }

  addon::Registry registry_;
  std::shared_ptr<FixedAddon> probe_;
};

TEST_F(CheckCommandTest, ParamsNestByDotsAndStayText) {
  using base::ValueMap;
  struct Case {
    std::vector<std::string> args;  // after "probe"
    ValueMap want;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"--param", "headers.Accept=application/json", "--param", "headers.X=1"},
       {{"headers", ValueMap{{"Accept", "application/json"}, {"X", "1"}}}}},
      // A later key replaces a map under the same name.
      {{"--param", "a.b=2", "--param", "a=1"}, {{"a", "1"}}},
      {{"--param", "a=1", "--param", "a=2"}, {{"a", "2"}}},
      {{"--param", "a.b.c=deep"}, {{"a", ValueMap{{"b", ValueMap{{"c", "deep"}}}}}}},
      // Blanks around the key go, blanks around the value stay.
      {{"--param", "  key\t=  v  "}, {{"key", "  v  "}}},
      {{"--param", "expr=a=b"}, {{"expr", "a=b"}}},
      {{"--param", "empty="}, {{"empty", ""}}},
      {{"--param=count=5", "-param", "flag=true"}, {{"count", "5"}, {"flag", "true"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    std::vector<std::string> args = {"probe"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran ran = Run(args);
    ASSERT_TRUE(ran.result.has_value()) << ran.ErrorText();
    ASSERT_TRUE(probe_->seen.has_value());
    EXPECT_EQ(probe_->seen->params, c.want);
  }
}

TEST_F(CheckCommandTest, BadFlagsWriteTheDiagnosticAndUsageAndRunNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string diagnostic;  // empty: a help request, usage only
  };
  const std::vector<Case> cases = {
      {{"probe", "--param", "=v"}, R"(invalid value "=v" for flag -param: empty key in "=v")"},
      {{"probe", "--param", " \t=v"}, R"(invalid value " \t=v" for flag -param: empty key in " \t=v")"},
      {{"probe", "--param", "novalue"}, R"(invalid value "novalue" for flag -param: want key=value, got "novalue")"},
      {{"probe", "--param", "a=1", "--param", "a.b=2"},
       R"(invalid value "a.b=2" for flag -param: param "a.b": "a" is already a value)"},
      {{"probe", "--param", "x.a=1", "--param", "x.a.b=2"},
       R"(invalid value "x.a.b=2" for flag -param: param "x.a.b": "a" is already a value)"},
      {{"probe", "--param"}, "flag needs an argument: -param"},
      {{"probe", "--timeout", "soon"}, R"(invalid value "soon" for flag -timeout: parse error)"},
      {{"probe", "--down-level", "high"}, R"(invalid value "high" for flag -down-level: parse error)"},
      {{"probe", "--report=maybe"}, R"(invalid boolean value "maybe" for -report: parse error)"},
      {{"probe", "--bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"probe", "-h"}, ""},
      {{"--help"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    Ran ran = Run(c.args);
    ASSERT_FALSE(ran.result.has_value());
    EXPECT_EQ(ran.ErrorText(), "invalid arguments");
    EXPECT_EQ(ran.out, "");
    const std::string want_start = c.diagnostic.empty() ? "" : c.diagnostic + "\n";
    EXPECT_THAT(ran.err, StartsWith(want_start + std::string(kUsageFirstLine)));
    EXPECT_THAT(ran.err, EndsWith(kUsageLastLine));
  }
  EXPECT_EQ(probe_->calls, 0);
}

TEST_F(CheckCommandTest, NameAndPositionalArgumentRules) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    bool usage;
  };
  const std::vector<Case> cases = {
      {{}, "check: name an addon (one of: alpha, probe, zeta)", true},
      {{"--id", "x"}, "check: name an addon (one of: alpha, probe, zeta)", true},
      {{""}, "check: name an addon (one of: alpha, probe, zeta)", true},
      {{"", "--id", "x"}, "check: name an addon (one of: alpha, probe, zeta)", true},
      {{"probe", "extra"}, R"(check: unexpected argument "extra")", false},
      {{"probe", "--id", "x", "extra", "more"}, R"(check: unexpected argument "extra")", false},
      // Flag parsing stops at the first argument that is not a flag.
      {{"probe", "extra", "--id", "x"}, R"(check: unexpected argument "extra")", false},
      {{"probe", "--", "--id"}, R"(check: unexpected argument "--id")", false},
      {{"probe", "-", "x"}, R"(check: unexpected argument "-")", false},
      {{"nope"}, R"(check: unknown addon "nope" (one of: alpha, probe, zeta))", false},
      {{"Probe"}, R"(check: unknown addon "Probe" (one of: alpha, probe, zeta))", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    Ran ran = Run(c.args);
    ASSERT_FALSE(ran.result.has_value());
    EXPECT_EQ(ran.ErrorText(), c.error);
    EXPECT_EQ(ran.out, "");
    if (c.usage) {
      EXPECT_THAT(ran.err, StartsWith(kUsageFirstLine));
      EXPECT_THAT(ran.err, EndsWith(kUsageLastLine));
    } else {
      EXPECT_EQ(ran.err, "");
    }
  }
  EXPECT_EQ(probe_->calls, 0);
}

TEST_F(CheckCommandTest, TargetCarriesTheIdAndTimeoutAndNothingElse) {
  Ran ran = Run({"probe"});
  ASSERT_TRUE(ran.result.has_value()) << ran.ErrorText();
  ASSERT_TRUE(probe_->seen.has_value());
  EXPECT_EQ(probe_->seen->check_id, "probe");
  EXPECT_EQ(probe_->seen->timeout, base::Duration::zero());
  EXPECT_TRUE(probe_->seen->params.empty());
  EXPECT_TRUE(probe_->seen->env.empty());
  EXPECT_EQ(probe_->seen->state_dir, "");
  EXPECT_EQ(probe_->seen->network, nullptr);

  ran = Run({"probe", "--id", "web-1", "--timeout", "1m30s"});
  ASSERT_TRUE(ran.result.has_value()) << ran.ErrorText();
  EXPECT_EQ(probe_->seen->check_id, "web-1");
  EXPECT_EQ(probe_->seen->timeout, std::chrono::seconds(90));
  auto event = report::Decode(EventJson(ran.out));
  ASSERT_TRUE(event.has_value()) << event.error().Text();
  EXPECT_EQ(event->keys.at("check_id"), base::Value("web-1"));
  EXPECT_EQ(event->tags, (std::vector<std::string>{"addon:probe", "check:web-1", "status:up"}));

  // An empty --id is no id.
  ran = Run({"probe", "--id="});
  ASSERT_TRUE(ran.result.has_value()) << ran.ErrorText();
  EXPECT_EQ(probe_->seen->check_id, "probe");
}

TEST_F(CheckCommandTest, PrintsTheEventIndentedAndTheStatusLine) {
  probe_->result.detail = "fine";
  probe_->result.metrics["total_ms"] = 1200;
  Ran ran = Run({"probe"});
  ASSERT_TRUE(ran.result.has_value()) << ran.ErrorText();
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(ran.out,
            "{\n"
            "  \"message\": \"probe ok: check probe (fine)\",\n"
            "  \"level\": 200,\n"
            "  \"keys\": {\n"
            "    \"check_id\": \"probe\",\n"
            "    \"detail\": \"fine\",\n"
            "    \"total_ms\": 1200\n"
            "  },\n"
            "  \"tags\": [\n"
            "    \"addon:probe\",\n"
            "    \"check:probe\",\n"
            "    \"status:up\"\n"
            "  ]\n"
            "}\n"
            "UP in 1.2s \u2014 not sent (no --report)\n");
}

TEST_F(CheckCommandTest, StatusLineAndDownLevel) {
  using std::chrono::milliseconds;
  struct Case {
    addon::Status status;
    base::Duration duration;
    std::vector<std::string> flags;
    std::string line;
    std::int64_t level;
  };
  const std::vector<Case> cases = {
      {addon::Status::kUp, milliseconds(1200), {}, "UP in 1.2s", 200},
      {addon::Status::kUp, base::Duration::zero(), {}, "UP in 0.00ms", 200},
      {addon::Status::kDegraded, milliseconds(250), {}, "DEGRADED in 250ms", 300},
      {addon::Status::kDown, milliseconds(3), {}, "DOWN in 3ms", 400},
      {addon::Status::kDown, milliseconds(3), {"--down-level", "500"}, "DOWN in 3ms", 500},
      {addon::Status::kDown, milliseconds(3), {"--down-level", "0"}, "DOWN in 3ms", 400},
      {addon::Status::kDown, milliseconds(3), {"--down-level=-7"}, "DOWN in 3ms", 400},
      // The down level is for down results only.
      {addon::Status::kUp, milliseconds(3), {"--down-level", "500"}, "UP in 3ms", 200},
      // A status outside the known ones is shown, not refused.
      {static_cast<addon::Status>(7), milliseconds(3), {}, "UNKNOWN in 3ms", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line + " " + base::Join(c.flags, " "));
    probe_->result.status = c.status;
    probe_->result.duration = c.duration;
    std::vector<std::string> args = {"probe"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Ran ran = Run(args);
    ASSERT_TRUE(ran.result.has_value()) << ran.ErrorText();
    EXPECT_EQ(StatusLineOf(ran.out), c.line + " \u2014 not sent (no --report)\n");
    auto event = report::Decode(EventJson(ran.out));
    ASSERT_TRUE(event.has_value()) << event.error().Text();
    EXPECT_EQ(event->level, c.level);
  }
}

TEST_F(CheckCommandTest, FailedCheckIsTheCommandsErrorWithItsCause) {
  const base::Error cause = base::Error::New("param address: required");
  probe_->fail = cause;
  Ran ran = Run({"probe", "--id", "other"});
  ASSERT_FALSE(ran.result.has_value());
  EXPECT_EQ(ran.ErrorText(), "check probe: param address: required");
  EXPECT_TRUE(base::Is(ran.result.error(), cause));
  EXPECT_EQ(ran.out, "");
}

// JSON has no NaN: the metric stays out and the event says so, rather than
// the whole event failing to encode.
TEST_F(CheckCommandTest, ANonFiniteMetricIsLeftOutAndFailedWritesEndTheCommand) {
  probe_->result.metrics["ratio"] = std::numeric_limits<double>::quiet_NaN();
  Ran ran = Run({"probe"});
  ASSERT_TRUE(ran.result.has_value()) << ran.ErrorText();
  auto event = report::Decode(EventJson(ran.out));
  ASSERT_TRUE(event.has_value()) << event.error().Text();
  EXPECT_FALSE(event->keys.contains("ratio"));
  EXPECT_EQ(event->keys.at("detail"), base::Value("metrics left out, not finite: ratio"));

  probe_->result.metrics.clear();
  FailingOutput out;
  StringOutput err;
  auto result = RunCheck(base::Background(), registry_, std::vector<std::string>{"probe"}, out, err, EnvOf({}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "write output: write /dev/stdout: broken pipe");
  EXPECT_EQ(out.Writes(), 1);
}

TEST_F(CheckCommandTest, ReportNeedsAnIngestTokenBeforeAnyTraffic) {
  net::testing::LoopbackSocket zarn;
  ASSERT_TRUE(zarn.ok());
  const std::string url = "http://" + zarn.address();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"probe", "--report", "--zarn", url}, {"probe", "--report"}}) {
    SCOPED_TRACE(base::Join(args, " "));
    Ran ran = Run(args, {{"QUORLANE_URL", url}, {"QUORLANE_INGEST_TOKEN", ""}});
    ASSERT_FALSE(ran.result.has_value());
    EXPECT_EQ(ran.ErrorText(), "--report needs an ingest token in $QUORLANE_INGEST_TOKEN");
    EXPECT_EQ(ran.out, "");
  }
  // Any connection would be waiting in the backlog by now.
  EXPECT_FALSE(zarn.Accept(0).valid());
}

TEST_F(CheckCommandTest, ClientRefusalsAreTheErrorAndNeverShowTheUrlsPassword) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::vector<std::string> flags;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"QUORLANE_INGEST_TOKEN", "ing_abc"}}, {}, "zarn url: required"},
      {{{"QUORLANE_INGEST_TOKEN", "ing_abc"}, {"QUORLANE_URL", "ftp://ops:s3cret@zarn.example"}},
       {},
       R"(zarn url "ftp://zarn.example": want an http or https url)"},
      // The flag wins over the environment.
      {{{"QUORLANE_INGEST_TOKEN", "ing_abc"}, {"QUORLANE_URL", "http://zarn.example"}},
       {"--zarn", "HTTPS://ops:s3cret@zarn.example"},
       R"(zarn url "HTTPS://zarn.example": want an http or https url)"},
      {{{"QUORLANE_INGEST_TOKEN", "agt_abc"}, {"QUORLANE_URL", "http://zarn.example"}},
       {},
       "ingest token: want a ing_\u2026 credential"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> args = {"probe", "--report"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Ran ran = Run(args, c.env);
    ASSERT_FALSE(ran.result.has_value());
    EXPECT_EQ(ran.ErrorText(), c.error);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "");
  }
}

// --report against a fake zarn on loopback, through the default transport.
class CheckReportTest : public CheckCommandTest {
 protected:
  void SetUp() override { ASSERT_TRUE(zarn_.Start()); }

  std::map<std::string, std::string, std::less<>> Env() const {
    return {{"QUORLANE_URL", zarn_.BaseUrl()}, {"QUORLANE_INGEST_TOKEN", zarn_.options().ingest_token}};
  }

  testing::FakeZarn zarn_;
};

TEST_F(CheckReportTest, SendsTheEventToIngestWithTheCredentialAndUserAgent) {
  zarn_.SetAck("0123456789abcdef0123456789abcdef01234567", /*alerted=*/true);
  Ran ran = Run({"probe", "--report", "--id", "web"}, Env());
  ASSERT_TRUE(ran.result.has_value()) << ran.ErrorText();
  EXPECT_EQ(ran.out, "UP in 1.2s \u2014 sent, template 0123456789ab, alerted\n");
  EXPECT_EQ(ran.err, "");

  const std::vector<testing::ZarnRequest> requests = zarn_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const testing::ZarnRequest& sent = requests[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/v1/ingest");
  EXPECT_EQ(sent.Header("Authorization"), "Bearer " + zarn_.options().ingest_token);
  EXPECT_EQ(sent.Header("User-Agent"), "Quorlane-Rarada/0.5.0 (linux/amd64)");
  auto event = report::Decode(sent.body);
  ASSERT_TRUE(event.has_value()) << event.error().Text();
  EXPECT_EQ(*event, report::FromResult("web", "probe", report::kLevelDown, probe_->result));
}

TEST_F(CheckReportTest, StatusLineShowsTheTemplateAndAlert) {
  struct Case {
    std::string template_id;
    bool alerted;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"tpl_fake", false, "sent, template tpl_fake"},
      {"123456789012", false, "sent, template 123456789012"},
      {"1234567890123", true, "sent, template 123456789012, alerted"},
      {"", false, "sent, template "},
      // The zarn's text, escaped as a log value shows it: on one line,
      // nothing a terminal would act on.
      {"\x1b[2Jab\ncdefgh", false, "sent, template \"\\x1b[2Jab\\ncdefg\""},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", false, "sent, template \u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
      {"a\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", false, "sent, template \"a\u00e9\u00e9\u00e9\u00e9\u00e9\\xc3\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    zarn_.SetAck(c.template_id, c.alerted);
    Ran ran = Run({"probe", "--report"}, Env());
    ASSERT_TRUE(ran.result.has_value()) << ran.ErrorText();
    EXPECT_EQ(ran.out, "UP in 1.2s \u2014 " + c.tail + "\n");
  }
}

TEST_F(CheckReportTest, ZarnFlagWinsOverTheEnvironment) {
  net::testing::LoopbackSocket closed(/*v6=*/false, /*listen=*/false);
  ASSERT_TRUE(closed.ok());
  auto env = Env();
  env["QUORLANE_URL"] = "http://" + closed.address();
  Ran ran = Run({"probe", "--report", "--zarn", zarn_.BaseUrl() + "/"}, env);
  ASSERT_TRUE(ran.result.has_value()) << ran.ErrorText();
  EXPECT_EQ(zarn_.RequestsTo("/v1/ingest").size(), 1u);
}

TEST_F(CheckReportTest, FailedSendsSayWhatTheAgentWouldDo) {
  struct Case {
    std::string name;
    testing::ZarnAnswer answer;
    std::string error;
    bool outdated;
  };
  const std::string spooled = " (this event would be spooled and retried by the agent)";
  const std::vector<Case> cases = {
      {"503", {.status = 503}, "ingest: status 503" + spooled, false},
      {"503 with a wait", {.status = 503, .headers = {{"Retry-After", "30"}}},
       "ingest: status 503, retry after 30s" + spooled, false},
      {"429", {.status = 429}, "ingest: status 429" + spooled, false},
      {"400", {.status = 400, .body = "event level: bad\n"}, "ingest: status 400: \"event level: bad\"", false},
      {"401", {.status = 401}, "ingest: token rejected (401)", false},
      {"200 is no acceptance", {.status = 200, .body = "ok"}, "ingest: status 200" + spooled, false},
      {"307 is not followed", {.status = 307, .headers = {{"Location", "http://127.0.0.1:9/"}}},
       "ingest: status 307" + spooled, false},
      {"426 naming the version",
       {.status = 426, .body = R"({"code": "client_outdated", "min_version": "0.6.0"})"},
       "The Quorlane server no longer accepts this agent (version 0.5.0); it needs version 0.6.0 or "
       "later. Nothing was sent.",
       true},
      {"426 without a body", {.status = 426},
       "The Quorlane server no longer accepts this agent (version 0.5.0); it needs a newer version. "
       "Nothing was sent.",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh zarn client per run, as per process: no hold carries over.
    zarn_.Script("/v1/ingest", c.answer);
    Ran ran = Run({"probe", "--report"}, Env());
    ASSERT_FALSE(ran.result.has_value());
    EXPECT_EQ(ran.ErrorText(), c.error);
    EXPECT_EQ(report::Outdated(ran.result.error()), c.outdated);
    EXPECT_EQ(report::Retryable(ran.result.error()), c.outdated || c.error.ends_with(spooled));
    // The hold's own Error line is not a warning: it stays off the output.
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "");
  }
}

TEST_F(CheckReportTest, VersionWarningsArePlainSentencesOnStandardOutput) {
  struct Case {
    std::string version;
    std::string client_unsupported;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"", "",
       "The Quorlane server (version not reported) is older than this agent (version 0.5.0) supports. "
       "Results still go through, but please update the server soon.\n"},
      {"2.7.0", "0.6.0",
       "This Quorlane agent (version 0.5.0) is no longer supported by the server (version 2.7.0). It "
       "still works, but please update it soon.\n"},
      {"2.7.0", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    zarn_.SetVersionHeaders(c.version, c.client_unsupported);
    Ran ran = Run({"probe", "--report"}, Env());
    ASSERT_TRUE(ran.result.has_value()) << ran.ErrorText();
    EXPECT_EQ(ran.out, c.warning + "UP in 1.2s \u2014 sent, template tpl_fake\n");
    EXPECT_EQ(ran.err, "");
  }
}

TEST_F(CheckReportTest, UnreachableZarnIsRetryableAndItsPasswordIsNeverShown) {
  net::testing::LoopbackSocket closed(/*v6=*/false, /*listen=*/false);
  ASSERT_TRUE(closed.ok());
  auto env = Env();
  env["QUORLANE_URL"] = "http://ops:s3cret@" + closed.address();
  Ran ran = Run({"probe", "--report"}, env);
  ASSERT_FALSE(ran.result.has_value());
  EXPECT_EQ(ran.ErrorText(), "ingest: status 0 (this event would be spooled and retried by the agent)");
  EXPECT_TRUE(report::Retryable(ran.result.error()));
  for (const base::Error* e = &ran.result.error(); e && *e; e = e->Causes().empty() ? nullptr : &e->Causes()[0]) {
    EXPECT_THAT(e->Text(), Not(HasSubstr("s3cret")));
  }
  if (const auto* retryable = base::As<report::RetryableError>(ran.result.error())) {
    EXPECT_THAT(retryable->body, Not(HasSubstr("s3cret")));
  }
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "");
}

// The real tcpcheck as registered, against loopback ports of the test.
class TcpCheckCommandTest : public ::testing::Test {
 protected:
  Ran Run(const std::vector<std::string>& args) {
    auto registry = DefaultRegistry();
    EXPECT_TRUE(registry.has_value());
    StringOutput out;
    StringOutput err;
    auto result = RunCheck(base::Background(), *registry, args, out, err, EnvOf({}));
    return Ran{result, out.Text(), err.Text()};
  }
};

TEST_F(TcpCheckCommandTest, ListeningPortIsUpAndClosedPortIsDown) {
  net::testing::LoopbackSocket listening;
  net::testing::LoopbackSocket closed(/*v6=*/false, /*listen=*/false);
  ASSERT_TRUE(listening.ok());
  ASSERT_TRUE(closed.ok());
  struct Case {
    std::string address;
    std::string status;
    std::int64_t level;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {listening.address(), "up", 200, "connected in "},
      {closed.address(), "down", 400, "connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Ran ran = Run({"tcpcheck", "--param", "address=" + c.address});
    ASSERT_TRUE(ran.result.has_value()) << ran.ErrorText();
    EXPECT_EQ(ran.err, "");
    auto event = report::Decode(EventJson(ran.out));
    ASSERT_TRUE(event.has_value()) << event.error().Text() << "\n" << ran.out;
    EXPECT_EQ(event->level, c.level);
    EXPECT_EQ(event->tags,
              (std::vector<std::string>{"addon:tcpcheck", "check:tcpcheck", "status:" + c.status}));
    ASSERT_TRUE(event->keys.contains("detail"));
    EXPECT_THAT(event->keys.at("detail").AsString(), StartsWith(c.detail));
    EXPECT_EQ(event->keys.at("port"), base::Value(std::to_string(c.address == listening.address()
                                                                     ? listening.port()
                                                                     : closed.port())));
    const std::string line = StatusLineOf(ran.out);
    EXPECT_THAT(line, StartsWith(base::HasPrefix(c.status, "up") ? "UP in " : "DOWN in "));
    EXPECT_THAT(line, EndsWith(" \u2014 not sent (no --report)\n"));
  }
}

TEST_F(TcpCheckCommandTest, BadParametersAreTheChecksOwnError) {
  Ran ran = Run({"tcpcheck"});
  ASSERT_FALSE(ran.result.has_value());
  EXPECT_EQ(ran.ErrorText(), "check tcpcheck: param address: required");
  EXPECT_EQ(ran.out, "");
}

}  // namespace
}  // namespace rarada::cmd
