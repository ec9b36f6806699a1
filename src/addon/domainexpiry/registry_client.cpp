#include "addon/domainexpiry/registry_client.h"

#include <fmt/format.h>

#include "guard/transport.h"
#include "base/text.h"
#include "net/curl_transport.h"
#include "net/url.h"

namespace rarada::addon::domainexpiry {

namespace {

// Requests of one chain; a redirect asked for after this many is refused.
constexpr int kMaxRequests = 3;

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

base::Expected<std::string> ResolveLocation(const std::string& base, const std::string& location) {
  auto from = net::ParseUrl(base);
  if (!from) return base::Fail(from.error());
  if (base::HasPrefix(location, "//")) return from->scheme + ":" + location;
  if (auto absolute = net::ParseUrl(location); absolute && !absolute->scheme.empty() && !absolute->host.empty()) {
    return location;
  }
  const std::string origin = from->scheme + "://" + from->host;
  if (base::HasPrefix(location, "/")) return origin + location;
  std::string path = from->EscapedPath();
  std::size_t slash = path.rfind('/');
  path = slash == std::string::npos ? "/" : path.substr(0, slash + 1);
  return origin + path + location;
}

base::Expected<RegistryClient> RegistryClient::New(std::shared_ptr<net::Network> network,
                                                   const std::string& root_cas_pem) {
  net::CurlTransportOptions options = guard::TransportOptionsFor(std::move(network));
  options.tls.ca_pem = root_cas_pem;
  options.keep_alive = false;
  auto transport = net::CurlTransport::New(std::move(options));
  if (!transport) return base::Fail(transport.error());
  return RegistryClient(std::shared_ptr<net::HttpTransport>(std::move(*transport)));
}

base::Expected<net::HttpResponse> RegistryClient::Get(const base::Context& ctx, const std::string& url,
                                                      const std::string& accept, std::size_t max_body) const {
  net::HttpRequest request;
  request.url = url;
  if (!accept.empty()) request.headers.emplace_back("Accept", accept);
  request.max_body_bytes = max_body;
  for (int made = 1;; ++made) {
    auto response = transport_->RoundTrip(ctx, request);
    if (!response) return response;
    auto location = response->Header("Location");
    if (!IsRedirect(response->status) || !location || location->empty()) return response;
    if (made >= kMaxRequests) return base::Fail(fmt::format("stopped after {} redirects", kMaxRequests));
    auto next = ResolveLocation(request.url, *location);
    if (!next) return base::Fail(next.error());
    auto parsed = net::ParseUrl(*next);
    if (!parsed) return base::Fail(parsed.error());
    if (parsed->scheme != "https") return base::Fail(fmt::format("refusing a redirect to {}", parsed->scheme));
    request.url = std::move(*next);
  }
}

}  // namespace rarada::addon::domainexpiry
