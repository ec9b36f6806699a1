#include "addon/domainexpiry/bootstrap.h"

#include <gtest/gtest.h>

namespace rarada::addon::domainexpiry {
namespace {

TEST(ParseBootstrapTest, ServicesIntoSuffixes) {
  auto got = ParseBootstrap(R"({"version": "1.0", "services": [
      [["COM", "net"], ["http://rdap.one.test/", "https://rdap.one.test/v1/"]],
      [["org"], ["http://only.plain.test/"]],
      [["uk", "co.uk"], ["https://rdap.uk.test/"], ["ignored", "third"]],
      [["net"], ["https://rdap.two.test/"]],
      [["short"]]
  ]})");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, (Bootstrap{{"com", "https://rdap.one.test/v1/"},
                             {"net", "https://rdap.two.test/"},
                             {"uk", "https://rdap.uk.test/"},
                             {"co.uk", "https://rdap.uk.test/"}}));
}

TEST(ParseBootstrapTest, Problems) {
  struct Case {
    std::string body;
    std::string error;  // a prefix
  };
  const std::vector<Case> cases = {
      {"{}", "no services"},
      {R"({"services": [[["org"], ["http://plain.test/"]]]})", "no services"},
      {R"({"services": "all"})", "decode: \"services\" is not a list"},
      {R"({"services": [[["com"], [7]]]})", "decode: a service element holds a non-text"},
      {R"({"services": [)", "decode: invalid JSON"},
      {"[]", "decode: the file is not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = ParseBootstrap(c.body);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text().substr(0, c.error.size()), c.error) << got.error().Text();
  }
}

TEST(ServiceForTest, TheLongestListedSuffixWins) {
  const Bootstrap bootstrap = {{"uk", "https://uk/"}, {"co.uk", "https://co-uk/"}, {"com", "https://com/"}};
  EXPECT_EQ(ServiceFor(bootstrap, "example.co.uk"), "https://co-uk/");
  EXPECT_EQ(ServiceFor(bootstrap, "example.org.uk"), "https://uk/");
  EXPECT_EQ(ServiceFor(bootstrap, "example.com"), "https://com/");
  EXPECT_EQ(ServiceFor(bootstrap, "example.io"), std::nullopt);
  EXPECT_EQ(FirstHttps({"ftp://a/", "https:///nohost", "HTTPS://b.test/x", "https://c.test/"}), "HTTPS://b.test/x");
  EXPECT_EQ(FirstHttps({"http://a/"}), "");
}

}  // namespace
}  // namespace rarada::addon::domainexpiry
