#include "sensor/network/correlator.h"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <utility>

namespace rarada::sensor::network {
namespace {

using collector::ProcessEvent;
using collector::Tuple;
using Key = Correlator::Key;

// The reasons a pending process record carries, by index, so that an entry
// holds one byte for it.
enum Reason : std::uint8_t {
  kTuple,
  kNetworkNamespace,
  kTimestamp,
  kRemoteAddress,
  kLocalAddressByteOrder,
  kLocalAddressUnspecified,
  kLocalAddress,
};
constexpr std::string_view kReasonText[] = {
    "tuple",         "network-namespace",        "timestamp",     "remote-address",
    "local-address-byte-order", "local-address-unspecified", "local-address",
};

std::uint64_t Mix(std::uint64_t h, std::uint64_t v) {
  // One round of a 64-bit multiply-xorshift, enough to spread ports and
  // addresses over the buckets.
  h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h *= 0xff51afd7ed558ccdull;
  return h ^ (h >> 33);
}

std::uint64_t Word(const std::array<std::uint8_t, 16>& a, std::size_t at) {
  std::uint64_t w;
  std::memcpy(&w, a.data() + at, sizeof w);
  return w;
}

struct KeyHash {
  std::size_t operator()(const Key& k) const noexcept {
    std::uint64_t h = Mix(k.net_ns, (std::uint64_t{k.family} << 48) | (std::uint64_t{k.local_port} << 16) |
                                        k.remote_port | (std::uint64_t{k.local_size} << 40) |
                                        (std::uint64_t{k.remote_size} << 56));
    h = Mix(h, Word(k.local, 0));
    h = Mix(h, Word(k.local, 8));
    h = Mix(h, Word(k.remote, 0));
    h = Mix(h, Word(k.remote, 8));
    return static_cast<std::size_t>(h);
  }
};

void CopyAddress(const net::IpAddress& ip, std::array<std::uint8_t, 16>& out, std::uint8_t& size) {
  const auto bytes = ip.bytes();
  std::copy(bytes.begin(), bytes.end(), out.begin());
  size = static_cast<std::uint8_t>(bytes.size());
}

// Decoded tuples carry no IPv6 zone, so the key leaves it out.
Key KeyOf(const Tuple& t) {
  Key k;
  k.net_ns = t.net_ns;
  k.family = t.family;
  k.local_port = t.local_port;
  k.remote_port = t.remote_port;
  CopyAddress(t.local, k.local, k.local_size);
  CopyAddress(t.remote, k.remote, k.remote_size);
  return k;
}

Tuple TupleOf(const Key& k) {
  return Tuple{.net_ns = k.net_ns,
               .family = k.family,
               .local = net::IpAddress::FromBytes(std::span(k.local.data(), k.local_size)),
               .remote = net::IpAddress::FromBytes(std::span(k.remote.data(), k.remote_size)),
               .local_port = k.local_port,
               .remote_port = k.remote_port};
}

// Connections between the same two sockets' ports of one family: the
// group a pending entry's reason is judged in.
std::uint64_t GroupOf(const Key& k) {
  return (std::uint64_t{k.family} << 32) | (std::uint64_t{k.local_port} << 16) | k.remote_port;
}

bool SameLocal(const Key& a, const Key& b) { return a.local_size == b.local_size && a.local == b.local; }
bool SameRemote(const Key& a, const Key& b) { return a.remote_size == b.remote_size && a.remote == b.remote; }

}  // namespace

// An exact map from key to value whose entries are also chained per group
// (family and ports), so that the entries of one group are found without
// walking the table.
template <class V>
class Correlator::Table {
 public:
  struct Slot;
  using Entry = std::pair<const Key, Slot>;
  struct Slot {
    V value{};
    Entry* prev = nullptr;
    Entry* next = nullptr;
  };

  V* Find(const Key& k) {
    auto it = map_.find(k);
    return it == map_.end() ? nullptr : &it->second.value;
  }
  const Entry* Get(const Key& k) const {
    auto it = map_.find(k);
    return it == map_.end() ? nullptr : &*it;
  }
  const Entry* GroupHead(const Key& k) const {
    auto it = groups_.find(GroupOf(k));
    return it == groups_.end() ? nullptr : it->second;
  }
  void Put(const Key& k, V value) {
    auto [it, inserted] = map_.try_emplace(k);
    it->second.value = std::move(value);
    if (inserted) Link(&*it);
  }
  void Erase(const Key& k) {
    auto it = map_.find(k);
    if (it == map_.end()) return;
    Unlink(&*it);
    map_.erase(it);
  }
  template <class F>
  void ForGroup(const Key& k, F&& f) {
    auto it = groups_.find(GroupOf(k));
    if (it == groups_.end()) return;
    for (Entry* e = it->second; e != nullptr; e = e->second.next) f(*e);
  }
  template <class P>
  std::size_t EraseIf(P&& pred) {
    std::size_t n = 0;
    for (auto it = map_.begin(); it != map_.end();) {
      if (pred(*it)) {
        Unlink(&*it);
        it = map_.erase(it);
        ++n;
      } else {
        ++it;
      }
    }
    return n;
  }
  std::size_t size() const { return map_.size(); }

 private:
  void Link(Entry* e) {
    Entry*& head = groups_[GroupOf(e->first)];
    e->second.next = head;
    if (head != nullptr) head->second.prev = e;
    head = e;
  }
  void Unlink(Entry* e) {
    Entry* prev = e->second.prev;
    Entry* next = e->second.next;
    if (next != nullptr) next->second.prev = prev;
    if (prev != nullptr) {
      prev->second.next = next;
      return;
    }
    auto g = groups_.find(GroupOf(e->first));
    if (next != nullptr) {
      g->second = next;
    } else {
      groups_.erase(g);
    }
  }

  std::unordered_map<Key, Slot, KeyHash> map_;
  std::unordered_map<std::uint64_t, Entry*> groups_;
};

// A waiting process record without its tuple (that is the key), the
// command kept inline: the task's short name is at most 16 bytes.
struct Correlator::PendingProcess {
  std::uint64_t timestamp = 0;
  std::uint64_t cgroup_id = 0;
  std::uint32_t pid = 0;
  std::uint32_t tgid = 0;
  std::uint32_t uid = 0;
  std::uint8_t state = 0;
  std::uint8_t command_len = 0;
  std::uint8_t reason = kTuple;
  std::array<char, collector::kCommandSize> command{};

  static PendingProcess Of(const ProcessEvent& ev, std::uint8_t reason) {
    PendingProcess p;
    p.timestamp = ev.timestamp;
    p.cgroup_id = ev.identity.cgroup_id;
    p.pid = ev.identity.pid;
    p.tgid = ev.identity.tgid;
    p.uid = ev.identity.uid;
    p.state = ev.state;
    p.reason = reason;
    p.command_len = static_cast<std::uint8_t>(std::min(ev.identity.command.size(), p.command.size()));
    std::copy_n(ev.identity.command.begin(), p.command_len, p.command.begin());
    return p;
  }
  ProcessIdentity Identity() const {
    return ProcessIdentity{.pid = pid,
                           .tgid = tgid,
                           .uid = uid,
                           .cgroup_id = cgroup_id,
                           .command = std::string(command.data(), command_len)};
  }
  ProcessEvent Event(const Key& k) const {
    return ProcessEvent{.tuple = TupleOf(k), .timestamp = timestamp, .state = state, .identity = Identity()};
  }
};

net::IpAddress ReverseIPv4(const net::IpAddress& address) {
  if (address.size() != 4) return address;
  const auto b = address.bytes();
  return net::IpAddress::V4(b[3], b[2], b[1], b[0]);
}

Correlator::Correlator(std::uint64_t max_age, std::size_t capacity)
    : max_age_(max_age),
      capacity_(capacity),
      connections_(std::make_unique<Table<std::uint64_t>>()),
      processes_(std::make_unique<Table<PendingProcess>>()) {}

Correlator::~Correlator() = default;

std::size_t Correlator::PendingConnections() const { return connections_->size(); }
std::size_t Correlator::PendingProcesses() const { return processes_->size(); }

std::string_view Correlator::Mismatch(const ProcessEvent& event) const {
  return kReasonText[MismatchOf(KeyOf(event.tuple))];
}

std::uint8_t Correlator::MismatchOf(const Key& key) const {
  // Any connection of the group may be judged against; the one with the
  // exact tuple, when there is one, gives the most telling reason.
  const auto* entry = connections_->Get(key);
  if (entry == nullptr) entry = connections_->GroupHead(key);
  if (entry == nullptr) return kTuple;
  const Key& c = entry->first;
  if (c.net_ns != key.net_ns) return kNetworkNamespace;
  const bool local = SameLocal(key, c);
  if (local && SameRemote(key, c)) return kTimestamp;
  if (local) return kRemoteAddress;
  if (key.local_size == 4 && c.local_size == 4 && key.local[0] == c.local[3] && key.local[1] == c.local[2] &&
      key.local[2] == c.local[1] && key.local[3] == c.local[0]) {
    return kLocalAddressByteOrder;
  }
  if (key.local_size == 4 && key.local[0] == 0 && key.local[1] == 0 && key.local[2] == 0 && key.local[3] == 0) {
    return kLocalAddressUnspecified;
  }
  return kLocalAddress;
}

std::optional<ProcessIdentity> Correlator::ObservePacket(std::uint64_t t, const Tuple& tuple) {
  const Key k = KeyOf(tuple);
  if (PendingProcess* p = processes_->Find(k); p != nullptr && t <= p->timestamp && p->timestamp - t <= max_age_) {
    ProcessIdentity id = p->Identity();
    processes_->Erase(k);
    return id;
  }
  if (connections_->Find(k) == nullptr && connections_->size() >= capacity_) {
    ++overflow_;
    return std::nullopt;
  }
  connections_->Put(k, t);
  processes_->ForGroup(k, [this](auto& entry) { entry.second.value.reason = MismatchOf(entry.first); });
  return std::nullopt;
}

std::optional<ProcessIdentity> Correlator::ObserveProcess(const ProcessEvent& event) {
  const Key k = KeyOf(event.tuple);
  if (const std::uint64_t* c = connections_->Find(k); c != nullptr) {
    if (event.timestamp < *c) {
      ++misses_;
      return std::nullopt;
    }
    if (event.timestamp - *c <= max_age_) {
      connections_->Erase(k);
      return event.identity;
    }
  }
  if (processes_->Find(k) == nullptr && processes_->size() >= capacity_) {
    ++overflow_;
    return std::nullopt;
  }
  processes_->Put(k, PendingProcess::Of(event, MismatchOf(k)));
  return std::nullopt;
}

Expired Correlator::Expire(std::uint64_t now) {
  Expired out;
  auto old = [this, now](std::uint64_t ts) { return now >= ts && now - ts > max_age_; };
  out.dropped += processes_->EraseIf([&](const auto& entry) {
    const PendingProcess& p = entry.second.value;
    if (!old(p.timestamp)) return false;
    out.processes.push_back(ExpiredProcess{.event = p.Event(entry.first), .mismatch = std::string(kReasonText[p.reason])});
    return true;
  });
  // Oldest first, so that what a tick reports does not follow the table's
  // hashing.
  std::sort(out.processes.begin(), out.processes.end(), [](const ExpiredProcess& a, const ExpiredProcess& b) {
    return std::tie(a.event.timestamp, a.event.tuple.local_port, a.event.tuple.remote_port) <
           std::tie(b.event.timestamp, b.event.tuple.local_port, b.event.tuple.remote_port);
  });
  out.dropped += connections_->EraseIf([&](const auto& entry) { return old(entry.second.value); });
  misses_ += out.dropped;
  return out;
}

}  // namespace rarada::sensor::network
