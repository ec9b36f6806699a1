// Redirect targets read against the URL that was requested.
#include <gtest/gtest.h>

#include <string>

#include "net/url.h"

namespace rarada::net {
namespace {

TEST(ResolveReferenceTest, EveryFormOfLocation) {
  auto base = ParseUrl("https://user:pw@example.com:8443/a/b/c?q=1#frag");
  ASSERT_TRUE(base) << base.error().Text();
  struct Case {
    std::string reference, want;
  };
  const Case cases[] = {
      {"http://other.test/x", "http://other.test/x"},
      {"//cdn.test/y?z", "https://cdn.test/y?z"},
      {"/root", "https://example.com:8443/root"},
      {"d", "https://example.com:8443/a/b/d"},
      {"../d?x=2", "https://example.com:8443/a/d?x=2"},
      {"../../../../d", "https://example.com:8443/d"},
      {"./", "https://example.com:8443/a/b/"},
      {"?only=query", "https://example.com:8443/a/b/c?only=query"},
      {"", "https://example.com:8443/a/b/c?q=1"},
      {"#frag2", "https://example.com:8443/a/b/c?q=1"},
      {"/x/./y/../z", "https://example.com:8443/x/z"},
  };
  for (const Case& c : cases) {
    auto got = ResolveReference(*base, c.reference);
    ASSERT_TRUE(got) << c.reference << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.reference;
  }
}

}  // namespace
}  // namespace rarada::net
