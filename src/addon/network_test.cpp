#include "addon/network.h"

#include <gtest/gtest.h>

#include "net/dns_error.h"
#include "net/plain_network.h"

namespace rarada::addon {
namespace {

using net::IpAddress;

// Answers every lookup with one fixed answer; dials nothing.
class FixedNetwork final : public net::Network {
 public:
  explicit FixedNetwork(base::Expected<std::vector<IpAddress>> answer) : answer_(std::move(answer)) {}
  base::Expected<std::unique_ptr<net::Conn>> DialContext(const base::Context&, std::string_view,
                                                         std::string_view) override {
    return base::Fail("no dialling here");
  }
  base::Expected<std::vector<IpAddress>> LookupIPAddr(const base::Context&, std::string_view host) override {
    hosts.emplace_back(host);
    return answer_;
  }
  std::vector<std::string> hosts;

 private:
  base::Expected<std::vector<IpAddress>> answer_;
};

IpAddress Ip(std::string_view text) { return net::ParseIp(text).value(); }

TEST(NetworkOfTest, TargetNetworkElsePlain) {
  Target plain_target;
  EXPECT_NE(dynamic_cast<net::PlainNetwork*>(NetworkOf(plain_target).get()), nullptr);
  Target assigned;
  assigned.network = std::make_shared<FixedNetwork>(std::vector<IpAddress>{});
  EXPECT_EQ(NetworkOf(assigned), assigned.network);
}

TEST(PinnedIPTest, PrefersFirstIPv4ThenFirstIPv6) {
  struct Case {
    std::string name;
    std::vector<IpAddress> answer;
    std::string want;  // StringWithZone
    std::size_t size;
  };
  const std::vector<Case> cases = {
      {"v4 after v6", {Ip("2001:db8::1"), Ip("192.0.2.7"), Ip("192.0.2.8")}, "192.0.2.7", 4},
      {"only v6", {Ip("2001:db8::1"), Ip("2001:db8::2")}, "2001:db8::1", 16},
      {"mapped", {Ip("::ffff:192.0.2.7")}, "192.0.2.7", 4},
      {"v6 zone kept", {Ip("fe80::1%eth0")}, "fe80::1%eth0", 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FixedNetwork>(c.answer);
    Target target;
    target.network = fake;
    auto ip = PinnedIP(base::Background(), "db.test", target);
    ASSERT_TRUE(ip.has_value()) << ip.error().Text();
    EXPECT_EQ(ip->StringWithZone(), c.want);
    EXPECT_EQ(ip->size(), c.size);
    EXPECT_EQ(fake->hosts, std::vector<std::string>{"db.test"});
  }
}

TEST(PinnedIPTest, NoUsableAddressIsNotFound) {
  for (auto answer : {std::vector<IpAddress>{}, std::vector<IpAddress>{IpAddress()}}) {
    Target target;
    target.network = std::make_shared<FixedNetwork>(answer);
    auto ip = PinnedIP(base::Background(), "db.test", target);
    ASSERT_FALSE(ip.has_value());
    EXPECT_EQ(ip.error().Text(), "lookup db.test: no usable address");
    ASSERT_NE(base::As<net::DnsError>(ip.error()), nullptr);
    EXPECT_TRUE(base::As<net::DnsError>(ip.error())->is_not_found);
  }
}

TEST(PinnedIPTest, ResolverErrorIsUnchanged) {
  base::Error err = base::Error::New("refusing to dial a blocked address");
  Target target;
  target.network = std::make_shared<FixedNetwork>(std::unexpected(err));
  auto ip = PinnedIP(base::Background(), "db.test", target);
  ASSERT_FALSE(ip.has_value());
  EXPECT_TRUE(ip.error().SameAs(err));
}

}  // namespace
}  // namespace rarada::addon
