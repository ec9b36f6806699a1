// The HTTP check: one request to a URL, judged by its status, its body,
// up to 20 assertions and its time to first byte, with a timing breakdown
// and optional credentials (Basic, bearer, client certificate or an OAuth
// client-credentials token that the addon caches).
#pragma once

#include <memory>
#include <string>

#include "addon/addon.h"
#include "addon/httpcheck/config.h"
#include "addon/httpcheck/exchange.h"
#include "addon/httpcheck/token.h"
#include "base/clock.h"
#include "net/curl_transport.h"
#include "net/url.h"

namespace rarada::net {
class CertPool;
}

namespace rarada::addon::httpcheck {

struct AddonOptions {
  base::Clock* clock = nullptr;  // null: the system clock; must outlive the addon
  std::string root_cas_pem{};    // PEM roots replacing the system's; empty: the system's
  net::ProxyFunc proxy{};        // empty: the proxy environment variables as the addon is made
};

// What every run of a check reads: its parsed settings (compiled patterns
// and JSONPaths included) and the credentials of its env.
struct Settings {
  Config cfg;
  Credentials creds;
  // cfg.url parsed for every run; none when it does not parse, and the
  // exchange then fails each run with the reason, as it always has.
  std::optional<net::Url> url;
};

// One instance serves every httpcheck run at once; its only shared state is
// the token cache and the curl handles its runs pass on to each other.
class Addon final : public addon::AddonOf<Settings> {
 public:
  Addon() : Addon(AddonOptions{}) {}
  explicit Addon(AddonOptions options);

  Descriptor Describe() const override;
  std::string Name() const override { return "httpcheck"; }

  // One exchange on this addon's token cache, roots and proxy: the
  // synthetic check sends each of its steps through its own Addon this way.
  base::Expected<ExchangeResult> Exchange(const base::Context& ctx, const Request& request);

 private:
  base::Expected<Settings> Read(const Target& target) const override;
  base::Expected<Result> Check(const base::Context& ctx, const Target& target, const Settings& settings) override;

  AddonOptions options_;
  std::unique_ptr<TokenCache> tokens_;
  std::shared_ptr<const net::CertPool> roots_;  // from root_cas_pem; null: the system's
  std::shared_ptr<net::CurlHandlePool> handles_;
};

}  // namespace rarada::addon::httpcheck
