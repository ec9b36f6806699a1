// What the runner consumes from the rest of the agent: the zarn client's
// event and heartbeat routes and the spool. Each is an interface here so
// that tests drive the runner with scripted parts; adapters.h binds them to
// the real client and spool.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "report/client.h"
#include "report/event.h"
#include "report/heartbeat_body.h"
#include "spool/spool.h"

namespace rarada::runner {

class Sender {
 public:
  virtual ~Sender() = default;
  // The route and credential follow from the event. A failure is classed by
  // report::Retryable / Cancelled / Outdated; anything else is a rejection.
  virtual base::Expected<report::Ack> Send(const base::Context& ctx, const report::Event& event) = 0;
};

class AgentHeartbeater {
 public:
  virtual ~AgentHeartbeater() = default;
  // report::ErrNoHeartbeatRoute() when the zarn lacks the route.
  virtual base::Expected<void> AgentHeartbeat(const base::Context& ctx, const report::Event& event,
                                              const std::vector<std::string>& addons) = 0;
};

class FleetHeartbeater {
 public:
  virtual ~FleetHeartbeater() = default;
  virtual base::Expected<void> FleetHeartbeat(const base::Context& ctx, std::int64_t observed_slots,
                                              std::string_view set_version, const report::FleetStats& stats) = 0;
};

// Where undeliverable events wait. Only the publish task calls it.
class Spool {
 public:
  virtual ~Spool() = default;
  // spool::ErrEvicted() when the event alone is larger than the cap.
  virtual base::Expected<void> Add(const report::Event& event) = 0;
  // Up to n entries, oldest first.
  virtual base::Expected<std::vector<spool::Entry>> Peek(int n) = 0;
  virtual base::Expected<void> Remove(const spool::Entry& entry) = 0;
};

// Offered by a spool that has a byte cap (asked at run time).
class SpoolCap {
 public:
  virtual ~SpoolCap() = default;
  virtual std::int64_t MaxBytes() const = 0;
};

// Offered by a spool that can tell its size (asked at run time).
class SpoolGauges {
 public:
  virtual ~SpoolGauges() = default;
  virtual base::Expected<std::int64_t> Bytes() = 0;
  // Events dropped without being sent since the spool was opened.
  virtual std::uint64_t Dropped() = 0;
  virtual base::Expected<std::int64_t> Len() = 0;
};

}  // namespace rarada::runner
