#include "addon/hostmetrics/baseline.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <limits>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "addon/statefile/state_file.h"
#include "base/regular_file.h"
#include "base/fd.h"

namespace rarada::addon::hostmetrics {

namespace {

using Json = nlohmann::json;

struct CpuKey {
  const char* name;
  std::uint64_t CpuTimes::*field;
};
constexpr CpuKey kCpuKeys[] = {{"User", &CpuTimes::user},     {"Nice", &CpuTimes::nice},
                               {"System", &CpuTimes::system}, {"Idle", &CpuTimes::idle},
                               {"IOWait", &CpuTimes::iowait}, {"IRQ", &CpuTimes::irq},
                               {"SoftIRQ", &CpuTimes::softirq}, {"Steal", &CpuTimes::steal}};

struct VmKey {
  const char* name;
  std::uint64_t VmSample::*field;
};
constexpr VmKey kVmKeys[] = {{"PageIn", &VmSample::page_in},
                             {"PageOut", &VmSample::page_out},
                             {"SwapIn", &VmSample::swap_in},
                             {"SwapOut", &VmSample::swap_out},
                             {"MajorFaults", &VmSample::major_faults}};

bool ReadSigned(const Json& object, const char* key, std::int64_t& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return false;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) return false;
  out = it->get<std::int64_t>();
  return true;
}

bool ReadUnsigned(const Json& object, const char* key, std::uint64_t& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return false;
  out = it->get<std::uint64_t>();
  return true;
}

// An object that has exactly `count` members (each key is read by name
// afterwards, so a missing one fails there).
bool ObjectOf(const Json& value, std::size_t count) { return value.is_object() && value.size() == count; }

// Parses `text`, refusing an object that repeats a key: the parsed
// document would silently keep only one of the two.
bool ParseStrict(const std::string& text, Json& out) {
  std::vector<std::set<std::string>> keys;
  bool repeated = false;
  Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) repeated = true;
        break;
      default:
        break;
    }
    return true;
  };
  out = Json::parse(text, watch, false);
  return !out.is_discarded() && !repeated;
}

bool Decode(const std::string& text, PersistedState& state) {
  Json doc;
  if (!ParseStrict(text, doc) || !ObjectOf(doc, 6)) return false;
  if (!ReadSigned(doc, "version", state.version) || !ReadSigned(doc, "unix_nano", state.unix_nano) ||
      !ReadSigned(doc, "logical_cpus", state.logical_cpus) ||
      !ReadSigned(doc, "effective_cpus", state.effective_cpus)) {
    return false;
  }
  auto cpu = doc.find("cpu");
  if (cpu == doc.end() || !ObjectOf(*cpu, std::size(kCpuKeys))) return false;
  for (const CpuKey& k : kCpuKeys) {
    if (!ReadUnsigned(*cpu, k.name, state.cpu.*k.field)) return false;
  }
  auto vm = doc.find("vm");
  if (vm == doc.end() || !ObjectOf(*vm, std::size(kVmKeys))) return false;
  for (const VmKey& k : kVmKeys) {
    if (!ReadUnsigned(*vm, k.name, state.vm.*k.field)) return false;
  }
  return true;
}

}  // namespace

PersistedState StateFromSnapshot(const Snapshot& snapshot) {
  return PersistedState{
      .version = 1,
      .unix_nano = std::chrono::duration_cast<std::chrono::nanoseconds>(snapshot.at.time_since_epoch()).count(),
      .cpu = snapshot.cpu,
      .logical_cpus = snapshot.logical_cpus,
      .effective_cpus = snapshot.effective_cpus,
      .vm = snapshot.vm};
}

bool ValidState(const PersistedState& state) {
  std::uint64_t sum = 0;
  return state.version == 1 && state.unix_nano > 0 && state.logical_cpus > 0 && state.effective_cpus > 0 &&
         Total(state.cpu, sum);
}

LoadedState LoadState(const std::string& path) {
  LoadedState loaded;
  auto text = statefile::ReadStateFile(path, kMaxStateBytes);
  if (!text) {
    const base::ReadFailure* failure = base::ReadFailureOf(text.error());
    if (failure == nullptr || failure->kind != base::ReadFailure::kOpen) {
      loaded.reason = "state-invalid";
    } else {
      loaded.reason = base::ErrnoOf(text.error()) == ENOENT ? "first-sample" : "state-unreadable";
    }
    return loaded;
  }
  if (!Decode(*text, loaded.state) || !ValidState(loaded.state)) {
    loaded.reason = "state-invalid";
    return loaded;
  }
  loaded.reason = "none";
  return loaded;
}

std::string EncodeState(const PersistedState& s) {
  std::string cpu;
  for (const CpuKey& k : kCpuKeys) {
    cpu += fmt::format("{}\"{}\":{}", cpu.empty() ? "" : ",", k.name, s.cpu.*k.field);
  }
  std::string vm;
  for (const VmKey& k : kVmKeys) {
    vm += fmt::format("{}\"{}\":{}", vm.empty() ? "" : ",", k.name, s.vm.*k.field);
  }
  return fmt::format(
      "{{\"version\":{},\"unix_nano\":{},\"cpu\":{{{}}},\"logical_cpus\":{},\"effective_cpus\":{},\"vm\":{{{}}}}}",
      s.version, s.unix_nano, cpu, s.logical_cpus, s.effective_cpus, vm);
}

base::Expected<void> SaveState(const std::string& path, const PersistedState& state) {
  const std::string json = EncodeState(state);
  if (json.size() > kMaxStateBytes) return base::Fail(fmt::format("encoded state exceeds {} bytes", kMaxStateBytes));
  return statefile::WriteStateFile(path, json, {.write_context = "write temp state"});
}

}  // namespace rarada::addon::hostmetrics
