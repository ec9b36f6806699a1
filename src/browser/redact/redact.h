// Hiding a browser check's secret values in a run's answer, on both ends of
// the runner's socket: a script can echo a variable into a step's title or
// an error that quotes a request, a URL or a JSON body, so every value of 4
// bytes or more is replaced by "[redacted]" in each of the eight forms it
// takes in such texts (as written, JSON-escaped with and without markup
// escapes, and five percent-encodings).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace rarada::browser::wire {
struct Response;
}

namespace rarada::browser::redact {

// Built once per run and used by that run alone.
class Redactor {
 public:
  // Every distinct form of every value of 4 bytes or more; none (every text
  // left as it is) when the env holds no such value.
  // `env` maps the variable names to their values.
  explicit Redactor(const std::map<std::string, std::string>& env);

  bool empty() const { return forms_.empty(); }
  // `text` with every form replaced, in one pass from the left: where
  // several forms start, the longest is replaced, and replaced text is not
  // looked at again, so a value that holds another goes whole.
  std::string Hide(std::string_view text) const;
  // Replaces in every step's name and error and in the answer's error.
  void HideIn(wire::Response& response) const;

 private:
  std::vector<std::string> forms_;  // longest first
  // Indexes into forms_ by first byte, each list longest first.
  std::array<std::vector<std::uint32_t>, 256> starting_with_;
};

// The pieces of the forms, in the order they are made.
std::array<std::string, 8> ValueForms(std::string_view value);
// The JSON string encoding without its quotes; markup characters escaped
// only when `html`.
std::string JsonEscape(std::string_view value, bool html);
// Each byte `escape` selects as "%" and two upper-case hex digits.
std::string PercentEncode(std::string_view value, bool (*escape)(unsigned char));
std::string EncodeURIComponent(std::string_view value);
// A-Z a-z 0-9 and -_.!~*'()
bool IsURIUnreserved(unsigned char b);
// What a browser escapes in a URL's query: controls, space, bytes from 0x7F
// and " # < > '.
bool IsURLQueryEscaped(unsigned char b);
// What a browser escapes in a URL's path: controls, space, bytes from 0x7F
// and " # < > ? ` { }.
bool IsURLPathEscaped(unsigned char b);

}  // namespace rarada::browser::redact
