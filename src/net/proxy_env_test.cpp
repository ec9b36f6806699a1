#include "net/proxy_env.h"

#include <gtest/gtest.h>

#include <map>

namespace rarada::net {
namespace {

EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ProxyConfigFromEnvTest, ReadsUpperCaseFirstThenLowerCase) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    ProxyConfig want;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, {}},
      {"upper case", {{"HTTP_PROXY", "a"}, {"HTTPS_PROXY", "b"}, {"NO_PROXY", "c"}}, {"a", "b", "c", false}},
      {"lower case", {{"http_proxy", "a"}, {"https_proxy", "b"}, {"no_proxy", "c"}}, {"a", "b", "c", false}},
      {"both: upper wins",
       {{"HTTP_PROXY", "A"}, {"http_proxy", "a"}, {"HTTPS_PROXY", "B"}, {"https_proxy", "b"}, {"NO_PROXY", "C"},
        {"no_proxy", "c"}},
       {"A", "B", "C", false}},
      {"empty upper falls back to lower", {{"HTTP_PROXY", ""}, {"http_proxy", "a"}}, {"a", "", "", false}},
      {"CGI", {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "a"}}, {"a", "", "", true}},
      {"empty REQUEST_METHOD is no CGI", {{"REQUEST_METHOD", ""}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyConfig got = ProxyConfigFromEnv(FakeEnv(c.env));
    EXPECT_EQ(got.http_proxy, c.want.http_proxy);
    EXPECT_EQ(got.https_proxy, c.want.https_proxy);
    EXPECT_EQ(got.no_proxy, c.want.no_proxy);
    EXPECT_EQ(got.cgi, c.want.cgi);
  }
}

// The proxy's URL without user information, or "<none>".
std::string Choose(const ProxyConfig& config, const std::string& target) {
  auto url = ParseUrl(target);
  if (!url) return "bad target: " + url.error().Text();
  auto proxy = ProxySelector(config).ProxyFor(*url);
  if (!proxy) return "error: " + proxy.error().Text();
  if (!proxy->has_value()) return "<none>";
  return (*proxy)->Redacted();
}

TEST(ProxySelectorTest, ChoosesByScheme) {
  struct Case {
    ProxyConfig config;
    std::string target;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "http://example.com/", "<none>"},
      {{.http_proxy = "127.0.0.1:8080"}, "http://example.com/", "http://127.0.0.1:8080"},
      {{.http_proxy = "cache.corp.example.com:1234"}, "http://example.com/", "http://cache.corp.example.com:1234"},
      {{.http_proxy = "cache.corp.example.com"}, "http://example.com/", "http://cache.corp.example.com"},
      {{.http_proxy = "https://cache.corp.example.com"}, "http://example.com/", "https://cache.corp.example.com"},
      {{.http_proxy = "HTTP://127.0.0.1:8080"}, "http://example.com/", "http://127.0.0.1:8080"},
      {{.http_proxy = "socks5://127.0.0.1"}, "http://example.com/", "socks5://127.0.0.1"},
      {{.http_proxy = "http://user:secret@proxy:3128"}, "http://example.com/", "http://proxy:3128"},
      // Each scheme has its own proxy; https never falls back to HTTP_PROXY.
      {{.http_proxy = "http.proxy.tld", .https_proxy = "secure.proxy.tld"}, "http://insecure.tld/",
       "http://http.proxy.tld"},
      {{.http_proxy = "http.proxy.tld", .https_proxy = "secure.proxy.tld"}, "https://secure.tld/",
       "http://secure.proxy.tld"},
      {{.http_proxy = "http.proxy.tld", .https_proxy = "https://secure.proxy.tld"}, "https://secure.tld/",
       "https://secure.proxy.tld"},
      {{.http_proxy = "http.proxy.tld"}, "https://secure.tld/", "<none>"},
      {{.https_proxy = "secure.proxy.tld"}, "http://insecure.tld/", "<none>"},
      {{.http_proxy = "proxy", .https_proxy = "proxy"}, "ftp://example.com/", "<none>"},
      // A value that is no URL even as "http://..." is ignored.
      {{.http_proxy = "bad host:3128"}, "http://example.com/", "<none>"},
      // HTTP_PROXY may come from a client's header in a CGI program.
      {{.http_proxy = "http://10.1.2.3:8080", .cgi = true}, "http://example.com/",
       "error: refusing to use HTTP_PROXY value in CGI environment"},
      {{.https_proxy = "https://secure.proxy.tld", .cgi = true}, "https://secure.tld/", "https://secure.proxy.tld"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.http_proxy + " | " + c.config.https_proxy + " | " + c.target);
    EXPECT_EQ(Choose(c.config, c.target), c.want);
  }
}

TEST(ProxySelectorTest, NoProxyAndLoopbackAreNeverProxied) {
  const std::string no_proxy =
      "foobar.com, .barbaz.net, *.wildcard.io, 192.168.1.1, 192.168.1.2:81, 192.168.1.3:80, 10.0.0.0/30, "
      "2001:db8::52:0:1, [2001:db8::52:0:3]:80, 2002:db8:a::45/64, ports.example:8080, UPPER.example";
  struct Case {
    std::string target;
    bool proxied;
  };
  const std::vector<Case> cases = {
      {"http://localhost/", false},
      {"http://LocalHost:8080/", false},
      {"http://127.0.0.1/", false},
      {"http://127.0.0.2/", false},
      {"http://[::1]/", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"http://[::2]/", true},
      {"http://local.localhost/", true},
      {"http://localhost.net/", true},
      {"http://192.168.1.1/", false},
      {"http://192.168.1.2/", true},  // the entry names port 81
      {"http://192.168.1.2:81/", false},
      {"http://192.168.1.3/", false},
      {"http://192.168.1.4/", true},
      {"http://10.0.0.2/", false},
      {"http://10.0.0.4/", true},
      {"http://[2001:db8::52:0:1]/", false},
      {"http://[2001:db8::52:0:2]/", true},
      {"http://[2001:db8::52:0:3]/", false},
      {"http://[2001:db8::52:0:3]:443/", true},
      {"http://[2002:db8:a::123]/", false},
      {"http://[fe80::424b:c8be:1643:a1b6]/", true},
      {"http://barbaz.net/", true},
      {"http://www.barbaz.net/", false},
      {"http://foobar.com/", false},
      {"http://FOOBAR.com/", false},
      {"http://www.foobar.com/", false},
      {"http://foofoobar.com/", true},
      {"http://baz.com/", true},
      {"http://barbarbaz.net/", true},
      {"http://wildcard.io/", true},
      {"http://nested.wildcard.io/", false},
      {"http://awildcard.io/", true},
      {"http://ports.example/", true},
      {"http://ports.example:8080/", false},
      {"http://upper.example/", false},
  };
  ProxyConfig config{.http_proxy = "proxy.corp:3128", .no_proxy = no_proxy};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(Choose(config, c.target), c.proxied ? "http://proxy.corp:3128" : "<none>");
  }
}

TEST(ProxySelectorTest, NoProxyDefaultPortsAndStar) {
  struct Case {
    std::string no_proxy;
    std::string target;
    bool proxied;
  };
  const std::vector<Case> cases = {
      {"example.com:443", "https://example.com/", false},
      {"example.com:443", "http://example.com/", true},
      {"example.com:80", "http://example.com/", false},
      {"*", "https://anything.example/", false},
      {"*", "https://10.9.8.7/", false},
      {"example.com", "http://example.com/", false},
      {".example.com", "http://example.com/", true},
      {"ample.com", "http://example.com/", true},
      {".foo.com", "http://example.com/", true},
      {" , ,:80, ", "http://example.com/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.no_proxy + " | " + c.target);
    ProxyConfig config{.http_proxy = "proxy", .https_proxy = "proxy", .no_proxy = c.no_proxy};
    EXPECT_EQ(Choose(config, c.target), c.proxied ? "http://proxy" : "<none>");
  }
}

}  // namespace
}  // namespace rarada::net
