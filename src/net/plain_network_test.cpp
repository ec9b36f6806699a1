#include "net/plain_network.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/fake_clock.h"
#include "net/dns_error.h"
#include "net/lookup_pool.h"
#include "net/op_error.h"
#include "net/test_listener.h"
#include "net/trace.h"

namespace rarada::net {
namespace {

using namespace std::chrono_literals;

// A resolver that answers from a table and counts its calls.
struct TableLookup {
  std::map<std::string, std::vector<IpAddress>> answers;
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

  BlockingLookup Func() const {
    return [answers = answers, calls = calls](const std::string& host) -> base::Expected<std::vector<IpAddress>> {
      ++*calls;
      auto it = answers.find(host);
      if (it == answers.end()) return base::Fail(NotFoundError(host));
      return it->second;
    };
  }
};

// A resolver that blocks until released; its state outlives the test's
// stack because the abandoned lookup thread may still hold it.
struct GatedLookup {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;
    bool released = false;
    bool finished = false;
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  BlockingLookup Func() const {
    return [state = state](const std::string&) -> base::Expected<std::vector<IpAddress>> {
      std::unique_lock lock(state->mu);
      state->started = true;
      state->cv.notify_all();
      state->cv.wait(lock, [&] { return state->released; });
      state->finished = true;
      state->cv.notify_all();
      return std::vector<IpAddress>{IpAddress::V4(127, 0, 0, 1)};
    };
  }
  bool WaitStarted() {
    std::unique_lock lock(state->mu);
    return state->cv.wait_for(lock, 5s, [&] { return state->started; });
  }
  // Lets the abandoned lookup end, and waits until it has.
  void ReleaseAndWait() {
    std::unique_lock lock(state->mu);
    state->released = true;
    state->cv.notify_all();
    state->cv.wait_for(lock, 5s, [&] { return state->finished; });
  }
};

// Records every hook call as one line.
struct Recorder {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  base::Context Attach(const base::Context& ctx) const {
    auto hooks = std::make_shared<TraceHooks>();
    auto out = lines;
    hooks->dns_start = [out](const std::string& host) { out->push_back("dns_start " + host); };
    hooks->dns_done = [out](const std::string& host, const std::vector<IpAddress>& addrs, const base::Error& err) {
      std::string line = "dns_done " + host;
      for (const auto& ip : addrs) line += " " + ip.String();
      if (err) line += " err=" + err.Text();
      out->push_back(line);
    };
    hooks->connect_start = [out](const std::string& net, const std::string& addr) {
      out->push_back("connect_start " + net + " " + addr);
    };
    hooks->connect_done = [out](const std::string& net, const std::string& addr, const base::Error& err) {
      out->push_back("connect_done " + net + " " + addr + (err ? " failed" : " ok"));
    };
    return WithTrace(ctx, hooks);
  }
};

TEST(PlainLookupTest, LiteralIsItsOwnAnswerWithoutResolver) {
  TableLookup table;
  PlainNetwork net(table.Func());
  Recorder rec;
  auto ctx = rec.Attach(base::Background());
  auto v4 = net.LookupIPAddr(ctx, "192.0.2.7");
  ASSERT_TRUE(v4.has_value());
  ASSERT_EQ(v4->size(), 1u);
  EXPECT_EQ((*v4)[0].size(), 16u);
  EXPECT_EQ((*v4)[0].String(), "192.0.2.7");
  auto v6 = net.LookupIPAddr(ctx, "fe80::1%lo");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ((*v6)[0].StringWithZone(), "fe80::1%lo");
  EXPECT_EQ(*table.calls, 0);
  EXPECT_TRUE(rec.lines->empty());
}

TEST(PlainLookupTest, EmptyHostIsNotFound) {
  TableLookup table;
  PlainNetwork net(table.Func());
  auto result = net.LookupIPAddr(base::Background(), "");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "lookup : no such host");
  ASSERT_NE(base::As<DnsError>(result.error()), nullptr);
  EXPECT_TRUE(base::As<DnsError>(result.error())->is_not_found);
  EXPECT_EQ(*table.calls, 0);
}

TEST(PlainLookupTest, NameGoesToResolverAndTraces) {
  TableLookup table;
  table.answers["db.test"] = {ParseIp("2001:db8::1").value(), IpAddress::V4(192, 0, 2, 7)};
  PlainNetwork net(table.Func());
  Recorder rec;
  auto ctx = rec.Attach(base::Background());
  auto result = net.LookupIPAddr(ctx, "db.test");
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->size(), 2u);
  EXPECT_EQ((*result)[0].String(), "2001:db8::1");
  auto missing = net.LookupIPAddr(ctx, "nowhere.test");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "lookup nowhere.test: no such host");
  EXPECT_EQ(*rec.lines, (std::vector<std::string>{
                            "dns_start db.test",
                            "dns_done db.test 2001:db8::1 192.0.2.7",
                            "dns_start nowhere.test",
                            "dns_done nowhere.test err=lookup nowhere.test: no such host",
                        }));
}

TEST(PlainLookupTest, CancelReturnsAtOnceWhileResolverHangs) {
  GatedLookup gate;
  PlainNetwork net(gate.Func());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto lookup = std::async(std::launch::async, [&net, ctx = ctx] { return net.LookupIPAddr(ctx, "slow.test"); });
  ASSERT_TRUE(gate.WaitStarted());
  cancel();
  ASSERT_EQ(lookup.wait_for(5s), std::future_status::ready) << "lookup waited for the hung resolver";
  auto result = lookup.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "lookup slow.test: operation was canceled");
  EXPECT_TRUE(base::Is(result.error(), base::ErrCanceled()));
  gate.ReleaseAndWait();
}

TEST(PlainLookupTest, AnAnswerThatComesAfterItsCallerLeftWakesNoLaterWaitOfThatThread) {
  GatedLookup gate;
  TableLookup table{{{"next.test", {IpAddress::V4(127, 0, 0, 2)}}}};
  BlockingLookup either = [slow = gate.Func(), rest = table.Func()](const std::string& host) {
    return host == "slow.test" ? slow(host) : rest(host);
  };
  // One worker: a later lookup's answer means the slow one has finished.
  PlainNetwork net(either, std::make_shared<LookupPool>(1, 4));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::promise<void> left, answered;
  auto caller = std::async(std::launch::async, [&, ctx = ctx] {
    auto result = net.LookupIPAddr(ctx, "slow.test");
    left.set_value();
    answered.get_future().wait();
    base::WakerLease next;  // this thread's descriptor, lent again
    pollfd p{next.Get().value()->fd(), POLLIN, 0};
    return std::pair{result.has_value(), ::poll(&p, 1, 0)};
  });
  ASSERT_TRUE(gate.WaitStarted());
  cancel();
  left.get_future().wait();
  gate.ReleaseAndWait();
  EXPECT_TRUE(net.LookupIPAddr(base::Background(), "next.test").has_value());
  answered.set_value();
  auto [had_answer, readable] = caller.get();
  EXPECT_FALSE(had_answer);
  EXPECT_EQ(readable, 0);
}

TEST(PlainLookupTest, DeadlineReadsAsTimeout) {
  // A test clock's deadline is armed as a call that Advance runs; the
  // system clock's ends the wait's poll itself.
  for (bool on_system_clock : {false, true}) {
    SCOPED_TRACE(on_system_clock ? "the system clock" : "a test clock");
    GatedLookup gate;
    PlainNetwork net(gate.Func());
    base::FakeClock clock;
    auto [ctx, cancel] = on_system_clock ? base::WithTimeout(base::Background(), 50ms)
                                         : base::WithTimeout(base::Background(), 2s, clock);
    auto lookup = std::async(std::launch::async, [&net, ctx = ctx] { return net.LookupIPAddr(ctx, "slow.test"); });
    ASSERT_TRUE(gate.WaitStarted());
    if (!on_system_clock) clock.Advance(2s);
    ASSERT_EQ(lookup.wait_for(5s), std::future_status::ready);
    auto result = lookup.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Text(), "lookup slow.test: i/o timeout");
    EXPECT_TRUE(IsTimeout(result.error()));
    EXPECT_TRUE(base::Is(result.error(), base::ErrDeadlineExceeded()));
    gate.ReleaseAndWait();
    cancel();
  }
}

// Holds every lookup of "held.test" until released; records the names and
// threads of every call.
struct HoldingLookup {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int held = 0;
    bool released = false;
    std::vector<std::string> names;
    std::set<std::jthread::id> threads;
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  BlockingLookup Func() const {
    return [state = state](const std::string& host) -> base::Expected<std::vector<IpAddress>> {
      std::unique_lock lock(state->mu);
      state->names.push_back(host);
      state->threads.insert(std::this_thread::get_id());
      if (host == "held.test") {
        ++state->held;
        state->cv.notify_all();
        state->cv.wait(lock, [&] { return state->released; });
      }
      return std::vector<IpAddress>{IpAddress::V4(192, 0, 2, 1)};
    };
  }
  bool WaitHeld(int n) {
    std::unique_lock lock(state->mu);
    return state->cv.wait_for(lock, 10s, [&] { return state->held >= n; });
  }
  void Release() {
    std::lock_guard lock(state->mu);
    state->released = true;
    state->cv.notify_all();
  }
};

TEST(PlainLookupTest, PastThePoolsBoundALookupFailsAtOnceAsATemporaryError) {
  HoldingLookup resolver;
  PlainNetwork net(resolver.Func(), std::make_shared<LookupPool>(1, 0));
  auto held = std::async(std::launch::async, [&net] { return net.LookupIPAddr(base::Background(), "held.test"); });
  ASSERT_TRUE(resolver.WaitHeld(1));

  auto refused = net.LookupIPAddr(base::Background(), "other.test");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "lookup other.test: too many lookups in progress");
  const DnsError* dns = base::As<DnsError>(refused.error());
  ASSERT_NE(dns, nullptr);
  EXPECT_TRUE(dns->is_temporary);
  EXPECT_FALSE(dns->is_not_found);

  resolver.Release();
  auto answer = held.get();
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  EXPECT_EQ(resolver.state->names, std::vector<std::string>{"held.test"});
}

TEST(PlainLookupTest, ManyHungLookupsShareTheFewThreadsOfThePool) {
  HoldingLookup resolver;
  PlainNetwork net(resolver.Func(), std::make_shared<LookupPool>(3, 100));
  std::vector<std::future<base::Expected<std::vector<IpAddress>>>> lookups;
  for (int i = 0; i < 40; ++i) {
    lookups.push_back(std::async(std::launch::async, [&net] { return net.LookupIPAddr(base::Background(), "held.test"); }));
  }
  ASSERT_TRUE(resolver.WaitHeld(3));
  resolver.Release();
  for (auto& lookup : lookups) EXPECT_TRUE(lookup.get().has_value());
  std::lock_guard lock(resolver.state->mu);
  EXPECT_EQ(resolver.state->names.size(), 40u);
  EXPECT_LE(resolver.state->threads.size(), 3u);
}

TEST(PlainLookupTest, AQueuedLookupWhoseCallerLeftIsNeverRun) {
  HoldingLookup resolver;
  PlainNetwork net(resolver.Func(), std::make_shared<LookupPool>(1, 2));
  auto held = std::async(std::launch::async, [&net] { return net.LookupIPAddr(base::Background(), "held.test"); });
  ASSERT_TRUE(resolver.WaitHeld(1));

  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto left = std::async(std::launch::async, [&net, ctx = ctx] { return net.LookupIPAddr(ctx, "left.test"); });
  cancel();
  EXPECT_FALSE(left.get().has_value());
  // Queued behind the one that left: once it answers, that one was passed over.
  auto later = std::async(std::launch::async, [&net] { return net.LookupIPAddr(base::Background(), "later.test"); });
  resolver.Release();
  EXPECT_TRUE(held.get().has_value());
  EXPECT_TRUE(later.get().has_value());
  std::lock_guard lock(resolver.state->mu);
  EXPECT_EQ(resolver.state->names, (std::vector<std::string>{"held.test", "later.test"}));
}

TEST(SystemLookupTest, LocalhostResolvesToLoopback) {
  auto result = SystemLookup("localhost");
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  ASSERT_FALSE(result->empty());
  for (const auto& ip : *result) EXPECT_TRUE(ip.IsLoopback()) << ip.String();
}

TEST(PlainDialTest, TriesEachAddressInOrderAndTraces) {
  testing::LoopbackSocket listener;
  ASSERT_TRUE(listener.ok());
  // Nothing listens on 127.0.0.2 at that port, so the first attempt is refused.
  TableLookup table;
  table.answers["two.test"] = {IpAddress::V4(127, 0, 0, 2), IpAddress::V4(127, 0, 0, 1)};
  PlainNetwork net(table.Func());
  Recorder rec;
  auto ctx = rec.Attach(base::Background());
  std::string port = std::to_string(listener.port());
  auto conn = net.DialContext(ctx, "tcp", "two.test:" + port);
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  EXPECT_EQ((*conn)->RemoteAddress().String(), "127.0.0.1:" + port);
  EXPECT_EQ(*rec.lines, (std::vector<std::string>{
                            "dns_start two.test",
                            "dns_done two.test 127.0.0.2 127.0.0.1",
                            "connect_start tcp 127.0.0.2:" + port,
                            "connect_done tcp 127.0.0.2:" + port + " failed",
                            "connect_start tcp 127.0.0.1:" + port,
                            "connect_done tcp 127.0.0.1:" + port + " ok",
                        }));
}

// A check's request and answer go out as they are written: no stream waits
// for the peer's delayed acknowledgement (Nagle), over IPv4 and IPv6 alike.
TEST(PlainDialTest, StreamsAreDialledWithNoDelay) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    testing::LoopbackSocket listener(v6);
    if (v6 && !listener.ok()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    ASSERT_TRUE(listener.ok());
    auto conn = PlainNetwork().DialContext(base::Background(), "tcp", listener.address());
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(::getsockopt((*conn)->Fd(), IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    EXPECT_EQ(on, 1);
  }
}

TEST(PlainDialTest, FailuresNameTheAddress) {
  testing::LoopbackSocket closed(false, /*listen=*/false);
  ASSERT_TRUE(closed.ok());
  std::string port = std::to_string(closed.port());
  TableLookup table;
  table.answers["two.test"] = {IpAddress::V4(127, 0, 0, 1), IpAddress::V4(127, 0, 0, 2)};
  table.answers["six.test"] = {ParseIp("::1").value()};
  PlainNetwork net(table.Func());
  struct Case {
    std::string network, address, text;
  };
  const std::vector<Case> cases = {
      {"tcp", closed.address(), "dial tcp " + closed.address() + ": connect: connection refused"},
      // With every address refused, the first refusal is the error.
      {"tcp", "two.test:" + port, "dial tcp 127.0.0.1:" + port + ": connect: connection refused"},
      {"tcp", "example", "dial tcp: address example: missing port in address"},
      {"tcp", "db:65536", "dial tcp: address 65536: invalid port"},
      {"tcp", "db:-1", "dial tcp: address -1: invalid port"},
      {"tcp", "nowhere.test:80", "dial tcp: lookup nowhere.test: no such host"},
      {"tcp4", "six.test:80", "dial tcp4: address six.test: no suitable address found"},
      {"tcp6", "127.0.0.1:80", "dial tcp6: address 127.0.0.1: no suitable address found"},
      {"sctp", "127.0.0.1:80", "dial sctp: unknown network sctp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network + " " + c.address);
    auto conn = net.DialContext(base::Background(), c.network, c.address);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().Text(), c.text);
  }
}

TEST(PlainDialTest, UdpConnectsAndExchanges) {
  // A UDP peer on loopback that echoes one datagram.
  base::UniqueFd peer(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(peer.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  socklen_t len = sizeof sin;
  ::getsockname(peer.get(), reinterpret_cast<sockaddr*>(&sin), &len);
  PlainNetwork net;
  auto conn = net.DialContext(base::Background(), "udp", "127.0.0.1:" + std::to_string(ntohs(sin.sin_port)));
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  ASSERT_EQ((*conn)->Write("hello").value(), 5u);
  char buf[16];
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  ssize_t n = ::recvfrom(peer.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  ASSERT_EQ(n, 5);
  ASSERT_EQ(::sendto(peer.get(), buf, 5, 0, reinterpret_cast<sockaddr*>(&from), from_len), 5);
  (*conn)->SetReadDeadline(base::SteadyNow() + 5s);
  auto got = (*conn)->Read(std::span<char>(buf, sizeof buf));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(std::string(buf, *got), "hello");
}

}  // namespace
}  // namespace rarada::net
