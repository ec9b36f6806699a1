#include "guard/guard.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "net/dns_error.h"
#include "net/op_error.h"
#include "net/test_listener.h"
#include "net/trace.h"

namespace rarada::guard {
namespace {

using net::IpAddress;

IpAddress Ip(std::string_view text) { return net::ParseIp(text).value(); }

// A connected socket pair end, standing in for a dialled connection.
std::unique_ptr<net::Conn> PairConn() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
  ::close(fds[1]);
  return net::Conn::FromSocket(base::UniqueFd(fds[0]), "tcp").value();
}

// A Guard over a scripted resolver and a dialler that records each address
// and connects nothing: no traffic leaves the test.
class GuardTest : public ::testing::Test {
 protected:
  GuardTest() {
    guard_.resolve = [this](const base::Context&, std::string_view host) -> base::Expected<std::vector<IpAddress>> {
      resolved_.emplace_back(host);
      auto it = answers_.find(std::string(host));
      if (it == answers_.end()) return base::Fail(net::NotFoundError(std::string(host)));
      return it->second;
    };
    guard_.dial = [this](const base::Context&, std::string_view network,
                         std::string_view address) -> base::Expected<std::unique_ptr<net::Conn>> {
      dialled_.push_back(std::string(network) + " " + std::string(address));
      auto it = refuse_.find(std::string(address));
      if (it != refuse_.end()) return base::Fail(base::Error::New(it->second));
      return PairConn();
    };
    guard_.blocked = IsBlockedIP;
  }

  Guard guard_;
  std::map<std::string, std::vector<IpAddress>> answers_;
  std::map<std::string, std::string> refuse_;  // address -> error text
  std::vector<std::string> resolved_;
  std::vector<std::string> dialled_;
};

TEST_F(GuardTest, DropsBlockedAnswersAndDialsOnlyAllowed) {
  answers_["mixed.test"] = {Ip("10.0.0.5"), Ip("203.0.113.10"), Ip("::ffff:127.0.0.1"), Ip("2001:db8::1")};
  auto allowed = guard_.LookupIPAddr(base::Background(), "mixed.test");
  ASSERT_TRUE(allowed.has_value()) << allowed.error().Text();
  EXPECT_EQ(*allowed, (std::vector<IpAddress>{Ip("203.0.113.10"), Ip("2001:db8::1")}));

  answers_["one.test"] = {Ip("10.0.0.5"), Ip("203.0.113.10")};
  auto conn = guard_.DialContext(base::Background(), "tcp", "one.test:443");
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  EXPECT_EQ(dialled_, (std::vector<std::string>{"tcp 203.0.113.10:443"}));
}

TEST_F(GuardTest, OnlyRefusedAnswersGiveErrBlocked) {
  answers_["inside.test"] = {Ip("10.0.0.5"), Ip("fd00::1")};
  auto lookup = guard_.LookupIPAddr(base::Background(), "inside.test");
  ASSERT_FALSE(lookup.has_value());
  EXPECT_TRUE(lookup.error().SameAs(ErrBlocked()));
  auto conn = guard_.DialContext(base::Background(), "tcp", "inside.test:80");
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(base::Is(conn.error(), ErrBlocked()));
  EXPECT_TRUE(dialled_.empty());
}

TEST_F(GuardTest, EmptyAnswerIsNotFound) {
  answers_["empty.test"] = {};
  auto lookup = guard_.LookupIPAddr(base::Background(), "empty.test");
  ASSERT_FALSE(lookup.has_value());
  EXPECT_EQ(lookup.error().Text(), "lookup empty.test: no such host");
  ASSERT_NE(base::As<net::DnsError>(lookup.error()), nullptr);
  EXPECT_TRUE(base::As<net::DnsError>(lookup.error())->is_not_found);
}

TEST_F(GuardTest, ResolverErrorIsReturnedUnchanged) {
  auto lookup = guard_.LookupIPAddr(base::Background(), "nowhere.test");
  ASSERT_FALSE(lookup.has_value());
  EXPECT_EQ(lookup.error().Text(), "lookup nowhere.test: no such host");
  auto conn = guard_.DialContext(base::Background(), "tcp", "nowhere.test:80");
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().Text(), "lookup nowhere.test: no such host");
  EXPECT_TRUE(dialled_.empty());
}

TEST_F(GuardTest, LiteralsSkipTheResolver) {
  struct Case {
    std::string address;
    bool blocked;
    std::string dialled;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:80", true, ""},
      {"[::1]:80", true, ""},
      {"[::ffff:10.0.0.1]:80", true, ""},
      {"[fe80::1%eth0]:80", true, ""},
      {"198.51.100.7:8080", false, "tcp 198.51.100.7:8080"},
      // The zone is not carried to the dialler.
      {"[2001:db8::1%eth0]:22", false, "tcp [2001:db8::1]:22"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    dialled_.clear();
    auto conn = guard_.DialContext(base::Background(), "tcp", c.address);
    if (c.blocked) {
      ASSERT_FALSE(conn.has_value());
      EXPECT_TRUE(conn.error().SameAs(ErrBlocked()));
      EXPECT_TRUE(dialled_.empty());
    } else {
      ASSERT_TRUE(conn.has_value()) << conn.error().Text();
      EXPECT_EQ(dialled_, std::vector<std::string>{c.dialled});
    }
  }
  EXPECT_TRUE(resolved_.empty());
  // An IPv4 literal is held in its 16-byte form.
  auto lookup = guard_.LookupIPAddr(base::Background(), "198.51.100.7");
  ASSERT_TRUE(lookup.has_value());
  EXPECT_EQ(lookup->at(0).size(), 16u);
  EXPECT_EQ(lookup->at(0).String(), "198.51.100.7");
  EXPECT_EQ(guard_.LookupIPAddr(base::Background(), "fe80::1%eth0").error().Text(), ErrBlocked().Text());
}

TEST_F(GuardTest, SecondAddressAnswersWhenFirstRefuses) {
  answers_["two.test"] = {Ip("198.51.100.7"), Ip("203.0.113.10")};
  refuse_["198.51.100.7:443"] = "dial tcp 198.51.100.7:443: connect: connection refused";
  auto conn = guard_.DialContext(base::Background(), "tcp", "two.test:443");
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  EXPECT_EQ(dialled_, (std::vector<std::string>{"tcp 198.51.100.7:443", "tcp 203.0.113.10:443"}));
}

TEST_F(GuardTest, WhenAllAttemptsFailTheLastErrorIsReturned) {
  answers_["two.test"] = {Ip("198.51.100.7"), Ip("2001:db8::7")};
  refuse_["198.51.100.7:443"] = "first failure";
  refuse_["[2001:db8::7]:443"] = "second failure";
  auto conn = guard_.DialContext(base::Background(), "tcp", "two.test:443");
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().Text(), "second failure");
  EXPECT_EQ(dialled_, (std::vector<std::string>{"tcp 198.51.100.7:443", "tcp [2001:db8::7]:443"}));
}

TEST_F(GuardTest, MissingPortFailsBeforeAnyLookup) {
  auto conn = guard_.DialContext(base::Background(), "tcp", "example");
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().Text(), "address example: missing port in address");
  EXPECT_TRUE(resolved_.empty());
  EXPECT_TRUE(dialled_.empty());
}

TEST_F(GuardTest, NetworkNameIsPassedOn) {
  auto conn = guard_.DialContext(base::Background(), "udp4", "198.51.100.7:53");
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(dialled_, std::vector<std::string>{"udp4 198.51.100.7:53"});
}

// The real guard refuses loopback before any connection is tried.
TEST(NewGuardTest, RefusesLoopbackWithoutConnecting) {
  net::testing::LoopbackSocket listener;
  ASSERT_TRUE(listener.ok());
  auto guard = New();
  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto conn = guard->DialContext(base::Background(), "tcp", host + ":" + std::to_string(listener.port()));
    ASSERT_FALSE(conn.has_value());
    EXPECT_TRUE(conn.error().SameAs(ErrBlocked()));
  }
  EXPECT_FALSE(listener.Accept(0).valid());
}

// With its refusal switched off, the real guard dials through the plain
// network, and the plain network's trace hooks fire once per step.
TEST(NewGuardTest, PlainResolverAndDialerFireTraceHooks) {
  net::testing::LoopbackSocket listener;
  ASSERT_TRUE(listener.ok());
  auto guard = New();
  guard->blocked = [](const IpAddress& ip) { return !ip.IsLoopback() || !ip.IsV4(); };
  auto lines = std::make_shared<std::vector<std::string>>();
  auto hooks = std::make_shared<net::TraceHooks>();
  hooks->dns_start = [lines](const std::string& host) { lines->push_back("dns_start " + host); };
  hooks->dns_done = [lines](const std::string& host, const std::vector<IpAddress>&, const base::Error&) {
    lines->push_back("dns_done " + host);
  };
  hooks->connect_start = [lines](const std::string& net, const std::string& addr) {
    lines->push_back("connect_start " + net + " " + addr);
  };
  hooks->connect_done = [lines](const std::string&, const std::string& addr, const base::Error& err) {
    lines->push_back("connect_done " + addr + (err ? " failed" : " ok"));
  };
  auto ctx = net::WithTrace(base::Background(), hooks);
  std::string port = std::to_string(listener.port());
  auto conn = guard->DialContext(ctx, "tcp", "localhost:" + port);
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  EXPECT_EQ(*lines, (std::vector<std::string>{
                        "dns_start localhost",
                        "dns_done localhost",
                        "connect_start tcp 127.0.0.1:" + port,
                        "connect_done 127.0.0.1:" + port + " ok",
                    }));
}

}  // namespace
}  // namespace rarada::guard
