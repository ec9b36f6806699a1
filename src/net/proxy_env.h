// The proxy of a request, chosen from the standard environment variables
// by the rules of Go's httpproxy package, so that the agent honours the
// same settings as the rest of the host's tools: HTTPS_PROXY for https
// URLs, HTTP_PROXY for http URLs, NO_PROXY for the exceptions, each read in
// upper case first and then in lower case; loopback hosts are never proxied.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/ip.h"
#include "net/url.h"

namespace rarada::net {

struct ProxyConfig {
  std::string http_proxy{};
  std::string https_proxy{};
  std::string no_proxy{};
  // REQUEST_METHOD is set: in a CGI program HTTP_PROXY can be a client's
  // "Proxy:" header, so it is refused.
  bool cgi = false;
};

// The value of one environment variable, or none when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Reads the variables through `env`; an empty value counts as unset.
ProxyConfig ProxyConfigFromEnv(const EnvLookup& env);
// The process's own environment.
EnvLookup ProcessEnv();

class ProxySelector {
 public:
  // A proxy value that does not parse as a URL, even with "http://" put in
  // front, is ignored (no proxy for that scheme).
  explicit ProxySelector(const ProxyConfig& config);

  // The proxy for a request to `target`, or none (other schemes, NO_PROXY,
  // loopback hosts). Fails only for an http URL in a CGI environment.
  base::Expected<std::optional<Url>> ProxyFor(const Url& target) const;

 private:
  struct IpMatch {
    IpAddress ip;
    std::string port;  // "" matches every port
  };
  struct DomainMatch {
    std::string suffix;  // with its leading dot
    std::string port;
    bool match_host;  // the bare name (without the dot) matches too
  };
  bool UseProxy(const std::string& host, const std::string& port) const;

  std::optional<Url> http_proxy_;
  std::optional<Url> https_proxy_;
  bool cgi_ = false;
  bool match_all_ = false;
  std::vector<IpPrefix> cidr_matchers_;
  std::vector<IpMatch> ip_matchers_;
  std::vector<DomainMatch> domain_matchers_;
};

}  // namespace rarada::net
