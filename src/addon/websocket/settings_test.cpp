#include "addon/websocket/settings.h"

#include <gtest/gtest.h>

#include "addon/websocket/frame.h"
#include "addon/websocket/handshake.h"

namespace rarada::addon::websocket {
namespace {

using namespace std::chrono_literals;

base::ValueMap WithUrl(std::string url) {
  base::ValueMap m;
  m["url"] = base::Value(std::move(url));
  return m;
}

TEST(WebSocketSettingsTest, Urls) {
  struct Case {
    std::string url;
    bool tls;
    std::string host, port, host_value, target, error;
  };
  const Case cases[] = {
      {"ws://example.test", false, "example.test", "80", "example.test", "/", ""},
      {"WSS://example.test/chat?room=1#frag", true, "example.test", "443", "example.test", "/chat?room=1", ""},
      {"ws://[::1]:8080/x", false, "::1", "8080", "[::1]:8080", "/x", ""},
      {"wss://example.test:8443", true, "example.test", "8443", "example.test:8443", "/", ""},
      {"", false, "", "", "", "", "param url: required"},
      {"http://example.test", false, "", "", "", "", "param url: scheme \"http\", want ws or wss"},
      {"ws://user:pw@example.test", false, "", "", "", "", "param url: credentials in the URL are not supported"},
      {"ws:///path", false, "", "", "", "", "param url: no host in \"ws:///path\""},
      {"ws://example.test:0", false, "", "", "", "", "param url: \"0\" is not a port number"},
      {"ws://example.test:99999", false, "", "", "", "", "param url: \"99999\" is not a port number"},
      {"ws://example.test:x1", false, "", "", "", "", "param url: \"ws://example.test:x1\" is not a URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto s = ParseConfig(WithUrl(c.url));
    if (!c.error.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->tls, c.tls);
    EXPECT_EQ(s->host, c.host);
    EXPECT_EQ(s->port, c.port);
    EXPECT_EQ(s->host_value, c.host_value);
    EXPECT_EQ(s->request_target, c.target);
  }
}

TEST(WebSocketSettingsTest, OtherParameters) {
  auto with = [](std::string key, base::Value value) {
    base::ValueMap m = WithUrl("ws://h.test");
    m[key] = std::move(value);
    return ParseConfig(m);
  };
  auto empty_send = with("send", "");
  ASSERT_TRUE(empty_send);
  EXPECT_TRUE(empty_send->has_send);
  EXPECT_FALSE(ParseConfig(WithUrl("ws://h.test"))->has_send);
  EXPECT_TRUE(with("send", std::string(4096, 'x')));

  struct Case {
    std::string key;
    base::Value value;
    std::string error;
  };
  const Case cases[] = {
      {"send", std::string(4097, 'x'), "param send: 4097 bytes, at most 4096"},
      {"subprotocol", "chat v1", "param subprotocol: \"chat v1\" is not a protocol token"},
      {"subprotocol", "chat/1", "param subprotocol: \"chat/1\" is not a protocol token"},
      {"headers", base::ValueMap{{"bad name", "v"}}, "param headers: \"bad name\" is not a header name"},
      {"headers", base::ValueMap{{"X-A", "a\r\nInjected: 1"}},
       "param headers.X-A: value contains a line break or NUL"},
      {"headers", base::ValueMap{{"sec-websocket-extensions", "x"}},
       "param headers.sec-websocket-extensions: set by the WebSocket handshake itself"},
      {"headers", base::ValueMap{{"HOST", "x"}}, "param headers.HOST: set by the WebSocket handshake itself"},
      {"headers", base::ValueMap{{"connection", "x"}},
       "param headers.connection: set by the WebSocket handshake itself"},
      {"max_response", "-1s", "param max_response: negative"},
      {"sned", "typo", "unknown param(s): sned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto s = with(c.key, c.value);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.error);
  }
  EXPECT_EQ(with("max_response", 250)->max_response, 250ms);
  EXPECT_TRUE(with("subprotocol", ""));
}

TEST(WebSocketRequestTest, LinesInFixedOrderAndExtraHeadersSortedAsWritten) {
  base::ValueMap m = WithUrl("ws://h.test:8080/chat?x=1");
  m["subprotocol"] = "chat.v1";
  m["headers"] = base::ValueMap{{"x-trace", "t"}, {"Authorization", "Bearer abc"}, {"X-Api", "k"}};
  auto s = ParseConfig(m);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(UpgradeRequest(*s, "KEY=="),
            "GET /chat?x=1 HTTP/1.1\r\n"
            "Host: h.test:8080\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Key: KEY==\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Protocol: chat.v1\r\n"
            "Authorization: Bearer abc\r\n"
            "X-Api: k\r\n"
            "x-trace: t\r\n"
            "\r\n");
}

TEST(WebSocketFrameTest, AcceptKeyOfTheRfcExample) {
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketFrameTest, ClientFramesAreMaskedFreshlyInEveryLengthForm) {
  struct Case {
    std::size_t size;
    std::size_t header;  // bytes before the mask
    unsigned char second;
  };
  const Case cases[] = {{0, 2, 0x80}, {125, 2, 0x80 | 125}, {126, 4, 0xFE}, {65535, 4, 0xFE}, {65536, 10, 0xFF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string payload(c.size, 'p');
    auto a = EncodeClientFrame(kOpText, payload).value();
    auto b = EncodeClientFrame(kOpText, payload).value();
    ASSERT_EQ(a.size(), c.header + 4 + c.size);
    EXPECT_EQ(static_cast<unsigned char>(a[0]), 0x81);
    EXPECT_EQ(static_cast<unsigned char>(a[1]), c.second);
    std::uint64_t length = 0;
    for (std::size_t i = 2; i < c.header; ++i) length = (length << 8) | static_cast<unsigned char>(a[i]);
    if (c.header > 2) {
      EXPECT_EQ(length, c.size);
    }
    std::string mask = a.substr(c.header, 4);
    std::string unmasked;
    for (std::size_t i = 0; i < c.size; ++i) unmasked.push_back(static_cast<char>(a[c.header + 4 + i] ^ mask[i % 4]));
    EXPECT_EQ(unmasked, payload);
    EXPECT_NE(mask, b.substr(c.header, 4));  // 2^-32 odds of a false failure
  }
}

}  // namespace
}  // namespace rarada::addon::websocket
