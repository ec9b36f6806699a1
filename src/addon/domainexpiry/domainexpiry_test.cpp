// The whole check against registries of the test's own: an HTTPS server on
// loopback with a certificate from a test authority (given as the only trust
// root) plays IANA's bootstrap file, the RDAP services and a registrar; a
// loopback listener plays a WHOIS server.
#include "addon/domainexpiry/domainexpiry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "guard/guard.h"
#include "base/rfc3339.h"
#include "net/test_listener.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_proxy.h"

namespace rarada::addon::domainexpiry {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const base::WallTime kNow = base::ParseRfc3339("2030-01-01T00:00:00Z").value();

std::string Rfc3339(base::WallTime t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(secs)};
  std::chrono::hh_mm_ss time{secs - std::chrono::floor<std::chrono::days>(secs)};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

// An RDAP domain record with these events ("action" -> date) and links.
std::string Record(const std::vector<std::pair<std::string, base::WallTime>>& events, const std::string& links = "") {
  std::string out = R"({"objectClassName": "domain", "events": [)";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0) out += ",";
    out += fmt::format(R"({{"eventAction": "{}", "eventDate": "{}"}})", events[i].first, Rfc3339(events[i].second));
  }
  out += "]";
  if (!links.empty()) out += R"(, "links": [)" + links + "]";
  return out + "}";
}

struct Answer {
  Answer() = default;
  Answer(int status, std::string body, std::string location = "")
      : status(status), body(std::move(body)), location(std::move(location)) {}
  int status = 200;
  std::string body;
  std::string location;
};

class DomainexpiryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = testing::TestCa::New();
    ASSERT_TRUE(ca.has_value()) << ca.error().Text();
    ca_pem_ = ca->CertPem();
    auto leaf = ca->Issue();
    ASSERT_TRUE(leaf.has_value()) << leaf.error().Text();
    server_ = std::make_unique<testing::TestHttpServer>(*leaf);
    server_->server().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      seen_.push_back(req.path);
      if (req.path == "/bootstrap") ++bootstrap_fetches_;
      auto it = answers_.find(req.path);
      if (it == answers_.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.status;
      if (!it->second.location.empty()) res.set_header("Location", Expand(it->second.location));
      res.set_content(Expand(it->second.body), "application/rdap+json");
    });
    ASSERT_TRUE(server_->Start());
    Set("/bootstrap", {200, R"({"services": [
        [["example", "both"], ["http://127.0.0.1:1/", "{base}/rdap/"]],
        [["uk"], ["{base}/uk/"]],
        [["co.uk"], ["{base}/co-uk"]],
        [["plain"], ["http://127.0.0.1:1/"]]
      ]})"});
  }

  // "{base}" stands for the server's own https origin.
  std::string Expand(std::string text) const {
    const std::string base = server_->Url("");
    for (std::size_t at; (at = text.find("{base}")) != std::string::npos;) text.replace(at, 6, base);
    return text;
  }
  void Set(const std::string& path, Answer answer) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(answer);
  }
  int BootstrapFetches() {
    std::lock_guard lock(mu_);
    return bootstrap_fetches_;
  }

  Options MakeOptions() {
    Options options;
    options.bootstrap_url = server_->Url("/bootstrap");
    options.whois_servers = std::map<std::string, std::string>{};
    options.root_cas_pem = ca_pem_;
    options.now = [this] { return now_; };
    return options;
  }

  base::Expected<Result> Run(Addon& addon, base::ValueMap params, std::shared_ptr<net::Network> network = nullptr) {
    Target target;
    target.check_id = "dom-1";
    target.params = std::move(params);
    target.network = std::move(network);
    return CheckOnce(addon, base::Background(), target);
  }

  std::string ca_pem_;
  std::unique_ptr<testing::TestHttpServer> server_;
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> seen_;
  int bootstrap_fetches_ = 0;
  base::WallTime now_ = kNow;
};

TEST_F(DomainexpiryTest, TheTimeLeftGradesTheResult) {
  Addon addon(MakeOptions());
  struct Case {
    std::string name;
    base::Duration left;
    base::ValueMap extra;
    Status status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"exactly the window", 720h, {}, Status::kDegraded, "domain expires in 30d (2030-01-31)"},
      {"a second more", 720h + 1s, {}, Status::kUp, "domain registered for 30d (2030-01-31)"},
      {"hours left", 23h, {}, Status::kDegraded, "domain expires in 23h (2030-01-01)"},
      {"expired", -36h, {}, Status::kDown, "domain expired 1d ago (2029-12-30)"},
      {"no window", 1h, {{"warn_before", 0}}, Status::kUp, "domain registered for 1h (2030-01-01)"},
      {"no window, expired", -1s, {{"warn_before", 0}}, Status::kDown, "domain expired 0h ago (2029-12-31)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Set("/rdap/domain/grade.example", {200, Record({{"registration", kNow - 8760h}, {"expiration", kNow + c.left}})});
    base::ValueMap params = {{"domain", "www.Grade.example."}};
    for (auto& [k, v] : c.extra) params[k] = v;
    auto result = Run(addon, params);
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->detail, c.detail);
    EXPECT_EQ(result->labels, (std::map<std::string, std::string>{{"expiry_from", "registry"}, {"source", "rdap"}}));
    EXPECT_TRUE(result->metrics.contains("lookup_ms"));
    EXPECT_DOUBLE_EQ(result->metrics.at("days_until_expiry"),
                     std::chrono::duration<double>(c.left).count() / 86400.0);
    EXPECT_EQ(result->err.Text(), c.status == Status::kDown ? "domain expired" : "");
  }
}

TEST_F(DomainexpiryTest, RegistryAndRegistrarDates) {
  Addon addon(MakeOptions());
  const std::string registrar_link =
      R"({"rel": "related", "type": "application/rdap+json", "href": "{base}/registrar/domain/x"})";
  struct Case {
    std::string name;
    std::string record;
    Answer registrar;
    base::Duration want_left;
    std::string want_from;
  };
  const std::vector<Case> cases = {
      {"earliest of the registry's expiry events",
       Record({{"registration", kNow - 8760h}, {"expiration", kNow + 2 * 8760h},
               {"Registrar Expiration", kNow + 8760h}}),
       {404, ""}, 8760h, "registry"},
      {"an earlier registrar date wins",
       Record({{"expiration", kNow + 8760h}}, registrar_link),
       {200, Record({{"expiration", kNow + 4380h}})}, 4380h, "registrar"},
      {"a later registrar date does not",
       Record({{"expiration", kNow + 8760h}}, registrar_link),
       {200, Record({{"expiration", kNow + 9000h}})}, 8760h, "registry"},
      {"a failing registrar leaves the registry's date",
       Record({{"expiration", kNow + 8760h}}, registrar_link), {500, "oops"}, 8760h, "registry"},
      {"a registrar alone supplies the date",
       Record({{"registration", kNow - 8760h}}, registrar_link),
       {200, Record({{"expiration", kNow + 100h}})}, 100h, "registrar"},
      {"a link that is not related, not RDAP or not https is not followed",
       Record({{"expiration", kNow + 8760h}},
              R"({"rel": "self", "type": "application/rdap+json", "href": "{base}/registrar/domain/x"},
                 {"rel": "related", "type": "text/html", "href": "{base}/registrar/domain/x"},
                 {"rel": "related", "type": "application/rdap+json", "href": "http://127.0.0.1:1/x"})"),
       {200, Record({{"expiration", kNow + 1h}})}, 8760h, "registry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Set("/rdap/domain/dates.example", {200, c.record});
    Set("/registrar/domain/x", c.registrar);
    auto result = Run(addon, {{"domain", "dates.example"}});
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    EXPECT_DOUBLE_EQ(result->metrics.at("days_until_expiry"),
                     std::chrono::duration<double>(c.want_left).count() / 86400.0);
    EXPECT_EQ(result->labels.at("expiry_from"), c.want_from);
  }
}

TEST_F(DomainexpiryTest, SuffixesStatusesAndRedirects) {
  Addon addon(MakeOptions());
  const std::string good = Record({{"expiration", kNow + 8760h}});
  Set("/co-uk/domain/example.co.uk", {200, good});
  Set("/uk/domain/example.org.uk", {200, good});
  Set("/rdap/domain/broken.example", {500, "no"});
  Set("/rdap/domain/garbled.example", {200, "{\"events\": "});
  Set("/rdap/domain/silent.example", {200, R"({"events": [{"eventAction": "last changed", "eventDate": "2029-01-01T00:00:00Z"},
                                                {"eventAction": "expiration", "eventDate": "soon"}]})"});
  Set("/rdap/domain/two-hops.example", {302, "", "/hop/1"});
  Set("/hop/1", {301, "", "{base}/hop/2"});
  Set("/hop/2", {200, good});
  Set("/rdap/domain/three-hops.example", {307, "", "/hop/a"});
  Set("/hop/a", {308, "", "/hop/b"});
  Set("/hop/b", {302, "", "/hop/2"});
  Set("/rdap/domain/to-http.example", {302, "", "http://127.0.0.1:1/rdap/domain/to-http.example"});

  struct Case {
    std::string domain;
    Status status;      // kUnknown: the check's error
    std::string text;   // the detail, or the error
    std::string reason;
  };
  const std::string host = "127.0.0.1:" + std::to_string(server_->port());
  const std::vector<Case> cases = {
      {"www.example.co.uk", Status::kUp, "domain registered for 365d (2031-01-01)", ""},
      {"example.org.uk", Status::kUp, "domain registered for 365d (2031-01-01)", ""},
      {"gone.example", Status::kDown, "gone.example is not registered", ""},
      {"two-hops.example", Status::kUp, "domain registered for 365d (2031-01-01)", ""},
      {"broken.example", Status::kUnknown, "registry_unreachable: rdap " + host + ": status 500", kRegistryUnreachable},
      {"garbled.example", Status::kUnknown, "registry_unreachable: rdap " + host + ": decode: invalid JSON",
       kRegistryUnreachable},
      {"silent.example", Status::kUnknown, "no_expiry_published: rdap record has no expiration event",
       kNoExpiryPublished},
      {"three-hops.example", Status::kUnknown, "registry_unreachable: rdap: stopped after 3 redirects",
       kRegistryUnreachable},
      {"to-http.example", Status::kUnknown, "registry_unreachable: rdap: refusing a redirect to http",
       kRegistryUnreachable},
      {"x.plain", Status::kUnknown, "no_expiry_published: .plain has no RDAP service and no WHOIS expiry this check reads",
       kNoExpiryPublished},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain);
    auto result = Run(addon, {{"domain", c.domain}});
    if (c.status == Status::kUnknown) {
      ASSERT_FALSE(result.has_value()) << result->detail;
      EXPECT_THAT(result.error().Text(), ::testing::StartsWith(c.text));
      const auto* unknown = base::As<UnknownError>(result.error());
      ASSERT_NE(unknown, nullptr);
      EXPECT_EQ(unknown->reason, c.reason);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->detail, c.text);
    EXPECT_EQ(result->labels.at("source"), "rdap");
    if (c.status == Status::kDown) {
      EXPECT_EQ(result->err.Text(), "domain not registered");
      EXPECT_FALSE(result->labels.contains("expiry_from"));
      EXPECT_FALSE(result->metrics.contains("days_until_expiry"));
    }
  }
}

TEST_F(DomainexpiryTest, TopLevelDomainsWithoutRdapAskWhois) {
  net::testing::LoopbackSocket whois;
  ASSERT_TRUE(whois.ok());
  std::string query;
  std::jthread server([&] {
    base::UniqueFd conn = whois.Accept();
    if (!conn) return;
    char buf[256];
    ssize_t n = ::read(conn.get(), buf, sizeof buf);
    if (n > 0) query.assign(buf, static_cast<std::size_t>(n));
    const std::string answer = "Domain Name: EXAMPLE.PLAIN\r\nRegistry Expiry Date: 2030-03-02T00:00:00Z\r\n";
    (void)::send(conn.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
  });
  Options options = MakeOptions();
  options.whois_servers = std::map<std::string, std::string>{{"plain", whois.address()}};
  Addon addon(options);
  auto result = Run(addon, {{"domain", "www.example.plain"}});
  server.join();
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(query, "example.plain\r\n");
  EXPECT_EQ(result->status, Status::kUp);
  EXPECT_EQ(result->detail, "domain registered for 60d (2030-03-02)");
  EXPECT_EQ(result->labels, (std::map<std::string, std::string>{{"expiry_from", "registry"}, {"source", "whois"}}));
}

TEST_F(DomainexpiryTest, TheBootstrapIsCachedADayAndRetriedAfterAnHour) {
  Addon addon(MakeOptions());
  Set("/rdap/domain/cache.example", {200, Record({{"expiration", kNow + 8760h}})});
  Answer file;
  {
    std::lock_guard lock(mu_);
    file = answers_.at("/bootstrap");
  }
  const Answer failing = {503, "busy"};

  struct Step {
    std::string name;
    base::Duration at;  // since kNow
    Answer bootstrap;
    int fetches;        // after the step
    bool ok;
  };
  const std::vector<Step> steps = {
      {"the first fetch fails", 0s, failing, 1, false},
      {"nothing was cached, so the next lookup fetches", 1s, file, 2, true},
      {"fresh for a day", 23h, failing, 2, true},
      {"stale after a day: the failed refetch keeps the stale map", 24h + 1s, failing, 3, true},
      {"no refetch within the hour", 24h + 30min, file, 3, true},
      {"refetched once the hour is over", 25h + 2s, file, 4, true},
      {"fresh again", 48h, failing, 4, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    now_ = kNow + step.at;
    Set("/bootstrap", step.bootstrap);
    auto result = Run(addon, {{"domain", "cache.example"}});
    EXPECT_EQ(BootstrapFetches(), step.fetches);
    if (step.ok) {
      ASSERT_TRUE(result.has_value()) << result.error().Text();
      EXPECT_EQ(result->labels.at("source"), "rdap");
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().Text(), "registry_unreachable: rdap bootstrap: status 503");
    }
  }
}

// A guard whose resolver puts every registry at a private address.
std::shared_ptr<guard::Guard> GuardResolvingTo(const char* ip) {
  auto g = std::make_shared<guard::Guard>();
  g->resolve = [ip](const base::Context&, std::string_view) -> base::Expected<std::vector<net::IpAddress>> {
    return std::vector<net::IpAddress>{net::ParseIp(ip).value()};
  };
  g->dial = [](const base::Context&, std::string_view, std::string_view) -> base::Expected<std::unique_ptr<net::Conn>> {
    return base::Fail("no dial expected");
  };
  g->blocked = guard::IsBlockedIP;
  return g;
}

TEST_F(DomainexpiryTest, ABlockedRegistryIsUnreachableWithTheBlockAsItsCause) {
  Options options = MakeOptions();
  options.bootstrap_url = "https://rdap-bootstrap.test/dns.json";
  options.whois_servers = std::map<std::string, std::string>{{"example", "whois.test:43"}};
  Addon addon(options);
  auto result = Run(addon, {{"domain", "blocked.example"}}, GuardResolvingTo("10.1.2.3"));
  ASSERT_FALSE(result.has_value());
  const auto* unknown = base::As<UnknownError>(result.error());
  ASSERT_NE(unknown, nullptr) << result.error().Text();
  EXPECT_EQ(unknown->reason, kRegistryUnreachable);
  EXPECT_TRUE(unknown->err.SameAs(guard::ErrBlocked())) << result.error().Text();
  EXPECT_EQ(result.error().Text(), "registry_unreachable: refusing to dial a blocked address");
}

TEST_F(DomainexpiryTest, AProxiedLookupIsJudgedByTheGuardBeforeTheProxySeesIt) {
  testing::TestProxy proxy;
  ASSERT_TRUE(proxy.ok());
  // The transport reads the proxy settings of the process when it is made,
  // once per lookup; they are put back before the test ends.
  struct ScopedEnv {
    ScopedEnv(const std::string& url) { ::setenv("HTTPS_PROXY", url.c_str(), 1); }
    ~ScopedEnv() { ::unsetenv("HTTPS_PROXY"); }
  } env(proxy.Url());
  Options options = MakeOptions();
  options.bootstrap_url = "https://rdap-bootstrap.test/dns.json";
  Addon addon(options);
  auto result = Run(addon, {{"domain", "proxied.example"}}, GuardResolvingTo("192.168.7.7"));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(base::Is(result.error(), guard::ErrBlocked())) << result.error().Text();
  EXPECT_EQ(proxy.Connections(), 0u);

  // Without the guard the same lookup does go to the proxy (which answers
  // 502 for a target off loopback).
  auto unguarded = Run(addon, {{"domain", "proxied.example"}});
  ASSERT_FALSE(unguarded.has_value());
  const auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 1u) << unguarded.error().Text();
  EXPECT_EQ(requests[0].method, "CONNECT");
  EXPECT_EQ(requests[0].target, "rdap-bootstrap.test:443");
}

TEST(HumanDaysTest, DaysFromADayOnElseHours) {
  EXPECT_EQ(HumanDays(24h), "1d");
  EXPECT_EQ(HumanDays(47h + 59min), "1d");
  EXPECT_EQ(HumanDays(23h + 59min), "23h");
  EXPECT_EQ(HumanDays(0s), "0h");
}

TEST(DomainexpiryDescribeTest, Parameters) {
  Descriptor d = Addon().Describe();
  ASSERT_EQ(d.params.size(), 2u);
  EXPECT_EQ(d.params[0].name, "domain");
  EXPECT_TRUE(d.params[0].required);
  EXPECT_EQ(d.params[1].default_value, "720h (30 days)");
  EXPECT_FALSE(d.privileged || d.local_only || d.agent_only || d.takes_env || d.stateful);
}

}  // namespace
}  // namespace rarada::addon::domainexpiry
