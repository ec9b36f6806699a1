// The DNS resolution check: one name resolved for one record type, timed,
// and graded on whether there was an answer, whether it holds every
// expected value and whether it came within a budget. The lookup goes to
// the system resolver or to one named server reached through the check's
// network.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "addon/addon.h"
#include "addon/schema.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/value.h"
#include "net/network.h"

namespace rarada::net {
class DnsChannelPool;
}

namespace rarada::addon::dnscheck {

inline constexpr std::array<std::string_view, 6> kRecordTypes = {"A", "AAAA", "CNAME", "MX", "NS", "TXT"};

struct Config {
  std::string name;
  std::string type = "A";  // upper case, one of kRecordTypes
  std::string resolver;    // "host:port"; empty: the system resolver
  std::vector<std::string> expect;
  base::Duration max_resolve{0};  // 0: no budget
};

// The parameters of every check of this kind.
const Schema& ParamSchema();

// The settings of a `with:` map, or its first problem.
base::Expected<Config> ParseConfig(const base::ValueMap& params);

// Where a lookup goes: the system resolver, or `server` reached through
// `network` (every connection, UDP or TCP, is the network's dial to it).
struct Resolver {
  std::shared_ptr<net::Network> network;  // null: the system resolver
  std::string server;
  net::DnsChannelPool* channels = nullptr;  // where a lookup to `server` may borrow a channel
};

using LookupFunc =
    std::function<base::Expected<std::vector<std::string>>(const base::Context&, const Resolver&, const Config&)>;

// The standard lookup: the answer texts of cfg.type for cfg.name.
base::Expected<std::vector<std::string>> Resolve(const base::Context& ctx, const Resolver& resolver,
                                                 const Config& cfg);

// The expected values (as written) missing from the answers, sorted; both
// sides compared without one trailing dot and in lower case.
std::vector<std::string> MissingAnswers(const std::vector<std::string>& expect,
                                        const std::vector<std::string>& answers);

class Addon final : public addon::AddonOf<Config> {
 public:
  // Resolve on the system clock.
  Addon();
  // `lookup` (Resolve when empty) on `clock`; the clock must outlive the addon.
  Addon(LookupFunc lookup, base::Clock& clock);
  ~Addon() override;

  Descriptor Describe() const override;
  std::string Name() const override { return "dnscheck"; }

 private:
  base::Expected<Config> Read(const Target& target) const override;
  base::Expected<Result> Check(const base::Context& ctx, const Target& target, const Config& settings) override;

  LookupFunc lookup_;
  base::Clock* clock_;
  // The channels of lookups to a named resolver, kept for the next run.
  std::unique_ptr<net::DnsChannelPool> channels_;
};

// The addon as the registry holds it.
std::shared_ptr<Addon> New();

}  // namespace rarada::addon::dnscheck
