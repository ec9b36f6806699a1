#include "sensor/servicewatch/settings.h"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "param/param.h"
#include "base/text.h"
#include "sensor/servicewatch/state.h"

namespace rarada::sensor::servicewatch {
namespace {

using namespace std::chrono_literals;

// Template instances pass; globs and anything that is not one service do not.
bool AcceptedName(std::string_view name) {
  return !name.empty() && name.size() <= 256 && name.ends_with(".service") &&
         name.find_first_of(std::string_view("*?[]/\0\r\n", 9)) == name.npos;
}

}  // namespace

base::Expected<Settings> DecodeSettings(const Config& config) {
  static constexpr std::array<std::string_view, 5> kKeys = {"units", "settle", "reconcile_every",
                                                            "restart_threshold", "restart_window"};
  if (auto known = param::RejectUnknown(config.params, kKeys); !known) return base::Fail(known.error());

  Settings s;
  s.id = config.id;
  s.state_path = config.state_dir.empty() ? std::string(kStateFile) : config.state_dir + "/" + kStateFile;
  if (config.id.empty()) return base::Fail("sensor id is required");

  auto units = param::StringList(config.params, "units");
  if (units.err) return base::Fail(units.err);
  if (units.value.empty() || units.value.size() > kMaxConfiguredUnits) {
    return base::Fail(fmt::format("param units: select 1 through {} services", kMaxConfiguredUnits));
  }
  std::set<std::string_view> seen;
  for (const std::string& name : units.value) {
    if (!AcceptedName(name)) {
      return base::Fail(fmt::format("param units: invalid or unsupported unit {}", base::Quote(name)));
    }
    if (!seen.insert(name).second) return base::Fail(fmt::format("param units: duplicate {}", base::Quote(name)));
  }
  s.units = std::move(units.value);
  std::sort(s.units.begin(), s.units.end());

  for (auto [key, target] : {std::pair<std::string_view, base::Duration*>{"settle", &s.settle},
                             {"reconcile_every", &s.reconcile}}) {
    auto read = param::Duration(config.params, key);
    if (read.err) return base::Fail(read.err);
    if (read.present) *target = read.value;
  }
  auto threshold = param::Int(config.params, "restart_threshold");
  if (threshold.err) return base::Fail(threshold.err);
  if (threshold.present) s.restart_threshold = threshold.value;
  auto window = param::Duration(config.params, "restart_window");
  if (window.err) return base::Fail(window.err);
  if (window.present) s.restart_window = window.value;

  if (s.settle < 10ms || s.settle > 10s) return base::Fail("param settle: want 10ms through 10s");
  if (s.reconcile < 1s || s.reconcile > 24h) return base::Fail("param reconcile_every: want 1s through 24h");
  if (s.restart_threshold < 1 || s.restart_threshold > 100) {
    return base::Fail("param restart_threshold: want 1 through 100");
  }
  if (s.restart_window < 1s || s.restart_window > 1h) return base::Fail("param restart_window: want 1s through 1h");
  return s;
}

}  // namespace rarada::sensor::servicewatch
