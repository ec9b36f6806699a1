#include "sensor/listeningports/model.h"

#include <algorithm>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "base/format.h"
#include "base/text.h"
#include "sensor/observe/canonical_hash.h"

namespace rarada::sensor::listeningports {
namespace {

bool InvalidAt(std::string_view text, std::size_t& size) {
  const base::DecodedRune r = base::DecodeRune(text);
  size = r.size;
  return r.rune == U'\uFFFD' && r.size == 1;
}

bool SameSocketClass(const Identity& a, const Identity& b) {
  return a.netns == b.netns && a.protocol == b.protocol && a.family == b.family && a.port == b.port;
}

// The candidates in `pool` of `of`'s socket class whose scope differs.
std::vector<std::string> OtherScopes(const std::map<std::string, const CanonicalListener*>& pool, const Identity& of) {
  std::vector<std::string> out;
  for (const auto& [key, l] : pool) {
    if (SameSocketClass(l->identity, of) && l->identity.scope != of.scope) out.push_back(key);
  }
  return out;
}

}  // namespace

std::string Identity::String() const {
  return fmt::format("{:020d}/{}/{}/{}/{:05d}/{}", netns, protocol, family, scope, port, address.StringWithZone());
}

base::Expected<Identity> CanonicalIdentity(const std::string& protocol, const net::IpAddress& address,
                                           std::uint16_t port, std::uint64_t netns) {
  if (protocol != "tcp" && protocol != "udp") return base::Fail("unsupported protocol " + base::Quote(protocol));
  if (port == 0) return base::Fail("local port must be non-zero");
  net::IpAddress addr = address;
  if (addr.size() == 16 && addr.IsV4Mapped()) addr = *addr.To4();
  if (addr.empty()) return base::Fail("local address is invalid");
  Identity id;
  id.netns = netns;
  id.protocol = protocol;
  id.port = port;
  id.family = addr.size() == 4 ? "ipv4" : "ipv6";
  if (addr.IsUnspecified() && addr.zone().empty()) {
    id.scope = "all-addresses";
  } else if (addr.IsLoopback()) {
    id.scope = "loopback";
  } else {
    id.scope = "specific-address";
  }
  id.address = std::move(addr);
  return id;
}

std::string BoundedCommand(std::string_view text) {
  std::string clean;
  bool in_invalid = false;
  while (!text.empty()) {
    std::size_t size = 0;
    if (InvalidAt(text, size)) {
      if (!in_invalid) clean.push_back('?');
      in_invalid = true;
    } else {
      clean.append(text.substr(0, size));
      in_invalid = false;
    }
    text.remove_prefix(size);
  }
  if (clean.size() <= kMaxCommand) return clean;
  std::size_t keep = 0;
  std::string_view rest = clean;
  while (!rest.empty()) {
    const std::size_t size = base::DecodeRune(rest).size;
    if (keep + size > kMaxCommand) break;
    keep += size;
    rest.remove_prefix(size);
  }
  clean.resize(keep);
  return clean;
}

std::string HashOwners(const std::vector<OwnerSummary>& owners, std::int64_t dropped, bool unknown) {
  std::vector<std::string> fields;
  fields.reserve(owners.size() + 2);
  for (const OwnerSummary& o : owners) fields.push_back(fmt::format("{}/{}/{}", o.uid, o.cgroup_id, o.command));
  fields.push_back(std::to_string(dropped));
  fields.push_back(unknown ? "true" : "false");
  const std::vector<std::string_view> views(fields.begin(), fields.end());
  return observe::CanonicalHash(views);
}

Snapshot SnapshotFromCanonical(std::vector<CanonicalListener> listeners, std::int64_t dropped) {
  Snapshot s;
  s.dropped = dropped;
  for (CanonicalListener& l : listeners) {
    std::string key = l.identity.String();
    s.listeners.insert_or_assign(std::move(key), std::move(l));
  }
  std::vector<std::string> fields;
  fields.reserve(s.listeners.size() * 2 + 1);
  for (const auto& [key, l] : s.listeners) {
    fields.push_back(key);
    fields.push_back(l.owner_hash);
  }
  fields.push_back(std::to_string(dropped));
  const std::vector<std::string_view> views(fields.begin(), fields.end());
  s.hash = observe::CanonicalHash(views);
  return s;
}

base::Expected<Snapshot> Canonicalize(const std::vector<Listener>& listeners, std::int64_t budget) {
  if (budget < 1) return base::Fail("listener budget must be positive");
  std::map<std::string, CanonicalListener> held;
  std::int64_t dropped = 0;
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    const Listener& raw = listeners[i];
    auto id = CanonicalIdentity(raw.protocol, raw.address, raw.port, raw.netns);
    if (!id) return base::Fail(base::Errorf("listener {}: {}", i, id.error()));
    std::string key = id->String();
    auto it = held.find(key);
    if (it == held.end()) {
      if (static_cast<std::int64_t>(held.size()) >= budget) {
        ++dropped;
        continue;
      }
      CanonicalListener fresh;
      fresh.identity = std::move(*id);
      it = held.emplace(std::move(key), std::move(fresh)).first;
    }
    CanonicalListener& l = it->second;
    if (!raw.owned) {
      l.attribution_unknown = true;
      continue;
    }
    OwnerSummary owner{
        .uid = raw.owner.uid, .cgroup_id = raw.owner.cgroup_id, .command = BoundedCommand(raw.owner.command)};
    if (std::find(l.owners.begin(), l.owners.end(), owner) != l.owners.end()) continue;
    if (l.owners.size() < kMaxOwners) {
      l.owners.push_back(std::move(owner));
    } else {
      ++l.owners_dropped;
    }
  }
  std::vector<CanonicalListener> out;
  out.reserve(held.size());
  for (auto& [key, l] : held) {
    std::sort(l.owners.begin(), l.owners.end());
    l.owner_hash = HashOwners(l.owners, l.owners_dropped, l.attribution_unknown);
    out.push_back(std::move(l));
  }
  return SnapshotFromCanonical(std::move(out), dropped);
}

std::string DriftIdentity(const Drift& drift) {
  return drift.after ? drift.after->identity.String() : drift.before->identity.String();
}

DiffResult Diff(const Snapshot& before, const Snapshot& after, std::int64_t budget) {
  std::vector<Drift> drifts;
  std::map<std::string, const CanonicalListener*> removed;
  std::map<std::string, const CanonicalListener*> added;
  for (const auto& [key, old] : before.listeners) {
    auto it = after.listeners.find(key);
    if (it == after.listeners.end()) {
      removed.emplace(key, &old);
    } else if (it->second.owner_hash != old.owner_hash) {
      drifts.push_back(Drift{.change = "owner-changed", .before = old, .after = it->second});
    }
  }
  for (const auto& [key, now] : after.listeners) {
    if (!before.listeners.contains(key)) added.emplace(key, &now);
  }
  // A listener that left one scope for exactly one other of its socket
  // class, and nothing else of that class moved the other way, changed
  // scope rather than going and coming.
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [rkey, r] : removed) {
    const std::vector<std::string> to = OtherScopes(added, r->identity);
    if (to.size() != 1) continue;
    const std::vector<std::string> back = OtherScopes(removed, added.at(to[0])->identity);
    if (back.size() == 1 && back[0] == rkey) pairs.emplace_back(rkey, to[0]);
  }
  for (const auto& [rkey, akey] : pairs) {
    drifts.push_back(Drift{.change = "scope-changed", .before = *removed.at(rkey), .after = *added.at(akey)});
  }
  for (const auto& [rkey, akey] : pairs) {
    removed.erase(rkey);
    added.erase(akey);
  }
  for (const auto& [key, r] : removed)
    drifts.push_back(Drift{.change = "removed", .before = *r, .after = std::nullopt});
  for (const auto& [key, a] : added) drifts.push_back(Drift{.change = "added", .before = std::nullopt, .after = *a});

  // Each identity text once, not once per comparison of the sort.
  std::vector<std::pair<std::string, std::size_t>> order;
  order.reserve(drifts.size());
  for (std::size_t i = 0; i < drifts.size(); ++i) {
    order.emplace_back(drifts[i].change + " " + DriftIdentity(drifts[i]), i);
  }
  std::sort(order.begin(), order.end());
  const std::size_t keep = budget < 0 ? 0 : static_cast<std::size_t>(budget);
  DiffResult result;
  result.cut = order.size() > keep ? static_cast<std::int64_t>(order.size() - keep) : 0;
  for (std::size_t i = 0; i < order.size() && i < keep; ++i) {
    result.drifts.push_back(std::move(drifts[order[i].second]));
  }
  return result;
}

}  // namespace rarada::sensor::listeningports
