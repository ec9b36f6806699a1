// Pairs each inbound connection attempt the XDP program saw with a send on
// the same connection that the socket-send program saw, within a maximum
// age, to name the process that answers on a watched port. What has not
// paired waits in one of two bounded tables; a waiting send carries the
// reason it has not paired, and what waits too long is expired.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "net/ip.h"
#include "sensor/network/collector/records.h"
#include "sensor/process_identity.h"

namespace rarada::sensor::network {

// A pending process record dropped by Expire, with the last reason it was
// given for not pairing.
struct ExpiredProcess {
  collector::ProcessEvent event;
  std::string mismatch;
};

struct Expired {
  std::vector<ExpiredProcess> processes;  // oldest first
  std::uint64_t dropped = 0;              // entries of both tables removed
};

// The address with its four bytes in reverse order when it is a 4-byte
// address; any other address unchanged.
net::IpAddress ReverseIPv4(const net::IpAddress& address);

class Correlator {
 public:
  // `max_age` in nanoseconds of the records' clock; `capacity` per table.
  Correlator(std::uint64_t max_age, std::size_t capacity);
  ~Correlator();
  Correlator(const Correlator&) = delete;
  Correlator& operator=(const Correlator&) = delete;

  // A packet record's tuple at `t`: the identity of a pending process
  // record it pairs with, else nullopt (the packet now waits, or was
  // dropped on a full table).
  std::optional<ProcessIdentity> ObservePacket(std::uint64_t t, const collector::Tuple& tuple);
  // A process record: its own identity when it pairs with a pending
  // connection, else nullopt (it now waits, or was dropped).
  std::optional<ProcessIdentity> ObserveProcess(const collector::ProcessEvent& event);
  // Removes every entry older than the maximum age at `now`; an entry
  // later than `now` stays. The removed count is added to the misses.
  Expired Expire(std::uint64_t now);
  // Why `event` has no pending connection with its exact tuple, judged
  // against a pending connection of the same family and ports.
  std::string_view Mismatch(const collector::ProcessEvent& event) const;

  // Cumulative, never reset.
  std::uint64_t Misses() const { return misses_; }
  std::uint64_t Overflow() const { return overflow_; }
  std::size_t PendingConnections() const;
  std::size_t PendingProcesses() const;

  // The exact key of one tuple, compact so that a full table stays small.
  struct Key {
    std::uint64_t net_ns = 0;
    std::array<std::uint8_t, 16> local{};
    std::array<std::uint8_t, 16> remote{};
    std::uint16_t local_port = 0;
    std::uint16_t remote_port = 0;
    std::uint8_t family = 0;
    std::uint8_t local_size = 0;
    std::uint8_t remote_size = 0;

    friend bool operator==(const Key&, const Key&) = default;
  };

 private:
  template <class V>
  class Table;
  struct PendingProcess;

  std::uint8_t MismatchOf(const Key& key) const;

  std::uint64_t max_age_;
  std::size_t capacity_;
  std::unique_ptr<Table<std::uint64_t>> connections_;
  std::unique_ptr<Table<PendingProcess>> processes_;
  std::uint64_t misses_ = 0;
  std::uint64_t overflow_ = 0;
};

}  // namespace rarada::sensor::network
