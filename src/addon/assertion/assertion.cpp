#include "addon/assertion/assertion.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "addon/assertion/text.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/json_writer.h"
#include "base/text.h"

namespace rarada::addon::assertion {
namespace {

constexpr std::array<std::string_view, 5> kTargets = {"status", "header", "jsonpath", "response_time_ms",
                                                      "body_sha256"};
constexpr std::array<std::string_view, 4> kNumericOps = {"equals", "not_equals", "less_than", "greater_than"};
constexpr std::array<std::string_view, 6> kTextOps = {"equals",   "not_equals", "contains",
                                                      "matches", "less_than",  "greater_than"};
constexpr std::array<std::string_view, 2> kDigestOps = {"equals", "not_equals"};
constexpr std::array<std::string_view, 4> kKeys = {"target", "property", "operator", "value"};
constexpr std::size_t kDigestHexChars = 64;

std::string JoinViews(std::span<const std::string_view> items) {
  std::string out;
  for (std::string_view item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

bool Numeric(const Assertion& a) {
  return a.target == "status" || a.target == "response_time_ms" || a.op == "less_than" || a.op == "greater_than";
}

bool EqualFoldAscii(std::string_view x, std::string_view y) {
  return std::ranges::equal(x, y, [](char a, char b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(a) == lower(b);
  });
}

}  // namespace

std::string Assertion::String() const {
  std::string what = target;
  if (!property.empty()) what += " " + property;
  return fmt::format("{} {} {}", what, op, base::Quote(value));
}

std::span<const std::string_view> Targets() { return kTargets; }

std::span<const std::string_view> OperatorsByTarget(std::string_view target) {
  if (target == "status" || target == "response_time_ms") return kNumericOps;
  if (target == "header" || target == "jsonpath") return kTextOps;
  if (target == "body_sha256") return kDigestOps;
  return {};
}

base::Expected<std::vector<Assertion>> ParseAssertions(const base::ValueMap& params) {
  std::vector<Assertion> out;
  auto it = params.find("assertions");
  if (it == params.end() || it->second.IsNull()) return out;
  if (!it->second.IsList()) {
    return base::Fail(fmt::format("param assertions: want a list of objects, got {}", it->second.TypeName()));
  }
  const auto& list = it->second.AsList();
  if (list.size() > kMaxAssertions) {
    return base::Fail(fmt::format("param assertions: {} assertions, at most {}", list.size(), kMaxAssertions));
  }
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto a = ParseAssertion(list[i]);
    if (!a) return base::Fail(base::Errorf("param assertions[{}].{}", i, a.error()));
    out.push_back(std::move(*a));
  }
  return out;
}

base::Expected<std::string> TextField(const base::ValueMap& object, std::string_view key) {
  auto it = object.find(std::string(key));
  if (it == object.end() || it->second.IsNull()) return std::string();
  if (!it->second.IsString()) return base::Fail(fmt::format("{}: want a string, got {}", key, it->second.TypeName()));
  const std::string& text = it->second.AsString();
  if (text.size() > kMaxFieldBytes) return base::Fail(fmt::format("{}: longer than {} bytes", key, kMaxFieldBytes));
  return text;
}

base::Expected<Assertion> ParseAssertion(const base::Value& element) {
  if (!element.IsMap()) {
    return base::Fail(fmt::format("target: the assertion is not an object (got {})", element.TypeName()));
  }
  const auto& object = element.AsMap();
  for (const auto& [key, unused] : object) {  // a std::map walks its keys in byte order
    if (std::ranges::find(kKeys, key) == kKeys.end()) {
      return base::Fail(fmt::format("{}: unknown key (have: {})", key, JoinViews(kKeys)));
    }
  }
  Assertion a;
  std::string* fields[] = {&a.target, &a.property, &a.op, &a.value};
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    auto text = TextField(object, kKeys[i]);
    if (!text) return base::Fail(text.error());
    *fields[i] = std::move(*text);
  }
  if (!object.contains("value")) return base::Fail("value: required (it may be empty)");
  if (a.target.empty()) return base::Fail("target: required");
  auto ops = OperatorsByTarget(a.target);
  if (ops.empty()) {
    return base::Fail(fmt::format("target: {}, want one of {}", base::Quote(a.target), JoinViews(kTargets)));
  }
  if (a.op.empty()) return base::Fail("operator: required");
  if (std::ranges::find(ops, a.op) == ops.end()) {
    return base::Fail(fmt::format("operator: {}, a {} assertion takes one of {}", base::Quote(a.op), a.target,
                                  JoinViews(ops)));
  }
  if (auto ok = CompileProperty(a); !ok) return base::Fail(ok.error());
  if (auto ok = CompileValue(a); !ok) return base::Fail(ok.error());
  return a;
}

base::Expected<void> CompileProperty(Assertion& a) {
  if (a.target == "header") {
    if (a.property.empty()) return base::Fail("property: required for a header assertion (the header name)");
    if (!ValidHeaderName(a.property)) {
      return base::Fail(fmt::format("property: {} is not a valid header name", base::Quote(a.property)));
    }
    return {};
  }
  if (a.target == "jsonpath") {
    if (a.property.empty()) return base::Fail("property: required for a jsonpath assertion (the JSONPath)");
    auto path = jsonpath::Path::Compile(a.property);
    if (!path) return base::Fail(base::Errorf("property: invalid JSONPath: {}", path.error()));
    a.path = std::move(*path);
    return {};
  }
  if (!a.property.empty()) return base::Fail(fmt::format("property: a {} assertion takes none", a.target));
  return {};
}

base::Expected<void> CompileValue(Assertion& a) {
  if (a.target == "body_sha256") {
    if (a.value.size() != kDigestHexChars) {
      return base::Fail(fmt::format("value: want {} hex characters, got {}", kDigestHexChars, a.value.size()));
    }
    if (!std::ranges::all_of(a.value, [](char c) { return base::HexDigitValue(c) >= 0; })) {
      return base::Fail("value: not hex");
    }
    return {};
  }
  if (Numeric(a)) {
    auto x = ParseNumber(a.value);
    if (!x) return base::Fail(fmt::format("value: {} is not a number", base::Quote(a.value)));
    a.number = *x;
    return {};
  }
  if (a.op == "matches") {
    re2::RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_shared<const re2::RE2>(a.value, options);
    if (!re->ok()) return base::Fail("value: " + re->error());
    a.re = std::move(re);
  }
  return {};
}

base::Expected<std::string> Observe(const Assertion& a, const Response& resp, LazyJson& json) {
  if (a.target == "status") return std::to_string(resp.status);
  if (a.target == "header") {
    auto value = net::FindHeader(resp.header, a.property);
    if (!value) return base::Fail("header not present");
    return *value;
  }
  if (a.target == "jsonpath") {
    auto doc = json.Get(resp);
    if (!doc) return base::Fail(doc.error());
    auto nodes = a.path->Select((*doc)->Root(), 1);
    if (!nodes) return base::Fail(nodes.error());
    if (nodes->empty()) return base::Fail("JSONPath selected nothing");
    return RenderNode(nodes->front());
  }
  if (a.target == "body_sha256") {
    if (resp.truncated) return base::Fail(BodyTooLarge());
    return base::Sha256Hex(resp.body);
  }
  // response_time_ms: whole microseconds, in milliseconds.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(resp.total).count();
  return base::FormatFloatPlain(static_cast<double>(micros) / 1000.0);
}

bool Holds(const Assertion& a, std::string_view seen) {
  if (Numeric(a)) {
    auto x = ParseNumber(seen);
    if (!x) return false;
    if (a.op == "equals") return *x == a.number;
    if (a.op == "not_equals") return *x != a.number;
    if (a.op == "less_than") return *x < a.number;
    if (a.op == "greater_than") return *x > a.number;
    return false;
  }
  if (a.target == "body_sha256") {
    bool same = EqualFoldAscii(seen, a.value);
    return a.op == "equals" ? same : !same;
  }
  if (a.op == "equals") return seen == a.value;
  if (a.op == "not_equals") return seen != a.value;
  if (a.op == "contains") return seen.find(a.value) != std::string_view::npos;
  if (a.op == "matches") {
    return a.re && PatternMatches(*a.re, seen);
  }
  return false;
}

bool PatternMatches(const re2::RE2& re, std::string_view text) {
  if (base::ValidUtf8(text)) return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
  const std::string read = base::ReplaceInvalidUtf8(text);
  return re2::RE2::PartialMatch(re2::StringPiece(read.data(), read.size()), re);
}

std::optional<Failure> Evaluate(std::span<const Assertion> assertions, const Response& resp) {
  LazyJson json;
  return Evaluate(assertions, resp, json);
}

std::optional<Failure> Evaluate(std::span<const Assertion> assertions, const Response& resp, LazyJson& json) {
  for (std::size_t i = 0; i < assertions.size(); ++i) {
    const Assertion& a = assertions[i];
    auto seen = Observe(a, resp, json);
    std::string reason;
    if (!seen) {
      reason = seen.error().Text();
    } else if (Holds(a, *seen)) {
      continue;
    } else {
      reason = "got " + QuoteSeen(RedactAll(*seen, resp.secrets));
    }
    return Failure{i + 1, fmt::format("assertion {} ({}) failed: {}", i + 1, a.String(), reason)};
  }
  return std::nullopt;
}

}  // namespace rarada::addon::assertion
