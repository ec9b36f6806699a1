// `rarada check tlscert`, `websocket`, `grpccheck` and the mail checks as a shell user
// runs them, against servers the test starts on loopback. The binary trusts the
// test's authority the way a user trusts a private one: SSL_CERT_FILE.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "report/event.h"
#include "tests/e2e/process.h"
#include "tests/support/grpc_health_peer.h"
#include "tests/support/http_test_server.h"
#include "tests/support/python_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_dovecot.h"
#include "tests/support/test_smtpd.h"
#include "tests/support/test_tls_server.h"

namespace rarada::e2e {
namespace {

using namespace std::chrono_literals;
namespace ts = rarada::testing;
using ::testing::DoubleNear;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The event JSON is everything before the status line.
base::Expected<report::Event> PrintedEvent(const std::string& out) {
  std::size_t last = out.size() >= 2 ? out.rfind('\n', out.size() - 2) : std::string::npos;
  return report::Decode(last == std::string::npos ? out : out.substr(0, last + 1));
}

RunOptions Trusting(const std::string& ca_file) {
  return RunOptions{.env = {{"QUORLANE_URL", std::nullopt},
                            {"QUORLANE_INGEST_TOKEN", std::nullopt},
                            {"SSL_CERT_FILE", ca_file},
                            {"SSL_CERT_DIR", std::nullopt}}};
}

TEST(TlsCertE2eTest, GoodExpiringAndExpiredCertificates) {
  auto ca = ts::TestCa::New("E2e Root").value();
  ts::TempDir dir("rarada-e2e-tls");
  const std::string ca_file = dir.path() + "/ca.pem";
  ASSERT_TRUE(ts::WriteTextFile(ca_file, ca.CertPem()));
  const ts::LeafOptions named{.common_name = "service.test", .dns_names = {"service.test"}, .ip_addresses = {}};

  struct Case {
    std::string name;
    std::chrono::seconds not_before, not_after;
    std::string status, detail_regex;
    double days;
  };
  const Case cases[] = {
      {"good", -1h, 90 * 24h, "up", "certificate valid for (89|90)d", 90},
      {"expiring", -1h, 10 * 24h, "degraded", "certificate expires in (9|10)d", 10},
      {"expired", -48h, -24h, "down", "certificate has expired", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ts::LeafOptions options = named;
    options.not_before = c.not_before;
    options.not_after = c.not_after;
    ts::TestTlsServer server({.leaf = ca.Issue(options).value()});
    ASSERT_TRUE(server.Start());
    auto f = RunRarada({"check", "tlscert", "--param", "address=" + server.address(), "--param",
                        "server_name=service.test"},
                       Trusting(ca_file));
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ(f->exit_status, 0) << f->err;
    auto event = PrintedEvent(f->out);
    ASSERT_TRUE(event) << event.error().Text() << "\n" << f->out;
    EXPECT_EQ(event->tags, (std::vector<std::string>{"addon:tlscert", "check:tlscert", "status:" + c.status}));
    EXPECT_THAT(event->keys.at("detail").AsString(), MatchesRegex(c.detail_regex));
    EXPECT_THAT(event->keys.at("days_until_expiry").AsFloat(), DoubleNear(c.days, 0.05));
    EXPECT_EQ(event->keys.at("chain_length").AsFloat(), 1);
    EXPECT_EQ(event->keys.at("issuer").AsString(), "E2e Root");
    EXPECT_EQ(event->keys.at("subject").AsString(), "service.test");
    EXPECT_TRUE(event->keys.count("handshake_ms"));
  }
}

TEST(WebSocketE2eTest, EchoServerGivesAnUpEvent) {
  constexpr const char* kEcho = R"PY(
import asyncio, websockets
async def echo(ws, path=None):
    async for message in ws:
        await ws.send(message)
async def main():
    async with websockets.serve(echo, "127.0.0.1", 0) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()
asyncio.run(main())
)PY";
  auto peer = ts::PythonPeer::Start(kEcho);
  ASSERT_TRUE(peer) << peer.error().Text();
  auto f = RunRarada({"check", "websocket", "--param", "url=ws://127.0.0.1:" + std::to_string((*peer)->port()) + "/",
                      "--param", "send=ping", "--param", "expect=ping"},
                     Trusting("/nonexistent"));
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->exit_status, 0) << f->err;
  auto event = PrintedEvent(f->out);
  ASSERT_TRUE(event) << event.error().Text() << "\n" << f->out;
  EXPECT_THAT(event->message, StartsWith("websocket ok: check websocket (replied in "));
  for (const char* key : {"connect_ms", "handshake_ms", "response_ms", "total_ms"}) {
    EXPECT_TRUE(event->keys.count(key)) << key;
  }
  EXPECT_FALSE(event->keys.count("dns_ms"));
}

TEST(GrpcCheckE2eTest, ServingAndNotServingFromARealServer) {
  auto peer = ts::StartGrpcHealthPeer({{"", 1}, {"pkg.Down", 2}});
  ASSERT_TRUE(peer) << peer.error().Text();
  const std::string address = "address=127.0.0.1:" + std::to_string((*peer)->port());
  struct Case {
    std::vector<std::string> extra;
    std::string status, serving_status, detail_regex;
  };
  const Case cases[] = {
      {{}, "up", "serving", "serving, answered in .*"},
      {{"--param", "service=pkg.Down"}, "down", "not_serving", "health status not_serving"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    std::vector<std::string> args = {"check", "grpccheck", "--param", address, "--param", "tls=false"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto f = RunRarada(args, Trusting("/nonexistent"));
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ(f->exit_status, 0) << f->err;
    auto event = PrintedEvent(f->out);
    ASSERT_TRUE(event) << event.error().Text() << "\n" << f->out;
    EXPECT_EQ(event->tags, (std::vector<std::string>{"addon:grpccheck", "check:grpccheck", "status:" + c.status}));
    EXPECT_EQ(event->keys.at("serving_status").AsString(), c.serving_status);
    EXPECT_THAT(event->keys.at("detail").AsString(), MatchesRegex(c.detail_regex));
    for (const char* key : {"connect_ms", "rpc_ms", "total_ms"}) EXPECT_TRUE(event->keys.count(key)) << key;
    EXPECT_FALSE(event->keys.count("tls_ms"));
  }
}

TEST(GrpcCheckE2eTest, TlsWithTheSystemRoots) {
  auto ca = ts::TestCa::New("E2e gRPC Root").value();
  ts::TempDir dir("rarada-e2e-grpc");
  const std::string ca_file = dir.path() + "/ca.pem";
  ASSERT_TRUE(ts::WriteTextFile(ca_file, ca.CertPem()));
  const ts::PemPair leaf = ca.Issue().value();
  auto peer = ts::StartGrpcHealthPeer({{"", 1}}, &leaf);
  ASSERT_TRUE(peer) << peer.error().Text();
  auto f = RunRarada({"check", "grpccheck", "--param", "address=127.0.0.1:" + std::to_string((*peer)->port()),
                      "--param", "server_name=localhost"},
                     Trusting(ca_file));
  ASSERT_TRUE(f) << f.error().Text();
  auto event = PrintedEvent(f->out);
  ASSERT_TRUE(event) << event.error().Text() << "\n" << f->out;
  EXPECT_THAT(event->message, StartsWith("grpccheck ok: check grpccheck (serving, answered in "));
  EXPECT_TRUE(event->keys.count("tls_ms"));
}

TEST(MailChecksE2eTest, GreetingAndCertificateOfRealServers) {
  auto ca = ts::TestCa::New("E2e Mail Root").value();
  ts::TempDir dir("rarada-e2e-mail");
  const std::string ca_file = dir.path() + "/ca.pem";
  ASSERT_TRUE(ts::WriteTextFile(ca_file, ca.CertPem()));
  ts::LeafOptions options;
  options.not_after = 90 * 24h;
  const ts::PemPair leaf = ca.Issue(options).value();
  auto smtpd = ts::TestSmtpd::Start({.mode = "starttls", .leaf = leaf});
  ASSERT_TRUE(smtpd) << smtpd.error().Text();
  auto dovecot = ts::TestDovecot::Start({.cert_pem = leaf.cert_pem, .key_pem = leaf.key_pem});
  ASSERT_TRUE(dovecot) << dovecot.error().Text();

  struct Case {
    std::string addon, address;
  };
  for (const Case& c : {Case{"smtpcheck", (*smtpd)->Address()}, Case{"imapcheck", (*dovecot)->Imap()},
                        Case{"popcheck", (*dovecot)->Pop3()}}) {
    SCOPED_TRACE(c.addon);
    auto f = RunRarada({"check", c.addon, "--param", "address=" + c.address}, Trusting(ca_file));
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ(f->exit_status, 0) << f->err;
    auto event = PrintedEvent(f->out);
    ASSERT_TRUE(event) << event.error().Text() << "\n" << f->out;
    EXPECT_EQ(event->tags, (std::vector<std::string>{"addon:" + c.addon, "check:" + c.addon, "status:up"}));
    EXPECT_THAT(event->keys.at("detail").AsString(), MatchesRegex("STARTTLS ok, certificate valid for (89|90)d"));
    EXPECT_THAT(event->keys.at("days_until_expiry").AsFloat(), DoubleNear(90, 0.05));
    for (const char* key : {"connect_ms", "tls_ms", "banner_ms", "total_ms", "tls_version"}) {
      EXPECT_TRUE(event->keys.count(key)) << key;
    }
    EXPECT_FALSE(event->keys.count("auth_ms"));
    EXPECT_FALSE(event->keys.count("dns_ms"));
  }
}

// A server whose certificate, from a trusted authority, names its host in
// the subject alone: every check that speaks TLS refuses it alike.
TEST(TlsChecksE2eTest, EveryCheckRefusesANameOnlyInTheSubject) {
  auto ca = ts::TestCa::New("E2e Subject Root").value();
  ts::TempDir dir("rarada-e2e-cn");
  const std::string ca_file = dir.path() + "/ca.pem";
  ASSERT_TRUE(ts::WriteTextFile(ca_file, ca.CertPem()));
  const ts::PemPair leaf = ca.Issue({.common_name = "localhost", .dns_names = {}, .ip_addresses = {}}).value();

  ts::TestHttpServer https(leaf);
  https.server().Get("/", [](const httplib::Request&, httplib::Response& w) { w.set_content("in", "text/plain"); });
  ASSERT_TRUE(https.Start());
  ts::TestTlsServer tls({.leaf = leaf});
  ASSERT_TRUE(tls.Start());
  ts::TestTlsServer ws({.leaf = leaf});
  ASSERT_TRUE(ws.Start());
  ts::TestTlsServer h2({.leaf = leaf, .alpn = {"h2"}});
  ASSERT_TRUE(h2.Start());
  auto smtpd = ts::TestSmtpd::Start({.mode = "starttls", .leaf = leaf});
  ASSERT_TRUE(smtpd) << smtpd.error().Text();

  struct Case {
    std::vector<std::string> args;
    std::string detail_regex;
  };
  const Case cases[] = {
      {{"httpcheck", "--param", "url=" + https.LocalhostUrl("/")}, "TLS certificate rejected"},
      {{"tlscert", "--param", "address=" + tls.address(), "--param", "server_name=localhost"},
       "certificate is not valid for this hostname"},
      {{"websocket", "--param", "url=wss://localhost:" + std::to_string(ws.port()) + "/", "--param", "send=ping"}, "TLS handshake failed"},
      {{"grpccheck", "--param", "address=" + h2.address(), "--param", "server_name=localhost"}, "TLS handshake failed"},
      {{"smtpcheck", "--param", "address=" + (*smtpd)->Address()}, ".*certificate.*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args = {"check"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto f = RunRarada(args, Trusting(ca_file));
    ASSERT_TRUE(f) << f.error().Text();
    auto event = PrintedEvent(f->out);
    ASSERT_TRUE(event) << event.error().Text() << "\n" << f->out << f->err;
    EXPECT_EQ(event->tags.back(), "status:down");
    EXPECT_THAT(event->keys.at("detail").AsString(), MatchesRegex(c.detail_regex));
  }
  // The clients gave up inside the handshake: no server saw one finish
  // (tlscert finishes its own to read the certificate, then judges it).
  EXPECT_EQ(ws.Handshakes(), 0);
  EXPECT_EQ(h2.Handshakes(), 0);
}

}  // namespace
}  // namespace rarada::e2e
