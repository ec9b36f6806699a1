// One table of certificates, every one issued by a private authority that
// the binary trusts through SSL_CERT_FILE, served by openssl s_server and
// by the suite's own servers, and judged by every check that speaks TLS:
// each must accept or refuse a certificate exactly as curl does.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "report/event.h"
#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/agent_process.h"
#include "tests/e2e/process.h"
#include "tests/support/fake_zarn.h"
#include "tests/support/grpc_health_peer.h"
#include "tests/support/http_test_server.h"
#include "tests/support/python_peer.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_smtpd.h"

namespace rarada::e2e {
namespace {

using namespace std::chrono_literals;
namespace ts = rarada::testing;

// openssl s_server with the leaf, at security level 0 so that it serves
// what the clients are to judge; it dies with the script.
constexpr const char* kOpensslServer = R"PY(
import ctypes, signal, subprocess, sys
libc = ctypes.CDLL("libc.so.6", use_errno=True)
server = subprocess.Popen(
    ["openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", sys.argv[1], "-key", sys.argv[2],
     "-cipher", "DEFAULT:@SECLEVEL=0", "-www"],
    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
    preexec_fn=lambda: libc.prctl(1, signal.SIGKILL))
for line in server.stdout:
    if line.startswith("ACCEPT"):
        print(line.strip().rsplit(":", 1)[1], flush=True)
        break
for line in server.stdout:
    pass
)PY";

constexpr const char* kWssEcho = R"PY(
import asyncio, ssl, sys, websockets
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.set_ciphers("DEFAULT:@SECLEVEL=0")
context.load_cert_chain(sys.argv[1], sys.argv[2])
async def echo(ws, path=None):
    async for message in ws:
        await ws.send(message)
async def main():
    async with websockets.serve(echo, "127.0.0.1", 0, ssl=context) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()
asyncio.run(main())
)PY";

struct Row {
  std::string name;
  ts::LeafOptions leaf;
  bool trusted_issuer = true;
};

std::vector<Row> Rows() {
  // Far from its end, so that no check turns degraded.
  const ts::LeafOptions base{.common_name = "localhost",
                             .dns_names = {"localhost"},
                             .ip_addresses = {"127.0.0.1"},
                             .not_after = std::chrono::hours(24 * 90)};
  auto with = [&](int rsa_bits, std::string digest) {
    ts::LeafOptions options = base;
    options.rsa_bits = rsa_bits;
    options.digest = std::move(digest);
    return options;
  };
  return {
      {"SHA-1-signed", with(2048, "SHA1")},
      {"SHA-256-signed RSA 2048", with(2048, "SHA256")},
      {"RSA 1024", with(1024, "SHA256")},
      {"ECDSA P-256", with(0, "SHA256")},
      // The control: a refusal every client must already make.
      {"self-signed", with(0, "SHA256"), false},
  };
}

std::map<std::string, std::optional<std::string>> Trusting(const std::string& ca_file) {
  return {{"QUORLANE_URL", std::nullopt}, {"QUORLANE_INGEST_TOKEN", std::nullopt}, {"SSL_CERT_FILE", ca_file},
          {"SSL_CERT_DIR", std::nullopt}, {"HTTPS_PROXY", std::nullopt},          {"https_proxy", std::nullopt},
          {"CURL_CA_BUNDLE", std::nullopt}};
}

// The event JSON is everything before the status line.
base::Expected<report::Event> PrintedEvent(const std::string& out) {
  std::size_t last = out.size() >= 2 ? out.rfind('\n', out.size() - 2) : std::string::npos;
  return report::Decode(last == std::string::npos ? out : out.substr(0, last + 1));
}

// Whether curl, trusting the same file, completes a request to `port`.
bool CurlAccepts(const std::string& ca_file, std::uint16_t port) {
  const std::string command = fmt::format(
      "curl -sS -o /dev/null --max-time 20 --cacert '{}' https://localhost:{}/ >/dev/null 2>&1", ca_file, port);
  return std::system(command.c_str()) == 0;
}

// A check's verdict from its printed event: up is acceptance, down a
// refusal whose detail must name TLS or the certificate.
struct Verdict {
  bool accepted = false;
  std::string said;
};

base::Expected<Verdict> CheckVerdict(const std::vector<std::string>& args, const std::string& ca_file) {
  std::vector<std::string> all = {"check"};
  all.insert(all.end(), args.begin(), args.end());
  auto f = RunRarada(all, RunOptions{.env = Trusting(ca_file)});
  if (!f) return base::Fail(f.error());
  auto event = PrintedEvent(f->out);
  if (!event) return base::Fail(base::Errorf("{}: {}\n{}{}", args[0], event.error(), f->out, f->err));
  const std::string detail = event->keys.count("detail") ? event->keys.at("detail").AsString() : "";
  return Verdict{event->tags.back() == "status:up", event->tags.back() + " " + detail};
}

base::Expected<Verdict> ReportVerdict(const ts::PemPair& leaf, const std::string& ca_file) {
  ts::FakeZarn::Options options;
  options.tls = leaf;
  ts::FakeZarn zarn(options);
  if (!zarn.Start()) return base::Fail("the zarn stand-in did not start");
  auto env = Trusting(ca_file);
  env["QUORLANE_INGEST_TOKEN"] = zarn.options().ingest_token;
  auto f = RunRarada({"check", "tcpcheck", "--param", "address=127.0.0.1:1", "--report", "--zarn", zarn.BaseUrl()},
                     RunOptions{.env = env});
  if (!f) return base::Fail(f.error());
  const bool sent = f->exit_status == 0 && f->out.find("sent, template") != std::string::npos;
  if (sent != (zarn.RequestsTo("/v1/ingest").size() == 1)) {
    return base::Fail("the zarn saw otherwise than the command said: " + f->out + f->err);
  }
  return Verdict{sent, f->out + f->err};
}

TEST(TlsTrustE2eTest, EveryTlsCheckJudgesTheTableAsCurlDoes) {
  auto ca = ts::TestCa::New("E2e Trust Root").value();
  ts::TempDir dir("rarada-e2e-trust");
  const std::string ca_file = dir.path() + "/ca.pem";
  ASSERT_TRUE(ts::WriteTextFile(ca_file, ca.CertPem()));

  struct Served {
    Row row;
    ts::PemPair leaf;
    bool curl = false;
    std::map<std::string, Verdict> verdicts;  // by check
  };
  std::vector<Served> table;
  for (const Row& row : Rows()) {
    auto leaf = row.trusted_issuer ? ca.Issue(row.leaf) : ts::TestCa::SelfSigned(row.leaf);
    ASSERT_TRUE(leaf) << leaf.error().Text();
    table.push_back({.row = row, .leaf = *leaf, .curl = false, .verdicts = {}});
  }

  for (Served& s : table) {
    SCOPED_TRACE(s.row.name);
    const std::string stem = dir.path() + "/" + std::to_string(&s - table.data());
    ASSERT_TRUE(ts::WriteTextFile(stem + ".crt", s.leaf.cert_pem));
    ASSERT_TRUE(ts::WriteTextFile(stem + ".key", s.leaf.key_pem));

    auto openssl = ts::PythonPeer::Start(kOpensslServer, {stem + ".crt", stem + ".key"});
    ASSERT_TRUE(openssl) << openssl.error().Text();
    const std::string tls_address = "127.0.0.1:" + std::to_string((*openssl)->port());
    s.curl = CurlAccepts(ca_file, (*openssl)->port());

    auto wss = ts::PythonPeer::Start(kWssEcho, {stem + ".crt", stem + ".key"});
    ASSERT_TRUE(wss) << wss.error().Text();
    auto grpc = ts::StartGrpcHealthPeer({{"", 1}}, &s.leaf);
    ASSERT_TRUE(grpc) << grpc.error().Text();
    auto smtpd = ts::TestSmtpd::Start({.mode = "starttls", .leaf = s.leaf});
    ASSERT_TRUE(smtpd) << smtpd.error().Text();

    const std::map<std::string, std::vector<std::string>> checks = {
        {"httpcheck", {"httpcheck", "--param", "url=https://localhost:" + std::to_string((*openssl)->port()) + "/"}},
        {"tlscert", {"tlscert", "--param", "address=" + tls_address, "--param", "server_name=localhost"}},
        {"websocket",
         {"websocket", "--param", "url=wss://localhost:" + std::to_string((*wss)->port()) + "/", "--param", "send=ping",
          "--param", "expect=ping"}},
        {"grpccheck",
         {"grpccheck", "--param", "address=127.0.0.1:" + std::to_string((*grpc)->port()), "--param",
          "server_name=localhost"}},
        {"smtpcheck", {"smtpcheck", "--param", "address=" + (*smtpd)->Address(), "--param", "server_name=localhost"}},
    };
    for (const auto& [name, args] : checks) {
      auto verdict = CheckVerdict(args, ca_file);
      ASSERT_TRUE(verdict) << verdict.error().Text();
      s.verdicts[name] = *verdict;
    }
    auto report = ReportVerdict(s.leaf, ca_file);
    ASSERT_TRUE(report) << report.error().Text();
    s.verdicts["check --report"] = *report;
  }

  // synthetic runs in an agent only: one journey per row, in one agent.
  std::vector<std::unique_ptr<ts::TestHttpServer>> https;
  std::string checks;
  for (const Served& s : table) {
    auto& server = https.emplace_back(std::make_unique<ts::TestHttpServer>(s.leaf));
    server->server().Get("/", [](const httplib::Request&, httplib::Response& w) { w.set_content("in", "text/plain"); });
    ASSERT_TRUE(server->Start());
    checks += fmt::format(
        "  - id: row{}\n"
        "    addon: synthetic\n"
        "    interval: 1h\n"
        "    with:\n"
        "      steps:\n"
        "        - name: get\n"
        "          url: {}\n",
        &s - table.data(), server->LocalhostUrl("/"));
  }
  ts::FakeZarn zarn;
  ASSERT_TRUE(zarn.Start());
  const std::string config = fmt::format(
      "agent:\n"
      "  id: trust-e2e\n"
      "  heartbeat: 1h\n"
      "  zarn:\n"
      "    url: {}\n"
      "    spool_dir: {}\n"
      "    token_env: RARADA_E2E_INGEST\n"
      "checks:\n{}",
      zarn.BaseUrl(), dir.path() + "/spool", checks);
  const std::string config_path = dir.path() + "/agent.yaml";
  ASSERT_TRUE(ts::WriteTextFile(config_path, config));
  auto env = Trusting(ca_file);
  env["RARADA_E2E_INGEST"] = zarn.options().ingest_token;
  env["XDG_CACHE_HOME"] = dir.path() + "/cache";
  auto agent = AgentProcess::Start({"agent", "--config", config_path}, env);
  ASSERT_TRUE(agent) << agent.error().Text();
  for (Served& s : table) {
    const std::string tag = "check:row" + std::to_string(&s - table.data());
    ASSERT_TRUE(WaitUntil([&] { return !Only(EventsTo(zarn, "/v1/ingest"), tag).empty(); })) << (*agent)->Err();
    const report::Event event = Only(EventsTo(zarn, "/v1/ingest"), tag)[0].event;
    s.verdicts["synthetic"] = Verdict{HasTag(event, "status:up"), TextKey(event, "detail")};
  }
  TerminateAgent(**agent);

  for (const Served& s : table) {
    SCOPED_TRACE(s.row.name);
    // The oracle itself: a table where curl accepted everything would
    // prove nothing.
    const bool weak = s.row.leaf.rsa_bits == 1024 || s.row.leaf.digest == "SHA1" || !s.row.trusted_issuer;
    EXPECT_EQ(s.curl, !weak);
    for (const auto& [check, verdict] : s.verdicts) {
      EXPECT_EQ(verdict.accepted, s.curl) << check << ": " << verdict.said;
    }
    if (weak && s.row.trusted_issuer) {
      // tlscert and httpcheck refuse a weak certificate alike, each in its
      // own words for a certificate that does not verify.
      EXPECT_EQ(s.verdicts.at("tlscert").said, "status:down certificate could not be verified");
      EXPECT_EQ(s.verdicts.at("httpcheck").said, "status:down TLS certificate rejected");
    }
  }
}

}  // namespace
}  // namespace rarada::e2e
