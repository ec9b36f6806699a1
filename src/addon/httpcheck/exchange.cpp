#include "addon/httpcheck/exchange.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <optional>

#include "base/format.h"
#include "guard/blocked.h"
#include "guard/transport.h"
#include "addon/httpcheck/failure.h"
#include "addon/httpcheck/token.h"
#include "addon/httpcheck/tracer.h"
#include "metric/metric.h"
#include "base/text.h"
#include "net/http1_response.h"
#include "net/http_request_rules.h"
#include "net/trace.h"
#include "net/url.h"
#include "net/x509.h"

namespace rarada::addon::httpcheck {

namespace {

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// `host` is `initial` or a name below it.
bool IsDomainOrSubdomain(const std::string& host, const std::string& initial) {
  if (host == initial) return true;
  return host.size() > initial.size() && host.ends_with(initial) && host[host.size() - initial.size() - 1] == '.';
}

bool IsCredentialHeader(const std::string& name) {
  std::string lower = base::AsciiLower(name);
  return lower == "authorization" || lower == "www-authenticate" || lower == "cookie" || lower == "cookie2";
}

// The request a redirect asks for: 301, 302 and 303 turn a method other
// than GET and HEAD into a bodiless GET, 307 and 308 repeat method and
// body. The first request's fields come along, but credentials and
// cookies stay behind once the chain leaves the first host (and its
// subdomains) or steps down from https to http.
struct Chain {
  net::HttpRequest first;
  std::string first_host;
  bool credentials_dropped = false;

  net::HttpRequest Next(const net::HttpRequest& current, int status, std::string url, const net::Url& parsed,
                        const std::string& current_scheme) {
    net::HttpRequest next = current;
    next.url = std::move(url);
    next.parsed_url = nullptr;
    next.headers = first.headers;
    if (status == 301 || status == 302 || status == 303) {
      if (next.method != "GET" && next.method != "HEAD") {
        next.method = "GET";
        next.body.clear();
      }
    }
    std::string host = base::AsciiLower(parsed.Hostname());
    if (!IsDomainOrSubdomain(host, first_host) || (current_scheme == "https" && parsed.scheme == "http")) {
      credentials_dropped = true;
    }
    if (credentials_dropped) std::erase_if(next.headers, [](const auto& f) { return IsCredentialHeader(f.first); });
    return next;
  }
};

ExchangeResult SendFailed(const Tracer& tracer, base::Clock& clock, base::WallTime started, base::MonoTime start,
                          const base::Error& err, std::vector<std::string> echoes) {
  ExchangeResult x;
  Result& r = x.result;
  r.status = Status::kDown;
  r.started_at = started;
  const base::MonoTime now = clock.MonoNow();
  r.duration = now - start;
  r.metrics = tracer.Metrics(start, now, 0);
  r.detail = RequestFailure(err);
  r.err = err;
  x.echoes = std::move(echoes);
  return x;
}

// The first request of the chain, before any credentials are set on it.
base::Expected<net::HttpRequest> BuildRequest(const Config& cfg) {
  if (!net::IsHttpToken(cfg.method)) {
    return base::Fail(base::Errorf("build request: {}",
                                   base::Error::New("net/http: invalid method " + base::Quote(cfg.method))));
  }
  net::HttpRequest req;
  req.method = cfg.method;
  req.url = cfg.url;
  req.body = cfg.body;
  req.max_body_bytes = assertion::kMaxBodyBytes;
  for (const auto& [name, value] : cfg.headers) SetHeader(req.headers, net::CanonicalHeaderKey(name), value);
  return req;
}

// A transport of this exchange's own, through the request's network: the
// target and the token endpoint are both reached through it.
base::Expected<std::unique_ptr<net::CurlTransport>> NewTransport(const Exchanger& addon, const Request& request,
                                                                 const net::Url& url) {
  net::CurlTransportOptions options = guard::TransportOptionsFor(request.network);
  options.proxy = addon.proxy;
  options.keep_alive = false;
  options.decode_gzip = true;
  options.handles = addon.handles;
  options.tls.roots = addon.roots;
  if (!addon.roots &&
      (url.scheme == "https" || base::HasPrefix(base::AsciiLower(request.cfg->auth.oauth.token_url), "https:"))) {
    // The system's roots are read once per process; reading them here, not
    // inside the first handshake, keeps that cost out of tls_ms and keeps
    // the peer from waiting for our hello meanwhile.
    (void)net::CertPool::System();
  }
  options.tls.client_certificate = request.creds.cert;
  return net::CurlTransport::New(std::move(options));
}

// The access token an OAuth request carries; "" for every other mode.
base::Expected<std::string> AccessToken(const Exchanger& addon, const base::Context& ctx,
                                        net::HttpTransport& transport, const Request& request) {
  if (request.creds.mode != AuthMode::kOAuthClientCredentials) return std::string();
  return Token(*addon.tokens, *addon.clock, ctx, transport, request.token_id, request.creds.secret,
               request.cfg->auth.oauth);
}

ExchangeResult TokenFailed(const Exchanger& addon, const Request& request, const base::Error& err) {
  ExchangeResult x;
  x.result.status = Status::kDown;
  x.result.started_at = addon.clock->Now();
  x.result.detail = err.Text();
  x.result.err = err;
  x.echoes = Echoes(request.creds, "");
  return x;
}

// Sends `req` and follows the redirects the configuration allows; the last
// answer, or why the chain ended without one.
base::Expected<net::HttpResponse> FollowChain(const Exchanger& addon, const base::Context& traced,
                                              net::HttpTransport& transport, Tracer& tracer, const Request& request,
                                              net::HttpRequest req, const net::Url& url) {
  // The chain's copies of the requests are made only once an answer is a
  // redirect to follow; until then `req` is still the first request.
  std::optional<Chain> chain;
  std::vector<net::HttpRequest> via;
  std::string scheme = url.scheme;
  for (;;) {
    const base::MonoTime sent = addon.clock->MonoNow();
    base::Expected<net::HttpResponse> answer = transport.RoundTrip(traced, req);
    if (!answer) return answer;
    tracer.Answered(sent, *answer);
    if (!request.cfg->follow_redirects || !IsRedirect(answer->status)) return answer;
    auto location = answer->Header("Location");
    if (!location) return answer;
    if (!chain) chain.emplace(Chain{req, base::AsciiLower(url.Hostname())});
    via.push_back(req);
    if (via.size() >= kMaxRequests) return base::Fail(fmt::format("stopped after {} redirects", kMaxRequests));
    auto current = net::ParseUrl(req.url);
    auto next_url = current ? net::ResolveReference(*current, *location) : base::Expected<std::string>(base::Fail(current.error()));
    auto parsed = next_url ? net::ParseUrl(*next_url) : base::Expected<net::Url>(base::Fail(next_url.error()));
    if (!parsed) {
      return base::Fail(base::Errorf("failed to parse Location header {}: {}", base::Quote(*location), parsed.error()));
    }
    net::HttpRequest next = chain->Next(req, answer->status, *next_url, *parsed, scheme);
    if (request.redirect) {
      if (auto ok = request.redirect(next, via); !ok) return base::Fail(ok.error());
    }
    scheme = parsed->scheme;
    req = std::move(next);
  }
}

// The result of a complete answer: its metrics and labels, and the verdict
// on it with every secret of the exchange hidden.
ExchangeResult Judge(const Request& request, const Tracer& tracer, base::WallTime started, base::MonoTime start,
                     base::MonoTime end, net::HttpResponse answer, std::vector<std::string> echoes) {
  ExchangeResult x;
  Result& r = x.result;
  r.started_at = started;
  r.duration = end - start;
  r.metrics = tracer.Metrics(start, end, answer.body.size());
  r.labels["status_code"] = std::to_string(answer.status);
  x.echoes = echoes;
  if (answer.body_error) {
    r.status = Status::kDown;
    r.detail = "response body could not be read";
    r.err = answer.body_error;
    return x;
  }
  assertion::Response resp;
  resp.status = answer.status;
  resp.header = std::move(answer.headers);
  for (auto& field : resp.header) field.first = net::CanonicalHeaderKey(field.first);
  resp.body = std::move(answer.body);
  resp.truncated = answer.body_truncated;
  resp.total = end - start;
  resp.secrets = std::move(echoes);
  resp.secrets.insert(resp.secrets.end(), request.secrets.begin(), request.secrets.end());
  if (request.answer_secrets) {
    std::vector<std::string> found = request.answer_secrets(resp, x.json);
    resp.secrets.insert(resp.secrets.end(), found.begin(), found.end());
  }
  Verdict verdict = Classify(tracer.Ttfb(start), r.labels, *request.cfg, resp, x.json);
  r.status = verdict.status;
  r.detail = std::move(verdict.detail);
  r.err = std::move(verdict.cause);
  x.response = std::move(resp);
  return x;
}

}  // namespace

Verdict Classify(base::Duration ttfb, std::map<std::string, std::string>& labels, const Config& cfg,
                 const assertion::Response& response, assertion::LazyJson& json) {
  auto down = [](std::string detail) {
    base::Error cause = base::Error::New(detail);
    return Verdict{Status::kDown, std::move(detail), std::move(cause)};
  };
  if (!cfg.expect_status.empty() &&
      std::find(cfg.expect_status.begin(), cfg.expect_status.end(), response.status) == cfg.expect_status.end()) {
    return down(fmt::format("unexpected status {}", response.status));
  }
  if (cfg.body_matches &&
      !assertion::PatternMatches(*cfg.body_matches, response.body)) {
    return down("response body did not match the expected pattern");
  }
  if (auto failed = assertion::Evaluate(cfg.assertions, response, json)) {
    labels["failed_assertion"] = std::to_string(failed->index);
    return down(failed->detail);
  }
  if (cfg.max_ttfb > base::Duration::zero() && ttfb > cfg.max_ttfb) {
    return Verdict{Status::kDegraded, fmt::format("first byte after {}, budget {}", metric::Human(ttfb), cfg.max_ttfb),
                   {}};
  }
  return Verdict{Status::kUp, fmt::format("status {} in {}", response.status, metric::Human(ttfb)), {}};
}

base::Expected<ExchangeResult> Exchange(const Exchanger& addon, const base::Context& ctx, const Request& request) {
  std::optional<net::Url> parsed_here;
  const net::Url* url = request.url;
  if (url == nullptr) {
    auto parsed = net::ParseUrl(request.cfg->url);
    if (!parsed) return base::Fail(base::Errorf("build request: {}", parsed.error()));
    url = &parsed_here.emplace(std::move(*parsed));
  }
  auto req = BuildRequest(*request.cfg);
  if (!req) return base::Fail(req.error());
  req->parsed_url = url;
  auto transport = NewTransport(addon, request, *url);
  if (!transport) return base::Fail(transport.error());

  auto access_token = AccessToken(addon, ctx, **transport, request);
  if (!access_token) {
    if (base::As<TokenError>(access_token.error()) == nullptr) return base::Fail(access_token.error());
    return TokenFailed(addon, request, access_token.error());
  }
  Authorize(req->headers, request.creds, *access_token);
  std::vector<std::string> echoes = Echoes(request.creds, *access_token);

  Tracer tracer(*addon.clock);
  base::Context traced = net::WithTrace(ctx, tracer.Hooks());
  const base::WallTime started = addon.clock->Now();
  const base::MonoTime start = addon.clock->MonoNow();
  auto answer = FollowChain(addon, traced, **transport, tracer, request, std::move(*req), *url);
  if (!answer) {
    if (base::Is(answer.error(), guard::ErrBlocked())) return base::Fail(guard::ErrBlocked());
    return SendFailed(tracer, *addon.clock, started, start, answer.error(), std::move(echoes));
  }
  if (answer->status == 401 && request.creds.mode == AuthMode::kOAuthClientCredentials) {
    addon.tokens->Evict(request.token_id);
  }
  const base::MonoTime end = addon.clock->MonoNow();
  return Judge(request, tracer, started, start, end, std::move(*answer), std::move(echoes));
}

}  // namespace rarada::addon::httpcheck
