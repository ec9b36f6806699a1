#include "net/tls_conn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <unistd.h>
#include <openssl/ssl.h>

#include <chrono>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "net/dial.h"
#include "net/op_error.h"
#include "net/test_listener.h"
#include "net/tls_verify.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_tls_server.h"

namespace rarada::net {
namespace {

using namespace std::chrono_literals;
namespace ts = rarada::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::unique_ptr<Conn> DialLoopback(std::uint16_t port) {
  auto conn = DialAddress(base::Background(), "tcp", SocketAddress{ParseIp("127.0.0.1").value(), port});
  EXPECT_TRUE(conn) << conn.error().Text();
  return conn ? std::move(*conn) : nullptr;
}

// Echoes what the client writes until it closes.
void Echo(SSL* ssl) {
  char buf[1024];
  for (;;) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return;
    if (SSL_write(ssl, buf, n) != n) return;
  }
}

class TlsConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = ts::TestCa::New("Conn Root");
    ASSERT_TRUE(ca) << ca.error().Text();
    ca_.emplace(*ca);
    roots_ = CertPool::New();
    ASSERT_TRUE(roots_->AppendCertsFromPem(ca_->CertPem()));
  }

  std::unique_ptr<ts::TestTlsServer> Serve(ts::TestTlsServer::Options options, ts::TestTlsServer::Handler h = {}) {
    auto server = std::make_unique<ts::TestTlsServer>(std::move(options), std::move(h));
    EXPECT_TRUE(server->Start());
    return server;
  }

  base::Expected<std::unique_ptr<TlsConn>> Connect(std::uint16_t port, TlsConfig config,
                                                   const base::Context& ctx = base::Background()) {
    auto tls = TlsConn::Client(DialLoopback(port), std::move(config));
    if (!tls) return tls;
    if (auto done = (*tls)->Handshake(ctx); !done) return base::Fail(done.error());
    return tls;
  }

  std::optional<ts::TestCa> ca_;
  std::shared_ptr<CertPool> roots_;
};

TEST_F(TlsConnTest, VerifiedHandshakeReportsStateAndCarriesData) {
  auto intermediate = ca_->IssueIntermediate("Conn Intermediate").value();
  auto server = Serve({.leaf = intermediate.Issue().value(), .alpn = {"h2", "http/1.1"}}, Echo);
  std::unique_ptr<Conn> conn = DialLoopback(server->port());
  Conn* beneath = conn.get();
  auto tls = TlsConn::Client(std::move(conn), {.server_name = "localhost", .roots = roots_, .next_protos = {"http/1.1"}});
  ASSERT_TRUE(tls) << tls.error().Text();
  ASSERT_TRUE((*tls)->Handshake(base::Background()));

  ConnectionState state = (*tls)->State();
  EXPECT_TRUE(state.handshake_complete);
  EXPECT_EQ(state.version, kTls13);
  EXPECT_EQ(state.negotiated_protocol, "http/1.1");
  ASSERT_EQ(state.peer_certificates.size(), 2u);
  EXPECT_EQ(state.peer_certificates[0].SubjectCommonName(), "localhost");
  EXPECT_EQ(state.peer_certificates[1].SubjectCommonName(), "Conn Intermediate");
  EXPECT_EQ(server->ServerNames(), std::vector<std::string>{"localhost"});

  ASSERT_TRUE((*tls)->Write(base::Background(), "hello over tls"));
  char buf[64];
  std::string got;
  while (got.size() < 14) {
    auto n = (*tls)->Read(base::Background(), std::span<char>(buf, sizeof buf));
    ASSERT_TRUE(n) << n.error().Text();
    ASSERT_GT(*n, 0u);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "hello over tls");
  EXPECT_TRUE((*tls)->Close());
  EXPECT_EQ(beneath->Fd(), -1);
  EXPECT_FALSE((*tls)->Read(std::span<char>(buf, sizeof buf)));
}

// libcurl gets its trust store the way this test's plain OpenSSL client
// does: the pool attached to its SSL_CTX.
TEST_F(TlsConnTest, PoolAttachedToAnotherClientsContextDecidesTrust) {
  auto server = Serve({.leaf = ca_->Issue().value()});
  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    (trusted ? roots_ : CertPool::New())->AttachTo(ctx);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    auto conn = DialLoopback(server->port());
    ASSERT_TRUE(conn);
    // A blocking socket for OpenSSL's own socket BIO.
    int fd = ::dup(conn->Fd());
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    EXPECT_EQ(SSL_connect(ssl) == 1, trusted);
    SSL_free(ssl);
    ::close(fd);
    SSL_CTX_free(ctx);
    ERR_clear_error();
  }
}

TEST_F(TlsConnTest, IpLiteralSendsNoServerNameAndIsCheckedAgainstIpSans) {
  auto server = Serve({.leaf = ca_->Issue().value()});
  auto tls = Connect(server->port(), {.server_name = "127.0.0.1", .roots = roots_});
  ASSERT_TRUE(tls) << tls.error().Text();
  EXPECT_EQ(server->ServerNames(), std::vector<std::string>{""});
}

TEST_F(TlsConnTest, VersionCappedByServerAndMinimumHonoured) {
  auto server = Serve({.leaf = ca_->Issue().value(), .max_version = TLS1_2_VERSION});
  auto tls12 = Connect(server->port(), {.server_name = "localhost", .roots = roots_});
  ASSERT_TRUE(tls12) << tls12.error().Text();
  EXPECT_EQ((*tls12)->State().version, kTls12);

  auto refused = Connect(server->port(), {.server_name = "localhost", .roots = roots_, .min_version = kTls13});
  ASSERT_FALSE(refused);
  EXPECT_EQ(AsVerifyError(refused.error()), nullptr);
  EXPECT_THAT(refused.error().Text(), StartsWith("tls: "));
}

TEST_F(TlsConnTest, VerificationFailuresAreToldApartAndSkippingStillReadsTheChain) {
  auto server = Serve({.leaf = ca_->Issue({.common_name = "elsewhere", .dns_names = {"elsewhere.test"},
                                           .ip_addresses = {}})
                                   .value()});
  struct Case {
    std::string name;
    TlsConfig config;
    VerifyFailure want;
  };
  const auto later = base::SystemClock().Now() + 48h;
  Case cases[] = {
      {"wrong name", {.server_name = "localhost", .roots = roots_}, VerifyFailure::kHostnameMismatch},
      {"unknown issuer", {.server_name = "elsewhere.test", .roots = CertPool::New()}, VerifyFailure::kUnknownIssuer},
      {"expired at the injected time",
       {.server_name = "elsewhere.test", .roots = roots_, .time = [later] { return later; }},
       VerifyFailure::kOutsideValidity},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tls = Connect(server->port(), c.config);
    ASSERT_FALSE(tls);
    const VerifyError* err = AsVerifyError(tls.error());
    ASSERT_NE(err, nullptr) << tls.error().Text();
    EXPECT_EQ(err->kind, c.want);
    EXPECT_THAT(tls.error().Text(), StartsWith("tls: failed to verify certificate: x509: "));
  }

  auto skipped = Connect(server->port(), {.server_name = "localhost", .insecure_skip_verify = true});
  ASSERT_TRUE(skipped) << skipped.error().Text();
  auto chain = (*skipped)->State().peer_certificates;
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(chain[0].SubjectCommonName(), "elsewhere");
  EXPECT_EQ(chain[0].IssuerCommonName(), "Conn Root");
}

TEST_F(TlsConnTest, SilentServerEndsWithTheContextsDeadline) {
  testing::LoopbackSocket silent;
  ASSERT_TRUE(silent.ok());
  auto conn = DialLoopback(silent.port());
  base::UniqueFd accepted = silent.Accept();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 100ms);
  auto tls = TlsConn::Client(std::move(conn), {.server_name = "localhost", .roots = roots_});
  ASSERT_TRUE(tls);
  auto done = (*tls)->Handshake(ctx);
  cancel();
  ASSERT_FALSE(done);
  EXPECT_TRUE(IsTimeout(done.error())) << done.error().Text();
  EXPECT_TRUE(ctx.Done());
}

TEST_F(TlsConnTest, PlainTextServerFailsTheHandshake) {
  testing::LoopbackSocket plain;
  ASSERT_TRUE(plain.ok());
  auto conn = DialLoopback(plain.port());
  base::UniqueFd accepted = plain.Accept();
  ASSERT_EQ(::send(accepted.get(), "220 smtp.example ESMTP ready\r\n", 30, MSG_NOSIGNAL), 30);
  ::shutdown(accepted.get(), SHUT_WR);
  auto tls = TlsConn::Client(std::move(conn), {.server_name = "localhost", .roots = roots_});
  ASSERT_TRUE(tls);
  auto done = (*tls)->Handshake(base::Background());
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error().Text(), StartsWith("tls: "));
  EXPECT_FALSE(IsTimeout(done.error()));
}

TEST_F(TlsConnTest, ClientCertificateIsPresentedWhenDemanded) {
  auto server = Serve({.leaf = ca_->Issue().value(), .client_ca_pem = ca_->CertPem()});
  auto pair = ca_->Issue({.common_name = "agent", .dns_names = {}, .ip_addresses = {}, .client = true}).value();
  auto cert = ClientCertificate::FromPem(pair.cert_pem, pair.key_pem);
  ASSERT_TRUE(cert) << cert.error().Text();

  auto with = Connect(server->port(), {.server_name = "localhost", .roots = roots_,
                                       .client_certificate = std::make_shared<ClientCertificate>(*cert)});
  ASSERT_TRUE(with) << with.error().Text();
  // In TLS 1.3 the server's verdict on the client comes after the client's
  // handshake; a read shows it.
  char buf[8];
  auto read = (*with)->Read(std::span<char>(buf, sizeof buf));
  EXPECT_TRUE(read) << read.error().Text();
  EXPECT_EQ(server->Handshakes(), 1);

  auto without = Connect(server->port(), {.server_name = "localhost", .roots = roots_});
  base::Expected<std::size_t> got = without ? (*without)->Read(std::span<char>(buf, sizeof buf))
                                            : base::Expected<std::size_t>(base::Fail(without.error()));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), HasSubstr("certificate required"));
}

TEST(ClientCertificateTest, KeyMustMatchAndNeverAsksForAPassPhrase) {
  auto ca = ts::TestCa::New().value();
  auto a = ca.Issue({.client = true}).value();
  auto b = ca.Issue({.client = true}).value();
  EXPECT_TRUE(ClientCertificate::FromPem(a.cert_pem + ca.CertPem(), a.key_pem));
  EXPECT_EQ(ClientCertificate::FromPem(a.cert_pem + ca.CertPem(), a.key_pem)->Chain().size(), 2u);

  auto mismatch = ClientCertificate::FromPem(a.cert_pem, b.key_pem);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Text(), "tls: private key does not match public key");

  auto no_key = ClientCertificate::FromPem(a.cert_pem, a.cert_pem);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().Text(), "tls: no private key in the PEM input");

  auto no_cert = ClientCertificate::FromPem("just text", a.key_pem);
  ASSERT_FALSE(no_cert);
  EXPECT_EQ(no_cert.error().Text(), "tls: no certificate in the PEM input");

  // An encrypted key, made with a pass phrase of its own.
  BIO* in = BIO_new_mem_buf(a.key_pem.data(), static_cast<int>(a.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  ASSERT_NE(key, nullptr);
  BIO* out = BIO_new(BIO_s_mem());
  char phrase[] = "secret";
  ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(out, key, EVP_aes_256_cbc(), phrase, 6, nullptr, nullptr), 1);
  EVP_PKEY_free(key);
  char* data = nullptr;
  long len = BIO_get_mem_data(out, &data);
  std::string encrypted(data, static_cast<std::size_t>(len));
  BIO_free(out);
  auto refused = ClientCertificate::FromPem(a.cert_pem, encrypted);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("encrypted"));

  // A traditional encrypted key says so in its headers.
  std::string legacy =
      "-----BEGIN EC PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\nAAAA\n"
      "-----END EC PRIVATE KEY-----\n";
  auto legacy_refused = ClientCertificate::FromPem(a.cert_pem, legacy);
  ASSERT_FALSE(legacy_refused);
  EXPECT_THAT(legacy_refused.error().Text(), HasSubstr("encrypted"));
}

TEST(ClientCertificateTest, ConfigWithoutNameOrSkipIsRefused) {
  testing::LoopbackSocket listener;
  auto conn = DialLoopback(listener.port());
  auto tls = TlsConn::Client(std::move(conn), {});
  ASSERT_FALSE(tls);
  EXPECT_THAT(tls.error().Text(), HasSubstr("server name"));
}

}  // namespace
}  // namespace rarada::net
