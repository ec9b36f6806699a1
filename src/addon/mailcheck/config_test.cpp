#include "addon/mailcheck/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "addon/mailcheck/mailcheck.h"

namespace rarada::addon::mailcheck {
namespace {

using namespace std::chrono_literals;

base::ValueMap Params(std::vector<std::pair<std::string, std::string>> texts) {
  base::ValueMap params;
  for (auto& [k, v] : texts) params[k] = base::Value(v);
  return params;
}

TEST(MailConfigTest, SettingsAndTheirProblems) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> params;
    std::string problem;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{}, "param address: required"},
      {{{"address", "mx.example"}}, "param address: want host:port with a port, got \"mx.example\""},
      {{{"address", ":25"}}, "param address: no host in \":25\""},
      {{{"address", "mx.example:smtp"}}, "param address: \"smtp\" is not a port number"},
      {{{"address", "mx.example:0"}}, "param address: \"0\" is not a port number"},
      {{{"address", "mx.example:25"}, {"tls", ""}}, "param tls: \"\", want starttls, implicit or none"},
      {{{"address", "mx.example:25"}, {"tls", "STARTTLS"}}, "param tls: \"STARTTLS\", want starttls, implicit or none"},
      {{{"address", "mx.example:25"}, {"warn_before", "-1s"}}, "param warn_before: negative"},
      {{{"address", "mx.example:25"}, {"username", "bob\r\nRSET"}}, "param username: contains a line break or NUL"},
      {{{"address", "mx.example:25"}, {"username", std::string("bob\0", 4)}},
       "param username: contains a line break or NUL"},
      {{{"address", "mx.example:25"}, {"port", "25"}}, "unknown param(s): port"},
      {{{"address", "[2001:db8::1]:993"}, {"tls", "implicit"}}, ""},
  };
  for (const Case& c : cases) {
    auto cfg = ParseConfig(Params(c.params));
    SCOPED_TRACE(c.problem);
    EXPECT_EQ(cfg ? "" : cfg.error().Text(), c.problem);
  }

  auto defaults = ParseConfig(Params({{"address", "mx.example:587"}})).value();
  EXPECT_EQ(defaults.host, "mx.example");
  EXPECT_EQ(defaults.port, "587");
  EXPECT_EQ(defaults.tls_mode, "starttls");
  EXPECT_EQ(defaults.server_name, "mx.example");
  EXPECT_EQ(defaults.warn_before, 504h);
  auto set = ParseConfig(Params({{"address", "[::1]:993"},
                                 {"server_name", "mail.test"},
                                 {"expect_banner", ""},
                                 {"warn_before", "0s"}}))
                 .value();
  EXPECT_EQ(set.host, "::1");
  EXPECT_EQ(set.server_name, "mail.test");
  EXPECT_EQ(set.warn_before, 0s);
}

TEST(MailConfigTest, CredentialsNeedTlsAndOnlyThePassword) {
  struct Case {
    std::string tls;
    std::string username;
    std::map<std::string, std::string> env;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"starttls", "bob", {{"PASSWORD", "pw"}}, ""},
      {"implicit", "bob", {{"PASSWORD", "pw"}}, ""},
      {"none", "", {}, ""},
      {"starttls", "bob", {{"PASSWORD", "pw"}, {"TOKEN", "x"}}, "env TOKEN: a mail check takes only PASSWORD"},
      {"starttls", "bob", {{"PASSWORD", ""}}, "env PASSWORD: empty"},
      {"starttls", "bob", {{"PASSWORD", "pw\nQUIT"}}, "env PASSWORD: contains a line break or NUL"},
      {"starttls", "bob", {}, "param username: needs the check's env PASSWORD"},
      {"none", "bob", {{"PASSWORD", "pw"}},
       "param username: needs tls starttls or implicit; credentials are never sent in clear text"},
      {"starttls", "", {{"PASSWORD", "pw"}}, "env PASSWORD: needs param username"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.problem);
    auto params = Params({{"address", "mx.example:25"}, {"tls", c.tls}});
    if (!c.username.empty()) params["username"] = base::Value(c.username);
    auto cfg = ParseConfig(params).value();
    auto ok = ValidateCredentials(Env(c.env), cfg);
    EXPECT_EQ(ok ? "" : ok.error().Text(), c.problem);
    // The addon's own validation says the same, before any connection.
    Target target;
    target.check_id = "mail";
    target.env = Env(c.env);
    target.params = params;
    auto validated = Addon(Protocol::kSmtp).Validate(target);
    EXPECT_EQ(validated ? "" : validated.error().Text(), c.problem);
  }
}

TEST(MailDescriptorTest, NamesAndSummariesPerProtocol) {
  struct Case {
    Protocol protocol;
    std::string name, summary;
  };
  for (const Case& c : std::vector<Case>{
           {Protocol::kSmtp, "smtpcheck", "SMTP greeting, STARTTLS and certificate, with optional login"},
           {Protocol::kImap, "imapcheck", "IMAP greeting, STARTTLS and certificate, with optional login"},
           {Protocol::kPop3, "popcheck", "POP3 greeting, STLS and certificate, with optional login"}}) {
    Addon addon(c.protocol);
    EXPECT_EQ(addon.Name(), c.name);
    Descriptor d = addon.Describe();
    EXPECT_EQ(d.summary, c.summary);
    EXPECT_TRUE(d.agent_only && d.takes_env);
    EXPECT_FALSE(d.privileged || d.local_only || d.stateful);
    ASSERT_EQ(d.params.size(), 6u);
    EXPECT_TRUE(d.params[0].required);
    EXPECT_EQ(d.params[4].default_value, "504h (21 days)");
  }
  EXPECT_EQ(TlsVersionText(0x0303), "1.2");
  EXPECT_EQ(TlsVersionText(0x0304), "1.3");
  EXPECT_EQ(TlsVersionText(0x0302), "other");
}

}  // namespace
}  // namespace rarada::addon::mailcheck
