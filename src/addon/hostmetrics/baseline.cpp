#include "addon/hostmetrics/baseline.h"

#include <cerrno>
#include <chrono>
#include <string_view>

#include <fmt/format.h>

#include "addon/statefile/state_file.h"
#include "base/fd.h"
#include "base/json_decode.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/regular_file.h"
#include "base/value.h"

namespace rarada::addon::hostmetrics {

namespace {

template <class Record, class Field>
struct Key {
  const char* name;
  Field Record::*field;
};

constexpr Key<PersistedState, std::int64_t> kCountKeys[] = {{"version", &PersistedState::version},
                                                            {"unix_nano", &PersistedState::unix_nano},
                                                            {"logical_cpus", &PersistedState::logical_cpus},
                                                            {"effective_cpus", &PersistedState::effective_cpus}};
constexpr Key<CpuTimes, std::uint64_t> kCpuKeys[] = {{"User", &CpuTimes::user},       {"Nice", &CpuTimes::nice},
                                                     {"System", &CpuTimes::system},   {"Idle", &CpuTimes::idle},
                                                     {"IOWait", &CpuTimes::iowait},   {"IRQ", &CpuTimes::irq},
                                                     {"SoftIRQ", &CpuTimes::softirq}, {"Steal", &CpuTimes::steal}};
constexpr Key<VmSample, std::uint64_t> kVmKeys[] = {{"PageIn", &VmSample::page_in},
                                                    {"PageOut", &VmSample::page_out},
                                                    {"SwapIn", &VmSample::swap_in},
                                                    {"SwapOut", &VmSample::swap_out},
                                                    {"MajorFaults", &VmSample::major_faults}};
// The record's members beside the counts: the two counter objects.
constexpr std::size_t kObjectKeys = 2;

// `value` as an object of exactly `count` members, none of them null:
// a baseline is taken whole or not at all.
const base::ValueMap* ExactObject(const base::Value& value, std::size_t count) {
  if (!value.IsMap() || value.AsMap().size() != count) return nullptr;
  for (const auto& [key, member] : value.AsMap()) {
    if (member.IsNull()) return nullptr;
  }
  return &value.AsMap();
}

// Every field of `keys` from `object`, each read by `read`; false at the
// first one missing or refused.
template <class Record, class Field, std::size_t N, class Read>
bool ReadFields(const base::ValueMap& object, const Key<Record, Field> (&keys)[N], Record& out, Read read) {
  for (const auto& k : keys) {
    auto it = object.find(k.name);
    if (it == object.end() || !read(it->second, out.*k.field, k.name)) return false;
  }
  return true;
}

// A counter object: exactly the keys of `keys`, each a whole number of 0
// or more.
template <class Record, std::size_t N>
bool ReadCounters(const base::ValueMap& doc, const char* name, const Key<Record, std::uint64_t> (&keys)[N],
                  Record& out) {
  auto it = doc.find(name);
  if (it == doc.end()) return false;
  const base::ValueMap* object = ExactObject(it->second, N);
  return object != nullptr && ReadFields(*object, keys, out, base::ReadUint64);
}

bool Decode(const std::string& text, PersistedState& state) {
  auto value = base::ParseJsonValueExact(text, {.unique_keys = true});
  if (!value) return false;
  const base::ValueMap* doc = ExactObject(*value, std::size(kCountKeys) + kObjectKeys);
  return doc != nullptr && ReadFields(*doc, kCountKeys, state, base::ReadInt64) &&
         ReadCounters(*doc, "cpu", kCpuKeys, state.cpu) && ReadCounters(*doc, "vm", kVmKeys, state.vm);
}

template <class Record, std::size_t N>
void WriteCounters(base::JsonWriter& w, const Key<Record, std::uint64_t> (&keys)[N], const Record& record) {
  w.BeginObject();
  for (const auto& k : keys) w.Key(k.name).Uint(record.*k.field);
  w.EndObject();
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

base::Expected<std::string> EncodeState(const PersistedState& s) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("version").Int(s.version);
  w.Key("unix_nano").Int(s.unix_nano);
  w.Key("cpu");
  WriteCounters(w, kCpuKeys, s.cpu);
  w.Key("logical_cpus").Int(s.logical_cpus);
  w.Key("effective_cpus").Int(s.effective_cpus);
  w.Key("vm");
  WriteCounters(w, kVmKeys, s.vm);
  w.EndObject();
  return w.Finish();
}

base::Expected<void> SaveState(const std::string& path, const PersistedState& state) {
  auto json = EncodeState(state);
  if (!json) return base::Fail(base::Wrap("encode state", json.error()));
  if (json->size() > kMaxStateBytes) return base::Fail(fmt::format("encoded state exceeds {} bytes", kMaxStateBytes));
  return statefile::WriteStateFile(path, *json, {.write_context = "write temp state"});
}

}  // namespace rarada::addon::hostmetrics
