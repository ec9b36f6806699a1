#include "sensor/servicewatch/state.h"

#include <cstdint>

#include <fmt/format.h>

#include "base/json_writer.h"
#include "base/value.h"
#include "sensor/observe/record.h"
#include "sensor/observe/state_json.h"

namespace rarada::sensor::servicewatch {
namespace {

constexpr std::size_t kMaxStoredName = 256;
constexpr std::size_t kMaxStoredTimestamps = 100;

struct Stored {
  const Snapshot* snapshot = nullptr;      // when writing
  const RestartMap* restarts = nullptr;    // when writing
  std::vector<Unit> units;                 // when reading
  RestartMap read_restarts;                // when reading
  bool corrupt_restart = false;            // a null tracker was read
};

// The stored exit fields are 32-bit: a wider number is a damaged file.
base::Expected<void> ReadInt32(const base::Value& v, std::int32_t& out, std::string_view what) {
  std::int64_t wide = out;
  if (auto ok = observe::ReadInt64(v, wide, what); !ok) return ok;
  if (wide < INT32_MIN || wide > INT32_MAX) {
    return base::Fail(fmt::format("cannot unmarshal number {} into {} of type int32", wide, what));
  }
  out = static_cast<std::int32_t>(wide);
  return {};
}

void EncodeUnit(base::JsonWriter& w, const Unit& u) {
  w.BeginObject()
      .Key("name").String(u.name)
      .Key("load_state").String(u.load_state)
      .Key("active_state").String(u.active_state)
      .Key("sub_state").String(u.sub_state);
  if (!u.result.empty()) w.Key("result").String(u.result);
  if (u.exec_main_code != 0) w.Key("exec_main_code").Int(u.exec_main_code);
  if (u.exec_main_status != 0) w.Key("exec_main_status").Int(u.exec_main_status);
  if (u.n_restarts != 0) w.Key("n_restarts").Uint(u.n_restarts);
  if (!u.command.empty()) w.Key("command").String(u.command);
  if (!u.unit_hash.empty()) w.Key("unit_hash").String(u.unit_hash);
  w.EndObject();
}

void EncodeRestart(base::JsonWriter& w, const RestartState& r) {
  w.BeginObject().Key("last_counter").Uint(r.last_counter);
  if (!r.timestamps.empty()) {
    w.Key("timestamps").BeginArray();
    for (const observe::Time& t : r.timestamps) observe::WriteTime(w, t);
    w.EndArray();
  }
  if (r.alerting) w.Key("alerting").Bool(true);
  w.EndObject();
}

void EncodeState(base::JsonWriter& w, const Stored& s) {
  w.BeginObject().Key("units").BeginArray();
  // The map is keyed by name, so its order is the name order.
  for (const auto& [name, unit] : s.snapshot->units) EncodeUnit(w, unit);
  w.EndArray().Key("restarts").BeginObject();
  for (const auto& [name, tracker] : *s.restarts) {
    w.Key(name);
    EncodeRestart(w, tracker);
  }
  w.EndObject().EndObject();
}

base::Expected<void> DecodeUnit(const base::Value& v, Unit& u) {
  using observe::ReadText;
  return observe::ReadObject(
      v, "unit",
      {{"name", [&](const base::Value& m) { return ReadText(m, u.name, "unit.name"); }},
       {"load_state", [&](const base::Value& m) { return ReadText(m, u.load_state, "unit.load_state"); }},
       {"active_state", [&](const base::Value& m) { return ReadText(m, u.active_state, "unit.active_state"); }},
       {"sub_state", [&](const base::Value& m) { return ReadText(m, u.sub_state, "unit.sub_state"); }},
       {"result", [&](const base::Value& m) { return ReadText(m, u.result, "unit.result"); }},
       {"exec_main_code",
        [&](const base::Value& m) { return ReadInt32(m, u.exec_main_code, "unit.exec_main_code"); }},
       {"exec_main_status",
        [&](const base::Value& m) { return ReadInt32(m, u.exec_main_status, "unit.exec_main_status"); }},
       {"n_restarts", [&](const base::Value& m) { return observe::ReadUint32(m, u.n_restarts, "unit.n_restarts"); }},
       {"command", [&](const base::Value& m) { return ReadText(m, u.command, "unit.command"); }},
       {"unit_hash", [&](const base::Value& m) { return ReadText(m, u.unit_hash, "unit.unit_hash"); }}});
}

base::Expected<void> DecodeRestart(const base::Value& v, RestartState& r) {
  return observe::ReadObject(
      v, "restart",
      {{"last_counter",
        [&](const base::Value& m) { return observe::ReadUint32(m, r.last_counter, "restart.last_counter"); }},
       {"timestamps",
        [&](const base::Value& m) {
          return observe::ReadList(m, "restart.timestamps", [&](const base::Value& item) {
            observe::Time t;
            auto ok = observe::ReadTime(item, t, "restart.timestamps");
            if (ok) r.timestamps.push_back(t);
            return ok;
          });
        }},
       {"alerting", [&](const base::Value& m) { return observe::ReadBool(m, r.alerting, "restart.alerting"); }}});
}

base::Expected<void> DecodeState(const base::Value& v, Stored& s) {
  return observe::ReadObject(
      v, "units state",
      {{"units",
        [&](const base::Value& m) {
          return observe::ReadList(m, "units", [&](const base::Value& item) {
            Unit u;
            auto ok = DecodeUnit(item, u);
            if (ok) s.units.push_back(std::move(u));
            return ok;
          });
        }},
       {"restarts", [&](const base::Value& m) {
          return observe::ReadMap(m, "restarts", [&](const std::string& name, const base::Value& item) {
            // A null tracker decodes, but breaks the file's own bounds.
            if (item.IsNull()) s.corrupt_restart = true;
            RestartState r;
            auto ok = DecodeRestart(item, r);
            if (ok) s.read_restarts.insert_or_assign(name, std::move(r));
            return ok;
          });
        }}});
}

}  // namespace

base::Expected<PersistedState> LoadState(const std::string& path) {
  auto stored = observe::LoadRecord<Stored>(path, kStateVersion);
  if (!stored) return base::Fail(stored.error());
  auto snapshot = Canonicalize(stored->units, kMaxUnits);
  if (!snapshot) return base::Fail(observe::ErrCorruptState());
  if (stored->corrupt_restart) return base::Fail(observe::ErrCorruptState());
  for (const auto& [name, tracker] : stored->read_restarts) {
    if (name.size() > kMaxStoredName || tracker.timestamps.size() > kMaxStoredTimestamps) {
      return base::Fail(observe::ErrCorruptState());
    }
  }
  return PersistedState{.units = std::move(stored->units),
                        .restarts = std::move(stored->read_restarts),
                        .snapshot = std::move(*snapshot)};
}

base::Expected<void> StoreState(const std::string& path, const Snapshot& snapshot, const RestartMap& restarts) {
  return observe::StoreRecord(path, kStateVersion, Stored{.snapshot = &snapshot, .restarts = &restarts, .units = {}, .read_restarts = {}, .corrupt_restart = false});
}

}  // namespace rarada::sensor::servicewatch
