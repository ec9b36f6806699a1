// The configuration polls over a scripted transport on a fake clock.
#include "report/client.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fake_clock.h"
#include "base/log.h"
#include "report/client_errors.h"
#include "report/fleet_channel.h"
#include "report/scripted_client.h"
#include "report/test_transport.h"
#include "report/version.h"

namespace rarada::report {
namespace {

using namespace std::chrono_literals;
using testing_support::Answer;
using testing_support::ScriptedTransport;
using testing_support::kBase;
using testing_support::kAgent;
using testing_support::kFleet;
using testing_support::Versioned;

struct Rig : testing_support::ClientRig {
  // Answers the next request with `answer` and notes how far off the
  // request's deadline was.
  void AnswerNoting(net::HttpResponse answer) {
    transport->Push(
        [this, answer](const base::Context& ctx, const net::HttpRequest&) -> base::Expected<net::HttpResponse> {
          if (auto deadline = ctx.Deadline()) allowed = *deadline - clock.MonoNow();
          return answer;
        });
  }

  std::optional<base::Duration> allowed;
};

TEST(ClientPoll, AsksWithTheVersionAndTheClampedWait) {
  struct Case {
    std::string name;
    bool fleet;
    std::string version;
    base::Duration wait;
    std::string want_url;
    base::Duration want_allowed;
  };
  const std::vector<Case> cases = {
      {"agent, first poll", false, "", 30s, kBase + "/v1/agent/config?version=0&wait=30", 45s},
      {"agent, wait above 60", false, "v7", 90s, kBase + "/v1/agent/config?version=v7&wait=60", 75s},
      {"agent, negative wait", false, "v7", -5s, kBase + "/v1/agent/config?version=v7&wait=0", 15s},
      {"agent, fraction rounded down", false, "a b&c", 2500ms, kBase + "/v1/agent/config?version=a+b%26c&wait=2",
       17500ms},
      {"fleet, nothing to ask", true, "", 0s, kBase + "/v1/fleet/config", 15s},
      {"fleet, wait above 30", true, "7", 45s, kBase + "/v1/fleet/config?version=7&wait=30", 45s},
      {"fleet, wait alone", true, "", 10s, kBase + "/v1/fleet/config?wait=10", 25s},
      {"fleet, version alone", true, "7 8", -1s, kBase + "/v1/fleet/config?version=7+8", 15s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    Client client = rig.Make(c.fleet ? Credentials{.fleet = kFleet} : Credentials{.agent = kAgent});
    rig.AnswerNoting(Answer(200, R"({"version":"v1"})", Versioned()));
    auto answer = c.fleet ? FleetChannel(client).AgentConfig(base::Background(), c.version, c.wait)
                          : client.AgentConfig(base::Background(), c.version, c.wait);
    ASSERT_TRUE(answer.has_value()) << answer.error().Text();
    EXPECT_EQ(answer->version, "v1");
    auto requests = rig.transport->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].url, c.want_url);
    EXPECT_EQ(requests[0].headers, (net::HttpHeaders{{"Authorization", "Bearer " + (c.fleet ? kFleet : kAgent)},
                                                     {"User-Agent", UserAgent()}}));
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(requests[0].timeout, base::Duration::zero());
    EXPECT_EQ(requests[0].max_body_bytes, 32u << 20);
    EXPECT_EQ(rig.allowed, c.want_allowed);
  }
}

TEST(ClientPoll, NeedsItsOwnCredential) {
  Rig rig;
  Client ingest = rig.Make({.ingest = "ing_test"});
  auto agent = ingest.AgentConfig(base::Background(), "", 30s);
  ASSERT_FALSE(agent.has_value());
  EXPECT_TRUE(agent.error().SameAs(ErrNoAgentToken()));
  auto fleet = ingest.FleetConfig(base::Background(), "", 30s);
  ASSERT_FALSE(fleet.has_value());
  EXPECT_TRUE(fleet.error().SameAs(ErrNoFleetToken()));

  Client fleet_box = rig.Make({.fleet = kFleet});
  auto asked_as_agent = fleet_box.AgentConfig(base::Background(), "", 30s);
  ASSERT_FALSE(asked_as_agent.has_value());
  EXPECT_TRUE(asked_as_agent.error().SameAs(ErrNoAgentToken()));
  EXPECT_EQ(rig.transport->Count(), 0u);
}

TEST(ClientPoll, ClassesEveryAnswer) {
  enum class Kind { kOk, kRejected, kRetryable, kOutdated };
  struct Case {
    std::string name;
    net::HttpResponse answer;
    Kind kind;
    std::string want;  // the error's text, or the answer's version
  };
  const std::vector<Case> cases = {
      {"200", Answer(200, R"({"version": 12, "changed": true, "assignments": [], "park_s": 5})", Versioned()),
       Kind::kOk, "12"},
      {"200 null version", Answer(200, R"({"version": null})", Versioned()), Kind::kOk, ""},
      {"200 bad version", Answer(200, R"({"version": {}})", Versioned()), Kind::kRejected,
       "config: malformed answer: version: want a string or a number: cannot read object as a version"},
      {"200 not JSON", Answer(200, "<html>", Versioned()), Kind::kRejected, "config: malformed answer: invalid JSON"},
      {"204", Answer(204, "", Versioned()), Kind::kRejected, "config: status 204: "},
      {"201", Answer(201, " made \n", Versioned()), Kind::kRejected, "config: status 201: made"},
      {"401", Answer(401, "no", Versioned()), Kind::kRejected, "config: token rejected (401)"},
      {"404", Answer(404, "nope", Versioned()), Kind::kRejected, "config: status 404: nope"},
      {"503 retry after 30", Answer(503, "busy", Versioned({{"Retry-After", "30"}})), Kind::kRetryable,
       "ingest: status 503, retry after 30s"},
      {"429", Answer(429, "", Versioned()), Kind::kRetryable, "ingest: status 429"},
      {"426", Answer(426, R"({"code":"client_outdated","min_version":"9.0.0"})", Versioned()), Kind::kOutdated, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    Client client = rig.Make({.agent = kAgent});
    rig.transport->Push(c.answer);
    auto answer = client.AgentConfig(base::Background(), "v0", 30s);
    if (c.kind == Kind::kOk) {
      ASSERT_TRUE(answer.has_value()) << answer.error().Text();
      EXPECT_EQ(answer->version, c.want);
      continue;
    }
    ASSERT_FALSE(answer.has_value());
    if (!c.want.empty()) {
      EXPECT_TRUE(answer.error().Text().starts_with(c.want)) << answer.error().Text();
    }
    EXPECT_EQ(Retryable(answer.error()), c.kind != Kind::kRejected);
    EXPECT_EQ(Outdated(answer.error()), c.kind == Kind::kOutdated);
    EXPECT_FALSE(Cancelled(answer.error()));
  }
}

TEST(ClientPoll, KeepsAWholeSetButOnlyAShortErrorBody) {
  Rig rig;
  Client client = rig.Make({.agent = kAgent});
  std::string big_version(256 << 10, 'v');
  rig.transport->Push(Answer(200, R"({"version":")" + big_version + R"("})", Versioned()));
  auto set = client.AgentConfig(base::Background(), "", 30s);
  ASSERT_TRUE(set.has_value()) << set.error().Text();
  EXPECT_EQ(set->version, big_version);

  rig.transport->Push(Answer(503, std::string(100000, 'x'), Versioned()));
  auto busy = client.AgentConfig(base::Background(), "", 30s);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(base::As<RetryableError>(busy.error())->body.size(), kMaxAnswerBytes);
}

TEST(ClientPoll, ItsOwnDeadlineIsRetryableOnlyTheCallersCancelIsNot) {
  enum class End { kOwnDeadline, kCallerDeadline, kCallerCancel };
  struct Case {
    std::string name;
    End end;
    bool cancelled;
  };
  const std::vector<Case> cases = {
      {"the poll's own deadline", End::kOwnDeadline, false},
      {"the caller's deadline", End::kCallerDeadline, false},
      {"the caller's cancel", End::kCallerCancel, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    Client client = rig.Make({.agent = kAgent});
    // A zarn that never answers: the request is held until its context ends.
    std::promise<base::Context> held;
    rig.transport->Push(
        [&held](const base::Context& request_ctx, const net::HttpRequest&) -> base::Expected<net::HttpResponse> {
          held.set_value(request_ctx);
          request_ctx.Wait();
          return base::Fail(base::Wrap("get", request_ctx.Err()));
        });
    auto [ctx, cancel] = c.end == End::kCallerDeadline ? base::WithTimeout(base::Background(), 5s, rig.clock)
                                                       : base::WithCancel(base::Background());
    auto poll = std::async(std::launch::async, [&, ctx = ctx] { return client.AgentConfig(ctx, "", 30s); });
    base::Context request_ctx = held.get_future().get();
    switch (c.end) {
      case End::kOwnDeadline:
        rig.clock.Advance(45s - 1ms);
        EXPECT_FALSE(request_ctx.Done());
        rig.clock.Advance(1ms);
        break;
      case End::kCallerDeadline:
        rig.clock.Advance(5s);
        break;
      case End::kCallerCancel:
        cancel();
        break;
    }
    auto answer = poll.get();
    cancel();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(Cancelled(answer.error()), c.cancelled);
    EXPECT_EQ(Retryable(answer.error()), !c.cancelled);
    if (c.cancelled) {
      EXPECT_EQ(answer.error().Text(), "ingest: request ended by caller: context canceled");
    } else {
      const RetryableError* r = base::As<RetryableError>(answer.error());
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->status_code, 0);
      EXPECT_EQ(r->body, "get: context deadline exceeded");
    }
  }
}

TEST(ClientPoll, WhileHeldFailsAtOnceWithTheHeldError) {
  Rig rig;
  Client client = rig.Make({.fleet = kFleet});
  rig.transport->Push(Answer(426, R"({"code":"client_outdated","min_version":"9.0.0"})", Versioned()));
  auto first = client.FleetConfig(base::Background(), "", 30s);
  ASSERT_FALSE(first.has_value());
  auto held = client.FleetConfig(base::Background(), "", 30s);
  ASSERT_FALSE(held.has_value());
  EXPECT_TRUE(HeldError(held.error()).SameAs(held.error()));
  EXPECT_EQ(RetryAfter(held.error()), 15min);
  EXPECT_EQ(rig.transport->Count(), 1u);
}

}  // namespace
}  // namespace rarada::report
