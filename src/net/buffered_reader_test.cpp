#include "net/buffered_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "net/eof.h"

namespace rarada::net {
namespace {

// A source that hands out `text` in pieces of at most `piece` bytes.
BufferedReader::Source Pieces(std::string text, std::size_t piece) {
  return [text = std::move(text), piece, at = std::size_t{0}](std::span<char> buf) mutable
         -> base::Expected<std::size_t> {
    std::size_t n = std::min({piece, buf.size(), text.size() - at});
    std::memcpy(buf.data(), text.data() + at, n);
    at += n;
    return n;
  };
}

TEST(BufferedReaderSliceTest, AUnitFillsTheBufferButNeverGrowsIt) {
  // Eight bytes of buffer: a unit of eight fits, one of nine does not, and
  // the reader goes on with the next unit after the refused one.
  BufferedReader reader(Pieces("1234567\nabcdefgh\nnext\ntail", 3), 8);
  EXPECT_EQ(reader.ReadSlice('\n').value(), "1234567\n");
  auto full = reader.ReadSlice('\n');
  ASSERT_FALSE(full);
  EXPECT_TRUE(base::Is(full.error(), ErrBufferFull()));
  EXPECT_EQ(reader.ReadSlice('\n').value(), "\n");
  EXPECT_EQ(reader.ReadSlice('\n').value(), "next\n");
  auto tail = reader.ReadSlice('\n');
  ASSERT_FALSE(tail);
  EXPECT_TRUE(base::Is(tail.error(), ErrUnexpectedEof()));
  auto end = reader.ReadSlice('\n');
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), ErrEof()));
}

}  // namespace
}  // namespace rarada::net
