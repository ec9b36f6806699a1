#include "cmd/rarada/param_flag.h"

#include <fmt/format.h>

#include <vector>

#include "base/text.h"

namespace rarada::cmd {

base::Expected<void> ParamFlag::Set(std::string_view text) {
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) {
    return base::Fail(fmt::format("want key=value, got {}", base::Quote(text)));
  }
  const std::string_view key = base::TrimSpace(text.substr(0, eq));
  if (key.empty()) return base::Fail(fmt::format("empty key in {}", base::Quote(text)));
  // The value is kept exactly: blanks around it may be what the check needs.
  const std::string_view value = text.substr(eq + 1);

  const std::vector<std::string> parts = base::Split(key, ".");
  base::ValueMap* current = &params_;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto it = current->find(parts[i]);
    if (it == current->end()) {
      it = current->emplace(parts[i], base::ValueMap{}).first;
    } else if (!it->second.IsMap()) {
      return base::Fail(
          fmt::format("param {}: {} is already a value", base::Quote(key), base::Quote(parts[i])));
    }
    current = &it->second.AsMap();
  }
  // A later key replaces whatever stood under its last part, a map included.
  (*current)[parts.back()] = base::Value(value);
  return {};
}

}  // namespace rarada::cmd
