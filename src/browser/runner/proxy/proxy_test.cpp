#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "base/format.h"
#include "guard/blocked.h"
#include "guard/guard.h"
#include "base/clock.h"
#include "base/context.h"
#include "browser/runner/proxy/proxy.h"
#include "net/conn.h"
#include "net/dial.h"
#include "net/host_port.h"
#include "net/ip.h"
#include "net/plain_network.h"
#include "net/test_listener.h"
#include "net/test_raw_http_server.h"
#include "net/unix_listener.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"

namespace rarada::browser::runner {
namespace {

using net::testing::RawAnswer;
using net::testing::RawHttpServer;

// Everything the sandbox's client reads until the proxy closes the
// connection.
std::string ReadToEnd(net::Conn& conn) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = conn.Read(base::Background(), buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Reads until `text` has arrived (or the stream ends).
std::string ReadUntil(net::Conn& conn, std::string_view text) {
  std::string out;
  char buf[4096];
  while (out.find(text) == std::string::npos) {
    auto n = conn.Read(base::Background(), buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// A TCP peer on loopback that echoes what it reads and, once the client has
// half-closed, answers "|eof" and closes: it shows both directions and the
// half-close crossing a tunnel. With `hold` it never closes on its own.
class EchoPeer {
 public:
  explicit EchoPeer(bool hold = false) : hold_(hold) {
    thread_ = std::jthread([this] {
      base::UniqueFd conn = socket_.Accept(30000);
      if (!conn) return;
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(conn.get(), buf, sizeof buf);
        if (n <= 0) break;
        (void)!::write(conn.get(), buf, static_cast<std::size_t>(n));
      }
      if (!hold_) (void)!::write(conn.get(), "|eof", 4);
    });
  }
  ~EchoPeer() { thread_.join(); }
  std::uint16_t port() const { return socket_.port(); }

 private:
  bool hold_;
  net::testing::LoopbackSocket socket_;
  std::jthread thread_;
};

class EgressProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    guard_ = std::make_shared<guard::Guard>();
    guard_->resolve = [](const base::Context&, std::string_view host)
        -> base::Expected<std::vector<net::IpAddress>> {
      if (host == "private.test") return std::vector<net::IpAddress>{*net::ParseIp("10.1.2.3")};
      return base::Fail(base::Errorf("lookup {}: no such host", host));
    };
    guard_->dial = [this](const base::Context& ctx, std::string_view network, std::string_view address) {
      return plain_.DialContext(ctx, network, address);
    };
    guard_->blocked = guard::IsBlockedIP;
    Start({});
  }
  void TearDown() override {
    if (proxy_) proxy_->Close();
  }

  void Start(ProxyLimits limits) {
    if (proxy_) proxy_->Close();
    auto listener = net::UnixListener::Listen(socket_path_);
    ASSERT_TRUE(listener) << listener.error().Text();
    // "upstream.test" stands for a public server: the test's loopback peer,
    // reached past the guard. Every other name goes through the guard.
    DialFunc dial = [this](const base::Context& ctx, std::string_view network,
                           std::string_view address) -> base::Expected<std::unique_ptr<net::Conn>> {
      auto hp = net::SplitHostPort(address);
      if (hp && hp->host == "upstream.test") return plain_.DialContext(ctx, network, "127.0.0.1:" + hp->port);
      return guard_->DialContext(ctx, network, address);
    };
    proxy_ = StartProxy(base::Background(), std::move(*listener), dial, limits);
  }

  std::unique_ptr<net::Conn> Connect() {
    auto conn = net::DialUnix(base::Background(), socket_path_);
    EXPECT_TRUE(conn) << conn.error().Text();
    // A proxy that never answers fails the test instead of hanging it.
    if (conn) (*conn)->SetReadDeadline(base::AddSaturating(base::SystemClock().MonoNow(), std::chrono::seconds(60)));
    return conn ? std::move(*conn) : nullptr;
  }

  // One request on a fresh connection; everything the proxy sent back.
  std::string Exchange(std::string_view request) {
    auto conn = Connect();
    if (!conn) return "";
    EXPECT_TRUE(conn->Write(request));
    return ReadToEnd(*conn);
  }

  testing::TempDir dir_{"runner-proxy"};
  std::string socket_path_ = dir_.path() + "/egress.sock";
  net::PlainNetwork plain_;
  std::shared_ptr<guard::Guard> guard_;
  std::unique_ptr<EgressProxy> proxy_;
};

// The upstream's URL under the name that stands for a public server.
std::string PublicUrl(RawHttpServer& upstream, const std::string& path) {
  const std::string base = upstream.BaseUrl();
  return "http://upstream.test:" + base.substr(base.rfind(':') + 1) + path;
}

TEST_F(EgressProxyTest, TunnelCarriesBothDirectionsAndTheHalfClose) {
  EchoPeer peer;
  auto conn = Connect();
  ASSERT_TRUE(conn);
  // Bytes right behind the head must cross the tunnel first.
  ASSERT_TRUE(conn->Write(fmt::format("CONNECT upstream.test:{} HTTP/1.1\r\nHost: upstream.test\r\n\r\nearly-",
                                      peer.port())));
  std::string established = ReadUntil(*conn, "\r\n\r\n");
  EXPECT_EQ(established.substr(0, established.find("\r\n\r\n") + 4), "HTTP/1.1 200 Connection Established\r\n\r\n");
  std::string echoed = established.substr(established.find("\r\n\r\n") + 4);
  ASSERT_TRUE(conn->Write("ping"));
  ASSERT_EQ(::shutdown(conn->Fd(), SHUT_WR), 0);
  echoed += ReadToEnd(*conn);
  EXPECT_EQ(echoed, "early-ping|eof");
  EXPECT_EQ(proxy_->Close().count, 0);
}

TEST_F(EgressProxyTest, PlainRequestGoesToTheUrlsAuthorityWithoutHopByHopHeaders) {
  RawHttpServer upstream;
  ASSERT_TRUE(upstream.ok());
  upstream.Push({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: X-Secret\r\nX-Secret: s\r\n"
                 "Keep-Alive: timeout=5\r\nProxy-Authenticate: Basic\r\nX-Kept: k\r\n\r\n",
                 "hello", RawAnswer::End::kClose});
  const std::string port = upstream.BaseUrl().substr(upstream.BaseUrl().rfind(':') + 1);
  auto conn = Connect();
  ASSERT_TRUE(conn);
  const std::string request = fmt::format(
      "GET http://upstream.test:{}/path?q=1 HTTP/1.1\r\nHost: other.test\r\nProxy-Authorization: Basic eA==\r\n"
      "Proxy-Connection: keep-alive\r\nConnection: X-Drop\r\nX-Drop: 1\r\nTe: trailers\r\nX-End: e\r\n\r\n",
      port);
  ASSERT_TRUE(conn->Write(request));
  std::string answer = ReadUntil(*conn, "hello");
  ASSERT_TRUE(upstream.WaitRequests(1));
  const std::string sent = upstream.Requests()[0].head;
  EXPECT_EQ(sent.rfind("GET /path?q=1 HTTP/1.1\r\n", 0), 0u) << sent;
  EXPECT_NE(sent.find("Host: upstream.test:" + port + "\r\n"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("other.test"), std::string::npos) << sent;
  EXPECT_NE(sent.find("X-End: e\r\n"), std::string::npos) << sent;
  for (const char* gone : {"Proxy-Authorization", "Proxy-Connection", "X-Drop", "Te:"}) {
    EXPECT_EQ(sent.find(gone), std::string::npos) << gone << " in " << sent;
  }
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("X-Kept: k\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Content-Length: 5\r\n"), std::string::npos) << answer;
  for (const char* gone : {"X-Secret", "Keep-Alive", "Proxy-Authenticate", "Connection:"}) {
    EXPECT_EQ(answer.find(gone), std::string::npos) << gone << " in " << answer;
  }
  EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "hello");

  // The client's connection stays for its next request.
  ASSERT_TRUE(conn->Write(fmt::format("GET http://upstream.test:{}/again HTTP/1.1\r\n\r\n", port)));
  EXPECT_NE(ReadUntil(*conn, "hello").find("hello"), std::string::npos);
  ASSERT_TRUE(upstream.WaitRequests(2));
  EXPECT_EQ(upstream.Requests()[1].head.rfind("GET /again HTTP/1.1\r\n", 0), 0u);
}

TEST_F(EgressProxyTest, AnswerWithoutALengthIsReframed) {
  RawHttpServer upstream;
  ASSERT_TRUE(upstream.ok());
  upstream.Push({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\n\r\n",
                 "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nX-T: t\r\n\r\n", RawAnswer::End::kClose});
  const std::string url = PublicUrl(upstream, "/c");
  const std::string http10 = Exchange("GET " + url + " HTTP/1.0\r\n\r\n");
  EXPECT_EQ(http10.find("Transfer-Encoding"), std::string::npos) << http10;
  EXPECT_EQ(http10.find("Trailer"), std::string::npos) << http10;
  EXPECT_NE(http10.find("Connection: close\r\n"), std::string::npos) << http10;
  EXPECT_EQ(http10.substr(http10.find("\r\n\r\n") + 4), "abcde");

  auto conn = Connect();
  ASSERT_TRUE(conn->Write("GET " + url + " HTTP/1.1\r\n\r\n"));
  const std::string http11 = ReadUntil(*conn, "0\r\n\r\n");
  EXPECT_NE(http11.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << http11;
  EXPECT_EQ(http11.substr(http11.find("\r\n\r\n") + 4), "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
}

TEST_F(EgressProxyTest, ChunkedRequestBodyReachesTheUpstream) {
  testing::TestHttpServer upstream;
  upstream.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("got " + req.body, "text/plain");
  });
  ASSERT_TRUE(upstream.Start());
  const std::string answer = Exchange(fmt::format(
      "POST http://upstream.test:{}/echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
      upstream.port()));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "got hello world");
}

TEST_F(EgressProxyTest, MalformedChunkedBodyIsTheClientsFault) {
  RawHttpServer upstream;
  ASSERT_TRUE(upstream.ok());
  // An upstream that keeps reading, so the fault can only be the body's.
  upstream.Push({"", "", RawAnswer::End::kSilent});
  const std::string url = PublicUrl(upstream, "/up");
  const std::string cases[] = {
      "zz\r\nhello\r\n0\r\n\r\n",              // not a size
      "1000000000000000\r\n",                         // a size beyond any body
      "5\r\nhelloX\r\n0\r\n\r\n",              // data longer than its size
      "5\nhello\r\n0\r\n\r\n",                  // bare LF after the size
  };
  for (const std::string& body : cases) {
    const std::string answer =
        Exchange("POST " + url + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + body);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << body << "\n-> " << answer;
  }
}

TEST_F(EgressProxyTest, RefusalsAreAnsweredAndCounted) {
  struct Case {
    std::string request;
    std::string answer;  // the whole answer; empty: closed without one
  };
  const std::string blocked =
      "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Content-Length: 35\r\nConnection: close\r\n\r\nrefusing to dial a blocked address\n";
  const std::string unreachable =
      "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Content-Length: 21\r\nConnection: close\r\n\r\nupstream unreachable\n";
  const std::string absolute =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Content-Length: 30\r\nConnection: close\r\n\r\nabsolute http:// URL required\n";
  net::testing::LoopbackSocket refusing(false, false);
  const Case cases[] = {
      {"CONNECT private.test:443 HTTP/1.1\r\n\r\n", blocked},           // a name with private addresses only
      {"CONNECT 169.254.169.254:80 HTTP/1.1\r\n\r\n", blocked},        // the metadata range, no lookup
      {"GET http://127.0.0.1/ HTTP/1.1\r\nHost: x\r\n\r\n", ""},       // plain: no answer at all
      {"CONNECT example.test HTTP/1.1\r\n\r\n", unreachable},          // no port
      {fmt::format("CONNECT upstream.test:{} HTTP/1.1\r\n\r\n", refusing.port()), unreachable},
      {"GET http://nowhere.test/ HTTP/1.1\r\n\r\n", unreachable},      // no such host
      {"GET /path HTTP/1.1\r\nHost: upstream.test\r\n\r\n", absolute},  // origin form
      {"GET https://upstream.test/ HTTP/1.1\r\n\r\n", absolute},
  };
  for (const Case& c : cases) EXPECT_EQ(Exchange(c.request), c.answer) << c.request;
  const std::vector<std::string> named = {"private.test:443", "169.254.169.254:80", "127.0.0.1:80"};
  for (int close = 0; close < 2; ++close) {
    const Refusals refused = proxy_->Close();
    EXPECT_EQ(refused.count, 3);
    EXPECT_EQ(refused.named, named);
  }
  EXPECT_EQ(::access(socket_path_.c_str(), F_OK), -1) << "the socket file goes with the proxy";
}

// A script that tries many destinations, or one again and again, has them
// all counted, but only the first few named, each once.
TEST_F(EgressProxyTest, NamesTheFirstFewRefusedDestinationsOnce) {
  const std::string long_name = std::string(200, 'a') + ".test";
  const std::vector<std::string> requests = {
      "CONNECT 10.0.0.1:443 HTTP/1.1\r\n\r\n",          "CONNECT 10.0.0.1:443 HTTP/1.1\r\n\r\n",
      "GET http://10.0.0.1:443/ HTTP/1.1\r\n\r\n",       "CONNECT [::1]:8443 HTTP/1.1\r\n\r\n",
      "CONNECT " + long_name + ":1 HTTP/1.1\r\n\r\n",     "GET http://192.168.1.1/ HTTP/1.1\r\n\r\n",
      "CONNECT 10.0.0.5:443 HTTP/1.1\r\n\r\n",
  };
  guard_->resolve = [long_name](const base::Context&, std::string_view host)
      -> base::Expected<std::vector<net::IpAddress>> {
    if (host == long_name) return std::vector<net::IpAddress>{*net::ParseIp("10.1.2.3")};
    return base::Fail(base::Errorf("lookup {}: no such host", host));
  };
  for (const std::string& request : requests) Exchange(request);
  const Refusals refused = proxy_->Close();
  EXPECT_EQ(refused.count, 7);
  EXPECT_EQ(refused.named, (std::vector<std::string>{"10.0.0.1:443", "[::1]:8443",
                                                     long_name + ":1", "192.168.1.1:80"}));
}

TEST_F(EgressProxyTest, AmbiguousRequestsNeverReachTheUpstream) {
  RawHttpServer upstream;
  ASSERT_TRUE(upstream.ok());
  upstream.Push({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
  const std::string url = PublicUrl(upstream, "/x");
  const std::string cases[] = {
      "POST " + url + " HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "POST " + url + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n",
      "POST " + url + " HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
      "POST " + url + " HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde",
      "POST " + url + " HTTP/1.1\r\nContent-Length: 3, 3\r\n\r\nabc",
      "POST " + url + " HTTP/1.1\r\nContent-Length: -3\r\n\r\nabc",
      "POST " + url + " HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
      "GET " + url + " HTTP/1.1\r\nX-A: 1\r\n folded: in\r\n\r\n",
      "GET " + url + " HTTP/1.1\r\nX-A: 1\nX-B: 2\r\n\r\n",
      "GET " + url + " HTTP/1.1\nHost: x\r\n\r\n",
      "GET " + url + " HTTP/1.1\r\nX-A: 1\rX-B: 2\r\n\r\n",
      "GET " + url + " HTTP/1.1\r\nBad Name: 1\r\n\r\n",
      "GET  " + url + " HTTP/1.1\r\n\r\n",
      "GET " + url + " HTTP/2.0\r\n\r\n",
  };
  for (const std::string& request : cases) {
    const std::string answer = Exchange(request);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << request << "\n-> " << answer;
  }
  // A well-formed request still passes: the refusals above were theirs.
  EXPECT_EQ(Exchange("GET " + url + " HTTP/1.1\r\nConnection: close\r\n\r\n").rfind("HTTP/1.1 200 OK", 0), 0u);
  ASSERT_TRUE(upstream.WaitRequests(1));
  EXPECT_EQ(upstream.Requests().size(), 1u);
}

TEST_F(EgressProxyTest, UnusableAnswersAreUpstreamFailures) {
  // A short answer timeout stands for the minute an upstream may take.
  Start({.answer_timeout = std::chrono::milliseconds(200)});
  const RawAnswer cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", "abcd"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n"},
      {"garbage\r\n\r\n"},
      {"", "", RawAnswer::End::kSilent},
  };
  for (const RawAnswer& answer : cases) {
    RawHttpServer upstream;
    ASSERT_TRUE(upstream.ok());
    upstream.Push(answer);
    const std::string got = Exchange("GET " + PublicUrl(upstream, "/") + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(got.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << answer.head << "\n-> " << got;
  }
}

TEST_F(EgressProxyTest, CloseCutsAnOpenTunnelAndWaitsForIt) {
  EchoPeer peer(/*hold=*/true);
  auto conn = Connect();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Write(fmt::format("CONNECT upstream.test:{} HTTP/1.1\r\n\r\n", peer.port())));
  EXPECT_EQ(ReadUntil(*conn, "\r\n\r\n"), "HTTP/1.1 200 Connection Established\r\n\r\n");
  ASSERT_TRUE(conn->Write("x"));
  EXPECT_EQ(ReadUntil(*conn, "x"), "x");
  EXPECT_EQ(proxy_->Close().count, 0);
  // Both copiers have stopped and the tunnel's sockets are closed: the
  // sandbox side reads the end of the stream.
  EXPECT_EQ(ReadToEnd(*conn), "");
  EXPECT_FALSE(net::DialUnix(base::Background(), socket_path_));
}

TEST_F(EgressProxyTest, TunnelsAndConnectionsAreCapped) {
  Start({.max_connections = 2, .max_tunnels = 1});
  EchoPeer peer(/*hold=*/true);
  auto first = Connect();
  ASSERT_TRUE(first->Write(fmt::format("CONNECT upstream.test:{} HTTP/1.1\r\n\r\n", peer.port())));
  EXPECT_EQ(ReadUntil(*first, "\r\n\r\n"), "HTTP/1.1 200 Connection Established\r\n\r\n");

  const std::string second =
      Exchange(fmt::format("CONNECT upstream.test:{} HTTP/1.1\r\n\r\n", peer.port()));
  EXPECT_NE(second.find("503 Service Unavailable"), std::string::npos) << second;
  EXPECT_NE(second.find("too many tunnels\n"), std::string::npos) << second;

  // The tunnel holds one connection; an idle one takes the other.
  auto idle = Connect();
  ASSERT_TRUE(idle->Write("G"));
  // Refused as soon as it is accepted, before it sends anything.
  auto refused = Connect();
  ASSERT_TRUE(refused);
  const std::string answer = ReadToEnd(*refused);
  EXPECT_NE(answer.find("too many connections\n"), std::string::npos) << answer;
  proxy_->Close();
}

}  // namespace
}  // namespace rarada::browser::runner
