// The listener model: raw records from a source folded into a canonical,
// bounded snapshot of distinct listeners with their owners and hashes, and
// the ordered transitions between two snapshots.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/ip.h"
#include "sensor/process_identity.h"

namespace rarada::sensor::listeningports {

inline constexpr std::size_t kMaxOwners = 8;
inline constexpr std::size_t kMaxCommand = 64;

// One raw record: one listening socket and one owning process (or none).
struct Listener {
  std::uint64_t netns = 0;
  std::string protocol;  // "tcp" or "udp"
  net::IpAddress address;
  std::uint16_t port = 0;
  ProcessIdentity owner;
  bool owned = false;
};

struct Identity {
  std::uint64_t netns = 0;
  std::string protocol;
  std::string family;  // "ipv4" or "ipv6"
  net::IpAddress address;
  std::string scope;  // "all-addresses", "loopback" or "specific-address"
  std::uint16_t port = 0;

  // "%020d/%s/%s/%s/%05d/%s": its byte order is the identity order.
  std::string String() const;
};

struct OwnerSummary {
  std::uint32_t uid = 0;
  std::uint64_t cgroup_id = 0;
  std::string command;

  friend bool operator==(const OwnerSummary&, const OwnerSummary&) = default;
  friend auto operator<=>(const OwnerSummary& a, const OwnerSummary& b) {
    return std::tie(a.uid, a.cgroup_id, a.command) <=> std::tie(b.uid, b.cgroup_id, b.command);
  }
};

struct CanonicalListener {
  Identity identity;
  std::vector<OwnerSummary> owners;  // at most 8, in owner order
  std::int64_t owners_dropped = 0;
  bool attribution_unknown = false;
  std::string owner_hash;
};

struct Snapshot {
  std::string hash;
  std::map<std::string, CanonicalListener> listeners;  // by identity text, so in identity order
  std::int64_t dropped = 0;
};

struct Drift {
  std::string change;  // "added", "owner-changed", "removed", "scope-changed"
  std::optional<CanonicalListener> before;
  std::optional<CanonicalListener> after;
};

// Errors: "unsupported protocol %q", "local port must be non-zero", "local
// address is invalid". An IPv4-mapped address is taken as its IPv4 form.
base::Expected<Identity> CanonicalIdentity(const std::string& protocol, const net::IpAddress& address,
                                           std::uint16_t port, std::uint64_t netns);

// Each run of invalid UTF-8 becomes one "?"; then cut to at most 64 bytes
// without splitting a character.
std::string BoundedCommand(std::string_view text);

std::string HashOwners(const std::vector<OwnerSummary>& owners, std::int64_t dropped, bool unknown);

Snapshot SnapshotFromCanonical(std::vector<CanonicalListener> listeners, std::int64_t dropped);

// "listener budget must be positive", "listener %d: %w".
base::Expected<Snapshot> Canonicalize(const std::vector<Listener>& listeners, std::int64_t budget);

struct DiffResult {
  std::vector<Drift> drifts;
  std::int64_t cut = 0;
};
DiffResult Diff(const Snapshot& before, const Snapshot& after, std::int64_t budget);

// The identity text of the after listener, else of the before one.
std::string DriftIdentity(const Drift& drift);

}  // namespace rarada::sensor::listeningports
