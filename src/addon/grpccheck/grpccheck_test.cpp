#include "addon/grpccheck/grpccheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "guard/blocked.h"
#include "guard/guard.h"
#include "base/fake_clock.h"
#include "net/dns_error.h"
#include "net/op_error.h"
#include "net/plain_network.h"
#include "net/test_listener.h"
#include "net/x509.h"
#include "tests/support/grpc_health_peer.h"
#include "tests/support/h2_test_server.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_tls_server.h"

namespace rarada::addon::grpccheck {
namespace {

using namespace std::chrono_literals;
namespace ts = rarada::testing;
using ::testing::MatchesRegex;

Target TargetFor(base::ValueMap params) {
  Target t;
  t.check_id = "grpc-1";
  t.params = std::move(params);
  return t;
}

base::Expected<Result> RunCheck(base::ValueMap params, std::shared_ptr<const net::CertPool> roots = nullptr) {
  Addon addon(base::SystemClock(), std::move(roots));
  return CheckOnce(addon, base::Background(), TargetFor(std::move(params)));
}

std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// A gRPC message frame around `message`, uncompressed.
std::string Frame(const std::string& message) {
  const auto n = static_cast<std::uint32_t>(message.size());
  return Bytes({0, static_cast<int>(n >> 24), static_cast<int>((n >> 16) & 0xFF), static_cast<int>((n >> 8) & 0xFF),
                static_cast<int>(n & 0xFF)}) +
         message;
}

const std::string kServing = Frame(Bytes({0x08, 1}));

ts::H2TestAnswer Answer(std::string body, ts::H2TestFields trailers, ts::H2TestFields head = {}) {
  ts::H2TestAnswer a;
  a.head = {{":status", "200"}, {"content-type", "application/grpc"}};
  a.head.insert(a.head.end(), head.begin(), head.end());
  a.body = std::move(body);
  a.trailers = std::move(trailers);
  return a;
}

ts::H2TestScript Always(ts::H2TestAnswer answer) {
  return [answer](const ts::H2TestRequest&) { return answer; };
}

void ExpectMetrics(const Result& r, bool dns, bool tls, bool rpc) {
  EXPECT_EQ(r.metrics.count("dns_ms"), dns ? 1u : 0u);
  EXPECT_EQ(r.metrics.count("connect_ms"), 1u);
  EXPECT_EQ(r.metrics.count("tls_ms"), tls ? 1u : 0u);
  EXPECT_EQ(r.metrics.count("rpc_ms"), rpc ? 1u : 0u);
  EXPECT_EQ(r.metrics.count("total_ms"), 1u);
}

class GrpcPeerTest : public ::testing::Test {};

TEST_F(GrpcPeerTest, AsksARealServer) {
  auto peer = ts::StartGrpcHealthPeer({{"", 1}, {"pkg.Down", 2}, {"pkg.Blank", 0}, {"pkg.Gone", 3}, {"pkg.Failing", -14}});
  ASSERT_TRUE(peer) << peer.error().Text();
  const std::string address = "127.0.0.1:" + std::to_string((*peer)->port());

  struct Case {
    std::string name;
    base::ValueMap extra;
    Status status;
    std::string detail_regex;
    std::string label;
  };
  const Case cases[] = {
      {"the whole server", {}, Status::kUp, "serving, answered in .*", "serving"},
      {"not serving", {{"service", "pkg.Down"}}, Status::kDown, "health status not_serving", "not_serving"},
      {"an empty answer is unknown", {{"service", "pkg.Blank"}}, Status::kDown, "health status unknown", "unknown"},
      {"status 3 from the message", {{"service", "pkg.Gone"}}, Status::kDown, "health status service_unknown",
       "service_unknown"},
      {"not found", {{"service", "pkg.Nope"}}, Status::kDown, "server does not know the service",
       "service_unknown"},
      // grpcio percent-encodes the message it sends; it is shown as sent.
      {"a failed call", {{"service", "pkg.Failing"}}, Status::kDown,
       R"(health call failed with gRPC status 14: caf%C3%A9 100%25 down)", ""},
      {"above the budget", {{"max_rpc", "1ns"}}, Status::kDegraded, "serving, answered in .*, budget 1ns",
       "serving"},
      {"within the budget", {{"max_rpc", "1m"}}, Status::kUp, "serving, answered in .*", "serving"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ValueMap params = c.extra;
    params["address"] = address;
    params["tls"] = false;
    params["server_name"] = "ignored.test";  // without TLS it has no use
    auto result = RunCheck(params);
    ASSERT_TRUE(result) << result.error().Text();
    EXPECT_EQ(result->status, c.status) << result->detail;
    EXPECT_THAT(result->detail, MatchesRegex(c.detail_regex));
    // A call that gave no serving status labels none.
    const auto labels = c.label.empty() ? std::map<std::string, std::string>{}
                                        : std::map<std::string, std::string>{{"serving_status", c.label}};
    EXPECT_EQ(result->labels, labels);
    EXPECT_EQ(result->err.empty(), c.status != Status::kDown);
    ExpectMetrics(*result, false, false, true);
  }
}

TEST_F(GrpcPeerTest, TlsWithTheTestAuthority) {
  auto ca = ts::TestCa::New("gRPC Root").value();
  auto leaf = ca.Issue({.common_name = "grpc.test", .dns_names = {"grpc.test"}, .ip_addresses = {"127.0.0.1"}})
                  .value();
  auto peer = ts::StartGrpcHealthPeer({{"", 1}}, &leaf);
  ASSERT_TRUE(peer) << peer.error().Text();
  auto roots = net::CertPool::New();
  ASSERT_TRUE(roots->AppendCertsFromPem(ca.CertPem()));
  const std::string address = "127.0.0.1:" + std::to_string((*peer)->port());

  for (const std::string server_name : {"", "grpc.test"}) {
    SCOPED_TRACE(server_name);
    auto up = RunCheck({{"address", address}, {"server_name", server_name}}, roots);
    ASSERT_TRUE(up) << up.error().Text();
    EXPECT_EQ(up->status, Status::kUp) << up->detail;
    EXPECT_EQ(up->labels.at("serving_status"), "serving");
    ExpectMetrics(*up, false, true, true);
  }

  struct Case {
    std::string name;
    base::ValueMap params;
    std::shared_ptr<const net::CertPool> roots;
  };
  const Case refused[] = {
      {"untrusted", {{"address", address}}, net::CertPool::New()},
      {"wrong name", {{"address", address}, {"server_name", "other.test"}}, roots},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto down = RunCheck(c.params, c.roots);
    ASSERT_TRUE(down) << down.error().Text();
    EXPECT_EQ(down->status, Status::kDown);
    EXPECT_EQ(down->detail, "TLS handshake failed");
    EXPECT_TRUE(down->labels.empty());
    ExpectMetrics(*down, false, true, false);
  }
}

class GrpcWireTest : public ::testing::Test {};

TEST_F(GrpcWireTest, TheRequestOnTheWire) {
  struct Case {
    std::string service;
    std::string frame;
  };
  const Case cases[] = {
      {"", Bytes({0, 0, 0, 0, 0})},
      {"a", Bytes({0, 0, 0, 0, 3, 0x0A, 1, 'a'})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    ts::H2TestServer server(Always(Answer(kServing, {{"grpc-status", "0"}})));
    auto result = RunCheck({{"address", server.address()}, {"tls", "false"}, {"service", c.service}});
    ASSERT_TRUE(result) << result.error().Text();
    EXPECT_EQ(result->status, Status::kUp) << result->detail;
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const ts::H2TestRequest& r = requests[0];
    EXPECT_EQ(r.Field(":method"), "POST");
    EXPECT_EQ(r.Field(":scheme"), "http");
    EXPECT_EQ(r.Field(":authority"), server.address());
    EXPECT_EQ(r.Field(":path"), "/grpc.health.v1.Health/Check");
    EXPECT_EQ(r.Field("content-type"), "application/grpc");
    EXPECT_EQ(r.Field("te"), "trailers");
    EXPECT_EQ(r.body, c.frame);
  }
}

TEST_F(GrpcWireTest, AnswersAndWhatTheyMean) {
  const std::string filler(65536 - kServing.size(), 'f');
  struct Case {
    std::string name;
    ts::H2TestAnswer answer;
    Status status;
    std::string detail;
    std::string label;  // empty: none
  };
  ts::H2TestAnswer http503;
  http503.head = {{":status", "503"}, {"content-type", "text/plain"}};
  http503.body = "busy";
  ts::H2TestAnswer dropped = Answer(kServing.substr(0, 3), {});
  dropped.drop_after_body = true;
  ts::H2TestFields big;
  for (int i = 0; i < 40; ++i) big.push_back({"x-filler-" + std::to_string(i), std::string(1000, 'v')});
  ts::H2TestFields huge = big;
  for (int i = 40; i < 70; ++i) huge.push_back({"x-filler-" + std::to_string(i), std::string(1000, 'v')});

  const Case cases[] = {
      {"serving in the trailers", Answer(kServing, {{"grpc-status", "0"}}), Status::kUp, "", "serving"},
      {"trailers-only", Answer("", {}, {{"grpc-status", "5"}}), Status::kDown, "server does not know the service",
       "service_unknown"},
      {"trailers-only with a message", Answer("", {}, {{"grpc-status", "14"}, {"grpc-message", "going away"}}),
       Status::kDown, "health call failed with gRPC status 14: going away", ""},
      {"the trailers win over the head",
       Answer(kServing, {{"grpc-status", "0"}}, {{"grpc-status", "13"}, {"grpc-message", "head"}}), Status::kUp, "",
       "serving"},
      {"an empty trailer status falls back to the head",
       Answer("", {{"grpc-status", ""}, {"grpc-message", "trailer"}}, {{"grpc-status", "7"}, {"grpc-message", "head"}}),
       Status::kDown, "health call failed with gRPC status 7: head", ""},
      {"no status anywhere", Answer(kServing, {{"x-other", "1"}}), Status::kDown, "response carried no grpc-status",
       ""},
      {"a body of 64 KiB", Answer(kServing + filler, {{"grpc-status", "0"}}), Status::kUp, "", "serving"},
      {"a body of 64 KiB and one byte", Answer(kServing + filler + "f", {{"grpc-status", "0"}}), Status::kDown,
       "health response too large", ""},
      {"compressed", Answer("\x01" + kServing.substr(1), {{"grpc-status", "0"}}), Status::kDown,
       "health response is compressed", ""},
      {"a frame longer than the body", Answer(Bytes({0, 0, 0, 0, 9, 0x08, 1}), {{"grpc-status", "0"}}),
       Status::kDown, "health response truncated", ""},
      {"status 0 without a body", Answer("", {{"grpc-status", "0"}}), Status::kDown, "health response truncated",
       ""},
      {"HTTP 503", http503, Status::kDown, "server answered HTTP 503, not gRPC", ""},
      {"serving status 7", Answer(Frame(Bytes({0x08, 7})), {{"grpc-status", "0"}}), Status::kDown,
       "health status unknown", "unknown"},
      {"the last field 1 wins", Answer(Frame(Bytes({0x08, 1, 0x08, 2})), {{"grpc-status", "0"}}), Status::kDown,
       "health status not_serving", "not_serving"},
      {"a message as received, percent-escapes and all",
       Answer("", {{"grpc-status", "2"}, {"grpc-message", "caf%C3%A9 100%25"}}), Status::kDown,
       "health call failed with gRPC status 2: caf%C3%A9 100%25", ""},
      {"long texts cut at a character boundary",
       Answer("", {{"grpc-status", std::string(70, '9')}, {"grpc-message", std::string(63, 'm') + "\xC3\xA9tail"}}),
       Status::kDown, "health call failed with gRPC status " + std::string(64, '9') + ": " + std::string(63, 'm'),
       ""},
      {"the connection lost inside the body", dropped, Status::kDown,
       "reading the health response failed: unexpected EOF", ""},
      {"header fields above the cap in the head", Answer(kServing, {{"grpc-status", "0"}}, huge), Status::kDown,
       "health call failed: response header fields above 65536 bytes", ""},
      {"head and trailers together above the cap", Answer(kServing, [&] {
         ts::H2TestFields t = big;
         t.push_back({"grpc-status", "0"});
         return t;
       }(), big),
       Status::kDown, "reading the health response failed: response header fields above 65536 bytes", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ts::H2TestServer server(Always(c.answer));
    auto result = RunCheck({{"address", server.address()}, {"tls", "false"}});
    ASSERT_TRUE(result) << result.error().Text();
    EXPECT_EQ(result->status, c.status) << result->detail;
    if (c.status == Status::kUp) {
      EXPECT_THAT(result->detail, MatchesRegex("serving, answered in .*"));
      EXPECT_TRUE(result->err.empty());
    } else {
      EXPECT_EQ(result->detail, c.detail);
      EXPECT_EQ(result->err.Text(), c.detail);
    }
    if (c.label.empty()) {
      EXPECT_TRUE(result->labels.empty());
    } else {
      EXPECT_EQ(result->labels.at("serving_status"), c.label);
    }
    ExpectMetrics(*result, false, false, true);
  }
}

// The run's deadline passes on a fake clock that the server advances once
// the request is in, so the deadline is what ends the wait however slowly
// the machine runs.
TEST_F(GrpcWireTest, DeadlinesEndTheCall) {
  struct Case {
    std::string name;
    ts::H2TestAnswer answer;
  };
  ts::H2TestAnswer never;
  never.never = true;
  ts::H2TestAnswer stalled = Answer(kServing, {});
  stalled.stall_after_body = true;
  const Case cases[] = {{"no answer to the stream", never}, {"a body that never ends", stalled}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    ts::H2TestServer server([&](const ts::H2TestRequest&) {
      clock.Advance(6s);
      return c.answer;
    });
    Addon addon(clock, nullptr);
    Target target = TargetFor({{"address", server.address()}, {"tls", "false"}});
    target.timeout = 5s;
    auto result = CheckOnce(addon, base::Background(), target);
    ASSERT_TRUE(result) << result.error().Text();
    EXPECT_EQ(result->status, Status::kDown);
    EXPECT_EQ(result->detail, "health call timed out");
    EXPECT_TRUE(net::IsTimeout(result->err)) << result->err.Text();
    // Read while the clock's advance is under way or after it.
    EXPECT_GE(result->metrics.at("rpc_ms"), 5000);
  }
}

TEST_F(GrpcWireTest, TheBudgetIsStrictlyAboveMaxRpc) {
  struct Case {
    base::ValueMap extra;
    Status status;
    std::string detail;
  };
  const Case cases[] = {
      {{}, Status::kUp, "serving, answered in 2s"},
      {{{"max_rpc", "0s"}}, Status::kUp, "serving, answered in 2s"},
      {{{"max_rpc", "2s"}}, Status::kUp, "serving, answered in 2s"},
      {{{"max_rpc", "1999ms"}}, Status::kDegraded, "serving, answered in 2s, budget 1.999s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    base::FakeClock clock;
    ts::H2TestServer server([&](const ts::H2TestRequest&) {
      clock.Advance(2s);
      return Answer(kServing, {{"grpc-status", "0"}});
    });
    Addon addon(clock, nullptr);
    base::ValueMap params = c.extra;
    params["address"] = server.address();
    params["tls"] = "false";
    Target target = TargetFor(params);
    target.timeout = 5s;
    auto result = CheckOnce(addon, base::Background(), target);
    ASSERT_TRUE(result) << result.error().Text();
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->detail, c.detail);
    EXPECT_EQ(result->metrics.at("rpc_ms"), 2000);
    EXPECT_EQ(result->metrics.at("total_ms"), 2000);
    EXPECT_EQ(result->duration, 2s);
  }
}

TEST_F(GrpcWireTest, AddressesLiteralAndResolved) {
  // An IPv6 literal is dialled as written and sent with its brackets.
  ts::H2TestServer literal(Always(Answer(kServing, {{"grpc-status", "0"}})), /*v6=*/true);
  auto direct = RunCheck({{"address", literal.address()}, {"tls", "false"}});
  ASSERT_TRUE(direct) << direct.error().Text();
  EXPECT_EQ(direct->status, Status::kUp) << direct->detail;
  ExpectMetrics(*direct, false, false, true);
  auto seen = literal.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Field(":authority"), "[::1]:" + std::to_string(literal.port()));

  // A name is looked up and its IPv6 address dialled; the authority keeps
  // the name.
  ts::H2TestServer named(Always(Answer(kServing, {{"grpc-status", "0"}})), /*v6=*/true);
  auto network = std::make_shared<net::PlainNetwork>(
      [](const std::string& host) -> base::Expected<std::vector<net::IpAddress>> {
        if (host == "grpc.test") return std::vector<net::IpAddress>{net::ParseIp("::1").value()};
        return base::Fail(net::NotFoundError(host));
      });
  const std::string port = std::to_string(named.port());
  Target found = TargetFor({{"address", "grpc.test:" + port}, {"tls", "false"}});
  found.network = network;
  Addon addon;
  auto up = CheckOnce(addon, base::Background(), found);
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_EQ(up->status, Status::kUp) << up->detail;
  ExpectMetrics(*up, true, false, true);
  seen = named.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Field(":authority"), "grpc.test:" + port);

  Target missing = TargetFor({{"address", "missing.test:" + port}, {"tls", "false"}});
  missing.network = network;
  auto unresolved = CheckOnce(addon, base::Background(), missing);
  ASSERT_TRUE(unresolved) << unresolved.error().Text();
  EXPECT_EQ(unresolved->status, Status::kDown);
  EXPECT_EQ(unresolved->detail, "host could not be resolved");
  EXPECT_TRUE(unresolved->metrics.count("dns_ms"));
  EXPECT_FALSE(unresolved->metrics.count("connect_ms"));
  EXPECT_TRUE(unresolved->metrics.count("total_ms"));
}

class GrpcTlsTest : public ::testing::Test {};

TEST_F(GrpcTlsTest, HttpTwoGoesOnWhateverTheServerSelects) {
  auto ca = ts::TestCa::New("gRPC Root").value();
  auto roots = net::CertPool::New();
  ASSERT_TRUE(roots->AppendCertsFromPem(ca.CertPem()));
  std::vector<ts::H2TestRequest> seen;
  auto serve = [&seen](SSL* ssl) {
    auto read = [ssl](char* buf, std::size_t n) -> long { return SSL_read(ssl, buf, static_cast<int>(n)); };
    auto write = [ssl](std::string_view data) {
      return SSL_write(ssl, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
    };
    ts::ServeH2(read, write, Always(Answer(kServing, {{"grpc-status", "0"}})), seen);
  };
  // The server selects no application protocol at all.
  auto server = std::make_unique<ts::TestTlsServer>(
      ts::TestTlsServer::Options{
          .leaf = ca.Issue({.common_name = "grpc.test", .dns_names = {"grpc.test"}, .ip_addresses = {}}).value()},
      serve);
  ASSERT_TRUE(server->Start());
  const std::string address = server->address();
  auto result = RunCheck({{"address", address}, {"server_name", "grpc.test"}}, roots);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->status, Status::kUp) << result->detail;
  ExpectMetrics(*result, false, true, true);
  EXPECT_EQ(server->ServerNames(), std::vector<std::string>{"grpc.test"});
  server.reset();  // its handler has returned
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Field(":scheme"), "https");
  EXPECT_EQ(seen[0].Field(":authority"), address);
}

TEST_F(GrpcTlsTest, AHandshakeThatNeverCompletesTimesOut) {
  base::FakeClock clock;
  net::testing::LoopbackSocket listener;
  std::jthread peer([&] {
    base::UniqueFd conn = listener.Accept(10000);
    if (!conn) return;
    char buf[4096];
    if (::recv(conn.get(), buf, sizeof buf, 0) <= 0) return;  // the client hello is in
    clock.Advance(6s);
    while (::recv(conn.get(), buf, sizeof buf, 0) > 0) {
    }
  });
  Addon addon(clock, nullptr);
  Target target = TargetFor({{"address", listener.address()}});
  target.timeout = 5s;
  auto result = CheckOnce(addon, base::Background(), target);
  peer.join();
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->status, Status::kDown);
  EXPECT_EQ(result->detail, "TLS handshake timed out");
  ExpectMetrics(*result, false, true, false);
}

class GrpcCheckTest : public ::testing::Test {};

TEST_F(GrpcCheckTest, ConnectFailuresAndTheGuard) {
  net::testing::LoopbackSocket closed(false, /*listen=*/false);
  for (const char* tls : {"true", "false"}) {
    SCOPED_TRACE(tls);
    auto refused = RunCheck({{"address", closed.address()}, {"tls", tls}});
    ASSERT_TRUE(refused) << refused.error().Text();
    EXPECT_EQ(refused->status, Status::kDown);
    EXPECT_EQ(refused->detail, "connection refused");
    ExpectMetrics(*refused, false, false, false);
  }

  Target target = TargetFor({{"address", "127.0.0.1:9"}});
  target.network = guard::New();
  Addon addon;
  auto blocked = CheckOnce(addon, base::Background(), target);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(base::Is(blocked.error(), guard::ErrBlocked()));

  auto bad = CheckOnce(addon, base::Background(), TargetFor({{"address", "grpc.test"}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "param address: want host:port, got \"grpc.test\"");
  EXPECT_EQ(Addon().Validate(TargetFor({{"address", "h:1"}, {"deadline", "1s"}})).error().Text(),
            "unknown param(s): deadline");
  EXPECT_TRUE(Addon().Validate(TargetFor({{"address", "h:1"}})));
}

TEST_F(GrpcCheckTest, Descriptor) {
  Addon addon;
  EXPECT_EQ(addon.Name(), "grpccheck");
  Descriptor d = addon.Describe();
  EXPECT_EQ(d.summary, "gRPC health check (grpc.health.v1), with connect, TLS and the call timed separately");
  std::vector<std::string> names;
  for (const ParamDoc& p : d.params) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"address", "service", "tls", "server_name", "max_rpc"}));
  EXPECT_TRUE(d.params[0].required);
  EXPECT_EQ(d.params[2].default_value, "true");
  EXPECT_FALSE(d.privileged || d.local_only || d.agent_only || d.takes_env || d.stateful);
  EXPECT_TRUE(d.requires_.empty());
  EXPECT_TRUE(d.metric_merge.empty());
}

}  // namespace
}  // namespace rarada::addon::grpccheck
