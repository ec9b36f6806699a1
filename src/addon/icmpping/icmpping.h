// The ICMP echo check: a small series of echo requests to one address of a
// host, spaced apart, graded on packet loss and the round-trip times. The
// host is resolved through the check's network (so the egress guard judges
// it); the requests go out on the check's own ICMP socket.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "addon/addon.h"
#include "addon/schema.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/value.h"
#include "net/ip.h"

namespace rarada::addon::icmpping {

struct Config {
  std::string host;
  std::int64_t count = 3;
  base::Duration spacing = std::chrono::milliseconds(200);
  base::Duration max_rtt{0};  // 0: no budget
  double max_loss_pct = 0;    // 0: any loss degrades
};

// The parameters of every check of this kind.
const Schema& ParamSchema();

// The settings of a `with:` map, or its first problem.
base::Expected<Config> ParseConfig(const base::ValueMap& params);

// The first IPv4 address of the answer (an IPv4-mapped one in its 4-byte
// form), else the first address; nullopt for an empty answer.
std::optional<net::IpAddress> PickAddress(std::span<const net::IpAddress> answer);

struct RttSummary {
  base::Duration min{0};
  base::Duration avg{0};
  base::Duration max{0};
};
// Of at least one time; the mean truncated to whole nanoseconds.
RttSummary Summarise(std::span<const base::Duration> rtts);

// Keeps nothing between runs but the identifier the next raw socket's run
// takes, so one instance serves every check at once.
class Addon final : public addon::AddonOf<Config> {
 public:
  Addon();
  // On `clock`, which times the run, the reply windows and the spacing; it
  // must outlive the addon.
  explicit Addon(base::Clock& clock);

  Descriptor Describe() const override;
  std::string Name() const override { return "icmpping"; }

 private:
  base::Expected<Config> Read(const Target& target) const override;
  base::Expected<Result> Check(const base::Context& ctx, const Target& target, const Config& cfg) override;

  base::Clock* clock_;
  // A raw socket sees every echo reply from its target, so each run's
  // requests carry an identifier no other run of ours holds at the same
  // time; the series starts at random, away from other programs' pings.
  std::atomic<std::uint16_t> next_raw_id_;
};

}  // namespace rarada::addon::icmpping
