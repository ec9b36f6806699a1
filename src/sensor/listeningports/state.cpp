#include "sensor/listeningports/state.h"

#include <algorithm>
#include <set>
#include <vector>

#include "base/json_writer.h"
#include "base/value.h"
#include "sensor/observe/record.h"
#include "sensor/observe/state_json.h"

namespace rarada::sensor::listeningports {
namespace {

struct StoredListener {
  std::uint64_t netns = 0;
  std::string protocol;
  std::string address;
  std::uint32_t port = 0;
  std::vector<OwnerSummary> owners;
  bool attribution_unknown = false;
  std::int64_t owners_dropped = 0;
};

struct Persisted {
  const Snapshot* snapshot = nullptr;  // when writing
  std::string baseline_hash;
  std::vector<StoredListener> listeners;  // when reading
  std::int64_t dropped = 0;
};

// Namespace, protocol, port, then the address text.
bool FileLess(const CanonicalListener* a, const CanonicalListener* b) {
  const std::string at = a->identity.address.StringWithZone();
  const std::string bt = b->identity.address.StringWithZone();
  return std::tie(a->identity.netns, a->identity.protocol, a->identity.port, at) <
         std::tie(b->identity.netns, b->identity.protocol, b->identity.port, bt);
}

void EncodeState(base::JsonWriter& w, const Persisted& p) {
  w.BeginObject().Key("baseline_hash").String(p.baseline_hash).Key("listeners");
  if (p.snapshot->listeners.empty()) {
    w.Null();
  } else {
    std::vector<const CanonicalListener*> order;
    for (const auto& [key, l] : p.snapshot->listeners) order.push_back(&l);
    std::sort(order.begin(), order.end(), FileLess);
    w.BeginArray();
    for (const CanonicalListener* l : order) {
      w.BeginObject()
          .Key("netns").Uint(l->identity.netns)
          .Key("protocol").String(l->identity.protocol)
          .Key("address").String(l->identity.address.StringWithZone())
          .Key("port").Uint(l->identity.port);
      if (!l->owners.empty()) {
        w.Key("owners").BeginArray();
        for (const OwnerSummary& o : l->owners) {
          w.BeginObject().Key("uid").Uint(o.uid).Key("cgroup_id").Uint(o.cgroup_id).Key("command").String(o.command);
          w.EndObject();
        }
        w.EndArray();
      }
      if (l->attribution_unknown) w.Key("attribution_unknown").Bool(true);
      if (l->owners_dropped != 0) w.Key("owners_dropped").Int(l->owners_dropped);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("dropped").Int(p.snapshot->dropped).EndObject();
}

base::Expected<void> DecodeOwner(const base::Value& v, OwnerSummary& o) {
  using observe::ReadText;
  return observe::ReadObject(
      v, "owner",
      {{"uid", [&](const base::Value& m) { return observe::ReadUint32(m, o.uid, "owner.uid"); }},
       {"cgroup_id", [&](const base::Value& m) { return observe::ReadUint64(m, o.cgroup_id, "owner.cgroup_id"); }},
       {"command", [&](const base::Value& m) { return ReadText(m, o.command, "owner.command"); }}});
}

base::Expected<void> DecodeListener(const base::Value& v, StoredListener& l) {
  using observe::ReadText;
  return observe::ReadObject(
      v, "listener",
      {{"netns", [&](const base::Value& m) { return observe::ReadUint64(m, l.netns, "listener.netns"); }},
       {"protocol", [&](const base::Value& m) { return ReadText(m, l.protocol, "listener.protocol"); }},
       {"address", [&](const base::Value& m) { return ReadText(m, l.address, "listener.address"); }},
       {"port",
        [&](const base::Value& m) {
          auto ok = observe::ReadUint32(m, l.port, "listener.port");
          if (ok && l.port > 65535) {
            return base::Expected<void>(base::Fail("cannot unmarshal number into listener.port of type uint16"));
          }
          return ok;
        }},
       {"owners",
        [&](const base::Value& m) {
          return observe::ReadList(m, "listener.owners", [&](const base::Value& item) {
            OwnerSummary o;
            auto ok = DecodeOwner(item, o);
            if (ok) l.owners.push_back(std::move(o));
            return ok;
          });
        }},
       {"attribution_unknown",
        [&](const base::Value& m) {
          return observe::ReadBool(m, l.attribution_unknown, "listener.attribution_unknown");
        }},
       {"owners_dropped",
        [&](const base::Value& m) { return observe::ReadInt64(m, l.owners_dropped, "listener.owners_dropped"); }}});
}

base::Expected<void> DecodeState(const base::Value& v, Persisted& p) {
  return observe::ReadObject(
      v, "listeners state",
      {{"baseline_hash", [&](const base::Value& m) { return observe::ReadText(m, p.baseline_hash, "baseline_hash"); }},
       {"listeners",
        [&](const base::Value& m) {
          return observe::ReadList(m, "listeners", [&](const base::Value& item) {
            StoredListener l;
            auto ok = DecodeListener(item, l);
            if (ok) p.listeners.push_back(std::move(l));
            return ok;
          });
        }},
       {"dropped", [&](const base::Value& m) { return observe::ReadInt64(m, p.dropped, "dropped"); }}});
}

}  // namespace

base::Expected<StoredState> LoadState(const std::string& path, std::int64_t budget) {
  auto stored = observe::LoadRecord<Persisted>(path, kStateVersion);
  if (!stored) return base::Fail(stored.error());
  const base::Error& corrupt = observe::ErrCorruptState();
  if (stored->dropped < 0) return base::Fail(corrupt);
  std::vector<CanonicalListener> listeners;
  std::set<std::string> seen;
  for (StoredListener& s : stored->listeners) {
    auto address = net::ParseIp(s.address);
    if (!address || s.owners_dropped < 0 || s.owners.size() > kMaxOwners) return base::Fail(corrupt);
    auto id = CanonicalIdentity(s.protocol, *address, static_cast<std::uint16_t>(s.port), s.netns);
    if (!id || !seen.insert(id->String()).second) return base::Fail(corrupt);
    for (const OwnerSummary& o : s.owners) {
      if (BoundedCommand(o.command) != o.command) return base::Fail(corrupt);
    }
    CanonicalListener l;
    l.identity = std::move(*id);
    l.owners = std::move(s.owners);
    l.owners_dropped = s.owners_dropped;
    l.attribution_unknown = s.attribution_unknown;
    l.owner_hash = HashOwners(l.owners, l.owners_dropped, l.attribution_unknown);
    listeners.push_back(std::move(l));
  }
  if (static_cast<std::int64_t>(listeners.size()) > budget) return base::Fail(corrupt);
  return StoredState{.baseline_hash = std::move(stored->baseline_hash),
                     .snapshot = SnapshotFromCanonical(std::move(listeners), stored->dropped)};
}

base::Expected<void> StoreState(const std::string& path, const Snapshot& snapshot, const std::string& baseline_hash) {
  return observe::StoreRecord(
      path, kStateVersion,
      Persisted{.snapshot = &snapshot, .baseline_hash = baseline_hash, .listeners = {}, .dropped = 0});
}

}  // namespace rarada::sensor::listeningports
