#include "browser/redact/redact.h"

#include <vector>

#include "browser/wire/wire.h"

namespace rarada::browser::redact {
namespace {

constexpr std::size_t kMinSecretBytes = 4;

std::vector<std::string> Values(const std::map<std::string, std::string>& env) {
  std::vector<std::string> values;
  values.reserve(env.size());
  for (const auto& [name, value] : env) values.push_back(value);
  return values;
}

}  // namespace

Redactor::Redactor(const std::map<std::string, std::string>& env) : hider_(Values(env), kMinSecretBytes) {}

void Redactor::HideIn(browser::wire::Response& response) const {
  if (hider_.empty()) return;
  for (browser::wire::Step& step : response.steps) {
    step.name = Hide(step.name);
    step.error = Hide(step.error);
  }
  response.error = Hide(response.error);
}

}  // namespace rarada::browser::redact
