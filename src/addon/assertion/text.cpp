#include "addon/assertion/text.h"

#include <cmath>
#include <string_view>

#include "base/json_writer.h"
#include "base/strconv.h"
#include "base/text.h"
#include "redact/redactor.h"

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

std::string RedactAll(std::string_view text, const std::vector<std::string>& secrets) {
  return redact::Redactor(secrets, 1).Hide(text);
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
