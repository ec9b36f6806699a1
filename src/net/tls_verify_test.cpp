#include "net/tls_verify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "base/clock.h"
#include "tests/support/test_ca.h"

namespace rarada::net {
namespace {

using namespace std::chrono_literals;
namespace ts = rarada::testing;
using ::testing::HasSubstr;

Certificate Leaf(const ts::PemPair& pair) { return ParsePemCertificates(pair.cert_pem).value().front(); }
std::vector<Certificate> Chain(const std::string& pem) {
  if (pem.empty()) return {};
  return ParsePemCertificates(pem).value();
}

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = ts::TestCa::New("Verify Root");
    ASSERT_TRUE(ca) << ca.error().Text();
    ca_.emplace(*ca);
    roots_ = CertPool::New();
    ASSERT_TRUE(roots_->AppendCertsFromPem(ca_->CertPem()));
  }
  std::optional<ts::TestCa> ca_;
  std::shared_ptr<CertPool> roots_;
};

TEST_F(VerifyTest, TableOfLeavesNamesAndTimes) {
  const auto now = base::SystemClock().Now();
  auto intermediate = ca_->IssueIntermediate("Verify Intermediate").value();
  auto old_intermediate = ca_->IssueIntermediate("Old Intermediate", -48h, -24h).value();
  ts::LeafOptions for_localhost;
  auto good = ca_->Issue(for_localhost).value();
  auto via_intermediate = intermediate.Issue(for_localhost).value();
  auto via_old = old_intermediate.Issue({.not_before = -30min}).value();
  auto other_name = ca_->Issue({.common_name = "other", .dns_names = {"other.test"}, .ip_addresses = {}}).value();
  auto ip_only = ca_->Issue({.common_name = "ip", .dns_names = {}, .ip_addresses = {"127.0.0.1"}}).value();
  auto cn_only = ca_->Issue({.common_name = "localhost", .dns_names = {}, .ip_addresses = {}}).value();
  auto self_signed = ts::TestCa::SelfSigned().value();
  auto self_signed_old = ts::TestCa::SelfSigned({.not_before = -48h, .not_after = -1h}).value();

  struct Case {
    std::string name;
    const ts::PemPair* leaf;
    bool send_chain;
    std::string dns_name;
    std::chrono::system_clock::duration at;  // from now
    std::optional<VerifyFailure> want;       // none: verifies
  };
  const Case cases[] = {
      {"good", &good, false, "localhost", 0s, std::nullopt},
      {"no name asked", &good, false, "", 0s, std::nullopt},
      {"via intermediate sent", &via_intermediate, true, "localhost", 0s, std::nullopt},
      {"via intermediate not sent", &via_intermediate, false, "localhost", 0s, VerifyFailure::kUnknownIssuer},
      {"expired at the given time", &good, false, "localhost", 25h, VerifyFailure::kOutsideValidity},
      {"not yet valid at the given time", &good, false, "localhost", -2h, VerifyFailure::kOutsideValidity},
      {"another name", &other_name, false, "localhost", 0s, VerifyFailure::kHostnameMismatch},
      {"wildcard-free exact name", &other_name, false, "other.test", 0s, std::nullopt},
      {"IP SAN", &ip_only, false, "127.0.0.1", 0s, std::nullopt},
      {"IP not named", &ip_only, false, "127.0.0.2", 0s, VerifyFailure::kHostnameMismatch},
      {"name where only an IP is named", &ip_only, false, "localhost", 0s, VerifyFailure::kHostnameMismatch},
      {"common name is no host name", &cn_only, false, "localhost", 0s, VerifyFailure::kHostnameMismatch},
      {"self-signed", &self_signed, false, "localhost", 0s, VerifyFailure::kUnknownIssuer},
      // Several problems at once: the ranking decides what is told.
      {"self-signed and expired", &self_signed_old, false, "localhost", 0s, VerifyFailure::kOutsideValidity},
      {"self-signed for another name", &self_signed, false, "other.test", 0s, VerifyFailure::kHostnameMismatch},
      {"expired intermediate", &via_old, true, "localhost", 0s, VerifyFailure::kOutsideValidity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VerifyOptions options{.dns_name = c.dns_name,
                          .intermediates = c.send_chain ? Chain(c.leaf->chain_pem) : std::vector<Certificate>{},
                          .roots = roots_,
                          .current_time = now + c.at};
    auto verified = Verify(Leaf(*c.leaf), options);
    if (!c.want) {
      EXPECT_TRUE(verified) << verified.error().Text();
      continue;
    }
    ASSERT_FALSE(verified);
    const VerifyError* err = AsVerifyError(verified.error());
    ASSERT_NE(err, nullptr) << verified.error().Text();
    EXPECT_EQ(err->kind, *c.want) << verified.error().Text();
    EXPECT_TRUE(err->Has(*c.want));
  }
}

// Key sizes and signature digests are judged at a TLS security level, the
// default one being what every handshake's own chain check applies.
TEST_F(VerifyTest, TableOfKeysAndDigestsAtASecurityLevel) {
  struct Case {
    std::string name;
    ts::LeafOptions leaf;
    std::optional<int> level;  // none: the default
    bool verifies;
    std::string text;  // of the refusal
  };
  const Case cases[] = {
      {"EC P-256, SHA-256", {}, std::nullopt, true, ""},
      {"RSA 2048", {.rsa_bits = 2048}, std::nullopt, true, ""},
      {"RSA 1024", {.rsa_bits = 1024}, std::nullopt, false, "x509: EE certificate key too weak"},
      {"signed with SHA-1", {.digest = "SHA1"}, std::nullopt, false,
       "x509: CA signature digest algorithm too weak"},
      {"RSA 1024 at level 0", {.rsa_bits = 1024}, 0, true, ""},
      {"SHA-1 at level 0", {.digest = "SHA1"}, 0, true, ""},
      {"RSA 2048 at level 3", {.rsa_bits = 2048}, 3, false, "x509: EE certificate key too weak"},
  };
  ASSERT_GE(DefaultSecurityLevel(), 2) << "the table assumes the system's usual level";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto leaf = ca_->Issue(c.leaf);
    ASSERT_TRUE(leaf) << leaf.error().Text();
    auto verified = Verify(Leaf(*leaf), {.dns_name = "localhost", .roots = roots_, .security_level = c.level});
    if (c.verifies) {
      EXPECT_TRUE(verified) << verified.error().Text();
      continue;
    }
    ASSERT_FALSE(verified);
    ASSERT_NE(AsVerifyError(verified.error()), nullptr);
    EXPECT_EQ(AsVerifyError(verified.error())->kind, VerifyFailure::kOther);
    EXPECT_EQ(verified.error().Text(), c.text);
  }
}

TEST_F(VerifyTest, EveryProblemIsKeptBesideTheOneTold) {
  auto self_signed_old = ts::TestCa::SelfSigned({.not_before = -48h, .not_after = -1h}).value();
  auto verified = Verify(Leaf(self_signed_old), {.dns_name = "other.test", .roots = roots_});
  ASSERT_FALSE(verified);
  const VerifyError* err = AsVerifyError(verified.error());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->kind, VerifyFailure::kOutsideValidity);
  EXPECT_TRUE(err->Has(VerifyFailure::kHostnameMismatch));
  EXPECT_TRUE(err->Has(VerifyFailure::kUnknownIssuer));
  EXPECT_EQ(verified.error().Text(), "x509: certificate has expired or is not yet valid");
}

TEST_F(VerifyTest, TextsNameTheProblem) {
  auto other_name = ca_->Issue({.common_name = "other", .dns_names = {"other.test"}, .ip_addresses = {}}).value();
  auto mismatch = Verify(Leaf(other_name), {.dns_name = "localhost", .roots = roots_});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Text(), "x509: certificate is not valid for localhost");

  auto unknown = Verify(Leaf(other_name), {.dns_name = "other.test", .roots = CertPool::New()});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "x509: certificate signed by unknown authority");
}

TEST_F(VerifyTest, PoolMayTrustALeafOrIntermediateDirectly) {
  auto self_signed = ts::TestCa::SelfSigned().value();
  auto pool = CertPool::New();
  ASSERT_TRUE(pool->AppendCertsFromPem(self_signed.cert_pem));
  EXPECT_TRUE(Verify(Leaf(self_signed), {.dns_name = "localhost", .roots = pool}));

  auto intermediate = ca_->IssueIntermediate("Trusted Intermediate").value();
  auto leaf = intermediate.Issue().value();
  auto intermediate_only = CertPool::New();
  ASSERT_TRUE(intermediate_only->AppendCertsFromPem(intermediate.CertPem()));
  EXPECT_TRUE(Verify(Leaf(leaf), {.dns_name = "localhost", .roots = intermediate_only}));
}

TEST_F(VerifyTest, ClientCertificateIsNoServerCertificate) {
  auto client = ca_->Issue({.common_name = "agent", .dns_names = {"localhost"}, .ip_addresses = {}, .client = true})
                    .value();
  auto verified = Verify(Leaf(client), {.dns_name = "localhost", .roots = roots_});
  ASSERT_FALSE(verified);
  ASSERT_NE(AsVerifyError(verified.error()), nullptr);
  EXPECT_EQ(AsVerifyError(verified.error())->kind, VerifyFailure::kOther);
  EXPECT_THAT(verified.error().Text(), HasSubstr("purpose"));
}

}  // namespace
}  // namespace rarada::net
