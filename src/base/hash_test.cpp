#include "base/hash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rarada::base {
namespace {

const std::string kMillionA(1000000, 'a');
constexpr std::string_view kTwoBlock = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

TEST(HashTest, Sha1KnownVectors) {
  struct Case {
    std::string_view input;
    std::string_view hex;
  };
  const std::vector<Case> cases = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {kTwoBlock, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {kMillionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_EQ(HexEncode(Sha1(c.input)), c.hex);
  }
}

TEST(HashTest, Sha256KnownVectors) {
  struct Case {
    std::string_view input;
    std::string_view hex;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {kTwoBlock, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {kMillionA, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // The environment digest's encoding of the single entry A=xyz.
      {"1:A3:xyz", "7d42eca5f2bab7d1b531393abc8e2cdf65a79e76aca73c11ea452c853ff361d3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_EQ(Sha256Hex(c.input), c.hex);
    EXPECT_EQ(HexEncode(Sha256(c.input)), c.hex);
  }
}

TEST(HashTest, Sha256HasherMatchesOneShotAcrossChunksAndRestarts) {
  Sha256Hasher hasher;
  // Uneven chunks that straddle the 64-byte block boundary.
  std::size_t pos = 0;
  for (std::size_t chunk = 1; pos < kMillionA.size(); chunk = chunk * 3 % 997 + 1) {
    std::size_t n = std::min(chunk, kMillionA.size() - pos);
    hasher.Update(std::string_view(kMillionA).substr(pos, n));
    pos += n;
  }
  EXPECT_EQ(HexEncode(hasher.Finish()),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

  // A finished hasher starts over rather than continuing the old stream.
  hasher.Update("ab");
  hasher.Update("c");
  EXPECT_EQ(HexEncode(hasher.Finish()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(hasher.Finish()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(HashTest, HexRoundTrip) {
  struct Case {
    std::string bytes;
    std::string_view hex;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {std::string("\x00", 1), "00"},
      {"\x01\xab\xff", "01abff"},
      {"hello", "68656c6c6f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(HexEncode(c.bytes), c.hex);
    auto decoded = HexDecode(c.hex);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
    EXPECT_EQ(*decoded, c.bytes);
  }
  auto upper = HexDecode("01ABfF");
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(*upper, "\x01\xab\xff");
}

TEST(HashTest, HexDecodeRefusesBadInput) {
  struct Case {
    std::string_view hex;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"abc", "encoding/hex: odd length hex string"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"g0", "encoding/hex: invalid byte: U+0067 'g'"},
      {"00z", "encoding/hex: invalid byte: U+007A 'z'"},
      {"0\n", "encoding/hex: invalid byte: U+000A"},
      {"0 ", "encoding/hex: invalid byte: U+0020 ' '"},
      {"\xe9" "0", "encoding/hex: invalid byte: U+00E9 '\xc3\xa9'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    auto decoded = HexDecode(c.hex);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().Text(), c.error);
  }
}

TEST(HashTest, Base64Rfc4648Vectors) {
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    auto decoded = Base64Decode(c.text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
    EXPECT_EQ(*decoded, c.bytes);
  }
}

TEST(HashTest, Base64DecodeSkipsLineBreaks) {
  auto decoded = Base64Decode("Zm9v\r\nYmE=\n");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  EXPECT_EQ(*decoded, "fooba");
}

TEST(HashTest, Base64DecodeRefusesBadInput) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"Zg", "illegal base64 data at input byte 0"},         // missing padding
      {"Zm9vY", "illegal base64 data at input byte 4"},      // one stray character
      {"Zg=", "illegal base64 data at input byte 3"},        // half the padding
      {"Zg=x", "illegal base64 data at input byte 2"},       // bad second pad
      {"Z===", "illegal base64 data at input byte 1"},       // padding too early
      {"Zg==Zg==", "illegal base64 data at input byte 4"},   // data after padding
      {"Zm9v YmFy", "illegal base64 data at input byte 4"},  // blank
      {"Zm9-", "illegal base64 data at input byte 3"},       // URL alphabet
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = Base64Decode(c.text);
    ASSERT_FALSE(decoded.has_value()) << *decoded;
    EXPECT_EQ(decoded.error().Text(), c.error);
  }
}

TEST(HashTest, Fnv1a32KnownVectors) {
  struct Case {
    std::string_view input;
    std::uint32_t hash;
  };
  const std::vector<Case> cases = {
      {"", 0x811c9dc5u},
      {"a", 0xe40c292cu},
      {"foobar", 0xbf9cf968u},
      {"\xff", 0x7a0b824eu},  // a high byte is mixed in unsigned
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Fnv1a32(c.input), c.hash);
  }
}

TEST(HashTest, RandomBytesHaveTheAskedLengthAndDiffer) {
  auto none = RandomBytes(0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace rarada::base
