#include "sensor/filewatch/state.h"

#include <vector>

#include "base/json_writer.h"
#include "base/value.h"
#include "sensor/observe/record.h"
#include "sensor/observe/state_json.h"

namespace rarada::sensor::filewatch {
namespace {

// The stored value; the index is rebuilt on loading.
struct Persisted {
  const Snapshot* snapshot = nullptr;  // when writing
  std::vector<Entry> entries;          // when reading
  std::int64_t omitted = 0;
};

void EncodeState(base::JsonWriter& w, const Persisted& p) {
  w.BeginObject().Key("entries");
  if (p.snapshot->entries.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Entry& e : p.snapshot->entries) {
      w.BeginObject()
          .Key("path").String(e.path)
          .Key("type").String(e.type)
          .Key("mode").Uint(e.mode)
          .Key("uid").Uint(e.uid)
          .Key("gid").Uint(e.gid);
      if (!e.hash.empty()) w.Key("hash").String(e.hash);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("omitted").Int(p.snapshot->omitted).EndObject();
}

base::Expected<void> DecodeEntry(const base::Value& v, Entry& e) {
  using observe::ReadText;
  using observe::ReadUint32;
  return observe::ReadObject(v, "entry",
                             {{"path", [&](const base::Value& m) { return ReadText(m, e.path, "entry.path"); }},
                              {"type", [&](const base::Value& m) { return ReadText(m, e.type, "entry.type"); }},
                              {"mode", [&](const base::Value& m) { return ReadUint32(m, e.mode, "entry.mode"); }},
                              {"uid", [&](const base::Value& m) { return ReadUint32(m, e.uid, "entry.uid"); }},
                              {"gid", [&](const base::Value& m) { return ReadUint32(m, e.gid, "entry.gid"); }},
                              {"hash", [&](const base::Value& m) { return ReadText(m, e.hash, "entry.hash"); }}});
}

base::Expected<void> DecodeState(const base::Value& v, Persisted& p) {
  return observe::ReadObject(
      v, "files state",
      {{"entries",
        [&](const base::Value& m) {
          return observe::ReadList(m, "entries", [&](const base::Value& item) {
            Entry e;
            auto ok = DecodeEntry(item, e);
            if (ok) p.entries.push_back(std::move(e));
            return ok;
          });
        }},
       {"omitted", [&](const base::Value& m) { return observe::ReadInt64(m, p.omitted, "omitted"); }}});
}

}  // namespace

base::Expected<Snapshot> LoadState(const std::string& path, std::int64_t budget) {
  auto stored = observe::LoadRecord<Persisted>(path, kStateVersion);
  if (!stored) return base::Fail(stored.error());
  return Canonicalize(std::move(stored->entries), stored->omitted, budget);
}

base::Expected<void> StoreState(const std::string& path, const Snapshot& snapshot) {
  return observe::StoreRecord(path, kStateVersion, Persisted{.snapshot = &snapshot, .entries = {}, .omitted = 0});
}

}  // namespace rarada::sensor::filewatch
