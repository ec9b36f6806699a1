#include "net/http1_response.h"

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "net/eof.h"

namespace rarada::net {
namespace {

// A source that hands out `data` in pieces of at most `step` bytes.
BufferedReader::Source Pieces(std::string data, std::size_t step) {
  auto state = std::make_shared<std::pair<std::string, std::size_t>>(std::move(data), 0);
  return [state, step](std::span<char> buf) -> base::Expected<std::size_t> {
    std::size_t n = std::min({step, buf.size(), state->first.size() - state->second});
    std::copy_n(state->first.data() + state->second, n, buf.data());
    state->second += n;
    return n;
  };
}

TEST(ReadResponseHeadTest, ReadsHeadAndLeavesTheRestBuffered) {
  for (std::size_t step : {1u, 7u, 4096u}) {
    SCOPED_TRACE(step);
    BufferedReader reader(Pieces("HTTP/1.1 101 Switching Protocols\r\n"
                                 "upgrade: websocket\r\n"
                                 "Connection: keep-alive\r\n"
                                 "connection:  Upgrade \r\n"
                                 "X-Long: a\r\n"
                                 "  b\r\n"
                                 "\r\n"
                                 "\x81\x02hi",
                                 step),
                          64);
    auto head = ReadResponseHead(reader);
    ASSERT_TRUE(head) << head.error().Text();
    EXPECT_EQ(head->proto, "HTTP/1.1");
    EXPECT_EQ(head->status, 101);
    EXPECT_EQ(head->reason, "Switching Protocols");
    EXPECT_EQ(head->Get("Upgrade"), "websocket");
    EXPECT_EQ(*head->Values("CONNECTION"), (std::vector<std::string>{"keep-alive", "Upgrade"}));
    EXPECT_EQ(head->Get("x-long"), "a b");
    char rest[4];
    ASSERT_TRUE(reader.ReadFull(std::span<char>(rest, 4)));
    EXPECT_EQ(std::string(rest, 4), "\x81\x02hi");
    EXPECT_TRUE(base::Is(reader.ReadFull(std::span<char>(rest, 1)).error(), ErrEof()));
  }
}

TEST(ReadResponseHeadTest, MalformedAndShortHeads) {
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"", "EOF"},
      {"HTTP/1.1 200 OK\r\nA: b\r\n", "unexpected EOF"},
      {"HTTP/1.1 200 OK\r\nA: b", "unexpected EOF"},
      {"garbage\r\n\r\n", "malformed HTTP response \"garbage\""},
      {"SPDY/3 200 OK\r\n\r\n", "malformed HTTP version \"SPDY/3\""},
      {"HTTP/1.1 20x OK\r\n\r\n", "malformed HTTP status code \"20x\""},
      {"HTTP/1.1 200 OK\r\nno colon\r\n\r\n", "malformed MIME header line: \"no colon\""},
      {"HTTP/1.1 200 OK\r\nbad key: v\r\n\r\n", "malformed MIME header line: \"bad key: v\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    BufferedReader reader(Pieces(c.input, 3));
    auto head = ReadResponseHead(reader);
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().Text(), c.want);
  }
}

TEST(ReadResponseHeadTest, SourceErrorsPassThroughUnchanged) {
  const base::Error sentinel = base::Error::New("budget spent");
  BufferedReader reader([&](std::span<char>) -> base::Expected<std::size_t> { return base::Fail(sentinel); });
  auto head = ReadResponseHead(reader);
  ASSERT_FALSE(head);
  EXPECT_TRUE(base::Is(head.error(), sentinel));
}

TEST(BufferedReaderTest, LinesLongerThanTheBufferAndTheirLimit) {
  std::string long_line(300, 'x');
  BufferedReader reader(Pieces(long_line + "\nshort\n" + long_line + "\n", 50), 16);
  EXPECT_EQ(reader.ReadLine().value(), long_line);
  EXPECT_EQ(reader.ReadLine(10).value(), "short");
  auto limited = reader.ReadLine(10);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().Text(), "line too long");
}

TEST(CanonicalHeaderKeyTest, Forms) {
  EXPECT_EQ(CanonicalHeaderKey("sec-websocket-accept"), "Sec-Websocket-Accept");
  EXPECT_EQ(CanonicalHeaderKey("HOST"), "Host");
  EXPECT_EQ(CanonicalHeaderKey("x_y"), "X_y");
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
}

}  // namespace
}  // namespace rarada::net
