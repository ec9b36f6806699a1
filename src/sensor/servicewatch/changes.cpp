#include "sensor/servicewatch/changes.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace rarada::sensor::servicewatch {
namespace {

bool LifecycleDiffers(const Unit& a, const Unit& b) {
  return a.active_state != b.active_state || a.sub_state != b.sub_state || a.result != b.result ||
         a.exec_main_code != b.exec_main_code || a.exec_main_status != b.exec_main_status;
}

}  // namespace

std::vector<UnitChange> DiffSnapshots(const Snapshot& earlier, const Snapshot& later) {
  std::vector<UnitChange> changes;
  for (const auto& [name, before] : earlier.units) {
    auto found = later.units.find(name);
    if (found == later.units.end()) {
      changes.push_back(UnitChange{.kind = "disappeared", .before = before, .after = std::nullopt});
      continue;
    }
    const Unit& after = found->second;
    if (LifecycleDiffers(before, after)) {
      changes.push_back(UnitChange{.kind = after.active_state, .before = before, .after = after});
    }
    if (before.command != after.command) {
      changes.push_back(UnitChange{.kind = "command-changed", .before = before, .after = after});
    }
    if (before.unit_hash != after.unit_hash) {
      changes.push_back(UnitChange{.kind = "unit-files-changed", .before = before, .after = after});
    }
  }
  for (const auto& [name, after] : later.units) {
    if (!earlier.units.contains(name)) {
      changes.push_back(UnitChange{.kind = "appeared", .before = std::nullopt, .after = after});
    }
  }
  std::stable_sort(changes.begin(), changes.end(), [](const UnitChange& a, const UnitChange& b) {
    if (a.Subject().name != b.Subject().name) return a.Subject().name < b.Subject().name;
    return a.kind < b.kind;
  });
  return changes;
}

std::string ResultCategory(std::string_view result) {
  static constexpr std::array<std::string_view, 7> kKnown = {"success",  "signal",    "timeout",  "oom-kill",
                                                             "watchdog", "core-dump", "exit-code"};
  if (result.empty()) return "unknown";
  if (std::find(kKnown.begin(), kKnown.end(), result) != kKnown.end()) return std::string(result);
  return "other";
}

Observation LifecycleObservation(const UnitChange& change, std::string_view trigger) {
  Observation o{.kind = "service-lifecycle",
                .status = change.kind == "active" ? sensor::Status::kUp : sensor::Status::kDegraded,
                .message = "systemd service lifecycle changed",
                .keys = {{"unit", change.Subject().name},
                         {"change", change.kind},
                         {"trigger", std::string(trigger)},
                         {"result", ResultCategory(change.Subject().result)}}};
  if (change.before) o.keys["active_before"] = change.before->active_state;
  if (change.after) {
    o.keys["active_after"] = change.after->active_state;
    o.keys["exit_code"] = static_cast<std::int64_t>(change.after->exec_main_status);
    if (!change.after->command.empty()) o.keys["command"] = change.after->command;
  }
  return o;
}

Observation RestartObservation(const Unit& unit, bool entered, std::int64_t count_in_window,
                               std::string_view trigger) {
  return Observation{.kind = "service-lifecycle",
                     .status = entered ? sensor::Status::kDegraded : sensor::Status::kUp,
                     .message = "systemd service restart state changed",
                     .keys = {{"unit", unit.name},
                              {"change", entered ? "restart-loop" : "restart-loop-recovered"},
                              {"active_after", unit.active_state},
                              {"result", ResultCategory(unit.result)},
                              {"restart_count_window", entered ? count_in_window : 0},
                              {"trigger", std::string(trigger)}}};
}

Observation BaselineObservation(const Snapshot& snapshot) {
  std::int64_t active = 0;
  std::int64_t failed = 0;
  for (const auto& [name, unit] : snapshot.units) {
    if (unit.active_state == "active") ++active;
    if (unit.active_state == "failed") ++failed;
  }
  return Observation{.kind = "service-baseline",
                     .status = failed > 0 ? sensor::Status::kDegraded : sensor::Status::kUp,
                     .message = "systemd service baseline observed",
                     .keys = {{"units", static_cast<std::int64_t>(snapshot.units.size())},
                              {"active", active},
                              {"failed", failed}}};
}

Observation HealthObservation(std::string_view reason, std::uint64_t losses) {
  return sensor::HealthObservation("systemd service visibility degraded", reason, losses);
}

}  // namespace rarada::sensor::servicewatch
