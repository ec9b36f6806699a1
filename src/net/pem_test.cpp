#include "net/pem.h"

#include <gtest/gtest.h>

#include "net/x509.h"
#include "tests/support/test_ca.h"

namespace rarada::net {
namespace {

TEST(PemTest, SkipsLeadingTextKeepsHeadersAndHandsBackTheRest) {
  const std::string text =
      "bag attributes\n"
      "-----BEGIN THING-----\n"
      "Proc-Type: 4,ENCRYPTED\n"
      "\n"
      "aGVs\r\n"
      "bG8=\n"
      "-----END THING-----\n"
      "tail";
  auto decoded = DecodePem(text);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->block.type, "THING");
  EXPECT_EQ(decoded->block.bytes, "hello");
  EXPECT_EQ(decoded->block.headers.at("Proc-Type"), "4,ENCRYPTED");
  EXPECT_EQ(decoded->rest, "tail");
}

TEST(PemTest, MalformedBlocksAreSkipped) {
  EXPECT_FALSE(DecodePem("no pem here"));
  EXPECT_FALSE(DecodePem("-----BEGIN A-----\nAAAA\n"));                    // no END line
  EXPECT_FALSE(DecodePem("-----BEGIN A-----\n!!!!\n-----END A-----\n"));   // not base64
  EXPECT_FALSE(DecodePem("-----BEGIN A-----\nAAAA\n-----END B-----\n"));   // END of another type
  auto second = DecodePem("-----BEGIN A-----\n!!\n-----END A-----\n-----BEGIN B-----\nAAAA\n-----END B-----\n");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->block.type, "B");
}

TEST(PemTest, CertificatesParseInOrderAndErrorsNameTheBadOne) {
  auto ca = rarada::testing::TestCa::New("Pem Root").value();
  auto leaf = ca.Issue().value();
  auto certs = ParsePemCertificates("junk\n" + leaf.cert_pem + ca.CertPem());
  ASSERT_TRUE(certs) << certs.error().Text();
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_EQ((*certs)[0].SubjectCommonName(), "localhost");
  EXPECT_EQ((*certs)[0].IssuerCommonName(), "Pem Root");
  EXPECT_EQ((*certs)[1].SubjectCommonName(), "Pem Root");
  EXPECT_LT((*certs)[0].NotBefore(), (*certs)[0].NotAfter());

  auto none = ParsePemCertificates("nothing");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "x509: no PEM certificate");

  auto bad = ParsePemCertificates(ca.CertPem() + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("certificate 2: x509: ", 0), 0u) << bad.error().Text();
}

}  // namespace
}  // namespace rarada::net
