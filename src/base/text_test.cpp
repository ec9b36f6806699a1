#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rarada::base {
namespace {

TEST(QuoteTest, MatchesGoQuoting) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      // Printable non-ASCII stays as UTF-8.
      {"café µs μs 日本 😀", "\"café µs μs 日本 😀\""},
      // Non-printable runes: C1 controls, no-break space, soft hyphen,
      // line separator, BOM, private use, a plane-14 tag.
      {"\xc2\x80\xc2\x9f", R"("\u0080\u009f")"},
      {"a\xc2\xa0" "b", R"("a\u00a0b")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xe2\x80\xa8\xef\xbb\xbf", R"("\u2028\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      // Each byte of invalid UTF-8 on its own.
      {"\xff", R"("\xff")"},
      {"a\x80" "b", R"("a\x80b")"},
      {"\xc3", R"("\xc3")"},
      {"\xc3(", R"("\xc3(")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
      // A real U+FFFD is printable and stays.
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// Every ASCII byte, alone, after a plain run, before one, twice in a row
// and before a rune outside ASCII: a plain run copied at once ends exactly
// before it, and what follows is written as it would be alone.
TEST(QuoteTest, EveryAsciiByteAtARunsEdge) {
  auto alone = [](unsigned char b) -> std::string {
    switch (b) {
      case '"': return "\\\"";
      case '\\': return "\\\\";
      case '\a': return "\\a";
      case '\b': return "\\b";
      case '\f': return "\\f";
      case '\n': return "\\n";
      case '\r': return "\\r";
      case '\t': return "\\t";
      case '\v': return "\\v";
      default: break;
    }
    if (b < 0x20 || b == 0x7f) {
      const char* hex = "0123456789abcdef";
      return std::string("\\x") + hex[b >> 4] + hex[b & 0x0f];
    }
    return std::string(1, static_cast<char>(b));
  };
  for (int b = 0; b < 0x80; ++b) {
    const std::string one(1, static_cast<char>(b));
    const std::string q = alone(static_cast<unsigned char>(b));
    SCOPED_TRACE(b);
    EXPECT_EQ(Quote(one), "\"" + q + "\"");
    EXPECT_EQ(Quote("ab" + one), "\"ab" + q + "\"");
    EXPECT_EQ(Quote(one + "cd"), "\"" + q + "cd\"");
    EXPECT_EQ(Quote("ab" + one + one + "cd"), "\"ab" + q + q + "cd\"");
    EXPECT_EQ(Quote("ab" + one + "\xc2\xa0\xff" "cd"), "\"ab" + q + "\\u00a0\\xffcd\"");
    std::string appended = "x";
    AppendQuote(appended, "ab" + one);
    EXPECT_EQ(appended, "x\"ab" + q + "\"");
  }
}

TEST(RuneClassTest, PrintAndSpace) {
  struct Case {
    char32_t rune;
    bool print;
    bool space;
  };
  const std::vector<Case> cases = {
      {U' ', true, true},     {U'a', true, false},    {U'~', true, false},
      {U'\t', false, true},   {U'\n', false, true},   {U'\v', false, true},
      {U'\f', false, true},   {U'\r', false, true},   {0x1c, false, false},
      {0x7f, false, false},   {0x85, false, true},    {0xa0, false, true},
      {0xad, false, false},   {0xb5, true, false},    {0x3bc, true, false},
      {0x301, true, false},   {0x1680, false, true},  {0x2000, false, true},
      {0x200a, false, true},  {0x200b, false, false}, {0x2028, false, true},
      {0x2029, false, true},  {0x202f, false, true},  {0x205f, false, true},
      {0x3000, false, true},  {0xfeff, false, false}, {0x180e, false, false},
      {0xfffd, true, false},  {0xe000, false, false}, {0x1f600, true, false},
      {0x378, false, false},  {0x10ffff, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.rune));
    EXPECT_EQ(IsPrintRune(c.rune), c.print);
    EXPECT_EQ(IsSpaceRune(c.rune), c.space);
  }
}

TEST(TrimSpaceTest, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\r\n ", ""},
      {"  42 ", "42"},
      {"a b", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},
      {"\xc2\x85x\xe2\x80\xa9", "x"},
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // zero-width space is not white space
      {"\x1cx\x1f", "\x1cx\x1f"},          // nor are the separator controls
      {" \xff ", "\xff"},
      {"\xa0 x", "\xa0 x"},                 // a stray continuation byte stops trimming
      {" x\xc2", "x\xc2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(Utf8Test, DecodeRune) {
  struct Case {
    std::string in;
    char32_t rune;
    std::size_t size;
  };
  const std::vector<Case> cases = {
      {"", 0xfffd, 0},
      {"a", U'a', 1},
      {std::string("\0", 1), 0, 1},
      {"\xc2\xb5s", 0xb5, 2},
      {"\xe2\x82\xac", 0x20ac, 3},
      {"\xf0\x9f\x98\x80", 0x1f600, 4},
      {"\xef\xbf\xbd", 0xfffd, 3},
      {"\x80", 0xfffd, 1},
      {"\xc1\xbf", 0xfffd, 1},
      {"\xe0\x9f\xbf", 0xfffd, 1},
      {"\xed\xbf\xbf", 0xfffd, 1},
      {"\xf0\x8f\xbf\xbf", 0xfffd, 1},
      {"\xf4\x90\x80\x80", 0xfffd, 1},
      {"\xf5\x80\x80\x80", 0xfffd, 1},
      {"\xe2\x82", 0xfffd, 1},
      {"\xe2\x82x", 0xfffd, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    DecodedRune r = DecodeRune(c.in);
    EXPECT_EQ(r.rune, c.rune);
    EXPECT_EQ(r.size, c.size);
  }
}

TEST(Utf8Test, ValidCountAppend) {
  EXPECT_TRUE(ValidUtf8(""));
  EXPECT_TRUE(ValidUtf8("héllo \xef\xbf\xbd \xf0\x9f\x98\x80"));
  EXPECT_FALSE(ValidUtf8("h\xe9llo"));
  EXPECT_FALSE(ValidUtf8("\xed\xa0\x80"));
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("aé😀"), 3u);
  EXPECT_EQ(RuneCount("a\xff\xfe" "b"), 4u);

  // One U+FFFD for each byte that begins no sequence, a short sequence's
  // lead byte included; a U+FFFD written in the text stays one.
  const std::pair<std::string, std::string> replaced[] = {
      {"caf\xe9", "caf\xef\xbf\xbd"},
      {"\xe2\x9c!", "\xef\xbf\xbd\xef\xbf\xbd!"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"ok \xef\xbf\xbd \xf0\x9f\x98\x80", "ok \xef\xbf\xbd \xf0\x9f\x98\x80"},
  };
  for (const auto& [in, want] : replaced) EXPECT_EQ(ReplaceInvalidUtf8(in), want) << in;

  std::string out;
  for (char32_t r : {U'a', char32_t{0xb5}, char32_t{0x20ac}, char32_t{0x1f600}}) AppendUtf8(out, r);
  EXPECT_EQ(out, "a\xc2\xb5\xe2\x82\xac\xf0\x9f\x98\x80");
  out.clear();
  // Runes that UTF-8 cannot carry become U+FFFD, as in Go.
  AppendUtf8(out, 0xd800);
  AppendUtf8(out, 0x110000);
  EXPECT_EQ(out, "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(CutAtRuneBoundaryTest, NeverSplitsARune) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"hello", 10, "hello"},
      {"hello", 5, "hello"},
      {"hello", 3, "hel"},
      {"hello", 0, ""},
      {"ab\xe2\x82\xac", 4, "ab"},
      {"ab\xe2\x82\xac", 5, "ab\xe2\x82\xac"},
      {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 7, "\xf0\x9f\x98\x80"},
      // Invalid bytes are runes of one byte each.
      {"\x80\x80\x80\x80", 2, "\x80\x80"},
      {"a\xe2\x82" "bc", 3, "a\xe2\x82"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.in) + " max " + std::to_string(c.max));
    EXPECT_EQ(CutAtRuneBoundary(c.in, c.max), c.want);
  }
}

TEST(PadRightTest, CountsRunes) {
  EXPECT_EQ(PadRight("ab", 4), "ab  ");
  EXPECT_EQ(PadRight("µs", 4), "µs  ");
  EXPECT_EQ(PadRight("abcdef", 4), "abcdef");
  EXPECT_EQ(PadRight("", 2), "  ");
}

TEST(SplitJoinTest, GoSemantics) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Split("a,b,,c", ","), (V{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ","), (V{""}));
  EXPECT_EQ(Split(",", ","), (V{"", ""}));
  EXPECT_EQ(Split("a::b", "::"), (V{"a", "b"}));
  EXPECT_EQ(Split("abc", "x"), (V{"abc"}));
  EXPECT_EQ(Split("aé\xff", ""), (V{"a", "é", "\xff"}));
  EXPECT_EQ(Join({}, ", "), "");
  EXPECT_EQ(Join({"a"}, ", "), "a");
  EXPECT_EQ(Join({"a", "", "b"}, ", "), "a, , b");
  EXPECT_TRUE(HasPrefix("rarada", "rar"));
  EXPECT_FALSE(HasPrefix("ra", "rar"));
  EXPECT_TRUE(HasSuffix("file.json", ".json"));
  EXPECT_TRUE(HasSuffix("x", ""));
}

TEST(FieldsTest, RunsOfUnicodeWhiteSpace) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(Fields("  1  10.0.0.1\t0.5 ms\r"), (V{"1", "10.0.0.1", "0.5", "ms"}));
  EXPECT_EQ(Fields("a\u00a0b\u2003c"), (V{"a", "b", "c"}));
  EXPECT_EQ(Fields(" \t\n"), V{});
  EXPECT_EQ(Fields("\xff x"), (V{"\xff", "x"}));
}

TEST(CutRunesTest, CountsRunesAndMarksTheCut) {
  EXPECT_EQ(CutRunes("abc", 3), "abc");
  EXPECT_EQ(CutRunes("abcd", 3), "abc\u2026");
  EXPECT_EQ(CutRunes("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9\u2026");
  EXPECT_EQ(CutRunes("\xff\xfe\xfd", 2), "\xff\xfe\u2026");
}

}  // namespace
}  // namespace rarada::base
