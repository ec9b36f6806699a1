#include "guard/host_addresses.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "guard/guard.h"
#include "base/fake_clock.h"
#include "base/fd.h"
#include "tests/support/net_namespace.h"

namespace rarada::guard {
namespace {

using namespace std::chrono_literals;
using net::IpAddress;

IpAddress Ip(std::string_view text) { return net::ParseIp(text).value(); }

TEST(HostAddressesTest, MatchesEveryFormOfAListedAddressFromABriefCache) {
  base::FakeClock clock;
  std::vector<IpAddress> now = {Ip("198.51.100.7").To16(), Ip("2001:db8::7")};
  int listings = 0;
  bool fail = false;
  HostAddresses host(
      [&]() -> base::Expected<std::vector<IpAddress>> {
        ++listings;
        if (fail) return base::Fail("getifaddrs: no memory");
        return now;
      },
      clock, 2s);

  struct Case {
    std::string address;
    bool own;
  };
  const Case cases[] = {
      {"198.51.100.7", true},     {"::ffff:198.51.100.7", true}, {"2001:db8::7", true},
      {"fe80::1%eth0", false},    {"198.51.100.8", false},       {"2001:db8::8", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(host.Contains(Ip(c.address)), c.own);
  }
  EXPECT_FALSE(host.Contains(IpAddress()));
  EXPECT_EQ(listings, 1);

  // A new address is seen once the list is older than its keep.
  now.push_back(Ip("203.0.113.9").To16());
  clock.Advance(2s - 1ns);
  EXPECT_FALSE(host.Contains(Ip("203.0.113.9")));
  clock.Advance(1ns);
  EXPECT_TRUE(host.Contains(Ip("203.0.113.9")));
  EXPECT_EQ(listings, 2);

  // A failed listing keeps the last list.
  fail = true;
  clock.Advance(5s);
  EXPECT_TRUE(host.Contains(Ip("198.51.100.7")));
  EXPECT_TRUE(host.Contains(Ip("203.0.113.9")));
  EXPECT_EQ(listings, 4);
}

// A service bound to an address of the host's own interface, one no range
// of the table covers: the real guard refuses it in each of its forms.
TEST(HostAddressesTest, TheGuardRefusesTheHostsOwnInterfaceAddress) {
  auto ns = testing::NetNamespace::Create("guard-own");
  ASSERT_TRUE(ns.has_value()) << ns.error().Text();
  ASSERT_TRUE((*ns)->Ip({"addr", "add", "198.51.100.7/32", "dev", "lo"}).has_value());
  auto ran = (*ns)->RunInside([] {
    auto listed = InterfaceAddresses();
    ASSERT_TRUE(listed.has_value()) << listed.error().Text();
    EXPECT_NE(std::find(listed->begin(), listed->end(), Ip("198.51.100.7").To16()), listed->end());

    // Bound to every address, as services so often are.
    base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_TRUE(listener);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    socklen_t len = sizeof any;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&any), len), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&any), &len), 0);
    const std::string port = std::to_string(ntohs(any.sin_port));
    auto guard = New();
    for (std::string host : {"198.51.100.7", "[::ffff:198.51.100.7]"}) {
      SCOPED_TRACE(host);
      auto conn = guard->DialContext(base::Background(), "tcp", host + ":" + port);
      ASSERT_FALSE(conn.has_value());
      EXPECT_TRUE(conn.error().SameAs(ErrBlocked())) << conn.error().Text();
    }
    EXPECT_LT(::accept(listener.get(), nullptr, nullptr), 0) << "a connection reached the host itself";
    // The same address is fine for a check of the agent's own file.
    EXPECT_FALSE(IsBlockedIP(Ip("198.51.100.7")));
  });
  ASSERT_TRUE(ran.has_value()) << ran.error().Text();
}

}  // namespace
}  // namespace rarada::guard
