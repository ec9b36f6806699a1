#include "net/curl_transport.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/openssl_start.h"
#include "base/text.h"
#include "net/curl_transfer.h"
#include "net/dns_error.h"
#include "net/host_port.h"
#include "net/http_request_rules.h"
#include "net/idna.h"
#include "net/libcurl_api.h"
#include "net/op_error.h"
#include "net/plain_network.h"
#include "net/proxy_env.h"
#include "net/x509.h"

namespace rarada::net {

base::Expected<void> CurlReady() {
  auto curl = LoadLibCurl();
  if (!curl) return base::Fail(base::Wrap("http", curl.error()));
  static const bool ready = [&] {
    // libcurl brought libcrypto in with it, so this cannot miss it.
    base::StartOpenSsl();
    return (*curl)->curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  }();
  if (!ready) return base::Fail("http: libcurl could not be initialised");
  return {};
}

namespace {

// Kept connections idle longer than this are closed rather than reused.
constexpr auto kIdleLimit = std::chrono::seconds(90);
// Handles (each with its connection cache) kept between requests.
constexpr std::size_t kMaxIdleHandles = 16;
// URLs whose destination is kept worked out: a transport mostly serves a
// few fixed ones (the zarn's), and a check's own stay few as well.
constexpr std::size_t kMaxDestinations = 8;

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The port as written, or the scheme's; Go's dialer refuses the rest with
// this text.
base::Expected<std::uint16_t> PortNumber(const std::string& text, std::uint16_t fallback) {
  if (auto port = RequestPort(text, fallback)) return *port;
  return base::Fail(MakeOpError({.op = "dial", .net = "tcp"}, MakeAddrError("invalid port", text)));
}

std::uint16_t DefaultPort(const std::string& scheme) {
  if (scheme == "https") return 443;
  if (scheme == "socks5") return 1080;
  return 80;
}

// A host as it stands in a URL: an IPv6 address in brackets, its zone
// escaped.
std::string UrlHost(const std::string& host) {
  if (host.find(':') == std::string::npos) return host;
  std::string out = "[";
  for (char c : host) {
    if (c == '%') {
      out += "%25";
    } else {
      out += c;
    }
  }
  return out + "]";
}

base::Error Refused(const base::Error& refused, const std::string& host, std::uint16_t port) {
  return MakeOpError({.op = "dial", .net = "tcp", .addr = JoinHostPort(host, std::to_string(port))},
                     refused ? refused : ErrAddressRefused());
}

// Where a request's URL says it goes, worked out from the URL's text alone.
struct Destination {
  Url url;
  std::string host;  // lower case, no brackets
  std::uint16_t port = 0;
  bool host_is_ip = false;
  std::string key;         // "scheme://host:port", what a kept connection serves
  std::string target_url;  // what curl requests: the key and the request target
};

base::Expected<Destination> DestinationOf(std::string_view text, const Url* parsed) {
  Destination dest;
  if (parsed != nullptr) {
    dest.url = *parsed;
  } else {
    auto url = ParseUrl(text);
    if (!url) return base::Fail(url.error());
    dest.url = std::move(*url);
  }
  if (dest.url.scheme != "http" && dest.url.scheme != "https") {
    return base::Fail("unsupported protocol scheme " + base::Quote(dest.url.scheme));
  }
  const std::string written = dest.url.Hostname();
  if (written.empty()) return base::Fail("http: no Host in request URL");
  auto ascii = HostToAscii(written);
  if (!ascii) return base::Fail(base::Wrap("http", ascii.error()));
  if (*ascii != written) {
    // The proxy choice and everything after it see the name DNS knows.
    const std::string port = dest.url.Port();
    dest.url.host = port.empty() ? *ascii : *ascii + ":" + port;
  }
  dest.host = Lower(*ascii);
  auto port = PortNumber(dest.url.Port(), DefaultPort(dest.url.scheme));
  if (!port) return base::Fail(port.error());
  dest.port = *port;
  dest.host_is_ip = IsIpLiteral(dest.host);
  dest.key = dest.url.scheme + "://" + UrlHost(dest.host) + ":" + std::to_string(dest.port);
  dest.target_url = dest.key + dest.url.RequestTarget();
  return dest;
}

}  // namespace

bool IsCertificateRejection(const base::Error& err) {
  const auto* tls = base::As<TlsHandshakeError>(err);
  return tls != nullptr && tls->certificate;
}

const base::Error& ErrAddressRefused() {
  static const base::Error err = base::Error::New("refusing to connect to an address outside the allowed set");
  return err;
}

class CurlHandlePool {
 public:
  base::Expected<std::unique_ptr<curl::Handle>> Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto handle = std::move(idle_.back());
        idle_.pop_back();
        return handle;
      }
    }
    return curl::Handle::New();
  }

  void Put(std::unique_ptr<curl::Handle> handle) {
    std::unique_lock lock(mu_);
    if (idle_.size() >= kMaxIdleHandles) {
      lock.unlock();
      return;  // `handle` is released outside the lock
    }
    idle_.push_back(std::move(handle));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<curl::Handle>> idle_;
};

std::shared_ptr<CurlHandlePool> NewCurlHandlePool() { return std::make_shared<CurlHandlePool>(); }

ProxyFunc EnvironmentProxy() {
  auto selector = std::make_shared<const ProxySelector>(ProxyConfigFromEnv(ProcessEnv()));
  return [selector](const Url& target) { return selector->ProxyFor(target); };
}

struct CurlTransport::Impl {
  std::shared_ptr<Network> network;
  std::function<bool(const IpAddress&)> allowed;
  std::function<base::Expected<std::vector<IpAddress>>(const base::Context&, std::string_view)> unfiltered_lookup;
  base::Error refused;
  ProxyFunc proxy;
  TlsOptions tls;
  bool keep_alive = true;
  bool decode_gzip = false;
  std::shared_ptr<CurlHandlePool> pool;  // only without keep-alive

  struct Idle {
    std::string key;
    std::unique_ptr<curl::Handle> handle;
    base::MonoTime since;
  };
  std::mutex mu;
  std::vector<Idle> idle;  // oldest first

  // The destinations of the URLs served last, by their text, for a
  // transport with kept connections: one without is mostly made for a
  // single exchange, and keeps none. A URL with user information is worked
  // out anew each time rather than kept.
  std::mutex destinations_mu;
  std::vector<std::pair<std::string, std::shared_ptr<const Destination>>> destinations;
  std::size_t next_replaced = 0;

  base::Expected<std::shared_ptr<const Destination>> Where(const std::string& url, const Url* parsed) {
    if (keep_alive) {
      std::lock_guard lock(destinations_mu);
      for (const auto& [text, dest] : destinations) {
        if (text == url) return dest;
      }
    }
    auto made = DestinationOf(url, parsed);
    if (!made) return base::Fail(made.error());
    auto dest = std::make_shared<const Destination>(std::move(*made));
    if (!keep_alive || dest->url.has_user) return dest;
    std::lock_guard lock(destinations_mu);
    if (destinations.size() < kMaxDestinations) {
      destinations.emplace_back(url, dest);
    } else {
      destinations[next_replaced] = {url, dest};
      next_replaced = (next_replaced + 1) % kMaxDestinations;
    }
    return dest;
  }

  // A kept handle that last served `key`, else a new one; `kept_key` is
  // then the key to put it back under, the entry's own text where there
  // was one, so that a request on a kept connection copies no key.
  base::Expected<std::unique_ptr<curl::Handle>> Take(const std::string& key, std::string& kept_key,
                                                     base::MonoTime now) {
    if (pool) return pool->Take();
    std::vector<Idle> expired;
    std::unique_ptr<curl::Handle> found;
    {
      std::lock_guard lock(mu);
      auto stale = std::stable_partition(idle.begin(), idle.end(),
                                         [&](const Idle& entry) { return now - entry.since < kIdleLimit; });
      std::move(stale, idle.end(), std::back_inserter(expired));
      idle.erase(stale, idle.end());
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if (it->key != key) continue;
        found = std::move(it->handle);
        kept_key = std::move(it->key);
        idle.erase(std::next(it).base());
        break;
      }
    }
    if (found) return found;
    kept_key = key;
    return curl::Handle::New();
  }

  void Put(std::string key, std::unique_ptr<curl::Handle> handle, base::MonoTime now) {
    if (pool) {
      pool->Put(std::move(handle));
      return;
    }
    std::vector<Idle> evicted;
    std::lock_guard lock(mu);
    idle.push_back({std::move(key), std::move(handle), now});
    while (idle.size() > kMaxIdleHandles) {
      evicted.push_back(std::move(idle.front()));
      idle.erase(idle.begin());
    }
  }

  // Resolves `host` through the network and keeps the allowed addresses.
  base::Expected<std::vector<IpAddress>> Resolve(const base::Context& ctx, const std::string& host,
                                                 std::uint16_t port) {
    auto addrs = network->LookupIPAddr(ctx, host);
    if (!addrs) return base::Fail(MakeOpError({.op = "dial", .net = "tcp"}, addrs.error()));
    if (addrs->empty()) return base::Fail(MakeOpError({.op = "dial", .net = "tcp"}, NotFoundError(host)));
    if (allowed) {
      std::erase_if(*addrs, [&](const IpAddress& ip) { return !allowed(ip); });
      if (addrs->empty()) return base::Fail(Refused(refused, host, port));
    }
    return addrs;
  }

  // Before a proxy is trusted with a guarded request, the target itself is
  // judged: the proxy resolves on its own and may pick any address the name
  // has, so one refused address (or a refused IP literal) ends it here. A
  // name that does not resolve here may still be known to the proxy.
  base::Expected<void> JudgeProxiedTarget(const base::Context& ctx, const std::string& host, std::uint16_t port) {
    if (!allowed) return {};
    base::Expected<std::vector<IpAddress>> addrs = std::vector<IpAddress>();
    if (auto literal = ParseIp(host)) {
      addrs->push_back(literal->To16());
    } else {
      addrs = unfiltered_lookup ? unfiltered_lookup(ctx, host) : network->LookupIPAddr(ctx, host);
    }
    if (!addrs) {
      const auto* dns = base::As<DnsError>(addrs.error());
      if (dns != nullptr && dns->is_not_found) return {};
      return base::Fail(MakeOpError({.op = "dial", .net = "tcp"}, addrs.error()));
    }
    if (std::any_of(addrs->begin(), addrs->end(), [&](const IpAddress& ip) { return !allowed(ip); })) {
      return base::Fail(Refused(refused, host, port));
    }
    return {};
  }
};

CurlTransport::CurlTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CurlTransport::~CurlTransport() = default;

base::Expected<std::unique_ptr<CurlTransport>> CurlTransport::New(CurlTransportOptions options) {
  if (auto ready = CurlReady(); !ready) return base::Fail(ready.error());
  if (options.tls.client_cert_pem.empty() != options.tls.client_key_pem.empty()) {
    return base::Fail("http: a client certificate needs both its chain and its key");
  }
  if (options.tls.roots && !options.tls.ca_pem.empty()) {
    return base::Fail("http: roots are given either parsed or as PEM, not both");
  }
  if (options.tls.client_certificate && !options.tls.client_cert_pem.empty()) {
    return base::Fail("http: a client certificate is given either parsed or as PEM, not both");
  }
  if (!options.tls.ca_pem.empty()) {
    auto pool = CertPool::New();
    if (!pool->AppendCertsFromPem(options.tls.ca_pem)) return base::Fail("http: no certificate in the given roots");
    options.tls.roots = std::move(pool);
    options.tls.ca_pem.clear();
  }
  auto impl = std::make_unique<Impl>();
  impl->network = options.network ? std::move(options.network) : std::make_shared<PlainNetwork>();
  impl->allowed = std::move(options.allowed);
  impl->unfiltered_lookup = std::move(options.unfiltered_lookup);
  impl->refused = std::move(options.refused);
  impl->proxy = options.proxy ? std::move(options.proxy) : EnvironmentProxy();
  impl->tls = std::move(options.tls);
  impl->keep_alive = options.keep_alive;
  impl->decode_gzip = options.decode_gzip;
  if (!options.keep_alive) impl->pool = std::move(options.handles);
  return std::unique_ptr<CurlTransport>(new CurlTransport(std::move(impl)));
}

base::Expected<HttpResponse> CurlTransport::RoundTrip(const base::Context& ctx, const HttpRequest& request) {
  const base::MonoTime start = ctx.GetClock().MonoNow();
  if (auto ok = CheckRequestFields(request); !ok) return base::Fail(ok.error());
  auto where = impl_->Where(request.url, request.parsed_url);
  if (!where) return base::Fail(where.error());
  const Destination& dest = **where;
  const std::string& host = dest.host;

  auto ended = [&ctx]() -> base::Error { return ctx.Done() ? ctx.Err() : ErrHttpTimeout(); };
  if (ctx.Done()) return base::Fail(ended());
  auto proxy = impl_->proxy(dest.url);
  if (!proxy) return base::Fail(proxy.error());

  // The request's own bound: a context that ends at it, on the caller's
  // clock, for its lookups as well as its transfer. On the system clock
  // the transfer's poll ends at it by itself, with no call armed.
  base::Context rctx = ctx;
  base::CancelFunc cancel;
  if (request.timeout > base::Duration::zero()) std::tie(rctx, cancel) = base::WithTimeout(ctx, request.timeout);
  struct CancelOnExit {
    base::CancelFunc& fn;
    ~CancelOnExit() {
      if (fn) fn();
    }
  } cancel_on_exit{cancel};
  if (rctx.Done()) return base::Fail(ended());

  curl::Route route;
  route.url = dest.target_url;
  // What a kept connection serves: the destination's own key, or that
  // key by way of the proxy.
  std::string proxied_key;
  bool proxied = proxy->has_value();
  if (proxied) {
    const Url& via = **proxy;
    route.connect_host = Lower(via.Hostname());
    if (route.connect_host.empty()) return base::Fail("http: proxy URL has no host");
    auto proxy_port = PortNumber(via.Port(), DefaultPort(via.scheme));
    if (!proxy_port) return base::Fail(proxy_port.error());
    route.connect_port = *proxy_port;
    // socks5h: the proxy resolves the target, as with the other proxies.
    std::string scheme = via.scheme == "socks5" ? "socks5h" : via.scheme;
    route.proxy = scheme + "://" + UrlHost(route.connect_host) + ":" + std::to_string(route.connect_port);
    route.proxy_auth = via.has_user;
    route.proxy_username = via.username;
    route.proxy_password = via.password;
    proxied_key = dest.key + " via " + route.proxy + " as " + via.username;
    if (auto judged = impl_->JudgeProxiedTarget(rctx, host, dest.port); !judged) {
      if (rctx.Done()) return base::Fail(ended());
      return base::Fail(judged.error());
    }
    route.connect_host_is_ip = IsIpLiteral(route.connect_host);
  } else {
    route.connect_host = host;
    route.connect_port = dest.port;
    route.connect_host_is_ip = dest.host_is_ip;
  }
  auto addrs = impl_->Resolve(rctx, route.connect_host, route.connect_port);
  if (!addrs) {
    if (rctx.Done()) return base::Fail(ended());
    if (proxied) return base::Fail(MakeOpError({.op = "proxyconnect", .net = "tcp"}, addrs.error()));
    return base::Fail(addrs.error());
  }
  route.addresses = std::move(*addrs);

  const std::string& key = proxied ? proxied_key : dest.key;
  std::string kept_key;
  auto handle = impl_->Take(key, kept_key, ctx.GetClock().MonoNow());
  if (!handle) return base::Fail(handle.error());
  curl::Policy policy{.tls = &impl_->tls,
                      .keep_alive = impl_->keep_alive,
                      .decode_gzip = impl_->decode_gzip,
                      .allowed = &impl_->allowed,
                      .refused = impl_->refused};
  auto response = curl::RunTransfer(**handle, rctx, request, route, policy, start, ended);
  impl_->Put(std::move(kept_key), std::move(*handle), ctx.GetClock().MonoNow());
  return response;
}

}  // namespace rarada::net
