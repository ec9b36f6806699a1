#include "net/gzip_decoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace rarada::net {
namespace {

std::string Gzip(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(GzipDecoderTest, DecodesWhatIsGzipAndTellsWhatIsNot) {
  const std::string big(100000, 'q');
  const std::string whole = Gzip(big);
  struct Case {
    std::string name;
    std::string stream;
    std::size_t piece;  // bytes per Write
    std::string want;
    std::string error;  // of Write or Finish; "" for none
  };
  const Case cases[] = {
      {"one member in one piece", Gzip("hello"), 1 << 20, "hello", ""},
      {"byte by byte", Gzip("hello"), 1, "hello", ""},
      {"members one after another", Gzip("ab") + Gzip("cd"), 3, "abcd", ""},
      {"more than one output block", whole, 7, big, ""},
      {"nothing at all", "", 1, "", ""},
      {"cut inside the member", whole.substr(0, whole.size() - 4), 1 << 20, "", "gzip: unexpected EOF"},
      {"not gzip", "plain text, not coded", 1 << 20, "", "gzip: incorrect header check"},
      {"bytes after the member", Gzip("ab") + "zz", 1 << 20, "ab", "gzip: incorrect header check"},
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
  const std::string bomb = Gzip(std::string(8 << 20, '\0'));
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
