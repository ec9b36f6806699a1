#include "base/text.h"

#include <algorithm>

#include "base/unicode_tables.h"

namespace rarada::base {
namespace {

constexpr char32_t kRuneError = 0xFFFD;
constexpr char kLowerHex[] = "0123456789abcdef";

bool InRanges(std::span<const unicode_tables::RuneRange> ranges, char32_t rune) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), rune,
                             [](char32_t r, const unicode_tables::RuneRange& range) { return r < range.first; });
  return it != ranges.begin() && rune <= std::prev(it)->last;
}

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

void AppendHex(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kLowerHex[(value >> shift) & 0xF]);
}

// The last rune of `text`, as utf8.DecodeLastRuneInString finds it.
DecodedRune DecodeLastRune(std::string_view text) {
  if (text.empty()) return {kRuneError, 0};
  std::size_t end = text.size();
  std::size_t start = end - 1;
  if (static_cast<unsigned char>(text[start]) < 0x80) return {static_cast<unsigned char>(text[start]), 1};
  std::size_t limit = end >= 4 ? end - 4 : 0;
  while (start > limit && IsContinuation(static_cast<unsigned char>(text[start]))) --start;
  DecodedRune r = DecodeRune(text.substr(start));
  if (start + r.size != end) return {kRuneError, 1};
  return r;
}

void AppendEscapedRune(std::string& out, char32_t rune) {
  if (rune == '"' || rune == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(rune));
    return;
  }
  if (IsPrintRune(rune)) {
    AppendUtf8(out, rune);
    return;
  }
  switch (rune) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (rune < ' ' || rune == 0x7F) {
    out += "\\x";
    AppendHex(out, rune, 2);
  } else if (rune < 0x10000) {
    out += "\\u";
    AppendHex(out, rune, 4);
  } else {
    out += "\\U";
    AppendHex(out, rune, 8);
  }
}

}  // namespace

bool IsPrintRune(char32_t rune) {
  if (rune < 0x80) return rune >= 0x20 && rune < 0x7F;
  return InRanges(unicode_tables::PrintRanges(), rune);
}

bool IsSpaceRune(char32_t rune) {
  if (rune < 0x80) return rune == ' ' || (rune >= '\t' && rune <= '\r');
  return InRanges(unicode_tables::SpaceRanges(), rune);
}

DecodedRune DecodeRune(std::string_view text) {
  if (text.empty()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  // The second byte's allowed range excludes overlong forms, surrogates and
  // runes past U+10FFFF, exactly as Go's decoder does.
  std::size_t size;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t rune;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
    rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    rune = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    rune = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  if (text.size() < size) {
    // A short sequence is still one invalid byte, whatever follows.
    return {kRuneError, 1};
  }
  if (p[1] < lo || p[1] > hi) return {kRuneError, 1};
  rune = (rune << 6) | (p[1] & 0x3F);
  for (std::size_t i = 2; i < size; ++i) {
    if (!IsContinuation(p[i])) return {kRuneError, 1};
    rune = (rune << 6) | (p[i] & 0x3F);
  }
  return {rune, size};
}

bool ValidUtf8(std::string_view text) {
  while (!text.empty()) {
    DecodedRune r = DecodeRune(text);
    if (r.rune == kRuneError && r.size == 1) return false;
    text.remove_prefix(r.size);
  }
  return true;
}

std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    DecodedRune r = DecodeRune(text);
    if (r.rune == kRuneError && r.size == 1) {
      out += "\xef\xbf\xbd";
    } else {
      out.append(text.substr(0, r.size));
    }
    text.remove_prefix(r.size);
  }
  return out;
}

void AppendUtf8(std::string& out, char32_t rune) {
  if (rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) rune = kRuneError;
  if (rune < 0x80) {
    out.push_back(static_cast<char>(rune));
  } else if (rune < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (rune >> 6)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else if (rune < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (rune >> 12)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (rune >> 18)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  }
}

std::size_t RuneCount(std::string_view text) {
  std::size_t n = 0;
  while (!text.empty()) {
    text.remove_prefix(DecodeRune(text).size);
    ++n;
  }
  return n;
}

void AppendQuote(std::string& out, std::string_view text) {
  out.push_back('"');
  while (!text.empty()) {
    // Printable ASCII but the quote and the backslash stands for itself:
    // a run of it goes in at once.
    std::size_t run = 0;
    while (run < text.size() && text[run] >= ' ' && text[run] < 0x7f && text[run] != '"' && text[run] != '\\') ++run;
    if (run > 0) {
      out.append(text.substr(0, run));
      text.remove_prefix(run);
      continue;
    }
    DecodedRune r = DecodeRune(text);
    if (r.rune == kRuneError && r.size == 1) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[0]), 2);
    } else {
      AppendEscapedRune(out, r.rune);
    }
    text.remove_prefix(r.size);
  }
  out.push_back('"');
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuote(out, text);
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    DecodedRune r = DecodeRune(text);
    if (!IsSpaceRune(r.rune)) break;
    text.remove_prefix(r.size);
  }
  while (!text.empty()) {
    DecodedRune r = DecodeLastRune(text);
    if (!IsSpaceRune(r.rune)) break;
    text.remove_suffix(r.size);
  }
  return text;
}

std::string CutRunes(std::string_view text, std::size_t max_runes) {
  std::size_t pos = 0;
  for (std::size_t runes = 0; runes < max_runes && pos < text.size(); ++runes) {
    pos += DecodeRune(text.substr(pos)).size;
  }
  if (pos >= text.size()) return std::string(text);
  return std::string(text.substr(0, pos)) + "\u2026";
}

std::string_view CutAtRuneBoundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // Walk forward so that an invalid byte counts as a rune of its own, as
  // everywhere else; walking back over continuation bytes would not.
  std::size_t cut = 0;
  while (cut < text.size()) {
    std::size_t size = DecodeRune(text.substr(cut)).size;
    if (cut + size > max_bytes) break;
    cut += size;
  }
  return text.substr(0, cut);
}

std::string PadRight(std::string_view text, std::size_t width) {
  std::string out(text);
  std::size_t count = RuneCount(text);
  if (count < width) out.append(width - count, ' ');
  return out;
}

std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = std::string_view::npos;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const DecodedRune r = DecodeRune(text.substr(pos));
    if (IsSpaceRune(r.rune)) {
      if (start != std::string_view::npos) fields.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += r.size;
  }
  if (start != std::string_view::npos) fields.push_back(text.substr(start));
  return fields;
}

std::vector<std::string> Split(std::string_view text, std::string_view sep) {
  std::vector<std::string> parts;
  if (sep.empty()) {
    // strings.Split with an empty separator yields one part per rune.
    while (!text.empty()) {
      std::size_t size = DecodeRune(text).size;
      parts.emplace_back(text.substr(0, size));
      text.remove_prefix(size);
    }
    return parts;
  }
  while (true) {
    std::size_t at = text.find(sep);
    if (at == std::string_view::npos) break;
    parts.emplace_back(text.substr(0, at));
    text.remove_prefix(at + sep.size());
  }
  parts.emplace_back(text);
  return parts;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

bool HasPrefix(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
bool HasSuffix(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace rarada::base
