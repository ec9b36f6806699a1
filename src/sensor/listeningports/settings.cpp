#include "sensor/listeningports/settings.h"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "param/param.h"
#include "base/text.h"
#include "sensor/observe/canonical_hash.h"

namespace rarada::sensor::listeningports {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxBaseline = 256;

base::Expected<Baseline> DecodeEntry(std::size_t i, const base::Value& item) {
  if (!item.IsMap()) return base::Fail(fmt::format("param baseline[{}]: want mapping", i));
  const base::ValueMap& m = item.AsMap();
  for (const auto& [key, value] : m) {
    if (key != "protocol" && key != "port" && key != "scopes" && key != "process") {
      return base::Fail(fmt::format("param baseline[{}]: unknown field {}", i, base::Quote(key)));
    }
  }
  Baseline b;
  auto protocol = m.find("protocol");
  if (protocol == m.end() || !protocol->second.IsString() ||
      (protocol->second.AsString() != "tcp" && protocol->second.AsString() != "udp")) {
    return base::Fail(fmt::format("param baseline[{}].protocol: want tcp or udp", i));
  }
  b.protocol = protocol->second.AsString();
  auto port = m.find("port");
  if (port == m.end() || !port->second.IsInt() || port->second.AsInt() < 1 || port->second.AsInt() > 65535) {
    return base::Fail(fmt::format("param baseline[{}].port: want 1 through 65535", i));
  }
  b.port = static_cast<std::uint16_t>(port->second.AsInt());
  auto scopes = m.find("scopes");
  if (scopes == m.end() || !scopes->second.IsList() || scopes->second.AsList().empty()) {
    return base::Fail(fmt::format("param baseline[{}].scopes: select at least one scope", i));
  }
  const base::ValueList& list = scopes->second.AsList();
  for (std::size_t k = 0; k < list.size(); ++k) {
    const base::Value& s = list[k];
    if (!s.IsString() ||
        (s.AsString() != "loopback" && s.AsString() != "specific-address" && s.AsString() != "all-addresses")) {
      return base::Fail(fmt::format("param baseline[{}].scopes[{}]: unsupported scope", i, k));
    }
    if (std::find(b.scopes.begin(), b.scopes.end(), s.AsString()) != b.scopes.end()) {
      return base::Fail(fmt::format("param baseline[{}].scopes: duplicate {}", i, base::Quote(s.AsString())));
    }
    b.scopes.push_back(s.AsString());
  }
  if (auto process = m.find("process"); process != m.end()) {
    if (!process->second.IsString() || process->second.AsString().empty() || process->second.AsString().size() > 64) {
      return base::Fail(fmt::format("param baseline[{}].process: want 1 through 64 bytes", i));
    }
    b.process = process->second.AsString();
  }
  std::sort(b.scopes.begin(), b.scopes.end());
  return b;
}

}  // namespace

base::Expected<std::vector<Baseline>> DecodeBaseline(const base::Value* value) {
  if (value == nullptr || !value->IsList() || value->AsList().empty()) {
    return base::Fail("param baseline: select at least one listener");
  }
  const base::ValueList& items = value->AsList();
  if (items.size() > kMaxBaseline) return base::Fail("param baseline: at most 256 listeners");
  std::vector<Baseline> out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto entry = DecodeEntry(i, items[i]);
    if (!entry) return base::Fail(entry.error());
    out.push_back(std::move(*entry));
  }
  std::stable_sort(out.begin(), out.end(), [](const Baseline& a, const Baseline& b) {
    return std::tie(a.protocol, a.port) < std::tie(b.protocol, b.port);
  });
  return out;
}

std::string BaselineHash(const std::vector<Baseline>& baseline) {
  std::vector<std::string> fields;
  fields.reserve(baseline.size());
  for (const Baseline& b : baseline) {
    fields.push_back(fmt::format("{}/{}/[{}]/{}", b.protocol, b.port, fmt::join(b.scopes, " "), b.process));
  }
  const std::vector<std::string_view> views(fields.begin(), fields.end());
  return observe::CanonicalHash(views);
}

base::Expected<Settings> DecodeSettings(const Config& config) {
  static constexpr std::array<std::string_view, 5> kKeys = {"settle", "reconcile_every", "baseline",
                                                            "listener_budget", "transition_budget"};
  if (auto known = param::RejectUnknown(config.params, kKeys); !known) return base::Fail(known.error());
  Settings s;
  s.state_path = config.state_dir.empty() ? std::string(kStateFile) : config.state_dir + "/" + kStateFile;
  if (config.id.empty()) return base::Fail("sensor id is required");
  s.id = config.id;

  auto settle = param::Duration(config.params, "settle");
  if (settle.err) return base::Fail(settle.err);
  if (settle.present) s.settle = settle.value;
  auto reconcile = param::Duration(config.params, "reconcile_every");
  if (reconcile.err) return base::Fail(reconcile.err);
  if (reconcile.present) s.reconcile = reconcile.value;
  if (s.settle < 10ms || s.settle > 10s) return base::Fail("param settle: want 10ms through 10s");
  if (s.reconcile < 1s || s.reconcile > 24h) return base::Fail("param reconcile_every: want 1s through 24h");

  auto listeners = param::Int(config.params, "listener_budget");
  if (listeners.err) return base::Fail(listeners.err);
  if (listeners.present) s.max_listeners = listeners.value;
  auto transitions = param::Int(config.params, "transition_budget");
  if (transitions.err) return base::Fail(transitions.err);
  if (transitions.present) s.max_transitions = transitions.value;
  if (s.max_listeners < 1 || s.max_listeners > 65536) return base::Fail("param listener_budget: want 1 through 65536");
  if (s.max_transitions < 1 || s.max_transitions > 4096) {
    return base::Fail("param transition_budget: want 1 through 4096");
  }

  auto it = config.params.find("baseline");
  auto baseline = DecodeBaseline(it == config.params.end() ? nullptr : &it->second);
  if (!baseline) return base::Fail(baseline.error());
  for (const Baseline& b : *baseline) {
    if (!s.baseline_by_socket.emplace(std::make_pair(b.protocol, b.port), b).second) {
      return base::Fail(fmt::format("param baseline: duplicate {}/{}", b.protocol, b.port));
    }
  }
  s.baseline = std::move(*baseline);
  s.baseline_hash = BaselineHash(s.baseline);
  return s;
}

}  // namespace rarada::sensor::listeningports
