#include "addon/assertion/text.h"

#include <cmath>
#include <string_view>

#include "base/json_writer.h"
#include "base/strconv.h"
#include "base/text.h"

namespace rarada::addon::assertion {

namespace {
constexpr std::size_t kSeenBytes = 64;
}

std::string RenderNode(jsonpath::Node node) {
  switch (node.kind()) {
    case jsonpath::Kind::kNumber: return base::FormatFloatPlain(node.number());
    case jsonpath::Kind::kString: return std::string(node.string());
    default: {
      base::JsonWriter writer;
      jsonpath::WriteNode(writer, node);
      // A decoded document holds only finite numbers, so this cannot fail.
      return writer.Finish().value_or("");
    }
  }
}

std::optional<double> ParseNumber(std::string_view text) {
  auto x = base::ParseFloat64(base::TrimSpace(text));
  if (!x || !std::isfinite(*x)) return std::nullopt;
  return *x;
}

std::string RedactAll(std::string text, const std::vector<std::string>& secrets) {
  static constexpr std::string_view kRedacted = "[redacted]";
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(secret, from)) != std::string::npos; from = at + secret.size()) {
      out.append(text, from, at - from);
      out += kRedacted;
    }
    if (from == 0) continue;
    out.append(text, from, std::string::npos);
    text = std::move(out);
  }
  return text;
}

std::string QuoteSeen(std::string_view text) {
  if (text.size() <= kSeenBytes) return base::Quote(text);
  std::string cut(base::CutAtRuneBoundary(text, kSeenBytes));
  cut += "…";
  return base::Quote(cut);
}

bool ValidHeaderName(std::string_view name) {
  static constexpr std::string_view kSeparators = "\"(),/:;<=>?@[\\]{}";
  if (name.empty()) return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 33 || u > 126 || kSeparators.find(c) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace rarada::addon::assertion
