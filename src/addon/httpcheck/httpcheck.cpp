#include "addon/httpcheck/httpcheck.h"

#include <chrono>
#include <optional>

#include "addon/httpcheck/config.h"
#include "addon/httpcheck/exchange.h"
#include "addon/network.h"
#include "addon/run_context.h"
#include "net/url.h"
#include "net/x509.h"

namespace rarada::addon::httpcheck {

namespace {

constexpr base::Duration kDefaultTimeout = std::chrono::seconds(10);

}  // namespace

Addon::Addon(AddonOptions options)
    : options_(std::move(options)), tokens_(std::make_unique<TokenCache>()), handles_(net::NewCurlHandlePool()) {
  if (options_.clock == nullptr) options_.clock = &base::SystemClock();
  // Read once: every run would otherwise read the environment again for a
  // transport of its own.
  if (!options_.proxy) options_.proxy = net::EnvironmentProxy();
  if (!options_.root_cas_pem.empty()) {
    auto pool = net::CertPool::New();
    pool->AppendCertsFromPem(options_.root_cas_pem);
    roots_ = std::move(pool);
  }
}

Descriptor Addon::Describe() const {
  Descriptor d;
  d.summary = "HTTP request with a timing breakdown and response assertions";
  d.params = ParamSchema().params();
  d.takes_env = true;
  return d;
}

base::Expected<Settings> Addon::Read(const Target& target) const {
  auto cfg = ParseConfig(target.params);
  if (!cfg) return base::Fail(cfg.error());
  auto creds = ResolveCredentials(target.env, cfg->auth);
  if (!creds) return base::Fail(creds.error());
  auto url = net::ParseUrl(cfg->url);
  std::optional<net::Url> parsed_url;
  if (url) parsed_url = std::move(*url);
  return Settings{std::move(*cfg), std::move(*creds), std::move(parsed_url)};
}

base::Expected<Result> Addon::Check(const base::Context& ctx, const Target& target, const Settings& settings) {
  const Settings& parsed = settings;
  RunContext run(ctx, target, kDefaultTimeout, *options_.clock);
  Request request{.cfg = &parsed.cfg,
                  .url = parsed.url ? &*parsed.url : nullptr,
                  .creds = parsed.creds,
                  .network = NetworkOf(target),
                  .token_id = target.check_id,
                  .secrets = {},
                  .redirect = {}};
  auto exchanged = Exchange(run.ctx(), request);
  if (!exchanged) return base::Fail(exchanged.error());
  return std::move(exchanged->result);
}

base::Expected<ExchangeResult> Addon::Exchange(const base::Context& ctx, const Request& request) {
  Exchanger exchanger{
      .tokens = tokens_.get(), .clock = options_.clock, .roots = roots_, .proxy = options_.proxy, .handles = handles_};
  return httpcheck::Exchange(exchanger, ctx, request);
}

}  // namespace rarada::addon::httpcheck
