#include "sensor/servicewatch/unit.h"

#include <fmt/format.h>


#include "base/format.h"
#include "base/text.h"
#include "sensor/observe/canonical_hash.h"

namespace rarada::sensor::servicewatch {
namespace {

constexpr std::string_view kServiceSuffix = ".service";

bool HasLineBreakOrNul(std::string_view text) { return text.find_first_of(std::string_view("\0\r\n", 3)) != text.npos; }

bool ValidState(std::string_view state) { return !state.empty() && state.size() <= 64 && !HasLineBreakOrNul(state); }

}  // namespace

base::Expected<void> ValidateUnit(const Unit& unit) {
  const std::string_view name = unit.name;
  if (name.empty() || name.size() > 256 || !name.ends_with(kServiceSuffix) || HasLineBreakOrNul(name) ||
      name.find('/') != name.npos) {
    return base::Fail("invalid service unit name");
  }
  if (!ValidState(unit.load_state)) return base::Fail("invalid load state");
  if (!ValidState(unit.active_state)) return base::Fail("invalid active state");
  if (!unit.unit_hash.empty() && unit.unit_hash.size() != 64) return base::Fail("invalid unit hash");
  return {};
}

std::string BoundText(std::string_view text, std::size_t limit) {
  std::string valid;
  valid.reserve(text.size());
  bool in_invalid_run = false;
  while (!text.empty()) {
    const base::DecodedRune r = base::DecodeRune(text);
    if (r.rune == 0xFFFD && r.size == 1) {
      if (!in_invalid_run) valid.push_back('?');
      in_invalid_run = true;
    } else {
      valid.append(text.substr(0, r.size));
      in_invalid_run = false;
    }
    text.remove_prefix(r.size);
  }
  if (valid.size() > limit) valid = std::string(base::CutAtRuneBoundary(valid, limit));
  return valid;
}

base::Expected<Snapshot> Canonicalize(const std::vector<Unit>& units, std::int64_t budget) {
  if (budget <= 0) return base::Fail("unit budget must be positive");
  if (static_cast<std::int64_t>(units.size()) > budget) {
    return base::Fail(fmt::format("unit inventory exceeds budget {}", budget));
  }
  std::map<std::string, Unit> bounded;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const Unit& unit = units[i];
    if (auto valid = ValidateUnit(unit); !valid) return base::Fail(base::Errorf("unit {}: {}", i, valid.error()));
    if (bounded.contains(unit.name)) return base::Fail(fmt::format("duplicate unit {}", base::Quote(unit.name)));
    Unit b = unit;
    b.command = BoundText(unit.command, kTextLimit);
    b.result = BoundText(unit.result, kTextLimit);
    b.sub_state = BoundText(unit.sub_state, kTextLimit);
    bounded.emplace(b.name, std::move(b));
  }
  return SnapshotFromUnits(std::move(bounded));
}

Snapshot SnapshotFromUnits(std::map<std::string, Unit> units) {
  std::vector<std::string> numbers;
  numbers.reserve(units.size() * 3);
  std::vector<std::string_view> fields;
  fields.reserve(units.size() * 10);
  // The numbers' texts must stay put while the views point at them.
  for (const auto& [name, u] : units) {
    numbers.push_back(std::to_string(u.exec_main_code));
    numbers.push_back(std::to_string(u.exec_main_status));
    numbers.push_back(std::to_string(u.n_restarts));
  }
  std::size_t n = 0;
  for (const auto& [name, u] : units) {
    fields.insert(fields.end(), {u.name, u.load_state, u.active_state, u.sub_state, u.result, numbers[n],
                                 numbers[n + 1], numbers[n + 2], u.command, u.unit_hash});
    n += 3;
  }
  return Snapshot{.hash = observe::CanonicalHash(fields), .units = std::move(units)};
}

}  // namespace rarada::sensor::servicewatch
