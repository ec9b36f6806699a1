#include "net/curl_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <sys/socket.h>
#include <thread>


#include "base/clock.h"
#include "base/context.h"
#include "base/fake_clock.h"
#include "net/dns_error.h"
#include "net/x509.h"
#include "net/test_listener.h"
#include "net/trace.h"
#include "tests/support/gzip_text.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_proxy.h"

namespace rarada::net {
namespace {

namespace ts = ::rarada::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What a test server saw of one request.
struct Seen {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;
  int remote_port = 0;
};

// Records every request a handler serves.
class Recorder {
 public:
  void Add(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    seen_.push_back({req.method, req.path, req.headers, req.body, req.remote_port});
  }
  std::vector<Seen> All() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::set<int> Ports() const {
    std::set<int> ports;
    for (const auto& s : All()) ports.insert(s.remote_port);
    return ports;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

ProxyFunc NoProxy() {
  return [](const Url&) -> base::Expected<std::optional<Url>> { return std::optional<Url>{}; };
}

// Every request through `proxy_url`, whatever its target (loopback
// included, which the environment rules would never proxy).
ProxyFunc AlwaysProxy(const std::string& proxy_url) {
  return [proxy_url](const Url&) -> base::Expected<std::optional<Url>> {
    auto url = ParseUrl(proxy_url);
    if (!url) return base::Fail(url.error());
    return std::optional<Url>(*url);
  };
}

std::unique_ptr<CurlTransport> MakeTransport(CurlTransportOptions options = {}) {
  if (!options.proxy) options.proxy = NoProxy();
  auto transport = CurlTransport::New(std::move(options));
  EXPECT_TRUE(transport.has_value()) << transport.error().Text();
  return transport ? std::move(*transport) : nullptr;
}

HttpRequest Get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

void ServeEcho(httplib::Server& server, Recorder& recorder) {
  auto handler = [&recorder](const httplib::Request& req, httplib::Response& res) {
    recorder.Add(req);
    res.set_header("X-Answer", "42");
    res.set_content("echo:" + req.body, "application/octet-stream");
  };
  server.Get("/echo", handler);
  server.Post("/echo", handler);
  server.Put("/echo", handler);
  server.Patch("/echo", handler);
  server.Delete("/echo", handler);
  server.Options("/echo", handler);
}

class CurlTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServeEcho(server_.server(), recorder_);
    ASSERT_TRUE(server_.Start());
  }

  ts::TestHttpServer server_;
  Recorder recorder_;
};

TEST_F(CurlTransportTest, GetReturnsStatusHeadersBodyAndPeer) {
  auto transport = MakeTransport();
  auto response = transport->RoundTrip(base::Background(), Get(server_.Url("/echo")));
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "echo:");
  EXPECT_FALSE(response->body_truncated);
  EXPECT_EQ(response->Header("x-answer"), "42");
  EXPECT_EQ(response->remote_address, "127.0.0.1:" + std::to_string(server_.port()));
  EXPECT_GT(response->timings.total.count(), 0);
  EXPECT_GE(response->timings.total, response->timings.first_byte);
  EXPECT_GT(response->timings.first_byte.count(), 0);
  EXPECT_FALSE(response->timings.reused);
  EXPECT_EQ(response->timings.tls.count(), 0);
}

// One request as it arrived on the wire.
struct WireRequest {
  std::string request_line;
  std::multiset<std::string> fields;  // "Name: value" lines as sent
  std::string body;
};

// Accepts one connection on `listener`, reads one request (its head and a
// Content-Length body), answers 200 and closes.
std::future<WireRequest> CaptureOne(net::testing::LoopbackSocket& listener) {
  return std::async(std::launch::async, [&listener] {
    WireRequest got;
    base::UniqueFd fd = listener.Accept();
    if (!fd) return got;
    timeval limit{5, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string data;
    char chunk[65536];
    std::size_t head_end = std::string::npos;
    std::size_t want_body = 0;
    for (;;) {
      if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
        std::string_view head(data.data(), head_end);
        std::size_t pos = head.find("\r\n");
        got.request_line = std::string(head.substr(0, pos));
        while (pos != std::string_view::npos && pos < head.size()) {
          std::size_t next = head.find("\r\n", pos + 2);
          std::string line(head.substr(pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2));
          if (line.starts_with("Content-Length: ")) want_body = std::stoul(line.substr(16));
          got.fields.insert(line);
          pos = next;
        }
        head_end += 4;
      }
      if (head_end != std::string::npos && data.size() - head_end >= want_body) break;
      ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
      if (n <= 0) return got;
      data.append(chunk, static_cast<std::size_t>(n));
    }
    got.body = data.substr(head_end);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)::send(fd.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
    return got;
  });
}

TEST(CurlTransportWireTest, SendsOnlyTheCallersFields) {
  net::testing::LoopbackSocket listener;
  ASSERT_TRUE(listener.ok());
  auto transport = MakeTransport();
  const std::string host = "Host: " + listener.address();
  const std::string big(2 << 20, 'b');  // large enough that curl would ask "Expect: 100-continue"
  struct Case {
    std::string name;
    std::string method;
    std::string body;
    HttpHeaders headers;
    std::string want_line;
    std::multiset<std::string> want_fields;
  };
  const std::vector<Case> cases = {
      {"bare GET", "GET", "", {}, "GET /p?q=1 HTTP/1.1", {host}},
      {"empty method is GET", "", "", {}, "GET /p?q=1 HTTP/1.1", {host}},
      {"fields as given, in any case, with repeats and empty values",
       "GET",
       "",
       {{"Accept", "text/plain"}, {"user-agent", "agent/1"}, {"X-Empty", ""}, {"X-Two", "1"}, {"X-Two", "2"}},
       "GET /p?q=1 HTTP/1.1",
       {host, "Accept: text/plain", "user-agent: agent/1", "X-Empty:", "X-Two: 1", "X-Two: 2"}},
      {"large POST", "POST", big, {}, "POST /p?q=1 HTTP/1.1", {host, "Content-Length: 2097152"}},
      {"POST with its type",
       "POST",
       "{}",
       {{"Content-Type", "application/json"}},
       "POST /p?q=1 HTTP/1.1",
       {host, "Content-Type: application/json", "Content-Length: 2"}},
      {"the framing is ours",
       "POST",
       "abc",
       {{"Content-Length", "999"}, {"Transfer-Encoding", "chunked"}},
       "POST /p?q=1 HTTP/1.1",
       {host, "Content-Length: 3"}},
      {"PUT without a body says so", "PUT", "", {}, "PUT /p?q=1 HTTP/1.1", {host, "Content-Length: 0"}},
      {"PATCH", "PATCH", "p", {}, "PATCH /p?q=1 HTTP/1.1", {host, "Content-Length: 1"}},
      {"DELETE", "DELETE", "", {}, "DELETE /p?q=1 HTTP/1.1", {host}},
      {"GET with a body", "GET", "b", {}, "GET /p?q=1 HTTP/1.1", {host, "Content-Length: 1"}},
      {"extension method", "PROPFIND", "", {{"Depth", "1"}}, "PROPFIND /p?q=1 HTTP/1.1", {host, "Depth: 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto captured = CaptureOne(listener);
    HttpRequest request = Get("http://" + listener.address() + "/p?q=1");
    request.method = c.method;
    request.body = c.body;
    request.headers = c.headers;
    auto response = transport->RoundTrip(base::Background(), request);
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    EXPECT_EQ(response->status, 200);
    WireRequest got = captured.get();
    EXPECT_EQ(got.request_line, c.want_line);
    EXPECT_EQ(got.fields, c.want_fields);
    EXPECT_EQ(got.body.size(), c.body.size());
    EXPECT_TRUE(got.body == c.body);
  }
}

TEST(CurlTransportWireTest, PathAndQueryAreSentAsWritten) {
  net::testing::LoopbackSocket listener;
  ASSERT_TRUE(listener.ok());
  auto transport = MakeTransport();
  struct Case {
    std::string target;
    std::string want_line;
  };
  const std::vector<Case> cases = {
      {"/a/../b/./c", "GET /a/../b/./c HTTP/1.1"},
      {"/a%2Fb?x=%20y", "GET /a%2Fb?x=%20y HTTP/1.1"},
      {"", "GET / HTTP/1.1"},
      {"/search?", "GET /search? HTTP/1.1"},
      {"/p#fragment", "GET /p HTTP/1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto captured = CaptureOne(listener);
    auto response = transport->RoundTrip(base::Background(), Get("http://" + listener.address() + c.target));
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    EXPECT_EQ(captured.get().request_line, c.want_line);
  }
}

TEST_F(CurlTransportTest, HeadReadsNoBody) {
  auto transport = MakeTransport();
  HttpRequest request = Get(server_.Url("/echo"));
  request.method = "HEAD";
  auto response = transport->RoundTrip(base::Background(), request);
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "");
  EXPECT_EQ(recorder_.All().at(0).method, "HEAD");
}

TEST_F(CurlTransportTest, RefusesBadRequestsBeforeSending) {
  auto transport = MakeTransport();
  struct Case {
    std::string name;
    HttpRequest request;
    std::string error;
  };
  HttpRequest injected = Get(server_.Url("/echo"));
  injected.headers = {{"X-Token", "s3cret\r\nX-Injected: 1"}};
  HttpRequest bad_name = Get(server_.Url("/echo"));
  bad_name.headers = {{"X Token", "v"}};
  HttpRequest nul = Get(server_.Url("/echo"));
  nul.headers = {{"X-Token", std::string("a\0b", 3)}};
  HttpRequest bad_method = Get(server_.Url("/echo"));
  bad_method.method = "GET /x HTTP/1.1\r\n";
  const std::vector<Case> cases = {
      {"CR LF in a value", injected, R"(net/http: invalid header field value for "X-Token")"},
      {"NUL in a value", nul, R"(net/http: invalid header field value for "X-Token")"},
      {"space in a name", bad_name, R"(net/http: invalid header field name "X Token")"},
      {"method", bad_method, R"(net/http: invalid method "GET /x HTTP/1.1\r\n")"},
      {"scheme", Get("ftp://127.0.0.1/x"), R"(unsupported protocol scheme "ftp")"},
      {"no host", Get("http:///x"), "http: no Host in request URL"},
      {"port out of range", Get("http://127.0.0.1:99999/"), "dial tcp: address 99999: invalid port"},
      {"port zero", Get("http://127.0.0.1:0/"), "dial tcp: address 0: invalid port"},
      {"unparsable URL", Get("http://u:pw@exa mple/"), R"(parse "http://exa mple/": invalid character " " in host name)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = transport->RoundTrip(base::Background(), c.request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().Text(), c.error);
  }
  EXPECT_TRUE(recorder_.All().empty());
}

TEST_F(CurlTransportTest, DoesNotFollowRedirects) {
  ts::TestHttpServer server;
  std::atomic<int> target_hits{0};
  server.server().Get("/from", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/to", 302);
  });
  server.server().Get("/to", [&](const httplib::Request&, httplib::Response& res) {
    ++target_hits;
    res.set_content("target", "text/plain");
  });
  ASSERT_TRUE(server.Start());
  auto transport = MakeTransport();
  auto response = transport->RoundTrip(base::Background(), Get(server.Url("/from")));
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->Header("Location"), "/to");
  EXPECT_EQ(target_hits.load(), 0);
}

TEST(CurlTransportBodyTest, CapsTheBodyAndStillServesTheNext) {
  ts::TestHttpServer server;
  server.server().Get("/size", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(std::stoul(req.get_param_value("n")), 'x'), "application/octet-stream");
  });
  server.server().Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= (3u << 20)) {
        sink.done();
        return true;
      }
      std::string chunk(64 * 1024, 'c');
      return sink.write(chunk.data(), chunk.size());
    });
  });
  ASSERT_TRUE(server.Start());
  auto transport = MakeTransport();
  struct Case {
    std::string path;
    std::size_t cap;
    std::size_t want_size;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {"/size?n=10", 10, 10, false},
      {"/size?n=11", 10, 10, true},
      {"/size?n=0", 0, 0, false},
      {"/size?n=1", 0, 0, true},
      {"/size?n=1048576", 1048576, 1048576, false},
      {"/size?n=1048577", 1048576, 1048576, true},
      {"/chunked", 8192, 8192, true},
      {"/chunked", 4u << 20, 3u << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " cap " + std::to_string(c.cap));
    HttpRequest request = Get(server.Url(c.path));
    request.max_body_bytes = c.cap;
    auto response = transport->RoundTrip(base::Background(), request);
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body.size(), c.want_size);
    EXPECT_EQ(response->body_truncated, c.truncated);
  }
}

TEST(CurlTransportKeepAliveTest, ReusesOneConnectionPerTarget) {
  auto ca = ts::TestCa::New();
  ASSERT_TRUE(ca.has_value());
  auto leaf = ca->Issue();
  ASSERT_TRUE(leaf.has_value());
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    auto server = tls ? std::make_unique<ts::TestHttpServer>(*leaf) : std::make_unique<ts::TestHttpServer>();
    Recorder recorder;
    ServeEcho(server->server(), recorder);
    ASSERT_TRUE(server->Start());
    CurlTransportOptions options;
    options.tls.ca_pem = ca->CertPem();
    auto transport = MakeTransport(options);
    for (int i = 0; i < 4; ++i) {
      auto response = transport->RoundTrip(base::Background(), Get(server->Url("/echo")));
      ASSERT_TRUE(response.has_value()) << response.error().Text();
      EXPECT_EQ(response->timings.reused, i > 0);
      if (i == 0 && tls) {
        EXPECT_GT(response->timings.tls.count(), 0);
      }
      if (i > 0) {
        EXPECT_EQ(response->timings.tls.count(), 0);
      }
    }
    EXPECT_EQ(recorder.All().size(), 4u);
    EXPECT_EQ(recorder.Ports().size(), 1u);
  }
}

// One transport (with kept connections, and without) serves many URLs,
// more than it keeps worked out, on two servers: one keeps its
// connections, the other closes each after its answer, so a URL often
// finds its connection gone. Every request, in any order and again,
// reaches the server, path and query its own URL names.
TEST(CurlTransportDestinationTest, EachUrlGoesWhereItSays) {
  struct Server {
    std::string name;
    ts::TestHttpServer http;
  };
  std::vector<std::unique_ptr<Server>> servers;
  for (std::string name : {"kept", "closing"}) {
    auto server = std::make_unique<Server>();
    server->name = name;
    if (name == "closing") server->http.server().set_keep_alive_max_count(1);
    server->http.server().Get(".*", [name](const httplib::Request& req, httplib::Response& res) {
      res.set_content(name + " " + req.target, "text/plain");
    });
    ASSERT_TRUE(server->http.Start());
    servers.push_back(std::move(server));
  }
  struct Case {
    std::string url;
    std::string want;  // the body: the server's name and the target it saw
  };
  std::vector<Case> cases;
  for (const auto& server : servers) {
    const std::string port = std::to_string(server->http.port());
    for (std::string target : {"/a", "/a?x=1", "/A", "/b/c?x=2&y=3"}) {
      cases.push_back({server->http.Url(target), server->name + " " + target});
    }
    cases.push_back({server->http.LocalhostUrl("/by-name"), server->name + " /by-name"});
    cases.push_back({"HTTP://127.0.0.1:" + port + "/upper-scheme", server->name + " /upper-scheme"});
    cases.push_back({"http://user:secret@127.0.0.1:" + port + "/with-user", server->name + " /with-user"});
  }
  for (bool keep_alive : {true, false}) {
    SCOPED_TRACE(keep_alive ? "kept connections" : "a connection per request");
    CurlTransportOptions options;
    options.keep_alive = keep_alive;
    auto transport = MakeTransport(std::move(options));
    for (int round = 0; round < 3; ++round) {
      for (std::size_t n = 0; n < cases.size(); ++n) {
        // Each round in another order: forwards, backwards, then strided.
        std::size_t i = round == 0 ? n : round == 1 ? cases.size() - 1 - n : (n * 5) % cases.size();
        SCOPED_TRACE(cases[i].url);
        auto response = transport->RoundTrip(base::Background(), Get(cases[i].url));
        ASSERT_TRUE(response.has_value()) << response.error().Text();
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, cases[i].want);
        // A URL that cannot be served, asked between the others, fails as
        // it did the first time and leaves the next one unharmed.
        auto refused = transport->RoundTrip(base::Background(), Get("ftp://127.0.0.1/" + std::to_string(n)));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().Text(), R"(unsupported protocol scheme "ftp")");
      }
    }
  }
}

// A request body read as it is sent.
class StringSource final : public BodySource {
 public:
  explicit StringSource(std::string text) : text_(std::move(text)) {}
  base::Expected<std::size_t> Read(std::span<char> buf) override {
    std::size_t n = std::min(buf.size(), text_.size() - at_);
    std::copy_n(text_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }
  bool Rewind() override {
    at_ = 0;
    return true;
  }

 private:
  std::string text_;
  std::size_t at_ = 0;
};

// The handle of a kept connection keeps its fixed options from one request
// to the next: whatever one request set (a body, a method, fields, HEAD,
// gzip) must not reach the next on that connection.
TEST(CurlTransportKeepAliveTest, NothingOfOneRequestCarriesIntoTheNext) {
  ts::TestHttpServer server;
  Recorder recorder;
  ServeEcho(server.server(), recorder);
  ASSERT_TRUE(server.Start());
  CurlTransportOptions options;
  options.decode_gzip = true;
  auto transport = MakeTransport(options);
  StringSource streamed("streamed body");
  StringSource streamed_again("streamed body");
  StringSource streamed_after_get("streamed body");
  struct Step {
    std::string name;
    std::string method;
    std::string body;
    HttpHeaders headers;
    BodySource* source = nullptr;
    std::string want_method;
    std::string want_answer;  // the answer's body as read
    bool want_gzip_asked = false;
  };
  const std::vector<Step> steps = {
      {"POST with fields", "POST", "first", {{"X-Only-First", "1"}, {"Content-Type", "text/plain"}}, nullptr,
       "POST", "echo:first", true},
      {"GET after it", "GET", "", {}, nullptr, "GET", "echo:", true},
      {"HEAD", "HEAD", "", {}, nullptr, "HEAD", "", false},
      {"GET after HEAD reads a body", "GET", "", {}, nullptr, "GET", "echo:", true},
      {"PUT", "PUT", "put", {}, nullptr, "PUT", "echo:put", true},
      {"GET after PUT", "", "", {}, nullptr, "GET", "echo:", true},
      {"a ranged GET asks no gzip", "GET", "", {{"Range", "bytes=0-"}}, nullptr, "GET", "echo:", false},
      {"a streamed POST", "POST", "", {}, &streamed, "POST", "echo:streamed body", true},
      {"a POST from memory after it", "POST", "second", {}, nullptr, "POST", "echo:second", true},
      {"DELETE", "DELETE", "", {}, nullptr, "DELETE", "echo:", true},
      {"GET last", "GET", "", {}, nullptr, "GET", "echo:", true},
      // Requests of one kind in a row, each with a body of its own.
      {"a POST from memory", "POST", "third", {}, nullptr, "POST", "echo:third", true},
      {"the next POST from memory", "POST", "fourth!", {}, nullptr, "POST", "echo:fourth!", true},
      {"PATCH after POST", "PATCH", "patched", {}, nullptr, "PATCH", "echo:patched", true},
      {"PUT after PATCH", "PUT", "put again", {}, nullptr, "PUT", "echo:put again", true},
      {"POST after PUT", "POST", "fifth", {}, nullptr, "POST", "echo:fifth", true},
      {"a streamed POST after one from memory", "POST", "", {}, &streamed_again, "POST", "echo:streamed body",
       true},
      {"GET between streamed POSTs", "GET", "", {}, nullptr, "GET", "echo:", true},
      {"a streamed POST after a GET", "POST", "", {}, &streamed_after_get, "POST", "echo:streamed body", true},
      {"HEAD after a streamed POST", "HEAD", "", {}, nullptr, "HEAD", "", false},
      {"HEAD again", "HEAD", "", {}, nullptr, "HEAD", "", false},
      {"DELETE after HEAD", "DELETE", "", {}, nullptr, "DELETE", "echo:", true},
      {"DELETE again", "DELETE", "", {}, nullptr, "DELETE", "echo:", true},
      {"GET after DELETE", "GET", "", {}, nullptr, "GET", "echo:", true},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(step.name);
    HttpRequest request = Get(server.Url("/echo"));
    request.method = step.method;
    request.body = step.body;
    request.headers = step.headers;
    if (step.source != nullptr) {
      request.body_source = step.source;
      request.body_length = 13;
    }
    auto response = transport->RoundTrip(base::Background(), request);
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    EXPECT_EQ(response->status, FindHeader(step.headers, "Range") ? 206 : 200);
    EXPECT_EQ(response->timings.reused, i > 0);
    EXPECT_EQ(response->body, step.want_answer);
    std::vector<Seen> seen = recorder.All();
    ASSERT_EQ(seen.size(), i + 1);
    const Seen& got = seen.back();
    EXPECT_EQ(got.method, step.want_method);
    EXPECT_EQ(got.body, step.source != nullptr ? "streamed body" : step.body);
    EXPECT_EQ(got.headers.count("X-Only-First"), i == 0 ? 1u : 0u);
    EXPECT_EQ(got.headers.count("Content-Type"), i == 0 ? 1u : 0u);
    EXPECT_EQ(got.headers.count("Range"), step.headers.empty() || i == 0 ? 0u : 1u);
    EXPECT_EQ(got.headers.count("Accept-Encoding"), step.want_gzip_asked ? 1u : 0u);
    if (step.body.empty() && step.source == nullptr && step.want_method != "PUT") {
      EXPECT_EQ(got.headers.count("Content-Length"), 0u);
    }
  }
  EXPECT_EQ(recorder.Ports().size(), 1u);
}

TEST_F(CurlTransportTest, WithoutKeepAliveEveryRequestHasItsOwnConnection) {
  CurlTransportOptions options;
  options.keep_alive = false;
  auto transport = MakeTransport(options);
  for (int i = 0; i < 3; ++i) {
    auto response = transport->RoundTrip(base::Background(), Get(server_.Url("/echo")));
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    EXPECT_FALSE(response->timings.reused);
  }
  auto seen = recorder_.All();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(recorder_.Ports().size(), 3u);
  for (const auto& s : seen) EXPECT_EQ(s.headers.find("Connection")->second, "close");
}

TEST_F(CurlTransportTest, TransportsSharingHandlesStillOpenAConnectionPerRequest) {
  auto handles = NewCurlHandlePool();
  for (int i = 0; i < 3; ++i) {
    CurlTransportOptions options;
    options.keep_alive = false;
    options.handles = handles;
    auto transport = MakeTransport(options);
    auto response = transport->RoundTrip(base::Background(), Get(server_.Url("/echo")));
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    EXPECT_FALSE(response->timings.reused);
  }
  EXPECT_EQ(recorder_.Ports().size(), 3u);
}

TEST_F(CurlTransportTest, ServesManyCallersAtOnce) {
  auto transport = MakeTransport();
  constexpr int kThreads = 8;
  constexpr int kEach = 5;
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          HttpRequest request = Get(server_.Url("/echo"));
          request.method = "POST";
          request.body = std::to_string(t) + "/" + std::to_string(i);
          auto response = transport->RoundTrip(base::Background(), request);
          if (response && response->status == 200 && response->body == "echo:" + request.body) ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), kThreads * kEach);
  // Kept connections serve later requests instead of new ones.
  EXPECT_LE(recorder_.Ports().size(), static_cast<std::size_t>(kThreads));
}

// A handler that holds its answer until the test lets it go.
class StallingServer {
 public:
  StallingServer() {
    server_.server().Get("/hang", [this](const httplib::Request&, httplib::Response& res) {
      started_.set_value();
      release_.wait_for(std::chrono::seconds(30));
      res.set_content("late", "text/plain");
    });
  }
  ~StallingServer() { release_promise_.set_value(); }

  bool Start() { return server_.Start(); }
  std::string Url(const std::string& path) const { return server_.Url(path); }
  // Waits until the handler has begun.
  bool WaitStarted() { return started_future_.wait_for(std::chrono::seconds(10)) == std::future_status::ready; }

 private:
  std::promise<void> started_;
  std::future<void> started_future_ = started_.get_future();
  std::promise<void> release_promise_;
  std::shared_future<void> release_ = release_promise_.get_future().share();
  ts::TestHttpServer server_;
};

TEST(CurlTransportCancelTest, ContextEndStopsATransferAtOnce) {
  StallingServer server;
  ASSERT_TRUE(server.Start());
  auto transport = MakeTransport();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::promise<base::Expected<HttpResponse>> result;
  std::jthread caller([&, ctx = ctx] { result.set_value(transport->RoundTrip(ctx, Get(server.Url("/hang")))); });
  ASSERT_TRUE(server.WaitStarted());
  auto cancelled_at = base::SteadyNow();
  cancel();
  auto future = result.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_LT(base::SteadyNow() - cancelled_at, std::chrono::seconds(2));
  auto response = future.get();
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(base::Is(response.error(), base::ErrCanceled())) << response.error().Text();
  EXPECT_EQ(response.error().Text(), "context canceled");
}

TEST(CurlTransportTimeoutTest, RequestTimeoutAndContextDeadlineAreToldApart) {
  struct Case {
    std::string name;
    base::Duration parent_deadline;
    base::Duration request_timeout;
    base::Duration advance;
    std::size_t timers;  // a request timeout past the context's deadline arms none
    bool want_timeout;   // ErrHttpTimeout; else the context's ErrDeadlineExceeded
  };
  const std::vector<Case> cases = {
      {"request timeout first", std::chrono::hours(1), std::chrono::seconds(5), std::chrono::seconds(5), 2, true},
      {"context deadline first", std::chrono::seconds(2), std::chrono::seconds(5), std::chrono::seconds(2), 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StallingServer server;
    ASSERT_TRUE(server.Start());
    auto transport = MakeTransport();
    base::FakeClock clock;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), c.parent_deadline, clock);
    HttpRequest request = Get(server.Url("/hang"));
    request.timeout = c.request_timeout;
    std::promise<base::Expected<HttpResponse>> result;
    std::jthread caller([&, ctx = ctx] { result.set_value(transport->RoundTrip(ctx, request)); });
    ASSERT_TRUE(server.WaitStarted());
    ASSERT_TRUE(clock.BlockUntilTimers(c.timers));
    clock.Advance(c.advance);
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto response = future.get();
    ASSERT_FALSE(response.has_value());
    if (c.want_timeout) {
      EXPECT_TRUE(base::Is(response.error(), ErrHttpTimeout())) << response.error().Text();
      EXPECT_FALSE(base::Is(response.error(), base::ErrDeadlineExceeded()));
    } else {
      EXPECT_TRUE(base::Is(response.error(), base::ErrDeadlineExceeded())) << response.error().Text();
      EXPECT_EQ(response.error().Text(), "context deadline exceeded");
    }
    cancel();
  }
}

// On the system clock no timer is armed for a request's own time-out: the
// wait for the answer has to see it by itself, and end the request long
// before the stalled server would answer.
TEST(CurlTransportTimeoutTest, ARequestTimeoutOnTheSystemClockEndsTheWaitOnTime) {
  StallingServer server;
  ASSERT_TRUE(server.Start());
  auto transport = MakeTransport();
  HttpRequest request = Get(server.Url("/hang"));
  request.timeout = std::chrono::milliseconds(50);
  const auto started = base::SteadyNow();
  auto response = transport->RoundTrip(base::Background(), request);
  const auto took = base::SteadyNow() - started;
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(base::Is(response.error(), ErrHttpTimeout())) << response.error().Text();
  EXPECT_GE(took, std::chrono::milliseconds(50));
  EXPECT_LT(took, std::chrono::milliseconds(1000));
}

// Records the trace hooks of one request.
struct TraceLog {
  std::mutex mu;
  std::vector<std::string> events;

  std::shared_ptr<const TraceHooks> Hooks() {
    auto hooks = std::make_shared<TraceHooks>();
    auto add = [this](std::string event) {
      std::lock_guard lock(mu);
      events.push_back(std::move(event));
    };
    hooks->dns_start = [add](const std::string& host) { add("dns_start " + host); };
    hooks->dns_done = [add](const std::string& host, const std::vector<IpAddress>&, const base::Error& err) {
      add("dns_done " + host + (err ? " error" : ""));
    };
    hooks->connect_start = [add](const std::string& net, const std::string& addr) {
      add("connect_start " + net + " " + addr);
    };
    hooks->connect_done = [add](const std::string& net, const std::string& addr, const base::Error& err) {
      add("connect_done " + net + " " + addr + (err ? " " + err.Text() : ""));
    };
    return hooks;
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu);
    return events;
  }
};

TEST_F(CurlTransportTest, TraceHooksSeeTheLookupAndTheConnect) {
  auto transport = MakeTransport();
  std::string port = std::to_string(server_.port());
  {
    SCOPED_TRACE("IP literal: no lookup");
    TraceLog log;
    auto response = transport->RoundTrip(WithTrace(base::Background(), log.Hooks()), Get(server_.Url("/echo")));
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    EXPECT_THAT(log.All(), ::testing::ElementsAre("connect_start tcp 127.0.0.1:" + port,
                                                  "connect_done tcp 127.0.0.1:" + port));
  }
  {
    SCOPED_TRACE("kept connection: no connect");
    TraceLog log;
    auto response = transport->RoundTrip(WithTrace(base::Background(), log.Hooks()), Get(server_.Url("/echo")));
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    EXPECT_TRUE(log.All().empty());
  }
  {
    SCOPED_TRACE("a name goes through the network");
    TraceLog log;
    auto response =
        transport->RoundTrip(WithTrace(base::Background(), log.Hooks()), Get(server_.LocalhostUrl("/echo")));
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    auto events = log.All();
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[0], "dns_start localhost");
    EXPECT_EQ(events[1], "dns_done localhost");
    EXPECT_THAT(events, ::testing::Contains("connect_start tcp 127.0.0.1:" + port));
    EXPECT_EQ(events.back(), "connect_done tcp 127.0.0.1:" + port);
  }
}

TEST(CurlTransportConnectTest, RefusedConnectionNamesTheAddress) {
  testing::LoopbackSocket closed(false, false);
  ASSERT_TRUE(closed.ok());
  auto transport = MakeTransport();
  TraceLog log;
  auto response =
      transport->RoundTrip(WithTrace(base::Background(), log.Hooks()), Get("http://" + closed.address() + "/"));
  ASSERT_FALSE(response.has_value());
  std::string want = "dial tcp " + closed.address() + ": connect: connection refused";
  EXPECT_EQ(response.error().Text(), want);
  EXPECT_THAT(log.All(), ::testing::ElementsAre("connect_start tcp " + closed.address(),
                                                "connect_done tcp " + closed.address() + " " + want));
}

class CurlTransportTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = ts::TestCa::New();
    ASSERT_TRUE(ca.has_value());
    ca_ = std::make_unique<ts::TestCa>(*ca);
    auto other = ts::TestCa::New("another CA");
    ASSERT_TRUE(other.has_value());
    other_ca_ = std::make_unique<ts::TestCa>(*other);
  }

  std::unique_ptr<ts::TestHttpServer> Serve(const ts::LeafOptions& leaf_options,
                                                 const std::string& client_ca = "") {
    auto leaf = ca_->Issue(leaf_options);
    EXPECT_TRUE(leaf.has_value());
    auto server = std::make_unique<ts::TestHttpServer>(*leaf, client_ca);
    server->server().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
    EXPECT_TRUE(server->Start());
    return server;
  }

  std::unique_ptr<ts::TestCa> ca_;
  std::unique_ptr<ts::TestCa> other_ca_;
};

TEST_F(CurlTransportTlsTest, VerifiesTheServerAgainstTheGivenRoots) {
  auto server = Serve({});
  auto other_name = Serve({.common_name = "other.example", .dns_names = {"other.example"}, .ip_addresses = {}});
  // Names in the subject alone name no host, for a name or an IP literal.
  auto cn_name = Serve({.common_name = "localhost", .dns_names = {}, .ip_addresses = {}});
  auto cn_ip = Serve({.common_name = "127.0.0.1", .dns_names = {}, .ip_addresses = {}});
  auto ip_only = Serve({.common_name = "localhost", .dns_names = {}, .ip_addresses = {"127.0.0.1"}});
  struct Case {
    std::string name;
    std::string url;
    TlsOptions tls;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"our roots, IP", server->Url("/"), {.ca_pem = ca_->CertPem()}, true},
      {"our roots, name", server->LocalhostUrl("/"), {.ca_pem = ca_->CertPem()}, true},
      {"system roots", server->Url("/"), {}, false},
      {"another authority", server->Url("/"), {.ca_pem = other_ca_->CertPem()}, false},
      {"name mismatch", other_name->Url("/"), {.ca_pem = ca_->CertPem()}, false},
      {"common name only, name", cn_name->LocalhostUrl("/"), {.ca_pem = ca_->CertPem()}, false},
      {"common name only, IP", cn_ip->Url("/"), {.ca_pem = ca_->CertPem()}, false},
      {"IP SAN, IP", ip_only->Url("/"), {.ca_pem = ca_->CertPem()}, true},
      {"IP SAN only, name", ip_only->LocalhostUrl("/"), {.ca_pem = ca_->CertPem()}, false},
      {"no verification", other_name->Url("/"), {.insecure_skip_verify = true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CurlTransportOptions options;
    options.tls = c.tls;
    auto transport = MakeTransport(options);
    auto response = transport->RoundTrip(base::Background(), Get(c.url));
    if (c.ok) {
      ASSERT_TRUE(response.has_value()) << response.error().Text();
      EXPECT_EQ(response->body, "secure");
      EXPECT_GT(response->timings.tls.count(), 0);
    } else {
      ASSERT_FALSE(response.has_value());
      EXPECT_THAT(response.error().Text(), StartsWith("tls: "));
      EXPECT_THAT(response.error().Text(), HasSubstr("certificate"));
    }
  }
}

// A handle kept for the next transport must not resume the last one's TLS
// session: a resumed session shows no certificate, so the next request's
// own roots would never be asked.
TEST_F(CurlTransportTlsTest, AKeptHandleVerifiesEachServerAgain) {
  auto server = Serve({});
  auto handles = NewCurlHandlePool();
  auto roots = [](const ts::TestCa& ca) {
    auto pool = CertPool::New();
    pool->AppendCertsFromPem(ca.CertPem());
    return std::shared_ptr<const CertPool>(std::move(pool));
  };
  struct Case {
    std::string name;
    const ts::TestCa* ca;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{"untrusted first", other_ca_.get(), false},
                                         {"trusted", ca_.get(), true},
                                         {"then untrusted", other_ca_.get(), false},
                                         {"trusted again", ca_.get(), true}}) {
    SCOPED_TRACE(c.name);
    CurlTransportOptions options;
    options.keep_alive = false;
    options.handles = handles;
    options.tls.roots = roots(*c.ca);
    auto transport = MakeTransport(options);
    auto response = transport->RoundTrip(base::Background(), Get(server->Url("/")));
    ASSERT_EQ(response.has_value(), c.ok) << (response ? "" : response.error().Text());
    if (!c.ok) {
      EXPECT_TRUE(IsCertificateRejection(response.error())) << response.error().Text();
    }
  }
}

// A pooled handle passes from one transport to the next with the options
// it was set up with: each transport's own roots, verification and client
// certificate must hold for its request, whichever served the handle last.
TEST_F(CurlTransportTlsTest, APooledHandleTakesEachTransportsOwnTlsSettings) {
  auto open = Serve({});
  auto mutual = Serve({}, ca_->CertPem());
  auto client = ca_->Issue({.common_name = "agent", .dns_names = {}, .ip_addresses = {}, .client = true});
  ASSERT_TRUE(client.has_value());
  auto handles = NewCurlHandlePool();
  struct Case {
    std::string name;
    bool mutual;
    const ts::TestCa* ca;  // null: verification off
    bool with_cert;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{"untrusted roots", false, other_ca_.get(), false, false},
                                         {"trusted roots", false, ca_.get(), false, true},
                                         {"no verification", false, nullptr, false, true},
                                         {"untrusted after no verification", false, other_ca_.get(), false, false},
                                         {"client certificate", true, ca_.get(), true, true},
                                         {"no client certificate after one", true, ca_.get(), false, false},
                                         {"client certificate again", true, ca_.get(), true, true}}) {
    SCOPED_TRACE(c.name);
    CurlTransportOptions options;
    options.keep_alive = false;
    options.handles = handles;
    if (c.ca != nullptr) {
      options.tls.ca_pem = c.ca->CertPem();
    } else {
      options.tls.insecure_skip_verify = true;
    }
    if (c.with_cert) {
      options.tls.client_cert_pem = client->cert_pem;
      options.tls.client_key_pem = client->key_pem;
    }
    auto transport = MakeTransport(options);
    auto response = transport->RoundTrip(base::Background(), Get((c.mutual ? mutual : open)->Url("/")));
    ASSERT_EQ(response.has_value(), c.ok) << (response ? "" : response.error().Text());
    if (!c.ok && !c.mutual) {
      EXPECT_TRUE(IsCertificateRejection(response.error())) << response.error().Text();
    }
  }
}

TEST_F(CurlTransportTlsTest, PresentsTheClientCertificate) {
  auto server = Serve({}, ca_->CertPem());
  auto client = ca_->Issue({.common_name = "agent", .dns_names = {}, .ip_addresses = {}, .client = true});
  ASSERT_TRUE(client.has_value());
  struct Case {
    std::string name;
    bool with_cert;
  };
  for (const auto& c : std::vector<Case>{{"with certificate", true}, {"without", false}}) {
    SCOPED_TRACE(c.name);
    CurlTransportOptions options;
    options.tls.ca_pem = ca_->CertPem();
    if (c.with_cert) {
      options.tls.client_cert_pem = client->cert_pem;
      options.tls.client_key_pem = client->key_pem;
    }
    auto transport = MakeTransport(options);
    auto response = transport->RoundTrip(base::Background(), Get(server->Url("/")));
    EXPECT_EQ(response.has_value(), c.with_cert) << (response ? "" : response.error().Text());
  }
}

TEST(CurlTransportNewTest, RefusesHalfAClientCertificate) {
  CurlTransportOptions options;
  options.tls.client_cert_pem = "cert";
  auto transport = CurlTransport::New(options);
  ASSERT_FALSE(transport.has_value());
  EXPECT_EQ(transport.error().Text(), "http: a client certificate needs both its chain and its key");
}

TEST_F(CurlTransportTest, DecodesGzipOnlyWhenItAskedForIt) {
  ts::TestHttpServer server;
  const std::string text(4096, 'z');
  server.server().Get("/text", [&](const httplib::Request& req, httplib::Response& res) {
    recorder_.Add(req);
    res.set_content(text, "text/plain");  // compressed by the server when the client accepts gzip
  });
  ASSERT_TRUE(server.Start());
  struct Case {
    std::string name;
    bool decode;
    HttpHeaders headers;
    std::string want_accept;  // "" when none was sent
    bool want_decoded;
  };
  const std::vector<Case> cases = {
      {"off", false, {}, "", true},
      {"on", true, {}, "gzip", true},
      {"caller asks itself", true, {{"Accept-Encoding", "gzip"}}, "gzip", false},
      {"range", true, {{"Range", "bytes=0-9"}}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CurlTransportOptions options;
    options.decode_gzip = c.decode;
    auto transport = MakeTransport(options);
    HttpRequest request = Get(server.Url("/text"));
    request.headers = c.headers;
    auto response = transport->RoundTrip(base::Background(), request);
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    auto seen = recorder_.All().back();
    auto accept = seen.headers.find("Accept-Encoding");
    EXPECT_EQ(accept == seen.headers.end() ? "" : accept->second, c.want_accept);
    if (c.want_decoded) {
      EXPECT_EQ(response->Header("Content-Encoding"), std::nullopt);
      EXPECT_TRUE(text.starts_with(response->body));
      EXPECT_FALSE(response->body.empty());
    } else {
      EXPECT_EQ(response->Header("Content-Encoding"), "gzip");
      EXPECT_NE(response->body, text);
    }
  }
}

// The cap counts decoded bytes, and a gzip body that ends inside its
// stream is a body that could not be read, after a head that stands.
TEST_F(CurlTransportTest, ADecodedBodyIsCappedAndACutOneIsABodyError) {
  ts::TestHttpServer server;
  const std::string many = ts::GzipOf(std::string(4 << 20, '\0'));
  const std::string cut = ts::GzipOf(std::string(5000, 'c')).substr(0, 20);
  for (const auto& [path, body] : {std::pair<std::string, const std::string*>{"/many", &many}, {"/cut", &cut}}) {
    server.server().Get(path, [body](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(*body, "application/octet-stream");
    });
  }
  ASSERT_TRUE(server.Start());
  CurlTransportOptions options;
  options.decode_gzip = true;
  auto transport = MakeTransport(options);

  HttpRequest capped = Get(server.Url("/many"));
  capped.max_body_bytes = 1000;
  auto response = transport->RoundTrip(base::Background(), capped);
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  EXPECT_EQ(response->body, std::string(1000, '\0'));
  EXPECT_TRUE(response->body_truncated);
  EXPECT_FALSE(response->body_error);

  auto short_body = transport->RoundTrip(base::Background(), Get(server.Url("/cut")));
  ASSERT_TRUE(short_body.has_value()) << short_body.error().Text();
  EXPECT_EQ(short_body->status, 200);
  ASSERT_TRUE(short_body->body_error);
  EXPECT_EQ(short_body->body_error.Text(), "http: gzip: unexpected EOF");
}

// A scripted network: names map to addresses or to an error; it records
// every lookup. IP literals are answered as themselves unless scripted.
class FakeNetwork final : public Network {
 public:
  std::map<std::string, base::Expected<std::vector<IpAddress>>> answers;

  base::Expected<std::unique_ptr<Conn>> DialContext(const base::Context&, std::string_view, std::string_view) override {
    return base::Fail("fake network: no dialling");
  }
  base::Expected<std::vector<IpAddress>> LookupIPAddr(const base::Context&, std::string_view host) override {
    {
      std::lock_guard lock(mu_);
      lookups_.emplace_back(host);
    }
    auto it = answers.find(std::string(host));
    if (it != answers.end()) return it->second;
    if (auto ip = ParseIp(host)) return std::vector<IpAddress>{*ip};
    return base::Fail(NotFoundError(std::string(host)));
  }
  std::vector<std::string> Lookups() {
    std::lock_guard lock(mu_);
    return lookups_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lookups_;
};

const base::Error& ErrTestBlocked() {
  static const base::Error err = base::Error::New("refusing to dial a blocked address");
  return err;
}

// Loopback is what the tests reach; 10.0.0.0/8 stands for the refused part.
bool AllowedInTest(const IpAddress& ip) {
  auto v4 = ip.To4();
  return !(v4 && v4->bytes()[0] == 10);
}

class CurlTransportProxyTest : public CurlTransportTest {
 protected:
  std::shared_ptr<FakeNetwork> Network() {
    auto network = std::make_shared<FakeNetwork>();
    network->answers.emplace("proxy.test", std::vector<IpAddress>{IpAddress::V4(127, 0, 0, 1)});
    network->answers.emplace("localhost", std::vector<IpAddress>{IpAddress::V4(127, 0, 0, 1)});
    network->answers.emplace("blocked.test", std::vector<IpAddress>{IpAddress::V4(10, 0, 0, 5)});
    network->answers.emplace("mixed.test",
                             std::vector<IpAddress>{IpAddress::V4(127, 0, 0, 1), IpAddress::V4(10, 0, 0, 5)});
    network->answers.emplace("guarded.test", base::Expected<std::vector<IpAddress>>(base::Fail(ErrTestBlocked())));
    network->answers.emplace("flaky.test", base::Expected<std::vector<IpAddress>>(base::Fail(MakeDnsError(
                                               DnsError{.name = "flaky.test", .reason = "server misbehaving",
                                                        .is_temporary = true}))));
    return network;
  }

  ts::TestProxy proxy_;
};

TEST_F(CurlTransportProxyTest, ForwardsPlainRequestsThroughTheProxy) {
  ASSERT_TRUE(proxy_.ok());
  auto network = Network();
  CurlTransportOptions options;
  options.network = network;
  options.proxy = AlwaysProxy("http://agent:pa%3Ass@proxy.test:" + std::to_string(proxy_.port()));
  auto transport = MakeTransport(options);
  HttpRequest request = Get("http://localhost:" + std::to_string(server_.port()) + "/echo?x=1");
  request.headers = {{"X-Trace", "t1"}};
  auto response = transport->RoundTrip(base::Background(), request);
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "echo:");
  EXPECT_EQ(response->remote_address, "127.0.0.1:" + std::to_string(proxy_.port()));

  auto asked = proxy_.Requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "GET");
  EXPECT_EQ(asked[0].target, "http://localhost:" + std::to_string(server_.port()) + "/echo?x=1");
  // The caller's field, the proxy's credentials ("agent:pa:ss" in Basic
  // form) and the framing; nothing of curl's own.
  EXPECT_THAT(asked[0].headers,
              ::testing::UnorderedElementsAre(
                  std::pair<std::string, std::string>("Host", "localhost:" + std::to_string(server_.port())),
                  std::pair<std::string, std::string>("X-Trace", "t1"),
                  std::pair<std::string, std::string>("Proxy-Authorization", "Basic YWdlbnQ6cGE6c3M=")));
  // The proxy's name went through our network; the target's did not.
  EXPECT_THAT(network->Lookups(), ::testing::ElementsAre("proxy.test"));
  EXPECT_EQ(recorder_.All().at(0).path, "/echo");
}

TEST_F(CurlTransportProxyTest, TunnelsTlsThroughConnectWithoutTheCallersFields) {
  ASSERT_TRUE(proxy_.ok());
  auto ca = ts::TestCa::New();
  ASSERT_TRUE(ca.has_value());
  auto leaf = ca->Issue();
  ASSERT_TRUE(leaf.has_value());
  ts::TestHttpServer tls_server(*leaf);
  Recorder recorder;
  ServeEcho(tls_server.server(), recorder);
  ASSERT_TRUE(tls_server.Start());

  CurlTransportOptions options;
  options.network = Network();
  options.proxy = AlwaysProxy(proxy_.Url());
  options.tls.ca_pem = ca->CertPem();
  auto transport = MakeTransport(options);
  for (int i = 0; i < 2; ++i) {
    HttpRequest request = Get(tls_server.LocalhostUrl("/echo"));
    request.headers = {{"Authorization", "Bearer s3cret"}};
    auto response = transport->RoundTrip(base::Background(), request);
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->timings.reused, i > 0);
  }
  auto asked = proxy_.Requests();
  ASSERT_EQ(asked.size(), 1u);  // the tunnel is kept for the second request
  EXPECT_EQ(asked[0].method, "CONNECT");
  EXPECT_EQ(asked[0].target, "localhost:" + std::to_string(tls_server.port()));
  EXPECT_THAT(asked[0].headers, ::testing::ElementsAre(std::pair<std::string, std::string>(
                                    "Host", "localhost:" + std::to_string(tls_server.port()))));
  auto seen = recorder.All();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].headers.find("Authorization")->second, "Bearer s3cret");
}

// A host written in Unicode is looked up, named in the Host field and in
// SNI, and matched against the certificate in its A-label form.
TEST_F(CurlTransportProxyTest, InternationalHostsGoOutInTheirAsciiForm) {
  auto ca = ts::TestCa::New();
  ASSERT_TRUE(ca.has_value());
  auto leaf = ca->Issue({.common_name = "books", .dns_names = {"xn--bcher-kva.test", "xn--strae-oqa.test"},
                         .ip_addresses = {}});
  ASSERT_TRUE(leaf.has_value());
  ts::TestHttpServer tls_server(*leaf);
  Recorder recorder;
  ServeEcho(tls_server.server(), recorder);
  ASSERT_TRUE(tls_server.Start());
  const std::string port = std::to_string(tls_server.port());

  struct Case {
    std::string host;   // as written in the URL
    std::string ascii;  // looked up and sent; empty: refused
  };
  const Case cases[] = {
      {"b\xc3\xbc" "cher.test", "xn--bcher-kva.test"},
      {"B\xc3\x9c" "CHER.test", "xn--bcher-kva.test"},  // mapped to lower case first
      {"b%C3%BCcher.test", "xn--bcher-kva.test"},        // percent-encoded in the URL
      {"stra\xc3\x9f" "e.test", "xn--strae-oqa.test"},  // sharp s kept, not turned into "ss"
      {"\xe2\x98\x83.test", ""},                       // a snowman is no letter of a name
      {"bad\xff.test", ""},                              // not UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ascii.empty() ? c.host : c.ascii);
    auto network = Network();
    network->answers.emplace("xn--bcher-kva.test", std::vector<IpAddress>{IpAddress::V4(127, 0, 0, 1)});
    network->answers.emplace("xn--strae-oqa.test", std::vector<IpAddress>{IpAddress::V4(127, 0, 0, 1)});
    CurlTransportOptions options;
    options.network = network;
    options.tls.ca_pem = ca->CertPem();
    auto transport = MakeTransport(options);
    const std::size_t before = recorder.All().size();
    auto response = transport->RoundTrip(base::Background(), Get("https://" + c.host + ":" + port + "/echo"));
    if (c.ascii.empty()) {
      ASSERT_FALSE(response.has_value());
      EXPECT_THAT(response.error().Text(), HasSubstr("is no valid international domain name"));
      EXPECT_THAT(network->Lookups(), ::testing::IsEmpty());
      continue;
    }
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    EXPECT_EQ(response->status, 200);
    EXPECT_THAT(network->Lookups(), ::testing::ElementsAre(c.ascii));
    auto seen = recorder.All();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().headers.find("Host")->second, c.ascii + ":" + port);
  }
}

TEST_F(CurlTransportProxyTest, GuardedTargetsAreJudgedBeforeTheProxy) {
  ASSERT_TRUE(proxy_.ok());
  std::string port = std::to_string(server_.port());
  struct Case {
    std::string name;
    std::string url;
    std::string want;  // "blocked", "guard", "error", or the answer's status
  };
  const std::vector<Case> cases = {
      {"name resolving only to refused addresses", "http://blocked.test/", "blocked"},
      {"refused IP literal", "http://10.1.2.3/", "blocked"},
      // The proxy resolves on its own and may pick the refused one.
      {"name with a refused address among allowed ones", "http://mixed.test/", "blocked"},
      {"the network's own refusal", "http://guarded.test/", "guard"},
      {"a lookup that failed otherwise", "http://flaky.test/", "error"},
      {"a name unknown here goes to the proxy", "http://nowhere.test/", "502"},
      {"an allowed target", "http://localhost:" + port + "/echo", "200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t asked_before = proxy_.Requests().size();
    CurlTransportOptions options;
    options.network = Network();
    options.allowed = AllowedInTest;
    options.refused = ErrTestBlocked();
    options.proxy = AlwaysProxy("http://proxy.test:" + std::to_string(proxy_.port()));
    auto transport = MakeTransport(options);
    auto response = transport->RoundTrip(base::Background(), Get(c.url));
    std::size_t asked = proxy_.Requests().size() - asked_before;
    if (c.want == "blocked" || c.want == "guard" || c.want == "error") {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(base::Is(response.error(), ErrTestBlocked()), c.want != "error") << response.error().Text();
      EXPECT_EQ(asked, 0u);
    } else {
      ASSERT_TRUE(response.has_value()) << response.error().Text();
      EXPECT_EQ(std::to_string(response->status), c.want);
      EXPECT_EQ(asked, 1u);
    }
  }
}

// A guard's network hands out only the allowed addresses; the proxied
// target is judged by the guard's resolver, which sees the whole answer.
TEST_F(CurlTransportProxyTest, AProxiedTargetIsJudgedByTheWholeLocalAnswer) {
  ASSERT_TRUE(proxy_.ok());
  auto whole = Network();
  auto filtered = Network();
  filtered->answers.insert_or_assign("mixed.test", std::vector<IpAddress>{IpAddress::V4(127, 0, 0, 1)});
  CurlTransportOptions options;
  options.network = filtered;
  options.allowed = AllowedInTest;
  options.refused = ErrTestBlocked();
  options.unfiltered_lookup = [whole](const base::Context& ctx, std::string_view host) {
    return whole->LookupIPAddr(ctx, host);
  };
  options.proxy = AlwaysProxy("http://proxy.test:" + std::to_string(proxy_.port()));
  auto transport = MakeTransport(options);
  const std::size_t asked_before = proxy_.Requests().size();
  auto response = transport->RoundTrip(base::Background(), Get("http://mixed.test/"));
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(base::Is(response.error(), ErrTestBlocked())) << response.error().Text();
  EXPECT_EQ(proxy_.Requests().size(), asked_before);
  EXPECT_THAT(whole->Lookups(), ::testing::ElementsAre("mixed.test"));
}

TEST_F(CurlTransportProxyTest, GuardedDirectRequestsReachOnlyAllowedAddresses) {
  struct Case {
    std::string name;
    std::string url;
    bool ok;
  };
  std::string port = std::to_string(server_.port());
  const std::vector<Case> cases = {
      {"refused name", "http://blocked.test:" + port + "/echo", false},
      {"refused literal", "http://10.9.9.9:" + port + "/echo", false},
      {"allowed name", "http://localhost:" + port + "/echo", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CurlTransportOptions options;
    options.network = Network();
    options.allowed = AllowedInTest;
    options.refused = ErrTestBlocked();
    auto transport = MakeTransport(options);
    auto response = transport->RoundTrip(base::Background(), Get(c.url));
    EXPECT_EQ(response.has_value(), c.ok);
    if (!response) {
      EXPECT_TRUE(base::Is(response.error(), ErrTestBlocked())) << response.error().Text();
    }
  }
  EXPECT_EQ(recorder_.All().size(), 1u);
}

TEST_F(CurlTransportProxyTest, RefusedTunnelIsAnError) {
  ASSERT_TRUE(proxy_.ok());
  CurlTransportOptions options;
  options.network = Network();
  options.proxy = AlwaysProxy(proxy_.Url());
  auto transport = MakeTransport(options);
  auto response = transport->RoundTrip(base::Background(), Get("https://nowhere.test/"));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().Text(), "http: CONNECT tunnel failed, response 502");
  ASSERT_EQ(proxy_.Requests().size(), 1u);
  EXPECT_EQ(proxy_.Requests()[0].target, "nowhere.test:443");
}

TEST_F(CurlTransportProxyTest, ProxyLookupFailureNamesTheProxy) {
  CurlTransportOptions options;
  options.network = Network();
  options.proxy = AlwaysProxy("http://unknown-proxy.test:3128");
  auto transport = MakeTransport(options);
  auto response = transport->RoundTrip(base::Background(), Get(server_.Url("/echo")));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().Text(), "proxyconnect tcp: dial tcp: lookup unknown-proxy.test: no such host");
  EXPECT_TRUE(recorder_.All().empty());
}

}  // namespace
}  // namespace rarada::net
