// The cost of one TLS client connection over loopback, as the TLS
// certificate, WebSocket, mail and gRPC checks pay it per run: dial, a
// fresh client context, the handshake, and our verification of the chain.
#include <benchmark/benchmark.h>

#include <optional>

#include "net/dial.h"
#include "net/tls_conn.h"
#include "net/tls_verify.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_tls_server.h"

namespace {

namespace net = rarada::net;
namespace ts = rarada::testing;

struct Fixture {
  Fixture() {
    ca.emplace(ts::TestCa::New().value());
    intermediate.emplace(ca->IssueIntermediate("Bench Intermediate").value());
    leaf = intermediate->Issue().value();
    roots = net::CertPool::New();
    roots->AppendCertsFromPem(ca->CertPem());
    server.emplace(ts::TestTlsServer::Options{.leaf = leaf});
    server->Start();
  }
  std::optional<ts::TestCa> ca;
  std::optional<ts::TestCa> intermediate;
  ts::PemPair leaf;
  std::shared_ptr<net::CertPool> roots;
  std::optional<ts::TestTlsServer> server;
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void Handshake(benchmark::State& state, bool verify) {
  Fixture& f = Shared();
  const net::SocketAddress addr{net::ParseIp("127.0.0.1").value(), f.server->port()};
  for (auto _ : state) {
    auto conn = net::DialAddress(rarada::base::Background(), "tcp", addr);
    auto tls = net::TlsConn::Client(std::move(*conn), {.server_name = "localhost",
                                                        .roots = f.roots,
                                                        .insecure_skip_verify = !verify});
    auto done = (*tls)->Handshake(rarada::base::Background());
    if (!done) state.SkipWithError(done.error().Text().c_str());
    (void)(*tls)->Close();
  }
}

void BM_HandshakeVerified(benchmark::State& state) { Handshake(state, true); }
void BM_HandshakeUnverified(benchmark::State& state) { Handshake(state, false); }

void BM_VerifyChain(benchmark::State& state) {
  Fixture& f = Shared();
  auto leaf = net::ParsePemCertificates(f.leaf.cert_pem).value().front();
  auto chain = net::ParsePemCertificates(f.leaf.chain_pem).value();
  for (auto _ : state) {
    auto ok = net::Verify(leaf, {.dns_name = "localhost", .intermediates = chain, .roots = f.roots});
    benchmark::DoNotOptimize(ok);
  }
}

BENCHMARK(BM_HandshakeVerified)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HandshakeUnverified)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VerifyChain)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
