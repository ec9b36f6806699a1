#include "addon/jsonpath/iregexp.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <string>
#include <vector>

namespace rarada::addon::jsonpath {
namespace {

TEST(IRegexpTest, MatchesAsRfc9485Says) {
  struct Case {
    std::string pattern;
    std::string text;
    bool whole;   // match() when true, search() when false
    bool want;
  };
  const std::vector<Case> cases = {
      {"abc", "abc", true, true},
      {"abc", "xabcx", true, false},
      {"abc", "xabcx", false, true},
      {"a|b", "b", true, true},
      {"a|", "", true, true},
      {"()", "", true, true},
      {"a.c", "a\nc", true, false},
      {"a.c", "a\rc", true, false},
      {"a.c", "a\tc", true, true},
      {"a.c", "aéc", true, true},
      {"[^a]", "\n", true, true},
      {"a{2}", "aa", true, true},
      {"a{2}", "aaa", true, false},
      {"a{2,}", "aaaa", true, true},
      {"a{1,2}", "aaa", true, false},
      {"a{0,0}", "", true, true},
      {"^a$", "^a$", true, true},  // anchors are ordinary characters
      {"^a$", "a", true, false},
      {"\\^\\.\\\\\\-", "^.\\-", true, true},
      {"\\n\\r\\t", "\n\r\t", true, true},
      {"[a-c]+", "abcab", true, true},
      {"[-a]", "-", true, true},
      {"[a-]", "-", true, true},
      {"[^-a]", "b", true, true},
      {"[\\[\\]]", "]", true, true},
      {"[\\p{Lu}\\d]", "d", true, false},  // \d is not I-Regexp: refused below
      {"[\\p{Lu}x]", "X", true, true},
      {"\\p{L}\\P{L}", "é1", true, true},
      {"\\p{Nd}+", "123", true, true},
      {"\\p{Cn}", "\xF4\x8F\xBF\xBF", true, true},  // U+10FFFF is unassigned
      {"\\p{Cn}", "a", true, false},
      {"\\P{Cn}", "a", true, true},
      {"\\p{C}", "\x01", true, true},
      {"\\p{C}", "\xF4\x8F\xBF\xBF", true, true},
      {"\\p{C}", "a", true, false},
      {"\\P{C}", "a", true, true},
      {"[x\\p{Cn}]", "x", true, true},
      {"[x\\p{Cn}]", "\xF4\x8F\xBF\xBF", true, true},
      {"[x\\p{Cn}]", "y", true, false},
      {"[^\\P{L}]", "a", true, true},
      {"[^\\P{L}]", "1", true, false},
      {"(ab)*c", "ababc", true, true},
      {"é+", "éé", true, true},
  };
  for (const auto& c : cases) {
    auto re = CompileIRegexp(c.pattern);
    bool got = re && IRegexpMatches(*re, c.text, c.whole);
    EXPECT_EQ(got, c.want) << c.pattern << " on " << c.text;
  }
}

TEST(IRegexpTest, RefusesWhatIsNotIRegexp) {
  for (std::string_view bad : {"(", ")", "a)", "[", "[]", "[a", "]", "}", "{", "a{", "a{1", "a{,2}", "a{2,1}",
                               "*", "a**", "a*?", "+a", "\\", "\\d", "\\w", "\\s", "\\b", "\\x41", "\\p{Xx}",
                               "\\p{L", "\\pL", "(?i)a", "(?:a)", "a{1001}", "[a-\\p{L}]", "[z-a]", "[--a]",
                               "[a-b-c]", "[^\\p{Cn}]", "[^x\\p{C}]", "\xff"}) {
    EXPECT_EQ(CompileIRegexp(bad), nullptr) << bad;
  }
  std::string deep = std::string(200, '(') + std::string(200, ')');
  auto r = TranslateIRegexp(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "groups nested too deeply at offset 100");
}

TEST(IRegexpTest, TranslationKeepsLiteralsLiteral) {
  EXPECT_EQ(TranslateIRegexp("a.b").value(), R"(a[^\n\r]b)");
  EXPECT_EQ(TranslateIRegexp("$^").value(), R"(\x{24}\x{5E})");
  EXPECT_EQ(TranslateIRegexp("(a|b)?").value(), "(?:a|b)?");
}

}  // namespace
}  // namespace rarada::addon::jsonpath
