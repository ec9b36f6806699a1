#include "addon/domainexpiry/domainexpiry.h"

#include <chrono>

#include <fmt/format.h>

#include "addon/domainexpiry/config.h"
#include "addon/domainexpiry/rdap.h"
#include "addon/domainexpiry/whois.h"
#include "guard/blocked.h"
#include "metric/metric.h"
#include "addon/network.h"
#include "addon/run_context.h"
#include "base/context.h"

namespace rarada::addon::domainexpiry {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kDefaultTimeout = 30s;
constexpr base::Duration kBootstrapFresh = 24h;
constexpr base::Duration kBootstrapRetry = 1h;

// The registries' own WHOIS servers, for top-level domains that publish an
// expiry over WHOIS but have no RDAP service in the bootstrap file.
const std::map<std::string, std::string>& BuiltinWhois() {
  static const std::map<std::string, std::string> table = {
      {"io", "whois.nic.io:43"},
      {"me", "whois.nic.me:43"},
      {"se", "whois.iis.se:43"},
  };
  return table;
}

std::string DateText(base::WallTime t) {
  std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(t)};
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

}  // namespace

std::string HumanDays(base::Duration d) {
  const auto hours = std::chrono::duration_cast<std::chrono::hours>(d).count();
  if (hours >= 24) return fmt::format("{}d", hours / 24);
  return fmt::format("{}h", hours);
}

Addon::Addon(Options options) : Addon(std::move(options), base::SystemClock()) {}
Addon::Addon(Options options, base::Clock& clock) : options_(std::move(options)), clock_(&clock) {}

base::WallTime Addon::Now() const { return options_.now ? options_.now() : clock_->Now(); }

Descriptor Addon::Describe() const {
  Descriptor d;
  d.summary = "registered domain expiry, from the registry's RDAP or WHOIS";
  d.params = ParamSchema().params();
  return d;
}

base::Expected<Config> Addon::Read(const Target& target) const {
  return ParseConfig(target.params);
}

std::optional<std::string> Addon::WhoisServer(const std::string& tld) const {
  const auto& table = options_.whois_servers ? *options_.whois_servers : BuiltinWhois();
  auto it = table.find(tld);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

base::Expected<Bootstrap> Addon::CachedBootstrap(const base::Context& ctx, const RegistryClient& client) {
  // Held across the fetch, so runs that arrive meanwhile use the map it
  // brings instead of fetching the same file again.
  std::lock_guard lock(mu_);
  const base::WallTime now = Now();
  if (boot_loaded_ && (now - boot_at_ < kBootstrapFresh || now < boot_retry_)) return boot_;
  auto fetched = FetchBootstrap(ctx, client, options_.bootstrap_url.empty() ? kIanaBootstrapUrl : options_.bootstrap_url);
  if (!fetched) {
    if (!boot_loaded_) return base::Fail(fetched.error());
    boot_retry_ = now + kBootstrapRetry;
    return boot_;
  }
  boot_ = std::move(*fetched);
  boot_at_ = now;
  boot_loaded_ = true;
  return boot_;
}

base::Expected<LookupResult> Addon::Lookup(const base::Context& ctx, const std::shared_ptr<net::Network>& network,
                                           const std::string& domain) {
  auto client = RegistryClient::New(network, options_.root_cas_pem);
  if (!client) return base::Fail(MakeUnknownError(kRegistryUnreachable, client.error()));
  auto bootstrap = CachedBootstrap(ctx, *client);
  if (!bootstrap) {
    return base::Fail(MakeUnknownError(kRegistryUnreachable, base::Wrap("rdap bootstrap", bootstrap.error())));
  }
  if (auto base_url = ServiceFor(*bootstrap, domain)) return LookupRdap(ctx, *client, *base_url, domain);
  std::size_t dot = domain.rfind('.');
  const std::string tld = dot == std::string::npos ? domain : domain.substr(dot + 1);
  if (auto server = WhoisServer(tld)) return LookupWhois(ctx, *network, *server, domain);
  return base::Fail(MakeUnknownError(
      kNoExpiryPublished,
      base::Error::New(fmt::format(".{} has no RDAP service and no WHOIS expiry this check reads", tld))));
}

base::Expected<Result> Addon::Check(const base::Context& parent, const Target& target, const Config& settings) {
  const Config* cfg = &settings;

  RunContext run_context(parent, target, kDefaultTimeout, *clock_);
  const base::Context& ctx = run_context.ctx();

  Result result;
  result.started_at = clock_->Now();
  const base::MonoTime start = clock_->MonoNow();
  auto found = Lookup(ctx, NetworkOf(target), cfg->domain);
  const base::Duration took = clock_->MonoNow() - start;
  if (!found) {
    // The egress guard's refusal is the whole story: the texts around it
    // would only name the registry the check was not allowed to reach.
    if (base::Is(found.error(), guard::ErrBlocked())) {
      return base::Fail(MakeUnknownError(kRegistryUnreachable, guard::ErrBlocked()));
    }
    return base::Fail(found.error());
  }
  result.duration = took;
  result.metrics["lookup_ms"] = metric::Millis(took);
  result.labels["source"] = found->source;
  if (found->not_registered) {
    result.status = Status::kDown;
    result.detail = cfg->domain + " is not registered";
    result.err = base::Error::New("domain not registered");
    return result;
  }
  const base::Duration left = found->expiry - Now();
  result.metrics["days_until_expiry"] = std::chrono::duration<double, std::ratio<86400>>(left).count();
  result.labels["expiry_from"] = found->expiry_from;
  const std::string date = DateText(found->expiry);
  if (left <= base::Duration::zero()) {
    result.status = Status::kDown;
    result.detail = fmt::format("domain expired {} ago ({})", HumanDays(-left), date);
    result.err = base::Error::New("domain expired");
  } else if (cfg->warn_before > base::Duration::zero() && left <= cfg->warn_before) {
    result.status = Status::kDegraded;
    result.detail = fmt::format("domain expires in {} ({})", HumanDays(left), date);
  } else {
    result.status = Status::kUp;
    result.detail = fmt::format("domain registered for {} ({})", HumanDays(left), date);
  }
  return result;
}

}  // namespace rarada::addon::domainexpiry
