// The domain expiry check: reduces the configured name to its registered
// domain, asks the domain's registry (RDAP located through IANA's bootstrap
// file, else WHOIS for the few top-level domains with a built-in server) when
// the registration runs out, and grades the time left against a warning
// window. A registry that cannot be asked, or publishes no expiry, makes the
// check fail with an UnknownError rather than guess.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "addon/addon.h"
#include "addon/domainexpiry/bootstrap.h"
#include "addon/domainexpiry/config.h"
#include "addon/domainexpiry/lookup_result.h"
#include "base/clock.h"
#include "net/network.h"

namespace rarada::addon::domainexpiry {

// Where the registries are found; the defaults reach the real ones.
struct Options {
  // The RDAP bootstrap file for DNS; empty: IANA's published location.
  std::string bootstrap_url{};
  // Top-level domain (no dot) to WHOIS "host:port"; when set it replaces
  // the built-in table entirely.
  std::optional<std::map<std::string, std::string>> whois_servers{};
  // PEM trust roots for HTTPS; empty: the system's roots.
  std::string root_cas_pem{};
  // The current time for the bootstrap cache and the time left; null: the
  // clock's wall time.
  std::function<base::WallTime()> now{};
};

// IANA's RDAP bootstrap file for DNS.
inline constexpr const char* kIanaBootstrapUrl = "https://data.iana.org/rdap/dns.json";

// One instance serves every check; the bootstrap file is fetched at most
// once a day and shared by all of them.
class Addon final : public addon::AddonOf<Config> {
 public:
  Addon() : Addon(Options{}) {}
  explicit Addon(Options options);
  // On `clock`, which bounds and times each run; it must outlive the addon.
  Addon(Options options, base::Clock& clock);

  Descriptor Describe() const override;
  std::string Name() const override { return "domainexpiry"; }

  // The lookup of one registered domain through `network`: an UnknownError,
  // or an error holding ErrBlocked, when it does not settle the question.
  base::Expected<LookupResult> Lookup(const base::Context& ctx, const std::shared_ptr<net::Network>& network,
                                      const std::string& domain);

 private:
  base::Expected<Config> Read(const Target& target) const override;
  base::Expected<Result> Check(const base::Context& ctx, const Target& target, const Config& settings) override;

  base::WallTime Now() const;
  base::Expected<Bootstrap> CachedBootstrap(const base::Context& ctx, const RegistryClient& client);
  std::optional<std::string> WhoisServer(const std::string& tld) const;

  const Options options_;
  base::Clock* clock_;

  std::mutex mu_;  // guards the cache below, the fetch included
  Bootstrap boot_;
  base::WallTime boot_at_{};
  base::WallTime boot_retry_{};
  bool boot_loaded_ = false;
};

// "<n>d" from 24 hours on, else "<n>h"; fractions dropped.
std::string HumanDays(base::Duration d);

}  // namespace rarada::addon::domainexpiry
