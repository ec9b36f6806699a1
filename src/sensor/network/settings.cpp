#include "sensor/network/settings.h"

#include <array>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "param/param.h"
#include "base/text.h"

namespace rarada::sensor::network {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxProcessPorts = 256;

}  // namespace

base::Expected<Settings> DecodeSettings(const std::string& id, const base::ValueMap& params,
                                        const std::string& /*state_dir*/) {
  static constexpr std::array<std::string_view, 8> kKeys = {
      "interfaces", "direction", "ports", "window", "remote_prefix_v4", "remote_prefix_v6", "process_metadata",
      "prefix_budget"};
  if (auto known = param::RejectUnknown(params, kKeys); !known) return base::Fail(known.error());
  Settings s;
  s.id = id;

  auto interfaces = param::StringList(params, "interfaces");
  if (interfaces.err) return base::Fail(interfaces.err);
  if (interfaces.value.empty()) return base::Fail("param interfaces: select at least one interface");
  s.interfaces = std::move(interfaces.value);

  auto direction = param::String(params, "direction");
  if (direction.err) return base::Fail(direction.err);
  if (direction.present && direction.value != "ingress") {
    return base::Fail(fmt::format("param direction: {}, only ingress is supported", base::Quote(direction.value)));
  }

  auto ports = param::IntList(params, "ports");
  if (ports.err) return base::Fail(ports.err);
  std::set<std::int64_t> seen;
  for (std::int64_t port : ports.value) {
    if (port < 1 || port > 65535) return base::Fail(fmt::format("param ports: {} outside 1..65535", port));
    if (!seen.insert(port).second) return base::Fail(fmt::format("param ports: duplicate {}", port));
    s.ports.push_back(static_cast<std::uint16_t>(port));
  }

  auto window = param::Duration(params, "window");
  if (window.err) return base::Fail(window.err);
  if (window.present) s.window = window.value;
  if (s.window < 1s || s.window > 1h) return base::Fail("param window: want 1s through 1h");

  auto v4 = param::Int(params, "remote_prefix_v4");
  if (v4.err) return base::Fail(v4.err);
  auto v6 = param::Int(params, "remote_prefix_v6");
  if (v6.err) return base::Fail(v6.err);
  if (v4.present && (v4.value < 0 || v4.value > 32)) return base::Fail("param remote_prefix_v4: want 0 through 32");
  if (v6.present && (v6.value < 0 || v6.value > 128)) {
    return base::Fail("param remote_prefix_v6: want 0 through 128");
  }
  if (v4.present) s.v4_bits = static_cast<int>(v4.value);
  if (v6.present) s.v6_bits = static_cast<int>(v6.value);

  auto metadata = param::Bool(params, "process_metadata");
  if (metadata.err) return base::Fail(metadata.err);
  s.process_metadata = metadata.present && metadata.value;
  if (s.process_metadata) {
    if (s.ports.empty()) return base::Fail("param process_metadata: explicit ports are required");
    if (s.ports.size() > kMaxProcessPorts) {
      return base::Fail("param process_metadata: at most 256 ports are supported");
    }
  }

  auto budget = param::Int(params, "prefix_budget");
  if (budget.err) return base::Fail(budget.err);
  if (budget.present) s.max_prefixes = budget.value;
  if (s.max_prefixes < 1 || s.max_prefixes > 65536) return base::Fail("param prefix_budget: want 1 through 65536");
  return s;
}

}  // namespace rarada::sensor::network
