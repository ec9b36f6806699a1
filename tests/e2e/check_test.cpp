// `rarada check` as a shell user runs it: a TCP check against a port the
// test opens on loopback, printed or reported to a fake zarn.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "net/test_listener.h"
#include "report/event.h"
#include "tests/e2e/process.h"
#include "tests/support/fake_zarn.h"

namespace rarada::e2e {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

Finished MustRun(const std::vector<std::string>& args, RunOptions options = {}) {
  auto finished = RunRarada(args, std::move(options));
  EXPECT_TRUE(finished.has_value()) << finished.error().Text();
  return finished.value_or(Finished{});
}

// The environment of a shell with no zarn configured.
RunOptions NoZarn() {
  return RunOptions{.env = {{"QUORLANE_URL", std::nullopt}, {"QUORLANE_INGEST_TOKEN", std::nullopt}}};
}

// Splits the output into the event's JSON and the status line after it.
struct Printed {
  std::string json;
  std::string status_line;
};
Printed Split(const std::string& out) {
  std::size_t last = out.size() >= 2 ? out.rfind('\n', out.size() - 2) : std::string::npos;
  if (last == std::string::npos) return {"", out};
  return {out.substr(0, last + 1), out.substr(last + 1)};
}

TEST(CheckE2eTest, PrintsTheEventOfAListeningAndAClosedPort) {
  net::testing::LoopbackSocket listening;
  net::testing::LoopbackSocket closed(/*v6=*/false, /*listen=*/false);
  ASSERT_TRUE(listening.ok());
  ASSERT_TRUE(closed.ok());
  struct Case {
    std::string address;
    std::string status;
    std::string line;
  };
  const std::vector<Case> cases = {
      {listening.address(), "up", "UP in [0-9.]+m?s \u2014 not sent \\(no --report\\)\n"},
      {closed.address(), "down", "DOWN in [0-9.]+m?s \u2014 not sent \\(no --report\\)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Finished f = MustRun({"check", "tcpcheck", "--param", "address=" + c.address}, NoZarn());
    EXPECT_EQ(f.exit_status, 0);
    EXPECT_EQ(f.err, "");
    Printed printed = Split(f.out);
    EXPECT_THAT(printed.json, StartsWith("{\n  \"message\": \"tcpcheck "));
    auto event = report::Decode(printed.json);
    ASSERT_TRUE(event.has_value()) << event.error().Text() << "\n" << f.out;
    EXPECT_EQ(event->tags, (std::vector<std::string>{"addon:tcpcheck", "check:tcpcheck", "status:" + c.status}));
    EXPECT_THAT(printed.status_line, MatchesRegex(c.line));
  }
}

// The largest duration there is: its deadline lies past the end of the
// monotonic scale and must stay there, not wrap into the past.
TEST(CheckE2eTest, TheLargestTimeoutNeverEndsARunEarly) {
  net::testing::LoopbackSocket listening;
  ASSERT_TRUE(listening.ok());
  Finished f = MustRun({"check", "tcpcheck", "--timeout", "2562047h47m16.854775807s", "--param",
                        "address=" + listening.address()},
                       NoZarn());
  EXPECT_EQ(f.exit_status, 0) << f.err;
  EXPECT_THAT(Split(f.out).status_line, StartsWith("UP in ")) << f.out;
}

TEST(CheckE2eTest, NoAddonNamedPrintsTheUsageAndFails) {
  Finished f = MustRun({"check", "--id", "x"}, NoZarn());
  EXPECT_EQ(f.exit_status, 1);
  EXPECT_EQ(f.out, "");
  EXPECT_THAT(f.err, StartsWith("usage: rarada check <addon> --param key=value [flags]\n"));
  EXPECT_THAT(f.err, HasSubstr("\nrarada: check: name an addon (one of: "));
  EXPECT_THAT(f.err, HasSubstr("tcpcheck"));
}

TEST(CheckE2eTest, ReportPostsTheEventToTheZarn) {
  testing::FakeZarn zarn;
  ASSERT_TRUE(zarn.Start());
  net::testing::LoopbackSocket listening;
  ASSERT_TRUE(listening.ok());
  RunOptions options = NoZarn();
  options.env["QUORLANE_INGEST_TOKEN"] = zarn.options().ingest_token;

  Finished f = MustRun({"check", "tcpcheck", "--param", "address=" + listening.address(), "--report", "--zarn",
                        zarn.BaseUrl()},
                       options);
  EXPECT_EQ(f.exit_status, 0) << f.err;
  EXPECT_EQ(f.err, "");
  EXPECT_THAT(f.out, MatchesRegex("UP in [0-9.]+m?s \u2014 sent, template tpl_fake\n"));

  const std::vector<testing::ZarnRequest> requests = zarn.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/ingest");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer " + zarn.options().ingest_token);
  EXPECT_EQ(requests[0].Header("User-Agent"), "Quorlane-Rarada/0.5.0 (linux/amd64)");
  auto event = report::Decode(requests[0].body);
  ASSERT_TRUE(event.has_value()) << event.error().Text();
  EXPECT_EQ(event->level, 200);
  EXPECT_EQ(event->keys.at("check_id"), base::Value("tcpcheck"));
}

// Whatever answers at --zarn writes these texts; on a terminal raw bytes
// could clear or retitle the screen and forge lines of output.
TEST(CheckE2eTest, ReportShowsTheZarnsTextsEscapedOnOneLine) {
  net::testing::LoopbackSocket listening;
  ASSERT_TRUE(listening.ok());
  struct Case {
    std::string name;
    testing::ZarnAnswer answer;
    int exit_status;
    std::string out_tail;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"a template id with escape sequences",
       {.status = 202, .body = R"({"template_id": "\u001b]0;pwned\u0007\u001b[2J\nx", "alerted": false})"},
       0, "\u2014 sent, template \"\\x1b]0;pwned\\a\\x1b[\"\n", ""},
      {"a rejection whose body clears the screen and forges a line",
       {.status = 400, .body = std::string("\x1b[2J\r\nrarada: forged\0line\xff", 26)},
       1, "", "rarada: ingest: status 400: \"\\x1b[2J\\r\\nrarada: forged\\x00line\\xff\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeZarn zarn;
    ASSERT_TRUE(zarn.Start());
    zarn.Script("/v1/ingest", c.answer);
    RunOptions options = NoZarn();
    options.env["QUORLANE_INGEST_TOKEN"] = zarn.options().ingest_token;
    Finished f = MustRun({"check", "tcpcheck", "--param", "address=" + listening.address(), "--report", "--zarn",
                          zarn.BaseUrl()},
                         options);
    EXPECT_EQ(f.exit_status, c.exit_status) << f.err;
    EXPECT_THAT(f.out, EndsWith(c.out_tail));
    EXPECT_EQ(f.err, c.err);
    for (const std::string* stream : {&f.out, &f.err}) {
      EXPECT_LE(std::count(stream->begin(), stream->end(), '\n'), 1);
      EXPECT_TRUE(std::none_of(stream->begin(), stream->end(), [](char ch) {
        auto b = static_cast<unsigned char>(ch);
        return (b < 0x20 && b != '\n') || b == 0x7f || b == 0xff;
      })) << *stream;
    }
  }
}

TEST(CheckE2eTest, OutdatedAgentSaysNothingWasSent) {
  testing::FakeZarn zarn;
  ASSERT_TRUE(zarn.Start());
  zarn.Script("/v1/ingest", {.status = 426, .body = R"({"code": "client_outdated", "min_version": "0.6.0"})"});
  net::testing::LoopbackSocket listening;
  ASSERT_TRUE(listening.ok());
  RunOptions options = NoZarn();
  options.env["QUORLANE_URL"] = zarn.BaseUrl();
  options.env["QUORLANE_INGEST_TOKEN"] = zarn.options().ingest_token;

  Finished f = MustRun({"check", "tcpcheck", "--param", "address=" + listening.address(), "--report"}, options);
  EXPECT_EQ(f.exit_status, 1);
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.err,
            "rarada: The Quorlane server no longer accepts this agent (version 0.5.0); it needs version 0.6.0 "
            "or later. Nothing was sent.\n");
  EXPECT_EQ(zarn.RequestsTo("/v1/ingest").size(), 1u);
}

}  // namespace
}  // namespace rarada::e2e
