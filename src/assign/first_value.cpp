#include "assign/first_value.h"

#include <cstddef>

#include "base/json_reader.h"

namespace rarada::assign {
namespace {

// Where a scalar literal (number, true, false, null) stops.
bool EndsLiteral(char c) {
  return base::IsJsonSpace(c) || c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}' || c == '"';
}

// The offset just past the closing quote of the string starting at `i`, or
// the end of the text when it never closes.
std::size_t SkipString(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The offset just past the first value, found by matching brackets outside
// strings. Only the extent is found here: the strict parser then judges the
// value itself, so a malformed one fails there with its own message.
std::size_t FirstValueEnd(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && base::IsJsonSpace(s[i])) ++i;
  if (i == s.size()) return i;
  char c = s[i];
  if (c == '"') return SkipString(s, i);
  if (c != '[' && c != '{') {
    std::size_t start = i;
    while (i < s.size() && !EndsLiteral(s[i])) ++i;
    // A stray delimiter (such as "]") is taken into the prefix, so the
    // parser reports it rather than an empty value.
    return i == start ? start + 1 : i;
  }
  std::size_t depth = 0;
  while (i < s.size()) {
    c = s[i];
    if (c == '"') {
      i = SkipString(s, i);
      continue;
    }
    if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth == 0) return i + 1;
    }
    ++i;
  }
  return s.size();
}

}  // namespace

base::Expected<FirstValue> ParseFirstJsonValue(std::string_view text) {
  std::size_t end = FirstValueEnd(text);
  auto value = base::ParseJsonValue(text.substr(0, end));
  if (!value) return base::Fail(value.error());
  return FirstValue{std::move(*value), text.substr(end)};
}

}  // namespace rarada::assign
