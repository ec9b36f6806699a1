#include "report/client.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fake_clock.h"
#include "base/log.h"
#include "buildinfo/buildinfo.h"
#include "report/client_errors.h"
#include "report/handshake.h"
#include "report/outdated_error.h"
#include "report/test_transport.h"
#include "report/version.h"

namespace rarada::report {
namespace {

using namespace std::chrono_literals;
using testing_support::Answer;
using testing_support::AnswerCut;
using testing_support::ScriptedTransport;
using testing_support::kBase;
using testing_support::kIngest;
using testing_support::kAgent;
using testing_support::kFleet;
using testing_support::Versioned;

Event Plain() { return Event{.message = "httpcheck ok web", .level = 200, .tags = {"addon:httpcheck"}}; }
Event Assigned() {
  Event e = Plain();
  e.assignment_id = "asg_1";
  return e;
}

// A client over a scripted transport on a fake clock, logging into `logs`.
struct Rig {
  base::Expected<Client> Make(std::string url, Credentials creds) {
    auto client = NewClient(url, std::move(creds), HttpClient{.transport = transport, .clock = &clock});
    if (client) client->SetLogger(base::Logger(logs));
    return client;
  }
  Client MakeOk(Credentials creds, std::string url = kBase) {
    auto client = Make(url, std::move(creds));
    EXPECT_TRUE(client.has_value()) << client.error().Text();
    return std::move(*client);
  }

  base::FakeClock clock;
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  std::shared_ptr<base::CaptureLogHandler> logs = std::make_shared<base::CaptureLogHandler>();
};

TEST(NewClient, RefusesABadURLOrCredentialsInOrder) {
  struct Case {
    std::string url;
    Credentials creds;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", {}, "zarn url: required"},
      {"  ///  ", {.ingest = kIngest}, "zarn url: required"},
      {"HTTPS://zarn.test", {.ingest = kIngest}, R"(zarn url "HTTPS://zarn.test": want an http or https url)"},
      {" ftp://zarn.test/ ", {.ingest = kIngest}, R"(zarn url "ftp://zarn.test": want an http or https url)"},
      {"ftp://user:secret@zarn.test", {.ingest = kIngest}, R"(zarn url "ftp://zarn.test": want an http or https url)"},
      {"http://exa mple", {.ingest = kIngest},
       R"(build request: parse "http://exa mple": invalid character " " in host name)"},
      {"http://[::1", {.ingest = kIngest}, R"(build request: parse "http://[::1": missing ']' in host)"},
      {"http://host:99999", {.ingest = kIngest},
       R"(build request: parse "http://host:99999": invalid port ":99999" after host)"},
      {"https://user:secret@host:0/", {.ingest = kIngest},
       R"(build request: parse "https://host:0": invalid port ":0" after host)"},
      {"http://:8080", {.ingest = kIngest}, "build request: http: no Host in request URL"},
      {"http://zarn.test/a b%zz", {.ingest = kIngest},
       R"(build request: parse "http://zarn.test/a b%zz": invalid URL escape "%zz")"},
      {kBase, {}, "ingest token, agent token or fleet token: one is required"},
      {kBase, {.agent = kAgent, .fleet = kFleet}, "fleet token: a fleet box holds no other credential"},
      {kBase, {.ingest = kIngest, .fleet = kFleet}, "fleet token: a fleet box holds no other credential"},
      {kBase, {.ingest = "agt_x"}, "ingest token: want a ing_\u2026 credential"},
      {kBase, {.ingest = kIngest, .agent = "ing_x"}, "agent token: want a agt_\u2026 credential"},
      {kBase, {.fleet = "FLT_x"}, "fleet token: want a flt_\u2026 credential"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " / " + c.want);
    Rig rig;
    auto client = rig.Make(c.url, c.creds);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().Text(), c.want);
  }
}

TEST(ClientSend, PostsTheEncodedEventWithItsHeadersAndBounds) {
  Rig rig;
  Client client = rig.MakeOk({.ingest = kIngest}, "  https://zarn.test/base/// ");
  rig.transport->Push(Answer(202, R"({"template_id":"tpl_1","alerted":true})", Versioned()));
  auto ack = client.Send(base::Background(), Plain());
  ASSERT_TRUE(ack.has_value()) << ack.error().Text();
  EXPECT_EQ(*ack, (Ack{"tpl_1", true}));

  ASSERT_EQ(rig.transport->Count(), 1u);
  net::HttpRequest sent = rig.transport->Requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.url, "https://zarn.test/base/v1/ingest");
  EXPECT_EQ(net::FindHeader(sent.headers, "Authorization"), "Bearer " + kIngest);
  EXPECT_EQ(net::FindHeader(sent.headers, "Content-Type"), "application/json");
  EXPECT_EQ(net::FindHeader(sent.headers, "User-Agent"), UserAgent());
  EXPECT_EQ(sent.body, *Encode(Plain()));
  EXPECT_EQ(sent.timeout, kRequestTimeout);
  EXPECT_EQ(sent.max_body_bytes, kMaxAnswerBytes);
  EXPECT_TRUE(rig.logs->Records().empty());
}

TEST(ClientSend, ChoosesTheRouteAndCredentialByAssignment) {
  struct Case {
    std::string name;
    Credentials creds;
    Event event;
    std::string path;    // empty: refused before any request
    std::string bearer;  // or the sentinel's text
  };
  const std::vector<Case> cases = {
      {"own event", {.ingest = kIngest}, Plain(), "/v1/ingest", kIngest},
      {"own event beside an agent token", {.ingest = kIngest, .agent = kAgent}, Plain(), "/v1/ingest", kIngest},
      {"assigned, agent", {.ingest = kIngest, .agent = kAgent}, Assigned(), "/v1/agent/results", kAgent},
      {"assigned, fleet", {.fleet = kFleet}, Assigned(), "/v1/fleet/results", kFleet},
      {"assigned, ingest only", {.ingest = kIngest}, Assigned(), "", ErrNoAgentToken().Text()},
      {"own event, agent only", {.agent = kAgent}, Plain(), "", ErrNoIngestToken().Text()},
      {"own event, fleet", {.fleet = kFleet}, Plain(), "", ErrNoIngestToken().Text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    Client client = rig.MakeOk(c.creds);
    rig.transport->Push(Answer(202, "", Versioned()));
    auto ack = client.Send(base::Background(), c.event);
    if (c.path.empty()) {
      ASSERT_FALSE(ack.has_value());
      EXPECT_EQ(ack.error().Text(), c.bearer);
      EXPECT_TRUE(ack.error().SameAs(c.bearer == ErrNoAgentToken().Text() ? ErrNoAgentToken() : ErrNoIngestToken()));
      EXPECT_EQ(rig.transport->Count(), 0u);
      continue;
    }
    ASSERT_TRUE(ack.has_value()) << ack.error().Text();
    ASSERT_EQ(rig.transport->Count(), 1u);
    net::HttpRequest sent = rig.transport->Requests()[0];
    EXPECT_EQ(sent.url, kBase + c.path);
    EXPECT_EQ(net::FindHeader(sent.headers, "Authorization"), "Bearer " + c.bearer);
  }
}

TEST(ClientSend, ClassesEveryAnswer) {
  enum class Kind { kAck, kRejected, kRetryable, kOutdated };
  struct Case {
    std::string name;
    bool assigned;
    Credentials creds;
    net::HttpResponse answer;
    Kind kind;
    std::string want;  // the error's text, or the Ack's template
    bool alerted = false;
  };
  const Credentials ingest{.ingest = kIngest};
  const Credentials agent{.agent = kAgent};
  const Credentials fleet{.fleet = kFleet};
  const std::vector<Case> cases = {
      {"202 with an ack", false, ingest, Answer(202, R"({"template_id":"tpl_1","alerted":true})"), Kind::kAck, "tpl_1",
       true},
      {"202 empty", false, ingest, Answer(202), Kind::kAck, ""},
      {"202 not JSON", false, ingest, Answer(202, "accepted"), Kind::kAck, ""},
      {"202 wrong kinds", false, ingest, Answer(202, R"({"template_id":5,"alerted":true})"), Kind::kAck, ""},
      {"202 null alert", false, ingest, Answer(202, R"({"template_id":"t","alerted":null})"), Kind::kAck, "t"},
      {"a 202 whose body broke off", false, ingest, AnswerCut(202, R"({"template_id":"tp)"), Kind::kAck, ""},
      {"200 is kept for later", false, ingest, Answer(200, "ok"), Kind::kRetryable, "ingest: status 200"},
      {"204 is kept for later", false, ingest, Answer(204), Kind::kRetryable, "ingest: status 204"},
      {"a 200 from an assigned route", true, fleet, Answer(200, "portal"), Kind::kRetryable, "ingest: status 200"},
      {"400", false, ingest, Answer(400, "  bad event \n"), Kind::kRejected, "ingest: status 400: bad event"},
      {"401", false, ingest, Answer(401, "no"), Kind::kRejected, "ingest: token rejected (401)"},
      {"401 fleet", true, fleet, Answer(401), Kind::kRejected, "fleet results: token rejected (401)"},
      {"404 ingest", false, ingest, Answer(404, "no route"), Kind::kRejected, "ingest: status 404: no route"},
      {"404 results", true, agent, Answer(404, "x"), Kind::kRejected, "results: unknown assignment (404)"},
      {"404 fleet results", true, fleet, Answer(404), Kind::kRejected, "fleet results: unknown assignment (404)"},
      {"302 is not followed but kept", false, ingest,
       Answer(302, "", {{"Location", "https://elsewhere.test/v1/ingest"}}), Kind::kRetryable, "ingest: status 302"},
      {"307 is not followed but kept", true, agent, Answer(307, "moved", {{"Location", "/v2/results"}}),
       Kind::kRetryable, "ingest: status 307"},
      {"a 401 whose body broke off", false, ingest, AnswerCut(401, "n"), Kind::kRejected,
       "ingest: token rejected (401)"},
      {"a 503 whose body broke off", false, ingest, AnswerCut(503, "bu"), Kind::kRetryable, "ingest: status 503"},
      {"503 retry after 30", false, ingest, Answer(503, "busy", {{"Retry-After", "30"}}), Kind::kRetryable,
       "ingest: status 503, retry after 30s"},
      {"429 retry after -5", false, ingest, Answer(429, "", {{"Retry-After", "-5"}}), Kind::kRetryable,
       "ingest: status 429"},
      {"500 retry after junk", true, agent, Answer(500, "", {{"Retry-After", "soon"}}), Kind::kRetryable,
       "ingest: status 500"},
      {"502 retry after a date", false, ingest, Answer(502, "", {{"Retry-After", "Tue, 02 Jan 2024 03:05:35 GMT"}}),
       Kind::kRetryable, "ingest: status 502, retry after 1m30s"},
      {"503 retry after a past date", false, ingest,
       Answer(503, "", {{"Retry-After", "Sun, 06 Nov 1994 08:49:37 GMT"}}), Kind::kRetryable, "ingest: status 503"},
      {"503 retry after forever", false, ingest, Answer(503, "", {{"Retry-After", "99999999999999999999"}}),
       Kind::kRetryable, "ingest: status 503, retry after 24h0m0s"},
      {"426", false, ingest, Answer(426, R"({"code":"client_outdated","min_version":"0.6.0"})"), Kind::kOutdated,
       "The Quorlane server no longer accepts this agent (version " + AgentVersion() +
           "); it needs version 0.6.0 or later. Results are being kept and will be sent once the agent is updated."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    Client client = rig.MakeOk(c.creds);
    rig.transport->Push(c.answer);
    auto ack = client.Send(base::Background(), c.assigned ? Assigned() : Plain());
    EXPECT_EQ(rig.transport->Count(), 1u);
    if (c.kind == Kind::kAck) {
      ASSERT_TRUE(ack.has_value()) << ack.error().Text();
      EXPECT_EQ(*ack, (Ack{c.want, c.alerted}));
      continue;
    }
    ASSERT_FALSE(ack.has_value());
    EXPECT_EQ(ack.error().Text(), c.want);
    EXPECT_EQ(Retryable(ack.error()), c.kind != Kind::kRejected);
    EXPECT_EQ(Outdated(ack.error()), c.kind == Kind::kOutdated);
    EXPECT_FALSE(Cancelled(ack.error()));
    if (c.kind == Kind::kRetryable) {
      const RetryableError* r = base::As<RetryableError>(ack.error());
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->status_code, c.answer.status);
      EXPECT_EQ(r->body, c.answer.body);
    }
  }
}

TEST(ClientSend, ReadsAtMost8192BytesOfAnAnswer) {
  Rig rig;
  Client client = rig.MakeOk({.ingest = kIngest});
  rig.transport->Push(Answer(400, std::string(10000, 'x')));
  auto ack = client.Send(base::Background(), Plain());
  ASSERT_FALSE(ack.has_value());
  EXPECT_EQ(ack.error().Text(), "ingest: status 400: " + std::string(kMaxAnswerBytes, 'x'));
}

TEST(ClientSend, RefusesAnInvalidOrUnencodableEventWithoutARequest) {
  Rig rig;
  Client client = rig.MakeOk({.ingest = kIngest});
  auto invalid = client.Send(base::Background(), Event{.message = " ", .level = 200});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().Text(), "event message: required");

  Event nan = Plain();
  nan.keys["x"] = std::nan("");
  auto unencodable = client.Send(base::Background(), nan);
  ASSERT_FALSE(unencodable.has_value());
  EXPECT_EQ(unencodable.error().Text(), "encode event: json: unsupported value: NaN");
  EXPECT_EQ(rig.transport->Count(), 0u);
}

TEST(ClientSend, ATransportFailureIsRetryableUnlessTheCallerEndedTheRequest) {
  struct Case {
    std::string name;
    base::Error failure;
    bool cancel;           // the caller's context ends before the answer
    bool deadline = false; // ... by its own deadline
    std::string want;
  };
  const std::vector<Case> cases = {
      {"connection refused", base::Error::New("dial tcp 127.0.0.1:1: connection refused"), false, false,
       "ingest: status 0"},
      {"request time-out", base::Wrap("post", net::ErrHttpTimeout()), false, false, "ingest: status 0"},
      {"cancelled", base::Wrap("post", base::ErrCanceled()), true, false,
       "ingest: request ended by caller: context canceled"},
      {"caller's deadline", base::Wrap("post", base::ErrDeadlineExceeded()), true, true,
       "ingest: request ended by caller: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    Client client = rig.MakeOk({.ingest = kIngest});
    auto [ctx, cancel] = c.deadline ? base::WithTimeout(base::Background(), 1s, rig.clock)
                                    : base::WithCancel(base::Background());
    rig.transport->Push([&](const base::Context&, const net::HttpRequest&) -> base::Expected<net::HttpResponse> {
      if (c.cancel && c.deadline) rig.clock.Advance(1s);
      if (c.cancel && !c.deadline) cancel();
      return base::Fail(c.failure);
    });
    auto ack = client.Send(ctx, Plain());
    cancel();
    ASSERT_FALSE(ack.has_value());
    EXPECT_EQ(ack.error().Text(), c.want);
    EXPECT_EQ(Cancelled(ack.error()), c.cancel);
    EXPECT_EQ(Retryable(ack.error()), !c.cancel);
    if (!c.cancel) {
      const RetryableError* r = base::As<RetryableError>(ack.error());
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->status_code, 0);
      EXPECT_EQ(r->body, c.failure.Text());
    } else {
      EXPECT_TRUE(base::Is(ack.error(), c.deadline ? base::ErrDeadlineExceeded() : base::ErrCanceled()));
    }
  }
}

TEST(ClientSend, AFailureTextNeverRepeatsTheURLsPassword) {
  Rig rig;
  Client client = rig.MakeOk({.ingest = kIngest}, "https://user:secret@zarn.test");
  rig.transport->PushFailure(base::Error::New("could not reach https://user:secret@zarn.test/v1/ingest"));
  auto ack = client.Send(base::Background(), Plain());
  ASSERT_FALSE(ack.has_value());
  EXPECT_EQ(base::As<RetryableError>(ack.error())->body, "could not reach https://xxxxx@zarn.test/v1/ingest");
}

TEST(ClientSend, WhileHeldEveryRouteFailsAtOnceWithTheHeldError) {
  Rig rig;
  Client client = rig.MakeOk({.agent = kAgent});
  rig.transport->Push(Answer(426, R"({"code":"client_outdated","min_version":"0.6.0"})"));
  auto first = client.Send(base::Background(), Assigned());
  ASSERT_FALSE(first.has_value());
  ASSERT_TRUE(Outdated(first.error()));
  ASSERT_EQ(rig.logs->WithMessage(first.error().Text()).size(), 1u);

  auto held = client.Send(base::Background(), Assigned());
  ASSERT_FALSE(held.has_value());
  EXPECT_TRUE(Retryable(held.error()));
  EXPECT_EQ(RetryAfter(held.error()), 15min);
  EXPECT_TRUE(HeldError(held.error()).SameAs(held.error()));
  EXPECT_EQ(held.error().Text(), first.error().Text());

  auto heartbeat = client.AgentHeartbeat(base::Background(), Plain(), {});
  ASSERT_FALSE(heartbeat.has_value());
  EXPECT_TRUE(heartbeat.error().SameAs(held.error()));
  EXPECT_EQ(rig.transport->Count(), 1u);
}

TEST(ClientAgentHeartbeat, PostsTheHeartbeatAndClassesTheAnswer) {
  struct Case {
    std::string name;
    net::HttpResponse answer;
    std::string want;  // empty: success
    bool retryable = false;
  };
  const std::vector<Case> cases = {
      {"200", Answer(200), ""},
      {"204", Answer(204), ""},
      {"202", Answer(202, "{}"), ""},
      {"404", Answer(404), ErrNoHeartbeatRoute().Text()},
      {"401", Answer(401, " denied "), "agent heartbeat: status 401: denied"},
      {"302", Answer(302, "", {{"Location", "https://elsewhere.test/"}}), "agent heartbeat: status 302: "},
      {"503", Answer(503, "", {{"Retry-After", "5"}}), "ingest: status 503, retry after 5s", true},
      {"426", Answer(426), (OutdatedError{}).Text(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    Client client = rig.MakeOk({.agent = kAgent});
    rig.transport->Push(c.answer);
    auto done = client.AgentHeartbeat(base::Background(), Plain(), {});
    ASSERT_EQ(rig.transport->Count(), 1u);
    net::HttpRequest sent = rig.transport->Requests()[0];
    EXPECT_EQ(sent.url, kBase + "/v1/agent/heartbeat");
    EXPECT_EQ(net::FindHeader(sent.headers, "Authorization"), "Bearer " + kAgent);
    EXPECT_EQ(net::FindHeader(sent.headers, "Content-Type"), "application/json");
    EXPECT_EQ(sent.body, R"({"message":"httpcheck ok web","level":200,"tags":["addon:httpcheck"],"rarada":[]})");
    if (c.want.empty()) {
      EXPECT_TRUE(done.has_value()) << done.error().Text();
      continue;
    }
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().Text(), c.want);
    EXPECT_EQ(Retryable(done.error()), c.retryable);
    if (c.answer.status == 404) {
      EXPECT_TRUE(done.error().SameAs(ErrNoHeartbeatRoute()));
    }
  }
}

TEST(ClientAgentHeartbeat, NeedsTheAgentCredentialAndAValidEvent) {
  Rig rig;
  Client ingest_only = rig.MakeOk({.ingest = kIngest});
  auto no_token = ingest_only.AgentHeartbeat(base::Background(), Plain(), {"httpcheck"});
  ASSERT_FALSE(no_token.has_value());
  EXPECT_TRUE(no_token.error().SameAs(ErrNoAgentToken()));

  Client agent = rig.MakeOk({.agent = kAgent});
  auto invalid = agent.AgentHeartbeat(base::Background(), Event{.message = "hb", .level = -1}, {});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().Text(), "event level: -1, want zero or more");
  EXPECT_EQ(rig.transport->Count(), 0u);
}

TEST(ClientFleetHeartbeat, PostsTheBoxStateAndClassesTheAnswer) {
  struct Case {
    std::string name;
    net::HttpResponse answer;
    std::string want;
    bool retryable = false;
  };
  const std::vector<Case> cases = {
      {"204", Answer(204), ""},
      {"200", Answer(200, "ok"), ""},
      {"404", Answer(404, "gone\n"), "fleet heartbeat: status 404: gone"},
      {"401", Answer(401), "fleet heartbeat: status 401: "},
      {"429", Answer(429), "ingest: status 429", true},
      {"426", Answer(426), (OutdatedError{}).Text(), true},
  };
  std::string commit = HexCommit(buildinfo::Commit());
  std::string want_body = R"({"observed_slots":0,"version":"v7","agent_version":")" + AgentVersion() + R"(")" +
                          (commit.empty() ? "" : R"(,"agent_commit":")" + commit + R"(")") + "}";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    Client client = rig.MakeOk({.fleet = kFleet});
    rig.transport->Push(c.answer);
    auto done = client.FleetHeartbeat(base::Background(), -2, "v7", std::nullopt);
    ASSERT_EQ(rig.transport->Count(), 1u);
    net::HttpRequest sent = rig.transport->Requests()[0];
    EXPECT_EQ(sent.url, kBase + "/v1/fleet/heartbeat");
    EXPECT_EQ(net::FindHeader(sent.headers, "Authorization"), "Bearer " + kFleet);
    EXPECT_EQ(sent.body, want_body);
    if (c.want.empty()) {
      EXPECT_TRUE(done.has_value()) << done.error().Text();
      continue;
    }
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().Text(), c.want);
    EXPECT_EQ(Retryable(done.error()), c.retryable);
  }

  Rig rig;
  Client agent = rig.MakeOk({.agent = kAgent});
  auto no_token = agent.FleetHeartbeat(base::Background(), 1, "v7", FleetStats{});
  ASSERT_FALSE(no_token.has_value());
  EXPECT_TRUE(no_token.error().SameAs(ErrNoFleetToken()));
  EXPECT_EQ(rig.transport->Count(), 0u);
}

TEST(ClientLogger, TheHandshakesWarningsGoToTheGivenLogger) {
  Rig rig;
  Client client = rig.MakeOk({.ingest = kIngest});
  rig.transport->Push(Answer(202));  // no server version: the old-server warning
  ASSERT_TRUE(client.Send(base::Background(), Plain()).has_value());
  auto records = rig.logs->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, base::LogLevel::kWarn);
}

}  // namespace
}  // namespace rarada::report
