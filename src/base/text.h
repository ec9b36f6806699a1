// Go-style text helpers: the quoting every message uses for %q, Unicode
// white-space trimming, and cutting and padding by characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace rarada::base {

// Go's strconv.Quote: double quotes, \a \b \f \n \r \t \v \\ \" escapes,
// non-printable runes as \xNN, \uNNNN or \UNNNNNNNN, each invalid UTF-8 byte
// as \xNN; printable non-ASCII runes stay as they are.
std::string Quote(std::string_view text);
// The same, appended to `out`.
void AppendQuote(std::string& out, std::string_view text);

// True for the runes Go's unicode.IsPrint accepts (letters, marks, numbers,
// punctuation, symbols and the ASCII space).
bool IsPrintRune(char32_t rune);
// Unicode White_Space, as Go's unicode.IsSpace.
bool IsSpaceRune(char32_t rune);

// Removes leading and trailing Unicode white space (strings.TrimSpace).
std::string_view TrimSpace(std::string_view text);

// Decodes one UTF-8 rune at the front of `text`; an invalid or short
// sequence gives U+FFFD with size 1 (utf8.DecodeRuneInString). Empty text
// gives size 0.
struct DecodedRune {
  char32_t rune;
  std::size_t size;
};
DecodedRune DecodeRune(std::string_view text);
bool ValidUtf8(std::string_view text);
// `text` with each byte that begins no valid UTF-8 sequence replaced by
// U+FFFD, one for each such byte (as Go reads text rune by rune).
std::string ReplaceInvalidUtf8(std::string_view text);
void AppendUtf8(std::string& out, char32_t rune);
// Number of runes (invalid bytes count one each).
std::size_t RuneCount(std::string_view text);

// The first `max_bytes` bytes of `text`, cut back to a rune boundary.
std::string_view CutAtRuneBoundary(std::string_view text, std::size_t max_bytes);
// The first `max_runes` runes of `text` (an invalid byte counting as one)
// and "…" when there were more; the bytes kept are not changed.
std::string CutRunes(std::string_view text, std::size_t max_runes);
// Pads with blanks on the right to `width` runes (fmt's %-Ns); never cuts.
std::string PadRight(std::string_view text, std::size_t width);

std::vector<std::string> Split(std::string_view text, std::string_view sep);
// The pieces between runs of Unicode white space (strings.Fields); none for
// a text of white space only.
std::vector<std::string_view> Fields(std::string_view text);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
bool HasPrefix(std::string_view text, std::string_view prefix);
bool HasSuffix(std::string_view text, std::string_view suffix);
// A-Z lowered; every other byte, UTF-8 included, kept as it is.
std::string AsciiLower(std::string_view text);
// a-z raised; every other byte kept as it is.
std::string AsciiUpper(std::string_view text);

}  // namespace rarada::base
