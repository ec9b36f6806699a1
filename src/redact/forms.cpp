#include "redact/forms.h"

#include <algorithm>
#include <set>

#include "base/json_writer.h"
#include "net/url.h"

namespace rarada::redact {
namespace {

bool Escaped(unsigned char b, std::string_view also) {
  return b <= 0x20 || b >= 0x7F || also.find(static_cast<char>(b)) != std::string_view::npos;
}

bool NotURIUnreserved(unsigned char b) { return !IsURIUnreserved(b); }

std::string Unquoted(std::string_view value, const base::JsonQuoteOptions& options) {
  std::string quoted = base::JsonQuote(value, options);
  return quoted.substr(1, quoted.size() - 2);
}

// Every JSON string escaping a detail's text can have gone through: the
// two of the eight forms, the detail renderer's (markup escaped, no short
// escapes for backspace and form feed) and JavaScript's JSON.stringify
// (nothing of markup, the separators left as they are).
constexpr std::array<base::JsonQuoteOptions, 4> kJsonEscapings = {{
    {.escape_html = false, .short_escapes = true, .escape_line_separators = true},
    {.escape_html = true, .short_escapes = true, .escape_line_separators = true},
    {.escape_html = true, .short_escapes = false, .escape_line_separators = true},
    {.escape_html = false, .short_escapes = true, .escape_line_separators = false},
}};

bool IsURLControlOrSpace(unsigned char b) { return b <= 0x20; }

// The texts a browser's URL parser goes on with when a value is (part of)
// its input: tabs and newlines are removed wherever they stand, and C0
// controls and spaces at either end of the whole input, which the value
// may start, end or both.
std::vector<std::string> BrowserURLInputs(std::string_view value) {
  std::string kept;
  for (char c : value) {
    if (c != '\t' && c != '\n' && c != '\r') kept += c;
  }
  std::size_t first = 0;
  while (first < kept.size() && IsURLControlOrSpace(static_cast<unsigned char>(kept[first]))) ++first;
  std::size_t end = kept.size();
  while (end > first && IsURLControlOrSpace(static_cast<unsigned char>(kept[end - 1]))) --end;
  return {kept, kept.substr(first), kept.substr(0, end), kept.substr(first, end - first)};
}

// How often a form is escaped once more: a node rendered for a detail
// escapes its strings, and a string can hold text a server escaped before.
constexpr int kJsonLevels = 2;

}  // namespace

bool IsURIUnreserved(unsigned char b) {
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
         std::string_view("-_.!~*'()").find(static_cast<char>(b)) != std::string_view::npos;
}

bool IsURLQueryEscaped(unsigned char b) { return Escaped(b, "\"#<>'"); }

bool IsURLPathEscaped(unsigned char b) { return Escaped(b, "\"#<>?`{}"); }

std::string PercentEncode(std::string_view value, bool (*escape)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (escape(b)) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0f];
    } else {
      out += c;
    }
  }
  return out;
}

std::string EncodeURIComponent(std::string_view value) { return PercentEncode(value, NotURIUnreserved); }

std::string BrowserFormEncode(std::string_view value) {
  std::string out = PercentEncode(value, [](unsigned char b) {
    const bool alnum = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9');
    return !alnum && std::string_view("*-._ ").find(static_cast<char>(b)) == std::string_view::npos;
  });
  for (char& c : out) {
    if (c == ' ') c = '+';
  }
  return out;
}

std::string JsonEscape(std::string_view value, bool html) {
  return Unquoted(value, {.escape_html = html, .short_escapes = true, .escape_line_separators = true});
}

std::array<std::string, 8> ValueForms(std::string_view value) {
  return {
      std::string(value),
      JsonEscape(value, false),
      JsonEscape(value, true),
      EncodeURIComponent(value),
      net::QueryEscape(value),
      net::PathEscape(value),
      PercentEncode(value, IsURLQueryEscaped),
      PercentEncode(value, IsURLPathEscaped),
  };
}

std::vector<std::string> SecretForms(std::string_view value) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](std::string form) {
    if (!form.empty() && seen.insert(form).second) out.push_back(std::move(form));
  };
  for (std::string& form : ValueForms(value)) add(std::move(form));
  add(BrowserFormEncode(value));
  // What a browser shows of a URL it parsed with the value in its query or
  // path; in the path of an http(s) URL a backslash is a slash.
  for (std::string& input : BrowserURLInputs(value)) {
    add(PercentEncode(input, IsURLQueryEscaped));
    std::replace(input.begin(), input.end(), '\\', '/');
    add(PercentEncode(input, IsURLPathEscaped));
  }
  std::size_t level_start = 0;
  for (int level = 0; level < kJsonLevels; ++level) {
    const std::size_t level_end = out.size();
    for (std::size_t i = level_start; i < level_end; ++i) {
      for (const base::JsonQuoteOptions& options : kJsonEscapings) add(Unquoted(out[i], options));
    }
    level_start = level_end;
  }
  return out;
}

}  // namespace rarada::redact
