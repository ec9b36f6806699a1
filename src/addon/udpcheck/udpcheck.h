// The UDP probe: one datagram sent to a service on a connected socket and a
// reply awaited, retried while the target stays silent. The reply may have
// to hold an expected byte string; a port unreachable reported by the
// kernel is told apart from silence.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "addon/addon.h"
#include "addon/schema.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/value.h"

namespace rarada::addon::udpcheck {

inline constexpr std::size_t kMaxPayload = 1024;
inline constexpr std::int64_t kMaxAttempts = 5;

struct Config {
  std::string host;
  std::string port;  // the text as written in `address`
  std::string payload;
  std::string expect;  // empty: any reply will do
  std::int64_t attempts = 3;
  base::Duration max_rtt{0};  // 0: no budget
};

// The parameters of every check of this kind.
const Schema& ParamSchema();

// The settings of a `with:` map, or its first problem.
base::Expected<Config> ParseConfig(const base::ValueMap& params);

// The deadline of the next attempt when `attempts_left` attempts share the
// time the run has left: an equal share from `now`; none when the run has
// no deadline or it has passed.
std::optional<base::MonoTime> AttemptDeadline(const base::Context& ctx, base::MonoTime now, std::int64_t attempts_left);

// Keeps nothing between runs, so one instance serves every check at once.
class Addon final : public addon::AddonOf<Config> {
 public:
  Addon();
  // On `clock`, which times the run and ends each attempt; it must outlive the addon.
  explicit Addon(base::Clock& clock);

  Descriptor Describe() const override;
  std::string Name() const override { return "udpcheck"; }

 private:
  base::Expected<Config> Read(const Target& target) const override;
  base::Expected<Result> Check(const base::Context& ctx, const Target& target, const Config& cfg) override;

  base::Clock* clock_;
};

}  // namespace rarada::addon::udpcheck
