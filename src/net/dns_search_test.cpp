#include "net/dns_search.h"

#include <gtest/gtest.h>

namespace rarada::net {
namespace {

TEST(SearchNamesTest, TheNdotsRuleOrdersTheNameAndItsSearchDomains) {
  struct Case {
    std::string name;
    int ndots;
    std::vector<std::string> domains;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"mail", 1, {"example.test"}, {"mail.example.test", "mail"}},
      {"mail.example.test", 1, {"example.test"}, {"mail.example.test", "mail.example.test.example.test"}},
      {"mail.example.test.", 1, {"example.test"}, {"mail.example.test."}},
      {"a.b", 2, {"x.test", "y.test"}, {"a.b.x.test", "a.b.y.test", "a.b"}},
      {"a.b", 0, {"x.test"}, {"a.b", "a.b.x.test"}},
      {"mail", 1, {}, {"mail"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " ndots " + std::to_string(c.ndots));
    EXPECT_EQ(SearchNames(c.name, c.ndots, c.domains), c.names);
  }
}

}  // namespace
}  // namespace rarada::net
