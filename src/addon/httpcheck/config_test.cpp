// The parameters and env of an HTTP check: what is refused, with which
// message, and what is taken.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "addon/httpcheck/auth.h"
#include "addon/httpcheck/config.h"
#include "addon/httpcheck/httpcheck.h"
#include "addon/httpcheck/token.h"
#include "base/value.h"
#include "net/client_certificate.h"
#include "tests/support/test_ca.h"

namespace rarada::addon::httpcheck {
namespace {

namespace ts = rarada::testing;

base::ValueMap With(std::initializer_list<std::pair<const std::string, base::Value>> extra) {
  base::ValueMap m{{"url", base::Value("http://127.0.0.1/")}};
  for (const auto& [k, v] : extra) m[k] = v;
  return m;
}

base::Value List(std::initializer_list<base::Value> items) { return base::Value(base::ValueList(items)); }
base::Value Map(std::initializer_list<std::pair<const std::string, base::Value>> items) {
  return base::Value(base::ValueMap(items));
}

TEST(ParseConfigTest, RefusalsNameTheParameter) {
  struct Case {
    base::ValueMap params;
    std::string want;
  };
  const Case cases[] = {
      {{}, "param url: required"},
      {With({{"expect_status", List({})}}), "param expect_status: empty"},
      {With({{"body_matches", base::Value("(")}}), "param body_matches: missing ): ("},
      {With({{"max_ttfb", base::Value("-1s")}}), "param max_ttfb: negative"},
      {With({{"auth", base::Value("digest")}}),
       "param auth: \"digest\", want one of basic, bearer, mtls, oauth_client_credentials"},
      {With({{"auth", base::Value("bearer")}, {"auth_username", base::Value("u")}}),
       "param auth_username: only with auth basic"},
      {With({{"auth", base::Value("basic")}, {"oauth_scopes", base::Value()}}),
       "param oauth_scopes: only with auth oauth_client_credentials"},
      {With({{"auth", base::Value("basic")}}), "param auth_username: required with auth basic"},
      {With({{"auth", base::Value("basic")}, {"auth_username", base::Value("a:b")}}),
       "param auth_username: contains a colon, a line break or NUL"},
      {With({{"auth", base::Value("bearer")}, {"headers", Map({{"AUTHORIZATION", base::Value("x")}})}}),
       "param headers: Authorization is set by auth bearer"},
      {With({{"auth", base::Value("mtls")}}), "param client_cert: required with auth mtls"},
      {With({{"auth", base::Value("mtls")}, {"client_cert", base::Value("junk")}}),
       "param client_cert: no PEM certificate"},
      {With({{"auth", base::Value("mtls")}, {"client_cert", base::Value(std::string(16385, 'x'))}}),
       "param client_cert: longer than 16384 bytes"},
      {With({{"auth", base::Value("oauth_client_credentials")}}),
       "param oauth_token_url: required with auth oauth_client_credentials"},
      {With({{"auth", base::Value("oauth_client_credentials")}, {"oauth_token_url", base::Value("ftp://h/t")}}),
       "param oauth_token_url: want an absolute http or https URL"},
      {With({{"auth", base::Value("oauth_client_credentials")},
             {"oauth_token_url", base::Value("https://me@h/t")}}),
       "param oauth_token_url: carries credentials; the secret belongs in env CLIENT_SECRET"},
      {With({{"auth", base::Value("oauth_client_credentials")}, {"oauth_token_url", base::Value("https://h/t")}}),
       "param oauth_client_id: required with auth oauth_client_credentials"},
      {With({{"auth", base::Value("oauth_client_credentials")},
             {"oauth_token_url", base::Value("https://h/t")},
             {"oauth_client_id", base::Value("c")},
             {"oauth_scopes", List({base::Value("a b")})}}),
       "param oauth_scopes: \"a b\" is not a single scope token"},
      {With({{"auth", base::Value("oauth_client_credentials")},
             {"oauth_token_url", base::Value("https://h/t")},
             {"oauth_client_id", base::Value("c")},
             {"oauth_params", Map({{"Scope", base::Value("x")}})}}),
       "param oauth_params.Scope: reserved; the token request sets it"},
      {With({{"auth", base::Value("oauth_client_credentials")},
             {"oauth_token_url", base::Value("https://h/t")},
             {"oauth_client_id", base::Value("c")},
             {"oauth_client_auth", base::Value("")}}),
       "param oauth_client_auth: \"\", want basic or body"},
      {With({{"colour", base::Value("red")}}), "unknown param(s): colour"},
  };
  for (const Case& c : cases) {
    auto cfg = ParseConfig(c.params);
    ASSERT_FALSE(cfg.has_value()) << c.want;
    EXPECT_EQ(cfg.error().Text(), c.want);
  }
}

TEST(ParseConfigTest, DefaultsAndWhatIsTaken) {
  auto plain = ParseConfig(With({{"method", base::Value("post")}}));
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(plain->method, "POST");
  EXPECT_EQ(plain->expect_status, (std::vector<std::int64_t>{200}));
  EXPECT_TRUE(plain->follow_redirects);

  // A status assertion alone judges the status.
  auto judged = ParseConfig(With({{"assertions", List({Map({{"target", base::Value("status")},
                                                            {"operator", base::Value("less_than")},
                                                            {"value", base::Value("500")}})})}}));
  ASSERT_TRUE(judged) << judged.error().Text();
  EXPECT_TRUE(judged->expect_status.empty());

  // mtls and no auth leave an Authorization header as written.
  auto as_written = ParseConfig(With({{"headers", Map({{"authorization", base::Value("x")}})}}));
  EXPECT_TRUE(as_written) << as_written.error().Text();

  auto oauth = ParseConfig(With({{"auth", base::Value("oauth_client_credentials")},
                                 {"oauth_token_url", base::Value("https://h/t")},
                                 {"oauth_client_id", base::Value("c")},
                                 {"oauth_params", Map({{"audience", base::Value("api")}})}}));
  ASSERT_TRUE(oauth) << oauth.error().Text();
  EXPECT_EQ(oauth->auth.oauth.client_auth, "basic");
}

TEST(CheckCertChainTest, OnlyCertificateBlocks) {
  auto ca = ts::TestCa::New().value();
  auto leaf = ca.Issue({.client = true}).value();
  EXPECT_TRUE(CheckCertChain(leaf.cert_pem + ca.CertPem() + "\n\n"));
  auto with_key = CheckCertChain(leaf.cert_pem + leaf.key_pem);
  ASSERT_FALSE(with_key);
  EXPECT_EQ(with_key.error().Text(), "a PRIVATE KEY block; want only CERTIFICATE blocks");
  auto trailing = CheckCertChain(leaf.cert_pem + "tail");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().Text(), "text after the last certificate");
}

TEST(ResolveCredentialsTest, EnvRules) {
  Auth bearer{.mode = AuthMode::kBearer};
  struct Case {
    Auth auth;
    std::map<std::string, std::string> env;
    std::string want;  // empty: taken
  };
  const Case cases[] = {
      {bearer, {}, "param auth: bearer needs env TOKEN, which only a zarn-assigned check carries"},
      {bearer, {{"TOKEN", "t"}, {"PASSWORD", "p"}}, "env PASSWORD: an httpcheck with auth bearer takes only TOKEN"},
      {Auth{}, {{"TOKEN", "t"}}, "env TOKEN: an httpcheck takes env only with param auth"},
      {bearer, {{"TOKEN", "t\n"}}, "env TOKEN: contains a line break or NUL"},
      {bearer, {{"TOKEN", ""}}, "env TOKEN: empty"},
      {Auth{.mode = AuthMode::kBasic, .username = "u"}, {{"PASSWORD", std::string(4096, 'p')}}, ""},
      {Auth{.mode = AuthMode::kBasic, .username = "u"}, {{"PASSWORD", std::string(4097, 'p')}},
       "env PASSWORD: longer than 4096 bytes"},
      {bearer, {{"TOKEN", "t"}}, ""},
  };
  for (const Case& c : cases) {
    auto creds = ResolveCredentials(Env(c.env), c.auth);
    if (c.want.empty()) {
      EXPECT_TRUE(creds) << creds.error().Text();
    } else {
      ASSERT_FALSE(creds) << c.want;
      EXPECT_EQ(creds.error().Text(), c.want);
    }
  }
}

TEST(ResolveCredentialsTest, ClientKeyMustMatchTheFirstCertificate) {
  auto ca = ts::TestCa::New().value();
  auto leaf = ca.Issue({.client = true}).value();
  auto other = ca.Issue({.client = true}).value();
  Auth mtls{.mode = AuthMode::kMtls, .client_cert = leaf.cert_pem};
  auto good = ResolveCredentials(Env({{"CLIENT_KEY", leaf.key_pem}}), mtls);
  ASSERT_TRUE(good) << good.error().Text();
  EXPECT_NE(good->cert, nullptr);
  EXPECT_TRUE(good->secret.empty());
  auto wrong = ResolveCredentials(Env({{"CLIENT_KEY", other.key_pem}}), mtls);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "env CLIENT_KEY: not a PEM private key matching client_cert");
}

TEST(AuthorizeTest, HeadersAndEchoes) {
  Credentials basic{.mode = AuthMode::kBasic, .username = "ann", .secret = "pw"};
  net::HttpHeaders headers = {{"authorization", "old"}};
  Authorize(headers, basic, "");
  EXPECT_EQ(headers, (net::HttpHeaders{{"Authorization", "Basic YW5uOnB3"}}));
  EXPECT_EQ(Echoes(basic, ""), (std::vector<std::string>{"pw", "YW5uOnB3"}));
  Credentials oauth{.mode = AuthMode::kOAuthClientCredentials, .secret = "cs"};
  headers.clear();
  Authorize(headers, oauth, "tok");
  EXPECT_EQ(headers, (net::HttpHeaders{{"Authorization", "Bearer tok"}}));
  EXPECT_EQ(Echoes(oauth, "tok"), (std::vector<std::string>{"cs", "tok"}));
}

TEST(TokenTest, CacheForAndKey) {
  using std::chrono::seconds;
  struct Case {
    std::string raw;
    base::Duration want;
  };
  const Case cases[] = {
      {"3600", seconds(3570)},          {"\"3600\"", seconds(3570)}, {"30", base::Duration::zero()},
      {"-5", base::Duration::zero()},   {"31536001", base::Duration::zero()},
      {"", base::Duration::zero()},     {"null", base::Duration::zero()},
      {"30.5", std::chrono::milliseconds(500)}, {"31536000", seconds(31536000 - 30)},
  };
  for (const Case& c : cases) EXPECT_EQ(CacheFor(c.raw), c.want) << c.raw;

  OAuthConfig a{.token_url = "https://h/t", .client_id = "c"};
  OAuthConfig b = a;
  b.params["audience"] = "api";
  EXPECT_EQ(TokenKey("s", a).size(), 64u);
  EXPECT_NE(TokenKey("s", a), TokenKey("s2", a));
  EXPECT_NE(TokenKey("s", a), TokenKey("s", b));
}

TEST(TokenCacheTest, StaleAndOtherKeysMiss) {
  TokenCache cache;
  base::WallTime t0{};
  cache.Put("a", t0, "k", "tok", t0 + std::chrono::seconds(10));
  EXPECT_EQ(cache.Get("a", "k", t0 + std::chrono::seconds(9)), "tok");
  EXPECT_EQ(cache.Get("a", "k", t0 + std::chrono::seconds(10)), std::nullopt);
  cache.Put("a", t0, "k", "tok", t0 + std::chrono::seconds(10));
  EXPECT_EQ(cache.Get("a", "other", t0), std::nullopt);
  EXPECT_EQ(cache.Get("a", "k", t0), std::nullopt);  // the other key's look deleted it
  cache.Put("b", t0, "k", "tok", t0 + std::chrono::seconds(10));
  cache.Evict("b");
  EXPECT_EQ(cache.Get("b", "k", t0), std::nullopt);
}

TEST(DescribeTest, SeventeenParamsOnlyUrlRequired) {
  Addon addon;
  Descriptor d = addon.Describe();
  ASSERT_EQ(d.params.size(), 17u);
  EXPECT_TRUE(d.params[0].required);
  EXPECT_TRUE(d.takes_env);
  for (std::size_t i = 1; i < d.params.size(); ++i) EXPECT_FALSE(d.params[i].required) << d.params[i].name;
}

}  // namespace
}  // namespace rarada::addon::httpcheck
