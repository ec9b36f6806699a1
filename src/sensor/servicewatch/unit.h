// What the service sensor knows of one watched systemd service at one
// moment, and the canonical snapshot of all of them that it compares to
// tell change: validated, its free texts bounded, hashed independently of
// the order the units came in.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rarada::sensor::servicewatch {

struct Unit {
  std::string name{};  // always the configured name, ending in ".service"
  std::string load_state{};
  std::string active_state{};  // "active", "failed", ...
  std::string sub_state{};
  std::string result{};  // the service's last result word
  std::int32_t exec_main_code = 0;
  std::int32_t exec_main_status = 0;
  std::uint32_t n_restarts = 0;  // the manager's count of automatic restarts
  std::string command{};           // the main process's short name; empty without one
  std::string unit_hash{};         // hex SHA-256 of the unit's files, or empty without files

  friend bool operator==(const Unit&, const Unit&) = default;
};

struct Snapshot {
  std::string hash{};
  std::map<std::string, Unit> units;  // by name
};

inline constexpr std::size_t kTextLimit = 64;

// Checks each unit (validateUnit), refuses repeated names, bounds
// SubState, Result and Command to 64 bytes of valid UTF-8 and hashes the
// result. Errors: "unit budget must be positive", "unit inventory exceeds
// budget %d", "unit %d: %w" (with "invalid service unit name", "invalid
// load state", "invalid active state" or "invalid unit hash"), "duplicate
// unit %q".
base::Expected<Snapshot> Canonicalize(const std::vector<Unit>& units, std::int64_t budget);

// The hash of units already checked and bounded: ten fields per unit in
// name order, through observe::CanonicalHash.
Snapshot SnapshotFromUnits(std::map<std::string, Unit> units);

base::Expected<void> ValidateUnit(const Unit& unit);

// Each maximal run of invalid UTF-8 becomes one "?"; then the text is cut
// to at most `limit` bytes without splitting a character.
std::string BoundText(std::string_view text, std::size_t limit);

}  // namespace rarada::sensor::servicewatch
