#include <cmath>
#include <optional>

#include "base/strconv.h"
#include "base/text.h"
#include "config/config.h"

namespace rarada::config {
namespace {

// A parameter as a number, when it is one. Infinity and NaN are no number:
// a load that is not finite would make the fleet's slot sum meaningless.
std::optional<double> CountParam(const base::Value& value) {
  double number = 0;
  if (value.IsInt()) {
    number = static_cast<double>(value.AsInt());
  } else if (value.IsFloat()) {
    number = value.AsFloat();
  } else if (value.IsString()) {
    auto parsed = base::ParseFloat64(base::TrimSpace(value.AsString()));
    if (!parsed) return std::nullopt;
    number = *parsed;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

const base::Value* Find(const base::ValueMap& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

double SyntheticWeight(const base::ValueMap& with) {
  const base::Value* steps = Find(with, "steps");
  if (steps == nullptr || !steps->IsList()) return 1;
  double weight = 0;
  for (const base::Value& step : steps->AsList()) {
    if (!step.IsMap()) continue;
    weight += 1;
    // Fetching a token is one more request in the same run.
    const base::Value* auth = Find(step.AsMap(), "auth");
    if (auth != nullptr && auth->IsString() && auth->AsString() == "oauth_client_credentials") {
      weight += 1;
    }
  }
  return weight == 0 ? 1 : weight;
}

}  // namespace

double Check::SlotWeight() const {
  if (addon == "browsercheck") return 20;
  if (addon == "httpcheck") {
    const base::Value* body = Find(with, "body");
    return body != nullptr && body->IsString() && !body->AsString().empty() ? 2 : 1;
  }
  if (addon == "synthetic") return SyntheticWeight(with);
  if (addon == "icmpping") {
    if (const base::Value* count = Find(with, "count")) {
      if (auto number = CountParam(*count); number && *number >= 1) return *number;
    }
    return 3;
  }
  return 1;
}

double Check::SlotCost() const {
  if (interval <= base::Duration(0)) return 0;
  const double seconds = std::chrono::duration<double>(interval).count();
  return SlotWeight() * 60 / seconds;
}

}  // namespace rarada::config
