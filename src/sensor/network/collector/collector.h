// The kernel side of the network sensor as its run loop sees it: two queues
// of raw ring records, the loss counters since the previous look, and the
// namespace the agent itself runs in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"

namespace rarada::sensor::network::collector {

// One ring record exactly as the kernel program wrote it.
using Record = std::vector<std::uint8_t>;

// The queues hold this many records; a reader that finds its queue full
// drops the record and counts it rather than stall the ring.
inline constexpr std::size_t kQueueCapacity = 1024;

// Losses since the previous successful Stats call.
struct CollectorStats {
  std::uint64_t ring_loss = 0;          // packet records: failed ring writes plus full-queue drops
  std::uint64_t process_ring_loss = 0;  // process records: the same
  std::uint64_t unsupported = 0;        // link layers and IPv6 header chains the program does not follow
  std::uint64_t malformed = 0;          // bad or cut IPv4/TCP headers, later IPv4 fragments
  std::uint64_t map_pressure = 0;       // never raised by the Linux collector

  friend bool operator==(const CollectorStats&, const CollectorStats&) = default;
};

// An interface the collector watches went away, taking the program with
// it, or came back (made again under its name) and has the program again.
struct InterfaceChange {
  std::string interface;
  bool attached = false;

  friend bool operator==(const InterfaceChange&, const InterfaceChange&) = default;
};

// Room for the changes not yet read; a change that finds no room is
// dropped rather than hold up the watch.
inline constexpr std::size_t kInterfaceChangeCapacity = 64;

class Collector {
 public:
  virtual ~Collector() = default;

  // Tears everything down once; later calls do nothing and succeed. Every
  // failure met on the way is joined into the one error returned.
  virtual base::Expected<void> Close() = 0;
  // The watched interfaces going and coming back; never closed.
  virtual base::Chan<InterfaceChange> InterfaceChanges() const = 0;
  // Inode number of the agent's own network namespace.
  virtual std::uint64_t NetworkNamespace() const = 0;
  // Process records; without process metadata a queue that never delivers
  // and is never closed.
  virtual base::Chan<Record> ProcessRecords() const = 0;
  // Packet records. Closed when its ring reader stops.
  virtual base::Chan<Record> Records() const = 0;
  // Fails with the context's error once it has ended.
  virtual base::Expected<CollectorStats> Stats(const base::Context& ctx) = 0;
};

// What the collector takes from the sensor's settings.
struct CollectorSettings {
  std::vector<std::string> interfaces;  // attached in this order
  std::vector<std::uint16_t> ports;     // empty: every port
  bool process_metadata = false;        // also load and attach the socket-send program
};

using OpenCollector =
    std::function<base::Expected<std::unique_ptr<Collector>>(const base::Context&, const CollectorSettings&)>;

// The Linux collector: loads the carried programs, attaches them and starts
// the ring readers. Whatever was set up before a failure is torn down.
base::Expected<std::unique_ptr<Collector>> OpenPlatformCollector(const base::Context& ctx,
                                                                 const CollectorSettings& settings);

}  // namespace rarada::sensor::network::collector
