#include "net/http_request_rules.h"

#include <gtest/gtest.h>

namespace rarada::net {
namespace {

TEST(CheckRequestFieldsTest, RefusesWhatWouldBreakTheRequest) {
  struct Case {
    std::string name;
    HttpRequest request;
    std::string error;  // "" when accepted
  };
  auto with_header = [](std::string key, std::string value) {
    HttpRequest r;
    r.headers.emplace_back(std::move(key), std::move(value));
    return r;
  };
  auto with_method = [](std::string method) {
    HttpRequest r;
    r.method = std::move(method);
    return r;
  };
  const std::vector<Case> cases = {
      {"plain GET", HttpRequest{}, ""},
      {"empty method is GET", with_method(""), ""},
      {"extension method", with_method("PROPFIND"), ""},
      {"method with a space", with_method("GE T"), R"(net/http: invalid method "GE T")"},
      {"method with CRLF", with_method("GET\r\nX: y"), R"(net/http: invalid method "GET\r\nX: y")"},
      {"ordinary header", with_header("X-Trace_Id", "a b\tc"), ""},
      {"empty value", with_header("X-Empty", ""), ""},
      {"non-ASCII value", with_header("X-Name", "caf\xc3\xa9"), ""},
      {"name with a space", with_header("X Y", "v"), R"(net/http: invalid header field name "X Y")"},
      {"name with a colon", with_header("X:Y", "v"), R"(net/http: invalid header field name "X:Y")"},
      {"empty name", with_header("", "v"), R"(net/http: invalid header field name "")"},
      {"name with LF", with_header("X\nY", "v"), R"(net/http: invalid header field name "X\nY")"},
      {"value with CR LF", with_header("X-Secret", "t0ken\r\nInjected: 1"),
       R"(net/http: invalid header field value for "X-Secret")"},
      {"value with LF", with_header("X-A", "a\nb"), R"(net/http: invalid header field value for "X-A")"},
      {"value with CR", with_header("X-A", "a\rb"), R"(net/http: invalid header field value for "X-A")"},
      {"value with NUL", with_header("X-A", std::string("a\0b", 3)), R"(net/http: invalid header field value for "X-A")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CheckRequestFields(c.request);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Text();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
      EXPECT_EQ(got.error().Text().find("t0ken"), std::string::npos);
    }
  }
}

// A name is a token byte by byte: each of the 256, alone and inside a name.
TEST(IsHttpTokenTest, EveryByte) {
  const std::string_view marks = "!#$%&'*+-.^_`|~";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool want = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                      (b != 0 && marks.find(c) != std::string_view::npos);
    SCOPED_TRACE(b);
    EXPECT_EQ(IsHttpToken(std::string(1, c)), want);
    EXPECT_EQ(IsHttpToken("X-" + std::string(1, c) + "-Y"), want);
  }
  EXPECT_FALSE(IsHttpToken(""));
}

}  // namespace
}  // namespace rarada::net
