#include "net/proxy_env.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "base/text.h"
#include "net/host_port.h"

namespace rarada::net {

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string FirstSet(const EnvLookup& env, const std::string& upper, const std::string& lower) {
  for (const auto* name : {&upper, &lower}) {
    if (auto value = env(*name); value && !value->empty()) return *value;
  }
  return "";
}

// A full URL of scheme http, https or socks5, or "host[:port]" read as an
// http URL; anything else is no proxy.
std::optional<Url> ParseProxy(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto url = ParseUrl(text);
  if (!url || (url->scheme != "http" && url->scheme != "https" && url->scheme != "socks5")) {
    if (auto with_scheme = ParseUrl("http://" + text)) return *with_scheme;
  }
  if (!url) return std::nullopt;
  return *url;
}

const char* DefaultPort(const std::string& scheme) {
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return "";
}

}  // namespace

ProxyConfig ProxyConfigFromEnv(const EnvLookup& env) {
  ProxyConfig config;
  config.http_proxy = FirstSet(env, "HTTP_PROXY", "http_proxy");
  config.https_proxy = FirstSet(env, "HTTPS_PROXY", "https_proxy");
  config.no_proxy = FirstSet(env, "NO_PROXY", "no_proxy");
  auto method = env("REQUEST_METHOD");
  config.cgi = method && !method->empty();
  return config;
}

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

ProxySelector::ProxySelector(const ProxyConfig& config)
    : http_proxy_(ParseProxy(config.http_proxy)), https_proxy_(ParseProxy(config.https_proxy)), cgi_(config.cgi) {
  for (const std::string& entry : base::Split(config.no_proxy, ",")) {
    std::string p = Lower(base::TrimSpace(entry));
    if (p.empty()) continue;
    if (p == "*") {
      match_all_ = true;
      return;
    }
    if (auto prefix = ParsePrefix(p)) {
      cidr_matchers_.push_back(*prefix);
      continue;
    }
    std::string host = p;
    std::string port;
    if (auto split = SplitHostPort(p)) {
      if (split->host.empty()) continue;  // ":80" names no host
      host = split->host;
      port = split->port;
    }
    if (auto ip = ParseIp(host)) {
      ip_matchers_.push_back({ip->To16(), port});
      continue;
    }
    // "example.com" matches itself and its subdomains; ".example.com" and
    // "*.example.com" only the subdomains.
    if (host.starts_with("*.")) host.erase(0, 1);
    bool match_host = false;
    if (host[0] != '.') {
      match_host = true;
      host.insert(0, ".");
    }
    domain_matchers_.push_back({host, port, match_host});
  }
}

bool ProxySelector::UseProxy(const std::string& raw_host, const std::string& port) const {
  std::string host = Lower(base::TrimSpace(raw_host));
  if (host == "localhost") return false;
  auto ip = ParseIp(host);
  if (ip && ip->IsLoopback()) return false;
  if (match_all_) return false;
  if (ip) {
    IpAddress ip16 = ip->To16();
    for (const auto& prefix : cidr_matchers_) {
      if (prefix.Contains(*ip)) return false;
    }
    for (const auto& m : ip_matchers_) {
      if (std::ranges::equal(m.ip.bytes(), ip16.bytes()) && (m.port.empty() || m.port == port)) return false;
    }
  }
  for (const auto& m : domain_matchers_) {
    bool name_matches = host.ends_with(m.suffix) || (m.match_host && host == std::string_view(m.suffix).substr(1));
    if (name_matches && (m.port.empty() || m.port == port)) return false;
  }
  return true;
}

base::Expected<std::optional<Url>> ProxySelector::ProxyFor(const Url& target) const {
  const std::optional<Url>* proxy = nullptr;
  if (target.scheme == "https") {
    proxy = &https_proxy_;
  } else if (target.scheme == "http") {
    proxy = &http_proxy_;
    if (proxy->has_value() && cgi_) {
      return base::Fail("refusing to use HTTP_PROXY value in CGI environment");
    }
  }
  if (proxy == nullptr || !proxy->has_value()) return std::optional<Url>{};
  std::string port = target.Port();
  if (port.empty()) port = DefaultPort(target.scheme);
  if (!UseProxy(target.Hostname(), port)) return std::optional<Url>{};
  return *proxy;
}

}  // namespace rarada::net
