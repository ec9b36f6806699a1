#include "net/gzip_decoder.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/gzip_text.h"

namespace rarada::net {
namespace {

TEST(GzipDecoderTest, DecodesWhatIsGzipAndTellsWhatIsNot) {
  const std::string big(100000, 'q');
  const std::string whole = ::rarada::testing::GzipOf(big);
  struct Case {
    std::string name;
    std::string stream;
    std::size_t piece;  // bytes per Write
    std::string want;
    std::string error;  // of Write or Finish; "" for none
  };
  const Case cases[] = {
      {"one member in one piece", ::rarada::testing::GzipOf("hello"), 1 << 20, "hello", ""},
      {"byte by byte", ::rarada::testing::GzipOf("hello"), 1, "hello", ""},
      {"members one after another", ::rarada::testing::GzipOf("ab") + ::rarada::testing::GzipOf("cd"), 3, "abcd", ""},
      {"more than one output block", whole, 7, big, ""},
      {"nothing at all", "", 1, "", ""},
      {"cut inside the member", whole.substr(0, whole.size() - 4), 1 << 20, "", "gzip: unexpected EOF"},
      {"not gzip", "plain text, not coded", 1 << 20, "", "gzip: incorrect header check"},
      {"bytes after the member", ::rarada::testing::GzipOf("ab") + "zz", 1 << 20, "ab", "gzip: incorrect header check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GzipDecoder decoder;
    std::string got;
    std::string error;
    for (std::size_t at = 0; at < c.stream.size() && error.empty(); at += c.piece) {
      auto more = decoder.Write(std::string_view(c.stream).substr(at, c.piece), [&](std::string_view d) {
        got.append(d);
        return true;
      });
      if (!more) error = more.error().Text();
    }
    if (error.empty()) {
      if (auto finished = decoder.Finish(); !finished) error = finished.error().Text();
    }
    EXPECT_EQ(error, c.error);
    if (c.error.empty() || c.name == "bytes after the member") {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(GzipDecoderTest, ASinkThatHasEnoughStopsTheDecoding) {
  // A small stream that decodes to a great deal: the sink's "enough" ends
  // it before much more is made.
  const std::string bomb = ::rarada::testing::GzipOf(std::string(8 << 20, '\0'));
  GzipDecoder decoder;
  std::size_t seen = 0;
  auto more = decoder.Write(bomb, [&](std::string_view d) {
    seen += d.size();
    return seen < 50000;
  });
  ASSERT_TRUE(more.has_value());
  EXPECT_FALSE(*more);
  EXPECT_LT(seen, 100000u);
}

}  // namespace
}  // namespace rarada::net
