// Synthetic journeys against real peers: cpp-httplib servers on loopback
// (a second origin on 127.0.0.2) that log a user in, hand out a token and
// check it, redirect, stall, and answer what an extraction cannot use.
#include "addon/synthetic/synthetic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "guard/blocked.h"
#include "guard/guard.h"
#include "addon/synthetic/run.h"
#include "base/context.h"
#include "base/fake_clock.h"
#include "base/value.h"
#include "net/url.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_ca.h"

namespace rarada::addon::synthetic {
namespace {

namespace ts = rarada::testing;
using base::Value;
using base::ValueList;
using base::ValueMap;
using ::testing::HasSubstr;
using ::testing::Key;
using ::testing::Not;
using namespace std::chrono_literals;

net::ProxyFunc NoProxy() {
  return [](const net::Url&) -> base::Expected<std::optional<net::Url>> { return std::nullopt; };
}

Value Obj(ValueMap m) { return Value(std::move(m)); }
Value Extracts(std::initializer_list<Value> items) { return Value(ValueList(items)); }
Value JsonVar(const std::string& var, const std::string& path, bool secret = false) {
  ValueMap x{{"var", Value(var)}, {"from", Value("jsonpath")}, {"property", Value(path)}};
  if (secret) x["secret"] = Value(true);
  return Obj(std::move(x));
}
Value HeaderIs(const std::string& name, const std::string& value) {
  return Obj(
      {{"target", Value("header")}, {"property", Value(name)}, {"operator", Value("equals")}, {"value", Value(value)}});
}

Target Journey(ValueList steps, std::map<std::string, std::string> env = {}, ValueMap variables = {}) {
  Target t;
  t.check_id = "journey";
  t.params["steps"] = Value(std::move(steps));
  if (!variables.empty()) t.params["variables"] = Value(std::move(variables));
  t.env = Env(std::move(env));
  t.timeout = 30s;  // far off: only the tests of the budget meet it
  return t;
}

class SyntheticTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    s.Post("/login", [this](const httplib::Request& r, httplib::Response& w) {
      Saw(r);
      if (r.body != R"({"user":"ann","password":"pw-1"})") {
        w.status = 403;
        return;
      }
      w.set_content(R"({"token":"tok-123","user":{"name":"ann"}})", "application/json");
    });
    s.Get("/me", [this](const httplib::Request& r, httplib::Response& w) {
      Saw(r);
      if (r.get_header_value("Authorization") != "Bearer tok-123") {
        w.status = 401;
        return;
      }
      w.set_header("X-Echo", r.get_header_value("X-Token"));
      w.set_header("X-Session", "sess-9");
      w.set_content(R"({"name":"ann","roles":["a","b"],"note":"line\none","greeting":"hello tok-123"})",
                    "application/json");
    });
    s.Get("/text", [this](const httplib::Request& r, httplib::Response& w) {
      Saw(r);
      w.set_content("not json", "text/plain");
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& w) {
      w.set_content(std::string(1048577, ' '), "application/json");
    });
    // "/to/other" redirects to the other origin, "/to/here" to /landing here.
    s.Get(R"(/to/(.+))", [this](const httplib::Request& r, httplib::Response& w) {
      Saw(r);
      w.status = 302;
      w.set_header("Location", r.matches[1] == "other" ? other_.Url("/landing") : "/landing");
    });
    s.Get("/landing", [this](const httplib::Request& r, httplib::Response&) { Saw(r); });
    s.Get("/hang", [this](const httplib::Request& r, httplib::Response& w) {
      Saw(r);
      std::unique_lock lock(hang_mu_);
      hang_cv_.wait(lock, [this] { return released_; });
      w.set_content("late", "text/plain");
    });
    s.Post("/token", [this](const httplib::Request&, httplib::Response& w) {
      w.set_content(R"({"access_token":"at-)" + std::to_string(++fetched_) + R"(","expires_in":3600})",
                    "application/json");
    });
    ASSERT_TRUE(server_.Start());
    other_.server().Get("/landing", [this](const httplib::Request& r, httplib::Response& w) {
      Saw(r, "other");
      w.set_content("elsewhere", "text/plain");
    });
    ASSERT_TRUE(other_.Start("127.0.0.2"));
  }
  void TearDown() override {
    {
      std::lock_guard lock(hang_mu_);
      released_ = true;
    }
    hang_cv_.notify_all();
  }

  void Saw(const httplib::Request& r, const std::string& who = "") {
    std::lock_guard lock(mu_);
    seen_.push_back(who + r.method + " " + r.path);
    headers_.push_back(r.headers);
    seen_cv_.notify_all();
  }
  bool WaitSeen(const std::string& what) {
    std::unique_lock lock(mu_);
    return seen_cv_.wait_for(lock, 10s, [&] { return std::ranges::find(seen_, what) != seen_.end(); });
  }
  void Forget() {
    std::lock_guard lock(mu_);
    seen_.clear();
    headers_.clear();
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<httplib::Headers> SeenHeaders() {
    std::lock_guard lock(mu_);
    return headers_;
  }

  Value StepTo(const std::string& path, ValueMap more = {}) {
    more["url"] = Value(server_.Url(path));
    return Obj(std::move(more));
  }
  Value LogIn(ValueMap more = {}) {
    more["method"] = Value("POST");
    more["body"] = Value(R"({"user":"{{user}}","password":"{{PASSWORD}}"})");
    more["name"] = Value("log in");
    if (!more.contains("extract")) more["extract"] = Extracts({JsonVar("token", "$.token", true)});
    return StepTo("/login", std::move(more));
  }
  Value Me(ValueMap more = {}) {
    ValueMap headers{{"Authorization", Value("Bearer {{token}}")}};
    if (auto extra = more.find("headers"); extra != more.end()) {
      for (const auto& [k, v] : extra->second.AsMap()) headers[k] = v;
    }
    more["headers"] = Value(std::move(headers));
    return StepTo("/me", std::move(more));
  }
  Target LoggedIn(ValueList steps) {
    steps.insert(steps.begin(), LogIn());
    return Journey(std::move(steps), {{"PASSWORD", "pw-1"}}, {{"user", Value("ann")}});
  }

  base::Expected<Result> Check(Synthetic& synthetic, const Target& target) {
    return CheckOnce(synthetic, base::Background(), target);
  }
  Result Run(const Target& target) {
    auto result = CheckOnce(synthetic_, base::Background(), target);
    EXPECT_TRUE(result) << result.error().Text();
    return result.value_or(Result{});
  }

  Synthetic synthetic_{SyntheticOptions{.http = {.proxy = NoProxy()}}};
  std::mutex mu_;
  std::condition_variable seen_cv_;
  std::vector<std::string> seen_;
  std::vector<httplib::Headers> headers_;
  std::atomic<int> fetched_{0};  // tokens handed out
  std::mutex hang_mu_;
  std::condition_variable hang_cv_;
  bool released_ = false;
  // Last, so they stop before the state their handlers use goes.
  ts::TestHttpServer other_;
  ts::TestHttpServer server_;  // redirects to other_
};

// A server trusted by its authority but named only in its certificate's
// subject is no server of that name.
TEST_F(SyntheticTest, AStepRefusesACertificateThatNamesItsHostOnlyInTheSubject) {
  auto ca = ts::TestCa::New().value();
  ts::TestHttpServer tls(ca.Issue({.common_name = "localhost", .dns_names = {}, .ip_addresses = {}}).value());
  tls.server().Get("/", [](const httplib::Request&, httplib::Response& w) { w.set_content("in", "text/plain"); });
  ASSERT_TRUE(tls.Start());
  Synthetic trusting{SyntheticOptions{.http = {.root_cas_pem = ca.CertPem(), .proxy = NoProxy()}}};
  auto result = Check(trusting, Journey({Obj({{"url", Value(tls.LocalhostUrl("/"))}})}));
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->status, Status::kDown);
  EXPECT_THAT(result->detail, ::testing::HasSubstr("TLS certificate rejected"));
}

TEST_F(SyntheticTest, LogInThenUseTheToken) {
  Result r = Run(LoggedIn({Me({{"assertions", Value(ValueList{Obj({{"target", Value("jsonpath")},
                                                                   {"property", Value("$.name")},
                                                                   {"operator", Value("equals")},
                                                                   {"value", Value("ann")}})})}})}));
  EXPECT_EQ(r.status, Status::kUp) << r.detail;
  EXPECT_THAT(r.detail, ::testing::MatchesRegex("2 steps passed in [0-9.]+m?s"));
  EXPECT_TRUE(r.labels.empty());
  EXPECT_EQ(r.metrics.at("steps"), 2);
  EXPECT_EQ(r.metrics.at("steps_passed"), 2);
  EXPECT_EQ(r.metrics.at("step_1_status_code"), 200);
  EXPECT_EQ(r.metrics.at("step_2_status_code"), 200);
  for (const char* name : {"step_1_ms", "step_2_ms", "total_ms"}) {
    ASSERT_TRUE(r.metrics.count(name)) << name;
    EXPECT_EQ(r.metrics.at(name), std::floor(r.metrics.at(name))) << name << " is whole milliseconds";
  }
  EXPECT_GE(r.metrics.at("total_ms"), r.metrics.at("step_1_ms"));
  EXPECT_EQ(Seen(), (std::vector<std::string>{"POST /login", "GET /me"}));
}

TEST_F(SyntheticTest, AFailedAssertionEndsTheJourneyThere) {
  Target t = LoggedIn({Me({{"name", Value("me")},
                           {"assertions", Value(ValueList{HeaderIs("Content-Type", "text/html"),
                                                          HeaderIs("Content-Type", "application/json")})}}),
                       StepTo("/landing")});
  Result r = Run(t);
  EXPECT_EQ(r.status, Status::kDown);
  EXPECT_EQ(
      r.detail,
      "step 2 \"me\" failed: assertion 1 (header Content-Type equals \"text/html\") failed: got \"application/json\"");
  EXPECT_EQ(r.labels, (std::map<std::string, std::string>{{"failed_step", "2"}, {"failed_assertion", "1"}}));
  EXPECT_EQ(r.metrics.at("steps"), 3);
  EXPECT_EQ(r.metrics.at("steps_passed"), 1);
  EXPECT_TRUE(r.metrics.count("step_2_ms"));
  EXPECT_THAT(r.metrics, Not(::testing::Contains(Key("step_3_ms"))));
  EXPECT_EQ(Seen(), (std::vector<std::string>{"POST /login", "GET /me"}));
  EXPECT_EQ(r.err.Text(), r.detail);
}

TEST_F(SyntheticTest, ADegradedStepLetsTheJourneyGoOn) {
  Result r = Run(LoggedIn({Me({{"max_ttfb", Value("1ns")}, {"name", Value("me")}}), StepTo("/landing")}));
  EXPECT_EQ(r.status, Status::kDegraded);
  EXPECT_THAT(r.detail, ::testing::MatchesRegex("step 2 \"me\": first byte after .+, budget 1ns"));
  EXPECT_EQ(r.metrics.at("steps_passed"), 3);
  EXPECT_TRUE(r.labels.empty());
}

TEST_F(SyntheticTest, WhatAnExtractionCannotUse) {
  struct Case {
    std::string name;
    Target target;
    std::string detail;
    std::size_t failed_step;
  };
  auto extract_from_me = [this](Value x) { return LoggedIn({Me({{"extract", Extracts({std::move(x)})}})}); };
  const std::vector<Case> cases = {
      {"nothing selected", extract_from_me(JsonVar("v", "$.missing")),
       "step 2 failed: extract v: JSONPath selected nothing", 2},
      {"two values", extract_from_me(JsonVar("v", "$.roles[*]")),
       "step 2 failed: extract v: JSONPath selected 2 values", 2},
      {"no such header",
       extract_from_me(Obj({{"var", Value("v")}, {"from", Value("header")}, {"property", Value("X-None")}})),
       "step 2 failed: extract v: header not present", 2},
      {"not JSON", Journey({StepTo("/text", {{"extract", Extracts({JsonVar("v", "$")})}})}),
       "step 1 failed: extract v: body is not JSON", 1},
      {"cut at the read limit", Journey({StepTo("/big", {{"extract", Extracts({JsonVar("v", "$")})}})}),
       "step 1 failed: extract v: body larger than 1048576 bytes", 1},
      {"a line break in the next step's header",
       LoggedIn({Me({{"extract", Extracts({JsonVar("note", "$.note")})}}),
                 StepTo("/landing", {{"headers", Value(ValueMap{{"X-Note", Value("{{note}}")}})}})}),
       "step 3 failed: variable note contains a line break or NUL", 3},
      {"a URL that no longer parses", Journey({StepTo("/landing/{{p}}")}, {}, {{"p", Value("%zz")}}),
       "step 1 failed: the URL is not valid once its variables are filled in", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = Run(c.target);
    EXPECT_EQ(r.status, Status::kDown);
    EXPECT_EQ(r.detail, c.detail);
    EXPECT_EQ(r.labels.at("failed_step"), std::to_string(c.failed_step));
    EXPECT_FALSE(r.labels.count("failed_assertion"));
  }
}

TEST_F(SyntheticTest, ExtractedValuesReachLaterSteps) {
  // A header and a rendered JSON node, in the URL, a header and the body.
  Target t = LoggedIn(
      {Me({{"extract", Extracts({JsonVar("roles", "$.roles"), Obj({{"var", Value("session")},
                                                                   {"from", Value("header")},
                                                                   {"property", Value("x-session")}})})}}),
       StepTo("/landing?s={{session}}",
              {{"headers", Value(ValueMap{{"X-Roles", Value("{{roles}}")}, {"X-Session", Value("{{session}}")}})}})});
  Result r = Run(t);
  EXPECT_EQ(r.status, Status::kUp) << r.detail;
  ASSERT_EQ(Seen().size(), 3u);
  auto last = SeenHeaders().back();
  EXPECT_EQ(last.find("X-Roles")->second, R"(["a","b"])");
  EXPECT_EQ(last.find("X-Session")->second, "sess-9");
}

TEST_F(SyntheticTest, SecretsAreRedactedAndKeptOnTheirOrigin) {
  struct Case {
    std::string name;
    Target target;
    std::string detail;  // "" for up
    std::vector<std::string> seen;
  };
  const Value away = StepTo("/to/other");
  const std::vector<Case> cases = {
      {"an extracted secret echoed back",
       LoggedIn({Me({{"headers", Value(ValueMap{{"X-Token", Value("{{token}}")}})},
                     {"assertions", Value(ValueList{HeaderIs("X-Echo", "other")})}})}),
       "step 2 failed: assertion 1 (header X-Echo equals \"other\") failed: got \"[redacted]\"",
       {"POST /login", "GET /me"}},
      // Marked secret, it is hidden in the details of the very step it comes from.
      {"a secret extracted where its step fails",
       Journey({LogIn({{"assertions", Value(ValueList{Obj({{"target", Value("jsonpath")},
                                                           {"property", Value("$")},
                                                           {"operator", Value("equals")},
                                                           {"value", Value("x")}})})}})},
               {{"PASSWORD", "pw-1"}}, {{"user", Value("ann")}}),
       R"(step 1 "log in" failed: assertion 1 (jsonpath $ equals "x") failed: got "{\"token\":\"[redacted]\",\"user\":{\"name\":\"ann\"}}")",
       {"POST /login"}},
      {"auth carried away",
       Journey({StepTo("/to/other", {{"auth", Value("bearer")}, {"auth_secret", Value("API")}})}, {{"API", "k-1"}}),
       "step 1 failed: redirected to another origin while carrying a secret",
       {"GET /to/other"}},
      {"an extracted secret carried away",
       LoggedIn({StepTo("/to/other", {{"headers", Value(ValueMap{{"X-Token", Value("{{token}}")}})}})}),
       "step 2 failed: redirected to another origin while carrying a secret",
       {"POST /login", "GET /to/other"}},
      // Not a secret itself, but it holds one.
      {"a value that holds a secret",
       LoggedIn({Me({{"extract", Extracts({JsonVar("greeting", "$.greeting")})}}),
                 StepTo("/to/other", {{"body", Value("{{greeting}}")}})}),
       "step 3 failed: redirected to another origin while carrying a secret",
       {"POST /login", "GET /me", "GET /to/other"}},
      {"a secret kept on its origin",
       Journey({StepTo("/to/here", {{"auth", Value("bearer")}, {"auth_secret", Value("API")}})}, {{"API", "k-1"}}),
       "",
       {"GET /to/here", "GET /landing"}},
      {"nothing secret goes anywhere", Journey({away}), "", {"GET /to/other", "otherGET /landing"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Forget();
    Result r = Run(c.target);
    EXPECT_EQ(r.status, c.detail.empty() ? Status::kUp : Status::kDown) << r.detail;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.detail, c.detail);
    }
    EXPECT_EQ(Seen(), c.seen);
    for (const char* secret : {"tok-123", "pw-1", "k-1"}) EXPECT_THAT(r.detail, Not(HasSubstr(secret)));
  }
}

TEST_F(SyntheticTest, EachStepHasItsOwnToken) {
  auto oauth_step = [this] {
    return StepTo("/landing", {{"auth", Value("oauth_client_credentials")},
                               {"oauth_token_url", Value(server_.Url("/token"))},
                               {"oauth_client_id", Value("app")},
                               {"auth_secret", Value("CS")}});
  };
  Target t = Journey({oauth_step(), oauth_step()}, {{"CS", "cs-1"}});
  EXPECT_EQ(Run(t).status, Status::kUp);
  EXPECT_EQ(Run(t).status, Status::kUp);
  EXPECT_EQ(fetched_.load(), 2);  // one per step, then both from the cache
  auto headers = SeenHeaders();
  ASSERT_EQ(headers.size(), 4u);
  EXPECT_EQ(headers[0].find("Authorization")->second, "Bearer at-1");
  EXPECT_EQ(headers[1].find("Authorization")->second, "Bearer at-2");
  EXPECT_EQ(headers[3].find("Authorization")->second, "Bearer at-2");
}

TEST_F(SyntheticTest, EachAuthModeTakesTheSecretItsStepNames) {
  auto ca = ts::TestCa::New().value();
  auto client_ca = ts::TestCa::New("client CA").value();
  ts::TestHttpServer tls(ca.Issue().value(), client_ca.CertPem());
  tls.server().Get("/ok", [](const httplib::Request&, httplib::Response& w) { w.set_content("hi", "text/plain"); });
  ASSERT_TRUE(tls.Start());
  const ts::PemPair client = client_ca.Issue({.client = true}).value();
  Synthetic synthetic(SyntheticOptions{.http = {.root_cas_pem = ca.CertPem(), .proxy = NoProxy()}});
  Target t = Journey({StepTo("/me", {{"auth", Value("bearer")}, {"auth_secret", Value("API")}}),
                      Obj({{"url", Value(tls.Url("/ok"))},
                           {"auth", Value("mtls")},
                           {"client_cert", Value(client.cert_pem)},
                           {"auth_secret", Value("KEY")}})},
                     {{"API", "tok-123"}, {"KEY", client.key_pem}});
  auto r = Check(synthetic, t);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, Status::kUp) << r->detail;
  EXPECT_EQ(r->metrics.at("step_1_status_code"), 200);
  EXPECT_EQ(r->metrics.at("step_2_status_code"), 200);
}

TEST_F(SyntheticTest, ChecksThatCannotRun) {
  Target blocked = Journey({StepTo("/landing")});
  blocked.network = guard::New();  // loopback is refused
  auto r = Check(synthetic_, blocked);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), guard::ErrBlocked())) << r.error().Text();
  EXPECT_THAT(r.error().Text(), ::testing::StartsWith("step 1: "));

  Target bad = Journey({StepTo("/landing")});
  bad.timeout = 61s;
  auto refused = Check(synthetic_, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "timeout 1m1s: a synthetic check runs at most 1m0s");
  EXPECT_TRUE(Seen().empty());
}

TEST_F(SyntheticTest, TheRunBudget) {
  struct Case {
    std::string name;
    base::Duration max_run, timeout, budget;
  };
  const std::vector<Case> cases = {
      {"no timeout: 30 seconds", 0s, 0s, 30s},
      {"the target's timeout", 0s, 45s, 45s},
      {"the addon's limit when smaller", 5s, 45s, 5s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    Synthetic synthetic(SyntheticOptions{.http = {.clock = &clock, .proxy = NoProxy()}, .max_run = c.max_run});
    Target t = Journey({StepTo("/landing"), StepTo("/hang")});
    t.timeout = c.timeout;
    Forget();
    auto running = std::async(std::launch::async, [&] { return Check(synthetic, t); });
    // The budget runs out only once the second step is waiting. (No
    // ASSERT here: the run must still be ended below.)
    EXPECT_TRUE(clock.BlockUntilTimers(1));
    EXPECT_TRUE(WaitSeen("GET /hang"));
    clock.Advance(c.budget - 1ms);
    EXPECT_EQ(clock.PendingTimers(), 1u) << "the budget ended early";
    clock.Advance(1ms);
    auto r = running.get();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, Status::kDown);
    EXPECT_EQ(r->detail, "step 2 failed: request timed out");
    EXPECT_EQ(r->metrics.at("steps_passed"), 1);
  }
}

// Every time of a run is read on the addon's clock: with a clock that
// stands still, the journey and each step span exactly the time the test
// moves it by.
TEST_F(SyntheticTest, TheRunIsTimedOnTheAddonsClock) {
  base::FakeClock clock;
  Synthetic synthetic(SyntheticOptions{.http = {.clock = &clock, .proxy = NoProxy()}, .max_run = 0s});
  Target t = Journey({StepTo("/landing"), StepTo("/hang")});
  t.timeout = 2s;
  auto running = std::async(std::launch::async, [&] { return Check(synthetic, t); });
  // (No ASSERT here: the run must still be ended below.)
  EXPECT_TRUE(WaitSeen("GET /hang"));
  clock.Advance(750ms);
  clock.Advance(1250ms);
  auto r = running.get();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->detail, "step 2 failed: request timed out");
  EXPECT_EQ(r->started_at, base::FakeClock::kDefaultStart);
  EXPECT_EQ(r->duration, 2s);
  EXPECT_EQ(r->metrics.at("total_ms"), 2000);
  EXPECT_EQ(r->metrics.at("step_1_ms"), 0);
  EXPECT_EQ(r->metrics.at("step_2_ms"), 2000);
}

// What only a prepared target shows.
class SyntheticPreparedTest : public SyntheticTest {};

// A journey that cannot be prepared is refused with its first problem, in
// the same words by Validate and by a one-shot check.
TEST_F(SyntheticPreparedTest, BadSettingsAreReportedAsTheirFirstProblem) {
  struct Case {
    std::string name;
    Target target;
  };
  Target long_run = Journey({StepTo("/landing")});
  long_run.timeout = 61s;
  const Case cases[] = {
      {"no steps", Journey({})},
      {"a step's bad pattern", Journey({StepTo("/landing", {{"body_matches", Value("(")}})})},
      {"a bad JSONPath extraction", Journey({StepTo("/me", {{"extract", Extracts({JsonVar("v", "$.[")})}})})},
      {"an unknown placeholder", Journey({StepTo("/landing?q={{nobody}}")})},
      {"a secret not set", Journey({StepTo("/me", {{"auth", Value("bearer")}, {"auth_secret", Value("API")}})})},
      {"a timeout above a minute", long_run},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto prepared = synthetic_.Prepare(c.target);
    ASSERT_FALSE(prepared);
    auto validated = synthetic_.Validate(c.target);
    ASSERT_FALSE(validated);
    EXPECT_EQ(validated.error().Text(), prepared.error().Text());
    auto once = CheckOnce(synthetic_, base::Background(), c.target);
    ASSERT_FALSE(once);
    EXPECT_EQ(once.error().Text(), prepared.error().Text());
  }
  EXPECT_TRUE(Seen().empty());
}

// Every run of a prepared journey goes as it was prepared, with no params
// left to read.
TEST_F(SyntheticPreparedTest, EveryRunOfAPreparedJourneyReadsNoParams) {
  Target good = Journey({StepTo("/me", {{"auth", Value("bearer")}, {"auth_secret", Value("API")}})},
                        {{"API", "tok-123"}});
  const auto prepared = synthetic_.Prepare(good);
  ASSERT_TRUE(prepared) << prepared.error().Text();
  for (int run = 0; run < 2; ++run) {
    Target handed = good;
    handed.params.clear();
    auto up = (*prepared)->Check(base::Background(), handed);
    ASSERT_TRUE(up) << up.error().Text();
    EXPECT_EQ(up->status, Status::kUp) << up->detail;
  }
}

TEST(SyntheticRunTest, WholeMillisecondsRoundHalfAwayFromZero) {
  EXPECT_EQ(WholeMillis(12400us), 12);
  EXPECT_EQ(WholeMillis(12500us), 13);
  EXPECT_EQ(WholeMillis(12499999ns), 12);
  EXPECT_EQ(WholeMillis(0ns), 0);
}

TEST(SyntheticRunTest, SameOriginIgnoresCaseButNotThePort) {
  auto url = [](const char* text) { return net::ParseUrl(text).value(); };
  EXPECT_TRUE(SameOrigin(url("HTTP://Example.test/a"), url("http://example.TEST/b?c")));
  EXPECT_FALSE(SameOrigin(url("http://example.test/"), url("https://example.test/")));
  EXPECT_FALSE(SameOrigin(url("http://example.test/"), url("http://example.test:8080/")));
  EXPECT_FALSE(SameOrigin(url("http://example.test/"), url("http://sub.example.test/")));
}

}  // namespace
}  // namespace rarada::addon::synthetic
