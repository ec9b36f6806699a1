#include "cmd/rarada/list.h"

#include <fmt/format.h>

#include "base/text.h"

namespace rarada::cmd {

namespace {

std::string LineText(const addon::Descriptor& d) {
  std::string text = d.summary;
  if (d.privileged) text += " (privileged, opt-in)";
  if (d.agent_only) text += " (agent only)";
  if (d.local_only) text += " (local config only)";
  return text;
}

std::string ParamSuffix(const addon::ParamDoc& param) {
  if (param.required) return "  (required)";
  if (!param.default_value.empty()) return "  (default " + param.default_value + ")";
  return "";
}

}  // namespace

base::Expected<void> RunList(const addon::Registry& registry, Output& out) {
  for (const std::string& name : registry.Names()) {
    std::shared_ptr<addon::Addon> a = registry.Lookup(name);
    if (!a) return base::Fail(fmt::format("addon {}: registered but not resolvable", base::Quote(name)));
    const addon::Descriptor d = a->Describe();
    // Padding counts characters, and a long name is never cut.
    auto written = Write(out, fmt::format("{} {}\n", base::PadRight(name, 12), LineText(d)));
    if (!written) return written;
    for (const std::string& need : d.requires_) {
      if (written = Write(out, fmt::format("  requires: {}\n", need)); !written) return written;
    }
    for (const addon::ParamDoc& param : d.params) {
      written = Write(out, fmt::format("  {} {}{}\n", base::PadRight(param.name, 18), param.summary,
                                       ParamSuffix(param)));
      if (!written) return written;
    }
  }
  return {};
}

}  // namespace rarada::cmd
