// Against the public-suffix list installed on the machine, on suffixes that
// have stood in it for many years.
#include "addon/domainexpiry/registered_domain.h"

#include <gtest/gtest.h>

#include "addon/domainexpiry/config.h"

namespace rarada::addon::domainexpiry {
namespace {

using namespace std::chrono_literals;

TEST(RegisteredDomainTest, ReducesToTheLabelBelowTheIcannSuffix) {
  struct Case {
    std::string configured;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"example.com", "example.com"},
      {"deep.host.name.example.co.uk", "example.co.uk"},
      {" WWW.Example.ORG. ", "example.org"},
      {"a.b.example.github.io", "github.io"},  // a provider's shared suffix is no registry
      {"my.blogspot.com", "blogspot.com"},
      {"github.io", "github.io"},  // private-section suffixes are never public ones here
      {"xn--mnchen-3ya.de", "xn--mnchen-3ya.de"},
      {"shop.example.unknowntld", "example.unknowntld"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured);
    auto got = RegisteredDomain(c.configured);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(RegisteredDomainTest, RefusesWhatIsNoRegisteredDomain) {
  struct Case {
    std::string configured;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"com", R"("com" is not a registered domain name)"},
      {"co.uk", R"("co.uk" is a public suffix, not a registered domain)"},
      {"localhost", R"("localhost" is not a registered domain name)"},
      {"münchen.de", R"("münchen.de" is not a domain name; write an internationalised name in its xn-- form)"},
      {"-bad.example.com", R"("-bad.example.com" is not a domain name; write an internationalised name in its xn-- form)"},
      {"a..example.com", R"("a..example.com" is not a domain name; write an internationalised name in its xn-- form)"},
      {"https://example.com", R"("https://example.com" is not a domain name)"},
      {"example.com/path", R"("example.com/path" is not a domain name)"},
      {"user@example.com", R"("user@example.com" is not a domain name)"},
      {"example .com", R"("example .com" is not a domain name)"},
      {"192.0.2.1", R"("192.0.2.1" is not a domain name)"},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(58, 'd') +
           ".com",
       "is not a registered domain name"},  // 254 characters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured);
    auto got = RegisteredDomain(c.configured);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_NE(got.error().Text().find(c.error), std::string::npos) << got.error().Text();
  }
}

TEST(DomainexpiryParseConfigTest, DefaultsAndProblems) {
  auto defaults = ParseConfig({{"domain", "www.example.com"}});
  ASSERT_TRUE(defaults.has_value()) << defaults.error().Text();
  EXPECT_EQ(defaults->domain, "example.com");
  EXPECT_EQ(defaults->warn_before, 720h);
  auto zero = ParseConfig({{"domain", "example.com"}, {"warn_before", 0}});
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->warn_before, 0s);

  struct Case {
    base::ValueMap params;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, "param domain: required"},
      {{{"domain", "  "}}, "param domain: required"},
      {{{"domain", "co.uk"}}, R"(param domain: "co.uk" is a public suffix, not a registered domain)"},
      {{{"domain", "example.com"}, {"warn_before", "-1h"}}, "param warn_before: negative"},
      {{{"domain", "example.com"}, {"extra", 1}}, "unknown param(s): extra"},
  };
  for (const Case& c : cases) {
    auto got = ParseConfig(c.params);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace rarada::addon::domainexpiry
