// The HTTP check against real peers: cpp-httplib servers on loopback (plain
// and TLS with an authority made by the test), a second origin on
// 127.0.0.2, and the test proxy. A scripted Network stands in only where no
// real peer can show the case (a name that does not resolve, blocked
// addresses, a first address that refuses).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "guard/blocked.h"
#include "guard/guard.h"
#include "addon/httpcheck/httpcheck.h"
#include "base/context.h"
#include "base/fake_clock.h"
#include "base/hash.h"
#include "base/value.h"
#include "net/dns_error.h"
#include "net/ip.h"
#include "net/plain_network.h"
#include "net/test_listener.h"
#include "net/trace.h"
#include "net/url.h"
#include "tests/support/gzip_text.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_proxy.h"

namespace rarada::addon::httpcheck {
namespace {

namespace ts = rarada::testing;
using ::testing::HasSubstr;
using ::testing::Key;
using ::testing::Not;
using namespace std::chrono_literals;

net::ProxyFunc NoProxy() {
  return [](const net::Url&) -> base::Expected<std::optional<net::Url>> { return std::nullopt; };
}
net::ProxyFunc Via(const std::string& proxy) {
  return [proxy](const net::Url&) -> base::Expected<std::optional<net::Url>> {
    auto url = net::ParseUrl(proxy);
    if (!url) return base::Fail(url.error());
    return std::optional<net::Url>(*url);
  };
}

base::Value List(std::initializer_list<base::Value> items) { return base::Value(base::ValueList(items)); }
base::Value Map(std::initializer_list<std::pair<const std::string, base::Value>> items) {
  return base::Value(base::ValueMap(items));
}

Target Make(base::ValueMap params, std::map<std::string, std::string> env = {}) {
  Target t;
  t.check_id = "web";
  t.params = std::move(params);
  t.env = Env(std::move(env));
  t.timeout = 30s;  // far off: only the tests of the deadline meet it
  return t;
}

// The "deflate" content coding: zlib's format.
std::string Deflate(const std::string& text) {
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
           static_cast<uLong>(text.size()));
  out.resize(size);
  return out;
}

// What the servers saw, for the tests to read after a run.
struct Seen {
  std::mutex mu;
  std::vector<httplib::Request> requests;
  void Add(const httplib::Request& r) {
    std::lock_guard lock(mu);
    requests.push_back(r);
  }
  std::vector<httplib::Request> All() {
    std::lock_guard lock(mu);
    return requests;
  }
};

class HttpCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    s.Get("/ok", [this](const httplib::Request& r, httplib::Response& w) {
      seen_.Add(r);
      w.set_content(R"({"state":"ok"})", "application/json");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& w) { w.status = 404; });
    s.Get("/nocontent", [](const httplib::Request&, httplib::Response& w) { w.status = 204; });
    s.Get(R"(/hop/(\d+)/(\d+))", [this](const httplib::Request& r, httplib::Response& w) {
      seen_.Add(r);
      int left = std::stoi(r.matches[1]);
      int code = std::stoi(r.matches[2]);
      if (left == 0) {
        w.set_content("end", "text/plain");
        return;
      }
      w.status = code;
      w.set_header("Location", "/hop/" + std::to_string(left - 1) + "/" + std::to_string(code));
    });
    auto record = [this](const httplib::Request& r, httplib::Response& w) {
      seen_.Add(r);
      w.set_content(r.method + " " + r.body, "text/plain");
    };
    s.Get("/landing", record);
    s.Post("/landing", record);
    s.Put("/landing", record);
    s.Post(R"(/redirect/(\d+))", [](const httplib::Request& r, httplib::Response& w) {
      w.status = std::stoi(r.matches[1]);
      w.set_header("Location", "../landing");
    });
    s.Get("/echo-auth", [this](const httplib::Request& r, httplib::Response& w) {
      seen_.Add(r);
      w.set_header("X-Seen-Auth", r.get_header_value("Authorization"));
    });
    s.Get("/gzip", [this](const httplib::Request& r, httplib::Response& w) {
      seen_.Add(r);
      const std::string body(2000, 'z');
      if (r.get_header_value("Accept-Encoding").find("gzip") != std::string::npos) {
        // A type the server would not compress once more on its own.
        w.set_header("Content-Encoding", "gzip");
        w.set_content(ts::GzipOf(body), "application/octet-stream");
      } else {
        w.set_content(body, "text/plain");
      }
    });
    s.Get(R"(/bytes/(\d+))", [](const httplib::Request& r, httplib::Response& w) {
      w.set_content(std::string(std::stoul(r.matches[1]), 'b'), "application/octet-stream");
    });
    s.Get("/hang", [this](const httplib::Request&, httplib::Response& w) {
      std::unique_lock lock(hang_mu_);
      ++hung_;
      hang_cv_.notify_all();
      hang_cv_.wait(lock, [this] { return released_; });
      w.set_content("late", "text/plain");
    });
    s.Get("/stall", [this](const httplib::Request&, httplib::Response& w) {
      w.set_chunked_content_provider("text/plain", [this](std::size_t, httplib::DataSink& sink) {
        sink.write("first", 5);
        std::unique_lock lock(hang_mu_);
        hang_cv_.wait(lock, [this] { return released_; });
        return false;
      });
    });
    s.Get(R"(/state/(\w+))", [](const httplib::Request& r, httplib::Response& w) {
      w.set_content(R"({"state":")" + std::string(r.matches[1]) + R"("})", "application/json");
    });
    s.Get("/latin1", [](const httplib::Request&, httplib::Response& w) {
      w.set_content("caf\xe9 au lait", "text/plain; charset=iso-8859-1");
    });
    s.Get("/close", [](const httplib::Request&, httplib::Response& w) {
      w.set_content_provider(1, "text/plain", [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    });
    ASSERT_TRUE(server_.Start());
  }
  void TearDown() override {
    {
      std::lock_guard lock(hang_mu_);
      released_ = true;
    }
    hang_cv_.notify_all();
  }

  base::Expected<Result> Check(Addon& addon, const Target& target) {
    return CheckOnce(addon, base::Background(), target);
  }
  Result Run(Addon& addon, const Target& target) {
    auto result = CheckOnce(addon, base::Background(), target);
    EXPECT_TRUE(result) << result.error().Text();
    return result.value_or(Result{});
  }
  Result Run(const Target& target) { return Run(plain_, target); }
  base::ValueMap Url(const std::string& path) { return {{"url", base::Value(server_.Url(path))}}; }

  ts::TestHttpServer server_;
  Seen seen_;
  Addon plain_{AddonOptions{.proxy = NoProxy()}};
  std::mutex hang_mu_;
  std::condition_variable hang_cv_;
  bool released_ = false;
  int hung_ = 0;  // requests /hang holds
};

TEST_F(HttpCheckTest, UpWithTimingsAndStatusLabel) {
  Result r = Run(Make(Url("/ok")));
  EXPECT_EQ(r.status, Status::kUp);
  EXPECT_THAT(r.detail, ::testing::MatchesRegex("status 200 in .+"));
  EXPECT_EQ(r.labels, (std::map<std::string, std::string>{{"status_code", "200"}}));
  // An IP literal asks no resolver and plain HTTP has no handshake.
  EXPECT_THAT(r.metrics, Not(::testing::Contains(Key("dns_ms"))));
  EXPECT_THAT(r.metrics, Not(::testing::Contains(Key("tls_ms"))));
  for (const char* name : {"connect_ms", "ttfb_ms", "total_ms"}) EXPECT_TRUE(r.metrics.count(name)) << name;
  EXPECT_EQ(r.metrics.at("body_bytes"), 14);
  EXPECT_FALSE(r.err);
  // One fresh connection, announced as closing.
  ASSERT_EQ(seen_.All().size(), 1u);
  EXPECT_EQ(seen_.All()[0].get_header_value("Connection"), "close");
}

TEST_F(HttpCheckTest, StatusListsAndTheBudget) {
  struct Case {
    std::string path;
    base::ValueMap extra;
    Status status;
    std::string detail;  // a prefix
  };
  const Case cases[] = {
      {"/missing", {}, Status::kDown, "unexpected status 404"},
      {"/nocontent", {{"expect_status", List({base::Value(200), base::Value(204)})}}, Status::kUp, "status 204 in "},
      {"/missing",
       {{"assertions", List({Map({{"target", base::Value("status")},
                                  {"operator", base::Value("less_than")},
                                  {"value", base::Value("500")}})})}},
       Status::kUp, "status 404 in "},
      {"/ok", {{"body_matches", base::Value("\"state\":\"o")}}, Status::kUp, "status 200 in "},
      {"/ok", {{"body_matches", base::Value("^nothing")}}, Status::kDown,
       "response body did not match the expected pattern"},
      // Each byte that is not UTF-8 is one character, U+FFFD.
      {"/latin1", {{"body_matches", base::Value("^caf. au lait$")}}, Status::kUp, "status 200 in "},
      {"/latin1", {{"body_matches", base::Value("caf\\x{FFFD} ")}}, Status::kUp, "status 200 in "},
      {"/latin1", {{"body_matches", base::Value("^caf au")}}, Status::kDown,
       "response body did not match the expected pattern"},
      {"/ok", {{"max_ttfb", base::Value("1ns")}}, Status::kDegraded, "first byte after "},
      {"/ok", {{"max_ttfb", base::Value(0)}}, Status::kUp, "status 200 in "},
      {"/hop/1/302", {{"follow_redirects", base::Value(false)}}, Status::kDown, "unexpected status 302"},
      {"/hop/1/302", {{"follow_redirects", base::Value(false)}, {"expect_status", List({base::Value(302)})}},
       Status::kUp, "status 302 in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    base::ValueMap params = Url(c.path);
    for (const auto& [k, v] : c.extra) params[k] = v;
    Result r = Run(Make(params));
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.detail, ::testing::StartsWith(c.detail));
    if (c.status == Status::kDown) {
      EXPECT_EQ(r.err.Text(), r.detail);
    }
    if (c.status == Status::kDegraded) {
      EXPECT_THAT(r.detail, ::testing::EndsWith(", budget 1ns"));
    }
  }
}

TEST_F(HttpCheckTest, AFailedAssertionNamesItsNumber) {
  base::ValueMap params = Url("/ok");
  params["assertions"] = List({Map({{"target", base::Value("status")}, {"operator", base::Value("equals")},
                                    {"value", base::Value("200")}}),
                               Map({{"target", base::Value("jsonpath")}, {"property", base::Value("$.state")},
                                    {"operator", base::Value("equals")}, {"value", base::Value("degraded")}})});
  Result r = Run(Make(params));
  EXPECT_EQ(r.status, Status::kDown);
  EXPECT_EQ(r.labels.at("failed_assertion"), "2");
  EXPECT_EQ(r.labels.at("status_code"), "200");
  EXPECT_THAT(r.detail, HasSubstr("$.state"));
}

TEST_F(HttpCheckTest, RedirectChainsStopAfterTenRequests) {
  Result nine = Run(Make(Url("/hop/9/302")));
  EXPECT_EQ(nine.status, Status::kUp) << nine.detail;
  EXPECT_EQ(seen_.All().size(), 10u);
  // The first byte of the last answer, counted from the first request.
  EXPECT_GE(nine.metrics.at("ttfb_ms"), 0);
  EXPECT_LE(nine.metrics.at("ttfb_ms"), nine.metrics.at("total_ms"));

  Result ten = Run(Make(Url("/hop/10/301")));
  EXPECT_EQ(ten.status, Status::kDown);
  EXPECT_EQ(ten.detail, "request failed");
  EXPECT_EQ(ten.err.Text(), "stopped after 10 redirects");
  EXPECT_TRUE(ten.labels.empty());
  EXPECT_EQ(ten.metrics.at("body_bytes"), 0);
}

TEST_F(HttpCheckTest, EachRedirectCodeKeepsOrDropsMethodAndBody) {
  struct Case {
    int code;
    std::string method, answer;
  };
  const Case cases[] = {
      {301, "POST", "GET "}, {302, "POST", "GET "}, {303, "POST", "GET "},
      {307, "POST", "POST payload"}, {308, "POST", "POST payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    base::ValueMap params = Url("/redirect/" + std::to_string(c.code));
    params["method"] = base::Value(c.method);
    params["body"] = base::Value("payload");
    params["body_matches"] = base::Value("^" + c.answer + "$");
    Result r = Run(Make(params));
    EXPECT_EQ(r.status, Status::kUp) << r.detail;
  }
}

TEST_F(HttpCheckTest, CredentialsStayWithTheFirstHost) {
  ts::TestHttpServer other;
  Seen other_seen;
  other.server().Get("/echo-auth", [&](const httplib::Request& r, httplib::Response& w) {
    other_seen.Add(r);
    w.set_content("other", "text/plain");
  });
  ASSERT_TRUE(other.Start("127.0.0.2"));
  server_.server().Get("/away", [&](const httplib::Request&, httplib::Response& w) {
    w.status = 302;
    w.set_header("Location", other.Url("/echo-auth"));
  });
  server_.server().Get("/near", [](const httplib::Request&, httplib::Response& w) {
    w.status = 307;
    w.set_header("Location", "/echo-auth");
  });
  Target away = Make(Url("/away"), {{"TOKEN", "s3cret"}});
  away.params["auth"] = base::Value("bearer");
  away.params["headers"] = Map({{"Cookie", base::Value("a=1")}, {"X-Kept", base::Value("yes")}});
  EXPECT_EQ(Run(away).status, Status::kUp);
  ASSERT_EQ(other_seen.All().size(), 1u);
  EXPECT_FALSE(other_seen.All()[0].has_header("Authorization"));
  EXPECT_FALSE(other_seen.All()[0].has_header("Cookie"));
  EXPECT_EQ(other_seen.All()[0].get_header_value("X-Kept"), "yes");

  Target near = away;
  near.params["url"] = base::Value(server_.Url("/near"));
  EXPECT_EQ(Run(near).status, Status::kUp);
  ASSERT_EQ(seen_.All().size(), 1u);
  EXPECT_EQ(seen_.All()[0].get_header_value("Authorization"), "Bearer s3cret");
}

TEST_F(HttpCheckTest, AnHttpsToHttpRedirectDropsTheSecretOnTheSameHost) {
  auto ca = ts::TestCa::New().value();
  ts::TestHttpServer tls(ca.Issue().value());
  tls.server().Get("/down", [&](const httplib::Request&, httplib::Response& w) {
    w.status = 302;
    w.set_header("Location", server_.Url("/echo-auth"));
  });
  ASSERT_TRUE(tls.Start());
  Addon addon(AddonOptions{.root_cas_pem = ca.CertPem(), .proxy = NoProxy()});
  Target t = Make({{"url", base::Value(tls.Url("/down"))}, {"auth", base::Value("basic")},
                   {"auth_username", base::Value("ann")}},
                  {{"PASSWORD", "pw"}});
  Result r = Run(addon, t);
  EXPECT_EQ(r.status, Status::kUp) << r.detail;
  ASSERT_EQ(seen_.All().size(), 1u);
  EXPECT_FALSE(seen_.All()[0].has_header("Authorization"));
  EXPECT_TRUE(r.metrics.count("tls_ms"));  // the latest handshake, earlier in the chain
}

TEST_F(HttpCheckTest, GzipIsAskedForUnlessTheCallerChoseAnEncodingOrARange) {
  base::ValueMap params = Url("/gzip");
  params["body_matches"] = base::Value("^z+$");
  Result decoded = Run(Make(params));
  EXPECT_EQ(decoded.status, Status::kUp) << decoded.detail;
  EXPECT_EQ(decoded.metrics.at("body_bytes"), 2000);

  base::ValueMap ranged = Url("/gzip");
  ranged["headers"] = Map({{"Range", base::Value("bytes=0-")}});
  Result plain = Run(Make(ranged));
  EXPECT_EQ(plain.metrics.at("body_bytes"), 2000);
  auto all = seen_.All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_THAT(all[0].get_header_value("Accept-Encoding"), HasSubstr("gzip"));
  EXPECT_FALSE(all[1].has_header("Accept-Encoding"));
}

// gzip alone was asked for: any other answer is judged as it was sent, its
// headers and its body telling the same bytes.
TEST_F(HttpCheckTest, OnlyAGzipAnswerIsDecoded) {
  const std::string text(2000, 'z');
  struct Case {
    std::string name, coding, sent;
  };
  const Case cases[] = {
      {"deflate", "deflate", Deflate(text)},
      {"gzip twice", "gzip, gzip", ts::GzipOf(ts::GzipOf(text))},
      {"gzip", "gzip", ts::GzipOf(text)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/coded/" + std::to_string(&c - cases);
    server_.server().Get(path, [&c](const httplib::Request&, httplib::Response& w) {
      w.set_header("Content-Encoding", c.coding);
      w.set_content(c.sent, "application/octet-stream");
    });
    const bool decoded = c.coding == "gzip";
    const std::string& kept = decoded ? text : c.sent;
    auto equals = [](base::ValueMap a, const std::string& value) {
      a["operator"] = base::Value("equals");
      a["value"] = base::Value(value);
      return base::Value(std::move(a));
    };
    base::ValueList assertions = {equals({{"target", base::Value("body_sha256")}}, base::Sha256Hex(kept))};
    if (!decoded) {
      for (const auto& [name, value] :
           {std::pair<std::string, std::string>{"Content-Encoding", c.coding}, {"Content-Length", std::to_string(c.sent.size())}}) {
        assertions.push_back(equals({{"target", base::Value("header")}, {"property", base::Value(name)}}, value));
      }
    }
    base::ValueMap params = Url(path);
    params["assertions"] = base::Value(std::move(assertions));
    Result r = Run(Make(params));
    EXPECT_EQ(r.status, Status::kUp) << r.detail;
    EXPECT_EQ(r.metrics.at("body_bytes"), static_cast<double>(kept.size()));
  }
}

TEST_F(HttpCheckTest, TheBodyIsKeptToOneMebibyte) {
  Result whole = Run(Make(Url("/bytes/1048576")));
  EXPECT_EQ(whole.status, Status::kUp);
  EXPECT_EQ(whole.metrics.at("body_bytes"), 1048576);
  // One byte more is cut, and a digest assertion refuses the cut body.
  base::ValueMap params = Url("/bytes/1048577");
  params["assertions"] = List({Map({{"target", base::Value("body_sha256")}, {"operator", base::Value("equals")},
                                    {"value", base::Value(std::string(64, '0'))}})});
  Result cut = Run(Make(params));
  EXPECT_EQ(cut.metrics.at("body_bytes"), 1048576);
  EXPECT_EQ(cut.status, Status::kDown);
  EXPECT_EQ(cut.labels.at("failed_assertion"), "1");
}

TEST_F(HttpCheckTest, FailuresAreToldByTheirKind) {
  auto ca = ts::TestCa::New().value();
  ts::TestHttpServer untrusted(ts::TestCa::SelfSigned().value());
  ASSERT_TRUE(untrusted.Start());
  Target hang = Make(Url("/hang"));
  hang.timeout = 200ms;
  // Paths that hold "refused" or "certificate" change nothing.
  Target reset = Make(Url("/close?refused=certificate"));
  reset.params["url"] = base::Value(server_.Url("/close"));
  Target bad_header = Make(Url("/certificate/refused"));
  bad_header.params["headers"] = Map({{"X-Bad", base::Value("a\r\nInjected: 1")}});
  int closed_port = 0;
  {
    ts::TestHttpServer gone;
    ASSERT_TRUE(gone.Start());
    closed_port = gone.port();
  }
  Target refused = Make({{"url", base::Value("http://127.0.0.1:" + std::to_string(closed_port) + "/certificate")}});
  struct Case {
    std::string name;
    Target target;
    std::string detail;
  };
  const Case cases[] = {
      {"deadline", hang, "request timed out"},
      {"untrusted", Make({{"url", base::Value(untrusted.Url("/refused"))}}), "TLS certificate rejected"},
      {"refused", refused, "connection refused"},
      // TLS spoken to a plain server fails its handshake, not a certificate.
      {"not tls", Make({{"url", base::Value("https://127.0.0.1:" + std::to_string(server_.port()) + "/ok")}}),
       "request failed"},
      {"bad header", bad_header, "request failed"},
      {"scheme", Make({{"url", base::Value("ftp://127.0.0.1/certificate")}}), "request failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = Run(c.target);
    EXPECT_EQ(r.status, Status::kDown);
    EXPECT_EQ(r.detail, c.detail) << r.err.Text();
    EXPECT_TRUE(r.labels.empty());
    EXPECT_EQ(r.metrics.at("body_bytes"), 0);
    EXPECT_TRUE(r.metrics.count("total_ms"));
  }
}

// The connect finished before the handshake failed or stalled: its time
// stays, and no handshake time is made up.
TEST_F(HttpCheckTest, AFailedHandshakeKeepsTheConnectTime) {
  auto ca = ts::TestCa::New().value();
  ts::TestHttpServer untrusted(ts::TestCa::SelfSigned().value());
  ASSERT_TRUE(untrusted.Start());
  // Trusted, but it names its host only in the subject.
  ts::TestHttpServer common_name_only(ca.Issue({.common_name = "localhost", .dns_names = {}, .ip_addresses = {}}).value());
  ASSERT_TRUE(common_name_only.Start());
  net::testing::LoopbackSocket silent;  // the kernel completes the connect; no one ever answers
  ASSERT_TRUE(silent.ok());
  Addon trusting(AddonOptions{.root_cas_pem = ca.CertPem(), .proxy = NoProxy()});
  Target stalled = Make({{"url", base::Value("https://127.0.0.1:" + std::to_string(silent.port()) + "/")}});
  stalled.timeout = 300ms;
  struct Case {
    std::string name;
    Addon* addon;
    Target target;
    std::string detail;
  };
  const Case cases[] = {
      {"refused certificate", &plain_, Make({{"url", base::Value(untrusted.Url("/ok"))}}), "TLS certificate rejected"},
      {"name only in the subject", &trusting, Make({{"url", base::Value(common_name_only.LocalhostUrl("/ok"))}}),
       "TLS certificate rejected"},
      {"plain server", &plain_,
       Make({{"url", base::Value("https://127.0.0.1:" + std::to_string(server_.port()) + "/ok")}}), "request failed"},
      {"stalled handshake", &plain_, stalled, "request timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = Run(*c.addon, c.target);
    EXPECT_EQ(r.status, Status::kDown);
    EXPECT_EQ(r.detail, c.detail) << r.err.Text();
    EXPECT_TRUE(r.metrics.count("connect_ms"));
    EXPECT_FALSE(r.metrics.count("tls_ms"));
    EXPECT_TRUE(r.metrics.count("total_ms"));
    EXPECT_EQ(r.metrics.at("body_bytes"), 0);
  }
}

TEST_F(HttpCheckTest, ADeadlineInsideTheBodyIsAReadError) {
  Target t = Make(Url("/stall"));
  t.timeout = 2s;  // the head comes at once; the body never ends
  Result r = Run(t);
  EXPECT_EQ(r.status, Status::kDown);
  EXPECT_EQ(r.detail, "response body could not be read");
  EXPECT_EQ(r.labels.at("status_code"), "200");
  EXPECT_TRUE(r.metrics.count("ttfb_ms"));
}

TEST_F(HttpCheckTest, RequestsThatCannotBeBuiltAreErrors) {
  base::ValueMap params = Url("/ok");
  params["method"] = base::Value("GE T");
  auto r = Check(plain_, Make(params));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), ::testing::StartsWith("build request: "));
  auto bearer = Check(plain_, Make({{"url", base::Value(server_.Url("/ok"))}, {"auth", base::Value("bearer")}}));
  ASSERT_FALSE(bearer);
  EXPECT_EQ(bearer.error().Text(), "param auth: bearer needs env TOKEN, which only a zarn-assigned check carries");
}

TEST_F(HttpCheckTest, TheHostAndFramingAreNeverTheCallers) {
  base::ValueMap params = Url("/landing");
  params["method"] = base::Value("post");
  params["body"] = base::Value("abc");
  params["headers"] = Map({{"host", base::Value("evil.test")}, {"Content-Length", base::Value("1")},
                           {"Transfer-Encoding", base::Value("chunked")}, {"Trailer", base::Value("X")}});
  Result r = Run(Make(params));
  EXPECT_EQ(r.status, Status::kUp) << r.detail;
  auto all = seen_.All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].method, "POST");
  EXPECT_EQ(all[0].body, "abc");
  EXPECT_EQ(all[0].get_header_value("Host"), "127.0.0.1:" + std::to_string(server_.port()));
  EXPECT_FALSE(all[0].has_header("Trailer"));
  EXPECT_FALSE(all[0].has_header("Transfer-Encoding"));
}

TEST_F(HttpCheckTest, AnEchoedPasswordIsRedactedInTheDetail) {
  Target t = Make(Url("/echo-auth"), {{"PASSWORD", "pw"}});
  t.params["auth"] = base::Value("basic");
  t.params["auth_username"] = base::Value("ann");
  t.params["assertions"] = List({Map({{"target", base::Value("header")}, {"property", base::Value("X-Seen-Auth")},
                                      {"operator", base::Value("equals")}, {"value", base::Value("nope")}})});
  Result r = Run(t);
  EXPECT_EQ(r.status, Status::kDown);
  EXPECT_THAT(r.detail, HasSubstr("[redacted]"));
  EXPECT_THAT(r.detail, Not(HasSubstr("YW5uOnB3")));
}

TEST_F(HttpCheckTest, MutualTlsWithTheRightAndAForeignCertificate) {
  auto ca = ts::TestCa::New().value();
  auto client_ca = ts::TestCa::New("client CA").value();
  ts::TestHttpServer tls(ca.Issue().value(), client_ca.CertPem());
  tls.server().Get("/ok", [](const httplib::Request&, httplib::Response& w) { w.set_content("hi", "text/plain"); });
  ASSERT_TRUE(tls.Start());
  Addon addon(AddonOptions{.root_cas_pem = ca.CertPem(), .proxy = NoProxy()});
  auto good = client_ca.Issue({.client = true}).value();
  auto foreign = ca.Issue({.client = true}).value();
  auto target = [&](const ts::PemPair& pair) {
    return Make({{"url", base::Value(tls.Url("/ok"))}, {"auth", base::Value("mtls")},
                 {"client_cert", base::Value(pair.cert_pem)}},
                {{"CLIENT_KEY", pair.key_pem}});
  };
  Result ok = Run(addon, target(good));
  EXPECT_EQ(ok.status, Status::kUp) << ok.detail << " " << ok.err.Text();
  EXPECT_TRUE(ok.metrics.count("tls_ms"));
  Result refused = Run(addon, target(foreign));
  EXPECT_EQ(refused.status, Status::kDown);
  EXPECT_EQ(refused.detail, "TLS certificate rejected") << refused.err.Text();
}

TEST_F(HttpCheckTest, ThroughTheProxyPlainAndTunnelled) {
  ts::TestProxy proxy;
  ASSERT_TRUE(proxy.ok());
  auto ca = ts::TestCa::New().value();
  ts::TestHttpServer tls(ca.Issue().value());
  tls.server().Get("/ok", [](const httplib::Request&, httplib::Response& w) { w.set_content("hi", "text/plain"); });
  ASSERT_TRUE(tls.Start());
  Addon addon(AddonOptions{.root_cas_pem = ca.CertPem(), .proxy = Via(proxy.Url())});
  EXPECT_EQ(Run(addon, Make(Url("/ok"))).status, Status::kUp);
  Result tunnelled = Run(addon, Make({{"url", base::Value(tls.Url("/ok"))}}));
  EXPECT_EQ(tunnelled.status, Status::kUp) << tunnelled.detail;
  auto asked = proxy.Requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].method, "GET");
  EXPECT_EQ(asked[1].method, "CONNECT");
}

// Answers lookups from a table, reporting them to the trace hooks as the
// system resolver does, and dials the plain way.
class TableNetwork final : public net::Network {
 public:
  explicit TableNetwork(std::map<std::string, std::vector<std::string>> table) : table_(std::move(table)) {}
  base::Expected<std::unique_ptr<net::Conn>> DialContext(const base::Context& ctx, std::string_view network,
                                                         std::string_view address) override {
    return plain_.DialContext(ctx, network, address);
  }
  base::Expected<std::vector<net::IpAddress>> LookupIPAddr(const base::Context& ctx, std::string_view host) override {
    if (auto ip = net::ParseIp(host)) return std::vector<net::IpAddress>{*ip};
    auto trace = net::TraceOf(ctx);
    if (trace && trace->dns_start) trace->dns_start(std::string(host));
    base::Expected<std::vector<net::IpAddress>> answer = base::Fail(net::NotFoundError(std::string(host)));
    if (auto it = table_.find(std::string(host)); it != table_.end()) {
      std::vector<net::IpAddress> ips;
      for (const auto& text : it->second) ips.push_back(*net::ParseIp(text));
      answer = ips;
    }
    if (trace && trace->dns_done) {
      trace->dns_done(std::string(host), answer ? *answer : std::vector<net::IpAddress>{},
                      answer ? base::Error() : answer.error());
    }
    return answer;
  }

 private:
  std::map<std::string, std::vector<std::string>> table_;
  net::PlainNetwork plain_;
};

TEST_F(HttpCheckTest, WhatOnlyAScriptedNetworkShows) {
  auto network = std::make_shared<TableNetwork>(
      std::map<std::string, std::vector<std::string>>{{"two.test", {"127.0.0.3", "127.0.0.1"}}});
  std::string port = std::to_string(server_.port());

  Target unknown = Make({{"url", base::Value("http://nowhere.test:" + port + "/ok")}});
  unknown.network = network;
  Result r = Run(unknown);
  EXPECT_EQ(r.detail, "host could not be resolved");
  EXPECT_TRUE(r.metrics.count("dns_ms"));
  EXPECT_FALSE(r.metrics.count("connect_ms"));
  EXPECT_TRUE(r.labels.empty());

  // The first address refuses; the second answers and is the one timed.
  Target two = Make({{"url", base::Value("http://two.test:" + port + "/ok")}});
  two.network = network;
  Result second = Run(two);
  EXPECT_EQ(second.status, Status::kUp) << second.detail << " " << second.err.Text();
  EXPECT_TRUE(second.metrics.count("dns_ms"));
  EXPECT_TRUE(second.metrics.count("connect_ms"));
}

std::shared_ptr<guard::Guard> GuardBlocking(std::string blocked_ip) {
  auto plain = std::make_shared<net::PlainNetwork>();
  auto g = std::make_shared<guard::Guard>();
  g->resolve = [plain](const base::Context& ctx, std::string_view host) { return plain->LookupIPAddr(ctx, host); };
  g->dial = [plain](const base::Context& ctx, std::string_view network, std::string_view address) {
    return plain->DialContext(ctx, network, address);
  };
  g->blocked = [blocked_ip](const net::IpAddress& ip) { auto v4 = ip.To4();
    return (v4 ? v4->String() : ip.String()) == blocked_ip; };
  return g;
}

class OAuthTest : public HttpCheckTest {
 protected:
  void SetUp() override {
    HttpCheckTest::SetUp();
    auto& s = token_server_.server();
    s.Post(R"(/token/(\w+))", [this](const httplib::Request& r, httplib::Response& w) {
      token_seen_.Add(r);
      std::string form = r.matches[1];
      int n = ++fetched_;
      std::string token = "tok" + std::to_string(n);
      if (form == "number") w.set_content(R"({"access_token":")" + token + R"(","expires_in":3600})", "application/json");
      if (form == "quoted") w.set_content(R"({"access_token":")" + token + R"(","expires_in":"3600"})", "application/json");
      if (form == "short") w.set_content(R"({"access_token":")" + token + R"(","expires_in":30})", "application/json");
      // Valid JSON whose numbers no double holds: no usable lifetime.
      if (form == "huge") w.set_content(R"({"access_token":")" + token + R"(","expires_in":1e400})", "application/json");
      if (form == "tiny") w.set_content(R"({"access_token":")" + token + R"(","expires_in":1e-400})", "application/json");
      if (form == "long") {
        w.set_content(R"({"access_token":")" + token + R"(","expires_in":1234567890123456789012345678901234567890})",
                      "application/json");
      }
      if (form == "none") w.set_content(R"({"access_token":")" + token + R"(","token_type":"Bearer"})", "application/json");
      if (form == "mac") w.set_content(R"({"access_token":"t","token_type":"mac"})", "application/json");
      if (form == "moved") {
        w.status = 302;
        w.set_header("Location", "/token/number");
      }
    });
    ASSERT_TRUE(token_server_.Start());
    server_.server().Get("/api", [this](const httplib::Request& r, httplib::Response& w) {
      seen_.Add(r);
      if (refuse_.load()) w.status = 401;
    });
  }
  Target OAuth(const std::string& form, std::map<std::string, base::Value> extra = {},
               const std::string& secret = "cs") {
    Target t = Make({{"url", base::Value(server_.Url("/api"))},
                     {"auth", base::Value("oauth_client_credentials")},
                     {"oauth_token_url", base::Value(token_server_.Url("/token/" + form))},
                     {"oauth_client_id", base::Value("my app:1")}},
                    {{"CLIENT_SECRET", secret}});
    for (auto& [k, v] : extra) t.params[k] = v;
    return t;
  }

  ts::TestHttpServer token_server_;
  Seen token_seen_;
  std::atomic<int> fetched_{0};
  std::atomic<bool> refuse_{false};
};

TEST_F(OAuthTest, EachExpiresInFormCachesOrNot) {
  struct Case {
    std::string form;
    int fetches_for_two_runs;
  };
  const Case cases[] = {{"number", 1}, {"quoted", 1}, {"short", 2}, {"huge", 2}, {"tiny", 2}, {"long", 2}, {"none", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    Addon addon(AddonOptions{.proxy = NoProxy()});
    fetched_ = 0;
    EXPECT_EQ(Run(addon, OAuth(c.form)).status, Status::kUp);
    EXPECT_EQ(Run(addon, OAuth(c.form)).status, Status::kUp);
    EXPECT_EQ(fetched_.load(), c.fetches_for_two_runs);
  }
  auto api = seen_.All();
  EXPECT_EQ(api.back().get_header_value("Authorization"), "Bearer tok2");
  // Basic client authentication: each half form-encoded, nothing in the form.
  auto asked = token_seen_.All();
  EXPECT_EQ(asked[0].get_header_value("Authorization"), "Basic " + base::Base64Encode("my+app%3A1:cs"));
  EXPECT_EQ(asked[0].body, "grant_type=client_credentials");
  EXPECT_EQ(asked[0].get_header_value("Content-Type"), "application/x-www-form-urlencoded");
}

TEST_F(OAuthTest, BodyAuthScopesAndParamsGoInTheForm) {
  Result r = Run(OAuth("none", {{"oauth_client_auth", base::Value("body")},
                                {"oauth_scopes", List({base::Value("read"), base::Value("write")})},
                                {"oauth_params", Map({{"audience", base::Value("api")}})}}));
  EXPECT_EQ(r.status, Status::kUp);
  auto asked = token_seen_.All();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_FALSE(asked[0].has_header("Authorization"));
  EXPECT_EQ(asked[0].body, "audience=api&client_id=my+app%3A1&client_secret=cs&grant_type=client_credentials&scope=read+write");
}

TEST_F(OAuthTest, EndpointFailuresAreDownWithTheReason) {
  struct Case {
    std::string form, detail;
  };
  const Case cases[] = {
      {"moved", "OAuth token request failed: status 302"},
      {"mac", "OAuth token request failed: token_type \"mac\", want bearer"},
  };
  for (const Case& c : cases) {
    Result r = Run(OAuth(c.form));
    EXPECT_EQ(r.status, Status::kDown);
    EXPECT_EQ(r.detail, c.detail);
    EXPECT_EQ(r.err.Text(), c.detail);
    EXPECT_TRUE(r.metrics.empty());
    EXPECT_TRUE(r.labels.empty());
    EXPECT_EQ(r.duration, base::Duration::zero());
  }
  EXPECT_TRUE(seen_.All().empty());
}

TEST_F(OAuthTest, A401DropsTheTokenAndAChangedSecretFetchesAnew) {
  Addon addon(AddonOptions{.proxy = NoProxy()});
  EXPECT_EQ(Run(addon, OAuth("number")).status, Status::kUp);
  refuse_ = true;
  Result refused = Run(addon, OAuth("number"));
  EXPECT_EQ(refused.detail, "unexpected status 401");
  EXPECT_EQ(fetched_.load(), 1);
  refuse_ = false;
  EXPECT_EQ(Run(addon, OAuth("number")).status, Status::kUp);
  EXPECT_EQ(fetched_.load(), 2);
  EXPECT_EQ(Run(addon, OAuth("number", {}, "new secret")).status, Status::kUp);
  EXPECT_EQ(fetched_.load(), 3);
}

TEST_F(OAuthTest, TheGuardJudgesTargetAndTokenEndpointAlsoThroughAProxy) {
  ts::TestHttpServer far;
  far.server().Post("/token", [](const httplib::Request&, httplib::Response& w) {
    w.set_content(R"({"access_token":"t"})", "application/json");
  });
  ASSERT_TRUE(far.Start("127.0.0.2"));
  ts::TestProxy proxy;
  ASSERT_TRUE(proxy.ok());
  auto guard = GuardBlocking("127.0.0.2");

  Target target = Make({{"url", base::Value(far.Url("/token"))}});
  target.network = guard;
  Target token = OAuth("number");
  token.params["oauth_token_url"] = base::Value(far.Url("/token"));
  token.network = guard;
  for (const net::ProxyFunc& proxy_func : {NoProxy(), Via(proxy.Url())}) {
    Addon addon(AddonOptions{.proxy = proxy_func});
    for (const Target& t : {target, token}) {
      auto r = Check(addon, t);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().SameAs(guard::ErrBlocked())) << r.error().Text();
    }
  }
  EXPECT_TRUE(seen_.All().empty());
  for (const auto& asked : proxy.Requests()) EXPECT_THAT(asked.target, Not(HasSubstr("127.0.0.2")));
}

// What only a prepared form shows: that a run takes its settings from it,
// and what becomes of settings that cannot make one.
class PreparedTest : public HttpCheckTest {};

TEST_F(PreparedTest, BadSettingsAreReportedAsTheirFirstProblem) {
  auto assertion = [](const std::string& target, const std::string& property) {
    return List({Map({{"target", base::Value(target)}, {"property", base::Value(property)},
                      {"operator", base::Value("equals")}, {"value", base::Value("x")}})});
  };
  struct Case {
    std::string name;
    base::ValueMap params;
    std::map<std::string, std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {"no url", {}, {}, "param url: required"},
      {"a pattern that does not compile", {{"body_matches", base::Value("(")}}, {}, "param body_matches: "},
      {"a JSONPath that does not compile", {{"assertions", assertion("jsonpath", "$.[")}}, {}, "param assertions[0].property: invalid JSONPath"},
      {"an unknown assertion target", {{"assertions", assertion("cookie", "a")}}, {}, "param assertions[0].target: \"cookie\""},
      {"an unknown key", {{"retries", base::Value(3)}}, {}, "unknown param(s): retries"},
      {"an unknown auth mode", {{"auth", base::Value("digest")}}, {}, "param auth: "},
      {"an OAuth key without OAuth", {{"auth", base::Value("bearer")}, {"oauth_client_id", base::Value("c")}},
       {{"TOKEN", "t"}}, "param oauth_client_id: "},
      {"a secret the mode has no use for", {{"auth", base::Value("bearer")}}, {{"TOKEN", "t"}, {"PASSWORD", "p"}},
       "env PASSWORD: "},
      {"no secret for the mode", {{"auth", base::Value("basic")}, {"auth_username", base::Value("ann")}}, {},
       "param auth: basic needs env PASSWORD"},
      {"env without auth", {}, {{"TOKEN", "t"}}, "env TOKEN: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ValueMap params = c.name == "no url" ? base::ValueMap{} : Url("/ok");
    for (const auto& [k, v] : c.params) params[k] = v;
    Target target = Make(params, c.env);
    auto prepared = plain_.Prepare(target);
    ASSERT_FALSE(prepared);
    EXPECT_THAT(prepared.error().Text(), ::testing::StartsWith(c.want));
    auto validated = plain_.Validate(target);
    ASSERT_FALSE(validated);
    EXPECT_EQ(validated.error().Text(), prepared.error().Text());
    auto once = CheckOnce(plain_, base::Background(), target);
    ASSERT_FALSE(once);
    EXPECT_EQ(once.error().Text(), prepared.error().Text());
  }
  EXPECT_TRUE(seen_.All().empty());
}

// A URL that does not parse is no settings problem: the check is accepted,
// and every run fails with the same reason.
TEST_F(PreparedTest, AUrlThatDoesNotParseFailsEveryRunAlike) {
  for (const std::string url : {"http://[::1/ok", "http://exa mple.test/", "http://a%zz/"}) {
    SCOPED_TRACE(url);
    Target target = Make({{"url", base::Value(url)}});
    auto prepared = plain_.Prepare(target);
    ASSERT_TRUE(prepared) << prepared.error().Text();
    std::string first;
    for (int run = 0; run < 2; ++run) {
      auto got = (*prepared)->Check(base::Background(), target);
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Text(), ::testing::StartsWith("build request: "));
      if (run == 0) first = got.error().Text();
      EXPECT_EQ(got.error().Text(), first);
    }
  }
  EXPECT_TRUE(seen_.All().empty());
}

// Params are never read again: a run of the prepared form goes where it was
// prepared to go, with the credentials it was prepared with.
TEST_F(PreparedTest, ARunReadsThePreparedFormNotTheParams) {
  Target base = Make(Url("/echo-auth"), {{"TOKEN", "one"}});
  base.params["auth"] = base::Value("bearer");
  const auto prepared = plain_.Prepare(base);
  ASSERT_TRUE(prepared) << prepared.error().Text();
  struct Case {
    std::string name;
    std::function<void(Target&)> change;
  };
  const Case cases[] = {
      {"as prepared", [](Target&) {}},
      {"params changed", [&](Target& t) { t.params["url"] = base::Value(server_.Url("/ok")); }},
      {"params gone", [](Target& t) { t.params.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Target t = base;
    c.change(t);
    std::size_t before = seen_.All().size();
    auto r = (*prepared)->Check(base::Background(), t);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, Status::kUp) << r->detail;
    auto all = seen_.All();
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_EQ(all.back().path, "/echo-auth");
    EXPECT_EQ(all.back().get_header_value("Authorization"), "Bearer one");
  }
}

// One prepared form, its compiled pattern and JSONPath included, serves
// runs at once; each run's verdict is its own answer's.
TEST_F(PreparedTest, ConcurrentRunsShareOnePreparedForm) {
  auto target = [&](const std::string& state) {
    return Make({{"url", base::Value(server_.Url("/state/" + state))},
                 {"body_matches", base::Value("\"state\":\"o")},
                 {"assertions", List({Map({{"target", base::Value("jsonpath")},
                                           {"property", base::Value("$.state")},
                                           {"operator", base::Value("equals")},
                                           {"value", base::Value("ok")}})})}});
  };
  // Up; the pattern fails; the pattern holds and the JSONPath's value fails.
  const Target targets[] = {target("ok"), target("no"), target("oh")};
  const std::string wants[] = {"up status 200 in ", "down response body did not match",
                               "down assertion 1 (jsonpath $.state equals"};
  std::vector<std::shared_ptr<const addon::Prepared>> prepared;
  for (const Target& t : targets) {
    auto made = plain_.Prepare(t);
    ASSERT_TRUE(made) << made.error().Text();
    prepared.push_back(*made);
  }
  constexpr int kThreads = 6;
  constexpr int kRuns = 6;
  std::vector<std::future<std::vector<std::string>>> runners;
  for (int i = 0; i < kThreads; ++i) {
    runners.push_back(std::async(std::launch::async, [&, i] {
      std::vector<std::string> seen;
      for (int n = 0; n < kRuns; ++n) {
        auto r = prepared[(i + n) % 3]->Check(base::Background(), targets[(i + n) % 3]);
        seen.push_back(r ? std::string(StatusText(r->status)) + " " + r->detail : r.error().Text());
      }
      return seen;
    }));
  }
  for (int i = 0; i < kThreads; ++i) {
    std::vector<std::string> seen = runners[i].get();
    for (int n = 0; n < kRuns; ++n) {
      EXPECT_THAT(seen[n], ::testing::StartsWith(wants[(i + n) % 3])) << "thread " << i << " run " << n;
    }
  }
}

// Every time of a run is read on the addon's clock: with a clock that
// stands still, a run spans exactly the time the test moves it by.
TEST_F(HttpCheckTest, TheRunIsTimedOnTheAddonsClock) {
  base::FakeClock clock;
  Addon addon(AddonOptions{.clock = &clock, .proxy = NoProxy()});
  Target t = Make(Url("/hang"));
  t.timeout = 2s;
  auto running = std::async(std::launch::async, [&] { return Check(addon, t); });
  {
    // (No ASSERT: the run must still be ended below.)
    std::unique_lock lock(hang_mu_);
    EXPECT_TRUE(hang_cv_.wait_for(lock, 10s, [this] { return hung_ > 0; }));
  }
  clock.Advance(750ms);
  clock.Advance(1250ms);
  auto r = running.get();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->detail, "request timed out");
  EXPECT_EQ(r->started_at, base::FakeClock::kDefaultStart);
  EXPECT_EQ(r->duration, 2s);
  EXPECT_EQ(r->metrics.at("total_ms"), 2000);
  EXPECT_EQ(r->metrics.at("connect_ms"), 0);
}

}  // namespace
}  // namespace rarada::addon::httpcheck
