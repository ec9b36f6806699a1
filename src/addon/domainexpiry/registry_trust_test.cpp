// The registry client trusts what every TLS client of the agent trusts: the
// system's roots, read from SSL_CERT_FILE where that is set, judged at the
// system's security level. A registry stand-in on loopback with a private
// authority's certificate is reached, or refused, exactly as curl reaches
// or refuses it.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "addon/addon.h"
#include "addon/domainexpiry/domainexpiry.h"
#include "base/clock.h"
#include "base/rfc3339.h"
#include "tests/support/http_test_server.h"
#include "tests/support/python_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace rarada::addon::domainexpiry {
namespace {

using namespace std::chrono_literals;
namespace ts = rarada::testing;
using ::testing::HasSubstr;

TEST(RegistryTrustTest, TheSystemRootsReachTheRegistryAsCurlJudgesIt) {
  auto ca = ts::TestCa::New("Registry Trust Root").value();
  ts::TempDir dir("rarada-registry-trust");
  const std::string ca_file = dir.path() + "/ca.pem";
  ASSERT_TRUE(ts::WriteTextFile(ca_file, ca.CertPem()));
  // The system's roots are loaded once per process, at their first use;
  // every test runs in a process of its own, and nothing has used them yet.
  ASSERT_EQ(::setenv("SSL_CERT_FILE", ca_file.c_str(), 1), 0);
  ASSERT_EQ(::unsetenv("SSL_CERT_DIR"), 0);

  struct Case {
    std::string name;
    ts::LeafOptions leaf;
    bool reached;
  };
  const Case cases[] = {
      {"ECDSA P-256", {}, true},
      {"RSA 2048", {.rsa_bits = 2048}, true},
      {"RSA 1024", {.rsa_bits = 1024}, false},
      {"SHA-1-signed", {.digest = "SHA1"}, false},
  };
  const std::int64_t in_400_days =
      std::chrono::duration_cast<std::chrono::seconds>((base::SystemClock().Now() + 400 * 24h).time_since_epoch())
          .count();
  const std::string expiry = base::FormatRfc3339Nano({.unix_seconds = in_400_days});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto leaf = ca.Issue(c.leaf);
    ASSERT_TRUE(leaf) << leaf.error().Text();
    ts::TestHttpServer registry(*leaf);
    registry.server().Get("/bootstrap", [&](const httplib::Request&, httplib::Response& w) {
      w.set_content(fmt::format(R"({{"services": [[["example"], ["{}"]]]}})", registry.Url("/rdap/")),
                    "application/json");
    });
    registry.server().Get("/rdap/domain/trust.example", [&](const httplib::Request&, httplib::Response& w) {
      w.set_content(fmt::format(R"({{"objectClassName": "domain", "events": [)"
                                R"({{"eventAction": "expiration", "eventDate": "{}"}}]}})",
                                expiry),
                    "application/rdap+json");
    });
    ASSERT_TRUE(registry.Start());
    const std::string curl = fmt::format("curl -sS -o /dev/null --max-time 20 --cacert '{}' '{}' >/dev/null 2>&1",
                                         ca_file, registry.Url("/bootstrap"));
    ASSERT_EQ(std::system(curl.c_str()) == 0, c.reached) << "curl judged otherwise";

    Addon addon(Options{.bootstrap_url = registry.Url("/bootstrap"),
                        .whois_servers = std::map<std::string, std::string>{},
                        .root_cas_pem = "",
                        .now = {}});
    Target target;
    target.check_id = "trust";
    target.params = {{"domain", "trust.example"}};
    auto result = CheckOnce(addon, base::Background(), target);
    if (c.reached) {
      ASSERT_TRUE(result) << result.error().Text();
      EXPECT_EQ(result->status, Status::kUp) << result->detail;
      continue;
    }
    ASSERT_FALSE(result);
    const auto* unknown = base::As<UnknownError>(result.error());
    ASSERT_NE(unknown, nullptr) << result.error().Text();
    EXPECT_EQ(unknown->reason, "registry_unreachable");
    EXPECT_THAT(result.error().Text(), HasSubstr("too weak"));
  }
}

}  // namespace
}  // namespace rarada::addon::domainexpiry
