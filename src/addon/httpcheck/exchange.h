// One HTTP request from building it to the verdict, shared by the HTTP
// check (one exchange per run) and the synthetic check (one per step, with
// its own redirect hook and secrets). Every exchange has a transport of its
// own: no connection outlives it, so every run measures a fresh connect
// and handshake.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "addon/addon.h"
#include "addon/assertion/lazy_json.h"
#include "addon/assertion/response.h"
#include "addon/httpcheck/auth.h"
#include "addon/httpcheck/config.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "net/curl_transport.h"
#include "net/http.h"
#include "net/url.h"

namespace rarada::net {
class CertPool;
class Network;
}

namespace rarada::addon::httpcheck {

class TokenCache;

// Called before each redirect is followed with the next request and the
// requests made so far; an error stops the chain as a failed send.
using RedirectHook =
    std::function<base::Expected<void>(const net::HttpRequest& next, std::span<const net::HttpRequest> via)>;

// Requests of one chain; the answer to the last being a redirect ends it.
inline constexpr std::size_t kMaxRequests = 10;

struct Request {
  const Config* cfg = nullptr;  // must outlive the exchange
  // `cfg->url` parsed, kept by the caller for many exchanges; null: the
  // exchange parses it (and says why it cannot). Must outlive the exchange.
  const net::Url* url = nullptr;
  Credentials creds{};
  std::shared_ptr<net::Network> network{};  // every connection goes through it
  std::string token_id{};                   // this request's entry in the token cache
  std::vector<std::string> secrets{};       // more texts to hide in details
  RedirectHook redirect{};                  // empty: the standard limit only
  // Texts of the answer itself that are secret (values a synthetic step
  // extracts as secret): hidden in this exchange's details as well.
  // `json` is the answer's body as JSON, decoded at most once for the
  // whole exchange and what reads it afterwards.
  std::function<std::vector<std::string>(const assertion::Response&, assertion::LazyJson& json)> answer_secrets{};
};

struct ExchangeResult {
  Result result{};  // status, start, duration, metrics, labels, detail, cause
  std::optional<assertion::Response> response{};  // none without a complete answer
  assertion::LazyJson json{};  // `response`'s body as JSON, decoded when first asked, by the assertions or after
  std::vector<std::string> echoes{};              // texts revealing this exchange's credentials
};

// What an exchange takes from the addon that runs it.
struct Exchanger {
  TokenCache* tokens = nullptr;
  base::Clock* clock = nullptr;       // every time the exchange reads, the token cache's too
  std::shared_ptr<const net::CertPool> roots{};  // null: the system roots
  net::ProxyFunc proxy{};               // empty: the proxy environment variables
  std::shared_ptr<net::CurlHandlePool> handles{};  // null: curl's handles made per exchange
};

// A result for everything the target or the token endpoint did; an error
// only for a request that cannot be built ("build request: ...") or the
// egress guard's ErrBlocked (returned as itself).
base::Expected<ExchangeResult> Exchange(const Exchanger& addon, const base::Context& ctx, const Request& request);

// The status, detail and cause of a complete answer; may add the label
// "failed_assertion".
struct Verdict {
  Status status = Status::kUnknown;
  std::string detail{};
  base::Error cause{};
};
Verdict Classify(base::Duration ttfb, std::map<std::string, std::string>& labels, const Config& cfg,
                 const assertion::Response& response, assertion::LazyJson& json);

}  // namespace rarada::addon::httpcheck
