#include "net/url.h"

#include <gtest/gtest.h>

namespace rarada::net {
namespace {

struct ParseCase {
  std::string input;
  std::string scheme;
  std::string username;
  std::string password;
  std::string host;
  std::string hostname;
  std::string port;
  std::string path;
  std::string raw_query;
  std::string fragment;
  std::string request_target;
  std::string redacted;
};

TEST(ParseUrlTest, ReadsEveryPart) {
  const std::vector<ParseCase> cases = {
      {"http://www.example.com", "http", "", "", "www.example.com", "www.example.com", "", "", "", "", "/",
       "http://www.example.com"},
      {"HTTPS://Example.com/", "https", "", "", "Example.com", "Example.com", "", "/", "", "", "/",
       "https://Example.com/"},
      {"http://user:pa%3Ass@example.com:8080/a%20b?q=1&r=%20#frag", "http", "user", "pa:ss", "example.com:8080",
       "example.com", "8080", "/a b", "q=1&r=%20", "frag", "/a%20b?q=1&r=%20", "http://example.com:8080/a%20b?q=1&r=%20#frag"},
      {"http://j@ne:password@example.com/", "http", "j@ne", "password", "example.com", "example.com", "", "/", "", "",
       "/", "http://example.com/"},
      {"https://[::1]:443/x", "https", "", "", "[::1]:443", "::1", "443", "/x", "", "", "/x", "https://[::1]:443/x"},
      {"http://[fe80::1%25en0]:8080/", "http", "", "", "[fe80::1%en0]:8080", "fe80::1%en0", "8080", "/", "", "", "/",
       "http://[fe80::1%25en0]:8080/"},
      {"http://example.com:/", "http", "", "", "example.com:", "example.com", "", "/", "", "", "/",
       "http://example.com:/"},
      // An escaped slash stays escaped on the wire.
      {"http://example.com/a%2Fb", "http", "", "", "example.com", "example.com", "", "/a/b", "", "", "/a%2Fb",
       "http://example.com/a%2Fb"},
      {"http://example.com/a b", "http", "", "", "example.com", "example.com", "", "/a b", "", "", "/a%20b",
       "http://example.com/a%20b"},
      {"http://example.com/search?", "http", "", "", "example.com", "example.com", "", "/search", "", "", "/search?",
       "http://example.com/search?"},
      {"http://example.com/a?b?c", "http", "", "", "example.com", "example.com", "", "/a", "b?c", "", "/a?b?c",
       "http://example.com/a?b?c"},
      {"http://example.com/p#f%20g", "http", "", "", "example.com", "example.com", "", "/p", "", "f g", "/p",
       "http://example.com/p#f%20g"},
      {"http:/rooted", "http", "", "", "", "", "", "/rooted", "", "", "/rooted", "http:/rooted"},
      {"mailto:someone@example.com", "mailto", "", "", "", "", "", "", "", "", "someone@example.com",
       "mailto:someone@example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = ParseUrl(c.input);
    ASSERT_TRUE(url.has_value()) << url.error().Text();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->username, c.username);
    EXPECT_EQ(url->password, c.password);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->Hostname(), c.hostname);
    EXPECT_EQ(url->Port(), c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->raw_query, c.raw_query);
    EXPECT_EQ(url->fragment, c.fragment);
    EXPECT_EQ(url->RequestTarget(), c.request_target);
    EXPECT_EQ(url->Redacted(), c.redacted);
  }
}

TEST(ParseUrlTest, UserInformationIsFlagged) {
  auto with_pass = ParseUrl("http://u:@h/");
  ASSERT_TRUE(with_pass.has_value());
  EXPECT_TRUE(with_pass->has_user);
  EXPECT_TRUE(with_pass->has_password);
  EXPECT_EQ(with_pass->password, "");
  auto user_only = ParseUrl("http://u@h/");
  ASSERT_TRUE(user_only.has_value());
  EXPECT_TRUE(user_only->has_user);
  EXPECT_FALSE(user_only->has_password);
  auto none = ParseUrl("http://h/");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_user);
}

TEST(ParseUrlTest, RefusesMalformedUrlsWithoutShowingUserInformation) {
  struct Case {
    std::string input;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"http://exa mple.com/", R"(parse "http://exa mple.com/": invalid character " " in host name)"},
      {"http://user:secret@[::1/x", R"(parse "http://[::1/x": missing ']' in host)"},
      {"http://user:secret@[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://host:port/", R"(parse "http://host:port/": invalid port ":port" after host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://example.com/%zz", R"(parse "http://example.com/%zz": invalid URL escape "%zz")"},
      {"http://example.com/%4", R"(parse "http://example.com/%4": invalid URL escape "%4")"},
      {"http://%41.com/", R"(parse "http://%41.com/": invalid URL escape "%41")"},
      {"http://example.com/#%zz", R"(parse "http://example.com/#%zz": invalid URL escape "%zz")"},
      {"http://example.com/\n", R"(parse "http://example.com/\n": net/url: invalid control character in URL)"},
      {"http://us er:secret@example.com/", R"(parse "http://example.com/": net/url: invalid userinfo)"},
      {"http://u:%zz@example.com/", R"(parse "http://example.com/": invalid URL escape "%zz")"},
      {"://example.com", R"(parse "://example.com": missing protocol scheme)"},
      {"example.com/path", R"(parse "example.com/path": missing protocol scheme)"},
      {"", R"(parse "": missing protocol scheme)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = ParseUrl(c.input);
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().Text(), c.error);
    EXPECT_EQ(url.error().Text().find("secret"), std::string::npos);
  }
}

TEST(ParseUrlTest, RedactedNeverShowsUserInformation) {
  auto url = ParseUrl("https://admin:hunter2@example.com/x?y=1");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->Redacted(), "https://example.com/x?y=1");
}

TEST(EscapeTest, QueryAndPathEscapingFollowTheirComponents) {
  struct Case {
    std::string input;
    std::string query;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"abc-_.~XYZ019", "abc-_.~XYZ019", "abc-_.~XYZ019"},
      {"one two", "one+two", "one%20two"},
      {"10%", "10%25", "10%25"},
      {" ?&=#+%!<>#\"{}|\\^[]`\xe2\x98\xba\t:/@$'()*,;",
       "+%3F%26%3D%23%2B%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09%3A%2F%40%24%27%28%29%2A%2C%3B",
       "%20%3F&=%23+%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09:%2F@$%27%28%29%2A%2C%3B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(QueryEscape(c.input), c.query);
    EXPECT_EQ(PathEscape(c.input), c.path);
  }
}

TEST(EscapeTest, EncodeFormOrdersByKeyAndKeepsValueOrder) {
  EXPECT_EQ(EncodeForm({}), "");
  EXPECT_EQ(EncodeForm({{"q", "puppies"}, {"oe", "utf8"}}), "oe=utf8&q=puppies");
  EXPECT_EQ(EncodeForm({{"q", "dogs"}, {"a", "x y"}, {"q", "&"}, {"q", "7"}}), "a=x+y&q=dogs&q=%26&q=7");
  EXPECT_EQ(EncodeForm({{"grant_type", "client_credentials"}, {"scope", "read write"}}),
            "grant_type=client_credentials&scope=read+write");
}

}  // namespace
}  // namespace rarada::net
