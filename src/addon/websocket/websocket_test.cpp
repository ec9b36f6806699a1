#include "addon/websocket/websocket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "guard/blocked.h"
#include "guard/guard.h"
#include "addon/websocket/frame.h"
#include "base/fake_clock.h"
#include "base/text.h"
#include "net/dns_error.h"
#include "net/op_error.h"
#include "net/plain_network.h"
#include "net/test_listener.h"
#include "net/x509.h"
#include "tests/support/python_peer.h"
#include "tests/support/test_ca.h"

namespace rarada::addon::websocket {
namespace {

using namespace std::chrono_literals;
namespace ts = rarada::testing;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// A real WebSocket server (Debian's python3-websockets) in one of a few
// modes; with a certificate and key it speaks wss.
constexpr const char* kPeerScript = R"PY(
import asyncio, ssl, sys
import websockets

mode = sys.argv[1]
certfile = sys.argv[2] if len(sys.argv) > 2 else None
keyfile = sys.argv[3] if len(sys.argv) > 3 else None

async def handler(ws, path=None):
    if mode == "echo":
        async for message in ws:
            await ws.send(message)
    elif mode == "fragments":
        await ws.recv()
        await ws.send(["frag", "mented ", "reply"])
    elif mode == "ping":
        await ws.recv()
        pong = await ws.ping(b"are you there")
        await asyncio.wait_for(pong, 5)
        await ws.send("pong seen")
    elif mode == "greet":
        await ws.send(b"binary hello")
        await ws.wait_closed()

async def main():
    context = None
    if certfile:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certfile, keyfile)
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=context, subprotocols=["chat.v1"]) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()

asyncio.run(main())
)PY";

Target TargetFor(base::ValueMap params) {
  Target t;
  t.check_id = "ws-1";
  t.params = std::move(params);
  return t;
}

std::unique_ptr<ts::PythonPeer> StartPeer(const std::string& mode, const ts::PemPair* leaf = nullptr) {
  std::vector<std::string> args = {mode};
  std::unique_ptr<ts::PythonPeer> peer;
  if (leaf == nullptr) {
    auto started = ts::PythonPeer::Start(kPeerScript, args);
    EXPECT_TRUE(started) << started.error().Text();
    return started ? std::move(*started) : nullptr;
  }
  // The files go beside the script, in a directory of their own.
  ts::TempDir files("rarada-ws-cert");
  const std::string cert = files.path() + "/cert.pem";
  const std::string key = files.path() + "/key.pem";
  EXPECT_TRUE(ts::WriteTextFile(cert, leaf->cert_pem + leaf->chain_pem));
  EXPECT_TRUE(ts::WriteTextFile(key, leaf->key_pem));
  auto started = ts::PythonPeer::Start(kPeerScript, {mode, cert, key});
  EXPECT_TRUE(started) << started.error().Text();
  return started ? std::move(*started) : nullptr;
}

base::Expected<Result> RunCheck(base::ValueMap params, std::shared_ptr<const net::CertPool> roots = nullptr,
                                base::Duration timeout = 0s) {
  Addon addon(base::SystemClock(), std::move(roots));
  Target target = TargetFor(std::move(params));
  target.timeout = timeout;
  return CheckOnce(addon, base::Background(), target);
}

class WebSocketPeerTest : public ::testing::Test {};

TEST_F(WebSocketPeerTest, ExchangesWithARealServer) {
  auto echo = StartPeer("echo");
  auto fragments = StartPeer("fragments");
  auto ping = StartPeer("ping");
  auto greet = StartPeer("greet");
  ASSERT_TRUE(echo && fragments && ping && greet);
  auto url = [](const ts::PythonPeer& p, std::string path = "/") {
    return "ws://127.0.0.1:" + std::to_string(p.port()) + path;
  };

  struct Case {
    std::string name;
    base::ValueMap params;
    Status status;
    std::string detail_regex;
    bool exchanged;
  };
  const Case cases[] = {
      {"echo", {{"url", url(*echo, "/chat?x=1")}, {"send", "hello there"}, {"expect", "there"}}, Status::kUp,
       "replied in .*", true},
      {"empty send still awaits a reply", {{"url", url(*echo)}, {"send", ""}}, Status::kUp, "replied in .*", true},
      {"subprotocol accepted",
       {{"url", url(*echo)}, {"send", "x"}, {"subprotocol", "chat.v1"}, {"headers", base::ValueMap{{"X-Probe", "1"}}}},
       Status::kUp, "replied in .*", true},
      {"subprotocol refused", {{"url", url(*echo)}, {"subprotocol", "other"}}, Status::kDown,
       "server did not accept subprotocol \"other\"", false},
      {"unexpected reply", {{"url", url(*echo)}, {"send", "abc"}, {"expect", "xyz"}}, Status::kDown,
       "unexpected reply", true},
      {"fragmented reply joined", {{"url", url(*fragments)}, {"send", "go"}, {"expect", "fragmented reply"}},
       Status::kUp, "replied in .*", true},
      {"server ping answered", {{"url", url(*ping)}, {"send", "go"}, {"expect", "pong seen"}}, Status::kUp,
       "replied in .*", true},
      {"binary greeting awaited without sending", {{"url", url(*greet)}, {"expect", "hello"}}, Status::kUp,
       "replied in .*", true},
      {"upgrade only", {{"url", url(*echo)}}, Status::kUp, "upgraded in .*", false},
      {"above the budget", {{"url", url(*echo)}, {"send", "x"}, {"max_response", "1ns"}}, Status::kDegraded,
       "replied in .*, budget 1ns", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = RunCheck(c.params);
    ASSERT_TRUE(result) << result.error().Text();
    EXPECT_EQ(result->status, c.status) << result->detail;
    EXPECT_THAT(result->detail, MatchesRegex(c.detail_regex));
    EXPECT_FALSE(result->metrics.count("dns_ms"));
    EXPECT_TRUE(result->metrics.count("connect_ms"));
    EXPECT_TRUE(result->metrics.count("handshake_ms"));
    EXPECT_EQ(result->metrics.count("response_ms"), c.exchanged ? 1u : 0u);
    EXPECT_TRUE(result->metrics.count("total_ms"));
    EXPECT_TRUE(result->labels.empty());
  }
}

TEST_F(WebSocketPeerTest, SecureWebSocketVerifiesTheServer) {
  auto ca = ts::TestCa::New("WebSocket Root").value();
  auto leaf = ca.Issue({.common_name = "127.0.0.1", .dns_names = {}, .ip_addresses = {"127.0.0.1"}}).value();
  auto peer = StartPeer("echo", &leaf);
  ASSERT_TRUE(peer);
  auto roots = net::CertPool::New();
  ASSERT_TRUE(roots->AppendCertsFromPem(ca.CertPem()));
  const std::string url = "wss://127.0.0.1:" + std::to_string(peer->port()) + "/";

  auto trusted = RunCheck({{"url", url}, {"send", "secure"}, {"expect", "secure"}}, roots);
  ASSERT_TRUE(trusted) << trusted.error().Text();
  EXPECT_EQ(trusted->status, Status::kUp) << trusted->detail;

  auto untrusted = RunCheck({{"url", url}, {"send", "secure"}}, net::CertPool::New());
  ASSERT_TRUE(untrusted) << untrusted.error().Text();
  EXPECT_EQ(untrusted->status, Status::kDown);
  EXPECT_EQ(untrusted->detail, "TLS handshake failed");
  EXPECT_FALSE(untrusted->metrics.count("handshake_ms"));
}

TEST_F(WebSocketPeerTest, NamesAreLookedUpAndTheFirstAddressDialled) {
  auto echo = StartPeer("echo");
  ASSERT_TRUE(echo);
  // The real plain network with a resolver that knows two test names.
  auto network = std::make_shared<net::PlainNetwork>(
      [](const std::string& host) -> base::Expected<std::vector<net::IpAddress>> {
        if (host == "echo.test") return std::vector<net::IpAddress>{net::ParseIp("127.0.0.1").value()};
        return base::Fail(net::NotFoundError(host));
      });
  Addon addon;
  Target found = TargetFor({{"url", "ws://echo.test:" + std::to_string(echo->port()) + "/"}, {"send", "named"},
                            {"expect", "named"}});
  found.network = network;
  auto up = CheckOnce(addon, base::Background(), found);
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_EQ(up->status, Status::kUp) << up->detail;
  EXPECT_TRUE(up->metrics.count("dns_ms"));

  Target missing = TargetFor({{"url", "ws://missing.test/"}});
  missing.network = network;
  auto down = CheckOnce(addon, base::Background(), missing);
  ASSERT_TRUE(down) << down.error().Text();
  EXPECT_EQ(down->status, Status::kDown);
  EXPECT_EQ(down->detail, "host could not be resolved");
  EXPECT_TRUE(down->metrics.count("dns_ms"));
  EXPECT_FALSE(down->metrics.count("connect_ms"));
  EXPECT_TRUE(down->metrics.count("total_ms"));
}

// A hand-made server for what a library server will not send: it reads
// the upgrade request, then runs the case's script on the raw socket.
class RawPeer {
 public:
  using Script = std::function<void(int fd, const std::string& request, const std::string& accept)>;

  explicit RawPeer(Script script) : script_(std::move(script)) {
    thread_ = std::jthread([this] {
      base::UniqueFd conn = listener_.Accept(10000);
      if (!conn) return;
      timeval cap{5, 0};
      ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &cap, sizeof cap);
      ::setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &cap, sizeof cap);
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
        if (n <= 0) return;
        request.append(buf, static_cast<std::size_t>(n));
      }
      std::string key;
      for (const std::string& line : base::Split(request, "\r\n")) {
        if (base::HasPrefix(line, "Sec-WebSocket-Key: ")) key = line.substr(19);
      }
      script_(conn.get(), request, AcceptKey(key));
    });
  }
  ~RawPeer() {
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "ws://" + listener_.address() + "/"; }

 private:
  net::testing::LoopbackSocket listener_;
  Script script_;
  std::jthread thread_;
};

void SendAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string Head(const std::string& accept) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         accept + "\r\n\r\n";
}

std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// Reads one client frame and unmasks it; empty opcode 0xFF on failure.
Frame ReadClientFrame(int fd) {
  auto read_n = [fd](std::size_t n) {
    std::string out(n, '\0');
    std::size_t done = 0;
    while (done < n) {
      ssize_t got = ::recv(fd, out.data() + done, n - done, 0);
      if (got <= 0) return std::string();
      done += static_cast<std::size_t>(got);
    }
    return out;
  };
  Frame f{false, 0xFF, ""};
  std::string head = read_n(2);
  if (head.size() != 2 || !(head[1] & 0x80)) return f;
  std::size_t length = head[1] & 0x7F;
  if (length == 126) {
    std::string ext = read_n(2);
    length = (static_cast<unsigned char>(ext[0]) << 8) | static_cast<unsigned char>(ext[1]);
  }
  std::string mask = read_n(4);
  std::string payload = read_n(length);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
  f.fin = (head[0] & 0x80) != 0;
  f.opcode = head[0] & 0x0F;
  f.payload = payload;
  return f;
}

class WebSocketRawPeerTest : public ::testing::Test {};

TEST_F(WebSocketRawPeerTest, RequestFramesAndTheClosingHandshakeOnTheWire) {
  std::string request;
  Frame message, close;
  auto peer = std::make_unique<RawPeer>([&](int fd, const std::string& req, const std::string& accept) {
    request = req;
    // The head and the reply in one packet: the reply is read ahead with
    // the head and must still be found.
    SendAll(fd, Head(accept) + Bytes({0x81, 5}) + "hello");
    message = ReadClientFrame(fd);
    close = ReadClientFrame(fd);
  });
  base::ValueMap params = {{"url", peer->url()}, {"send", "hello"}, {"expect", "hell"},
                           {"headers", base::ValueMap{{"x-b", "2"}, {"X-A", "1"}}}};
  auto result = RunCheck(params);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->status, Status::kUp) << result->detail;
  peer.reset();  // the peer's thread has recorded everything
  EXPECT_THAT(request, StartsWith("GET / HTTP/1.1\r\nHost: 127.0.0.1:"));
  EXPECT_THAT(request, MatchesRegex("GET / HTTP/1.1\r\nHost: 127\\.0\\.0\\.1:[0-9]+\r\nUpgrade: websocket\r\n"
                                    "Connection: Upgrade\r\nSec-WebSocket-Key: [A-Za-z0-9+/]{22}==\r\n"
                                    "Sec-WebSocket-Version: 13\r\nX-A: 1\r\nx-b: 2\r\n\r\n"));
  EXPECT_TRUE(message.fin);
  EXPECT_EQ(message.opcode, kOpText);
  EXPECT_EQ(message.payload, "hello");
  EXPECT_EQ(close.opcode, kOpClose);
  EXPECT_EQ(close.payload, Bytes({0x03, 0xE8}));
}

TEST_F(WebSocketRawPeerTest, MisbehavingServers) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string& accept)> answer;  // written after the request
    std::string detail;
    std::string status_code;  // the label, when set
  };
  const std::string big(60000, 'b');
  const Case cases[] = {
      {"refused", [](const std::string&) { return std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 3\r\n\r\nno!"); },
       "upgrade refused with HTTP 403", "403"},
      {"no upgrade token",
       [](const std::string& a) {
         return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: keep-alive\r\n"
                "Sec-WebSocket-Accept: " + a + "\r\n\r\n";
       },
       "server switched to something other than WebSocket", ""},
      {"wrong accept key", [](const std::string&) { return Head("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="); },
       "server's Sec-WebSocket-Accept does not match", ""},
      {"head over 64 KiB",
       [](const std::string&) {
         std::string head = "HTTP/1.1 101 Switching Protocols\r\n";
         for (int i = 0; i < 1000; ++i) head += "X-Filler-" + std::to_string(i) + ": " + std::string(80, 'f') + "\r\n";
         return head + "\r\n";
       },
       "upgrade response too large", ""},
      {"not HTTP", [](const std::string&) { return std::string("SSH-2.0-OpenSSH_9.2\r\n"); },
       "no HTTP response to the upgrade: malformed HTTP response \"SSH-2.0-OpenSSH_9.2\"", ""},
      {"masked server frame", [](const std::string& a) { return Head(a) + Bytes({0x81, 0x81, 1, 2, 3, 4, 'x'}); },
       "server sent a masked frame", ""},
      {"huge 64-bit length",
       [](const std::string& a) { return Head(a) + Bytes({0x82, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}); },
       "reply larger than 64 KiB", ""},
      {"fragments over the budget",
       [&big](const std::string& a) {
         return Head(a) + Bytes({0x01, 0x7E, 0xEA, 0x60}) + big + Bytes({0x80, 0x7E, 0x27, 0x10}) +
                std::string(10000, 'c');
       },
       "reply larger than 64 KiB", ""},
      {"endless empty frames",
       [](const std::string& a) {
         std::string frames = Head(a);
         for (int i = 0; i < 70000; ++i) frames += Bytes({0x8A, 0x00});
         return frames;
       },
       "reply larger than 64 KiB", ""},
      {"unknown opcode", [](const std::string& a) { return Head(a) + Bytes({0x83, 0x00}); },
       "server sent unknown opcode 0x3", ""},
      {"close", [](const std::string& a) { return Head(a) + Bytes({0x88, 0x02, 0x03, 0xE8}); }, "closed by server",
       ""},
      {"continuation first", [](const std::string& a) { return Head(a) + Bytes({0x80, 0x01, 'x'}); },
       "server sent a continuation with no message", ""},
      {"interleaved", [](const std::string& a) { return Head(a) + Bytes({0x01, 0x01, 'a', 0x81, 0x01, 'b'}); },
       "server interleaved two messages", ""},
      {"ends inside a frame", [](const std::string& a) { return Head(a) + Bytes({0x81, 0x05, 'a'}); },
       "reading a frame failed: unexpected EOF", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = c.answer;
    auto peer = std::make_unique<RawPeer>([answer](int fd, const std::string&, const std::string& accept) {
      SendAll(fd, answer(accept));
      ::shutdown(fd, SHUT_WR);
      char sink[4096];
      while (::recv(fd, sink, sizeof sink, 0) > 0) {
      }
    });
    auto result = RunCheck({{"url", peer->url()}, {"expect", "x"}});
    peer.reset();
    ASSERT_TRUE(result) << result.error().Text();
    EXPECT_EQ(result->status, Status::kDown);
    EXPECT_EQ(result->detail, c.detail);
    EXPECT_FALSE(result->err.empty());
    if (c.status_code.empty()) {
      EXPECT_FALSE(result->labels.count("status_code"));
    } else {
      EXPECT_EQ(result->labels.at("status_code"), c.status_code);
    }
    EXPECT_TRUE(result->metrics.count("handshake_ms"));
  }
}

// The run's deadline passes on a fake clock that the peer advances once
// the check is where the test wants it, so the deadline is what ends the
// wait however slowly the machine runs.
base::Expected<Result> RunUntilThePeerEndsTheDeadline(base::FakeClock& clock, base::ValueMap params) {
  Addon addon(clock, nullptr);
  Target target = TargetFor(std::move(params));
  target.timeout = 5s;
  return CheckOnce(addon, base::Background(), target);
}

TEST_F(WebSocketRawPeerTest, DeadlineEndsAHandshakeThatNeverCompletes) {
  base::FakeClock clock;
  auto peer = std::make_unique<RawPeer>([&](int fd, const std::string&, const std::string&) {
    // The request is in; no answer comes before the deadline.
    clock.Advance(6s);
    char sink[64];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
  });
  auto result = RunUntilThePeerEndsTheDeadline(clock, {{"url", peer->url()}});
  peer.reset();
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->status, Status::kDown);
  EXPECT_EQ(result->detail, "upgrade timed out");
  EXPECT_TRUE(net::IsTimeout(result->err)) << result->err.Text();
}

TEST_F(WebSocketRawPeerTest, DeadlineEndsAWaitForTheReply) {
  base::FakeClock clock;
  auto peer = std::make_unique<RawPeer>([&](int fd, const std::string&, const std::string& accept) {
    SendAll(fd, Head(accept));
    (void)ReadClientFrame(fd);  // the message: the check now waits for a reply
    clock.Advance(6s);
    char sink[64];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
  });
  auto result = RunUntilThePeerEndsTheDeadline(clock, {{"url", peer->url()}, {"send", "anyone?"}});
  peer.reset();
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->status, Status::kDown);
  EXPECT_EQ(result->detail, "no reply before the timeout");
  EXPECT_TRUE(result->metrics.count("response_ms"));
}

class WebSocketCheckTest : public ::testing::Test {};

TEST_F(WebSocketCheckTest, ConnectFailuresAndTheGuard) {
  net::testing::LoopbackSocket closed(false, /*listen=*/false);
  auto refused = RunCheck({{"url", "ws://" + closed.address() + "/"}});
  ASSERT_TRUE(refused) << refused.error().Text();
  EXPECT_EQ(refused->status, Status::kDown);
  EXPECT_EQ(refused->detail, "connection refused");
  EXPECT_TRUE(refused->metrics.count("connect_ms"));
  EXPECT_FALSE(refused->metrics.count("handshake_ms"));

  Target target = TargetFor({{"url", "ws://127.0.0.1:9/"}});
  target.network = guard::New();
  Addon addon;
  auto blocked = CheckOnce(addon, base::Background(), target);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(base::Is(blocked.error(), guard::ErrBlocked()));

  auto bad = CheckOnce(addon, base::Background(), TargetFor({{"url", "http://x"}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "param url: scheme \"http\", want ws or wss");
}

TEST_F(WebSocketCheckTest, Descriptor) {
  Descriptor d = Addon().Describe();
  EXPECT_EQ(d.summary, "WebSocket upgrade, with an optional message sent and its reply checked");
  ASSERT_EQ(d.params.size(), 6u);
  EXPECT_EQ(d.params[0].name, "url");
  EXPECT_TRUE(d.params[0].required);
  EXPECT_EQ(d.params[5].name, "max_response");
  EXPECT_FALSE(d.privileged || d.local_only || d.agent_only || d.takes_env || d.stateful);
}

}  // namespace
}  // namespace rarada::addon::websocket
