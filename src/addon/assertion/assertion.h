// Response assertions: up to 20 facts an HTTP answer must satisfy (a status,
// a header, a JSONPath value, the response time, the body's SHA-256),
// compiled when a check's parameters are read and tried in order against
// each answer.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "addon/assertion/lazy_json.h"
#include "addon/assertion/response.h"
#include "addon/jsonpath/path.h"
#include "base/error.h"
#include "base/value.h"

namespace re2 {
class RE2;
}

namespace rarada::addon::assertion {

inline constexpr std::size_t kMaxAssertions = 20;
inline constexpr std::size_t kMaxFieldBytes = 1024;

struct Assertion {
  std::string target;    // "status", "header", "jsonpath", "response_time_ms" or "body_sha256"
  std::string property;  // the header name or the JSONPath; empty for the others
  std::string op;        // one of OperatorsByTarget(target)
  std::string value;     // the expected value as written
  double number = 0;     // `value` as a number, for numeric comparisons
  std::shared_ptr<const re2::RE2> re;  // for "matches"
  std::optional<jsonpath::Path> path;  // for "jsonpath"

  // "jsonpath $.state equals \"ok\"": the target and property, the
  // operator and the quoted value.
  std::string String() const;
};

// The first assertion that did not hold.
struct Failure {
  std::size_t index = 0;  // 1-based position in the list
  std::string detail;
};

// The targets in the order messages list them.
std::span<const std::string_view> Targets();
// The operators a target takes, in the order messages list them; empty for
// an unknown target.
std::span<const std::string_view> OperatorsByTarget(std::string_view target);

// The `assertions` of a `with:` map (none when absent or null), or the
// first problem as a parameter error ("param assertions[1].operator: ...").
base::Expected<std::vector<Assertion>> ParseAssertions(const base::ValueMap& params);
// One element of the list, compiled; a problem has no parameter prefix.
base::Expected<Assertion> ParseAssertion(const base::Value& element);
// A key of an assertion-like object as text: "" when absent or null.
base::Expected<std::string> TextField(const base::ValueMap& object, std::string_view key);
base::Expected<void> CompileProperty(Assertion& a);
base::Expected<void> CompileValue(Assertion& a);

// The first assertion that fails on `resp`, or none. The body is decoded
// once, and only when a jsonpath assertion asks for it.
std::optional<Failure> Evaluate(std::span<const Assertion> assertions, const Response& resp);
// The same with the body's JSON form kept in `json`, for others reading
// the same answer after (or before) the assertions.
std::optional<Failure> Evaluate(std::span<const Assertion> assertions, const Response& resp, LazyJson& json);
// The text an assertion sees in the answer, or why nothing could be seen.
base::Expected<std::string> Observe(const Assertion& a, const Response& resp, LazyJson& json);
bool Holds(const Assertion& a, std::string_view seen);
// Whether `re` matches somewhere in `text`, each byte of it that is not
// UTF-8 read as one U+FFFD (RE2 alone would read such a byte as no
// character at all, so "caf." would miss a Latin-1 "café").
bool PatternMatches(const re2::RE2& re, std::string_view text);

}  // namespace rarada::addon::assertion
