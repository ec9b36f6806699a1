#include "sensor/authwatch/state.h"

#include <algorithm>

#include "base/json_writer.h"
#include "base/value.h"
#include "sensor/observe/record.h"
#include "sensor/observe/state_json.h"

namespace rarada::sensor::authwatch {
namespace {

constexpr std::size_t kMaxCursorBytes = 2048;
constexpr std::size_t kMaxSeenKeyBytes = 128;
constexpr std::size_t kMaxFailureKeyBytes = 256;
constexpr std::size_t kMaxStoredTimestamps = 100;

// The stored value as it was read, with what the bounds need to know
// beyond the state itself.
struct Stored {
  PersistedState state;
  bool null_group = false;
};

void EncodeState(base::JsonWriter& w, const PersistedState& s) {
  w.BeginObject().Key("cursor").String(s.cursor);
  if (!s.seen.empty()) {
    w.Key("seen").BeginObject();
    for (const auto& [key, time] : s.seen) {
      w.Key(key);
      observe::WriteTime(w, time);
    }
    w.EndObject();
  }
  if (!s.failures.empty()) {
    w.Key("failures").BeginObject();
    for (const auto& [key, group] : s.failures) {
      w.Key(key).BeginObject();
      if (!group.timestamps.empty()) {
        w.Key("timestamps").BeginArray();
        for (const observe::Time& t : group.timestamps) observe::WriteTime(w, t);
        w.EndArray();
      }
      if (group.alerting) w.Key("alerting").Bool(true);
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
}

base::Expected<void> DecodeGroup(const base::Value& v, FailureState& group) {
  return observe::ReadObject(
      v, "failure group",
      {{"timestamps",
        [&](const base::Value& m) {
          return observe::ReadList(m, "timestamps", [&](const base::Value& item) {
            observe::Time t;
            auto ok = observe::ReadTime(item, t, "timestamp");
            if (ok) group.timestamps.push_back(t);
            return ok;
          });
        }},
       {"alerting", [&](const base::Value& m) { return observe::ReadBool(m, group.alerting, "alerting"); }}});
}

base::Expected<void> DecodeState(const base::Value& v, Stored& stored) {
  PersistedState& s = stored.state;
  return observe::ReadObject(
      v, "auth state",
      {{"cursor", [&](const base::Value& m) { return observe::ReadText(m, s.cursor, "cursor"); }},
       {"seen",
        [&](const base::Value& m) {
          return observe::ReadMap(m, "seen", [&](const std::string& key, const base::Value& item) {
            observe::Time t;
            auto ok = observe::ReadTime(item, t, "seen time");
            if (ok) s.seen[key] = t;
            return ok;
          });
        }},
       {"failures", [&](const base::Value& m) {
          return observe::ReadMap(m, "failures", [&](const std::string& key, const base::Value& item) {
            if (item.IsNull()) stored.null_group = true;
            return DecodeGroup(item, s.failures[key]);
          });
        }}});
}

bool WithinBounds(const Stored& stored, std::int64_t max_prefixes, std::int64_t max_failures) {
  const PersistedState& s = stored.state;
  if (s.cursor.empty() || s.cursor.size() > kMaxCursorBytes || stored.null_group) return false;
  if (static_cast<std::int64_t>(s.seen.size()) > max_prefixes) return false;
  for (const auto& [key, time] : s.seen) {
    if (key.size() > kMaxSeenKeyBytes || time.IsZero()) return false;
  }
  if (static_cast<std::int64_t>(s.failures.size()) > max_failures) return false;
  for (const auto& [key, group] : s.failures) {
    if (key.size() > kMaxFailureKeyBytes || group.timestamps.size() > kMaxStoredTimestamps) return false;
    for (std::size_t i = 0; i < group.timestamps.size(); ++i) {
      if (group.timestamps[i].IsZero() || (i > 0 && group.timestamps[i] < group.timestamps[i - 1])) return false;
    }
  }
  return true;
}

}  // namespace

std::string EventKey(const AuthEvent& event) {
  std::string key = event.provider;
  key.push_back('\0');
  key += event.category;
  key.push_back('\0');
  key += event.prefix;
  return key;
}

base::Expected<PersistedState> LoadState(const std::string& path, std::int64_t max_prefixes,
                                         std::int64_t max_failures) {
  auto stored = observe::LoadRecord<Stored>(path, kStateVersion);
  if (!stored) return base::Fail(stored.error());
  if (!WithinBounds(*stored, max_prefixes, max_failures)) return base::Fail(observe::ErrCorruptState());
  return std::move(stored->state);
}

base::Expected<void> StoreState(const std::string& path, const PersistedState& state) {
  if (state.cursor.empty()) return base::Fail("refuse to persist empty journal cursor");
  return observe::StoreRecordWith(path, kStateVersion, [&state](base::JsonWriter& w) { EncodeState(w, state); });
}

}  // namespace rarada::sensor::authwatch
