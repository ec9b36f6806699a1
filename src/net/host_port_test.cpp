#include "net/host_port.h"

#include <gtest/gtest.h>

namespace rarada::net {
namespace {

TEST(SplitHostPortTest, Splits) {
  struct Case {
    std::string in, host, port;
  };
  const std::vector<Case> cases = {
      {"example.com:80", "example.com", "80"},
      {"192.0.2.7:443", "192.0.2.7", "443"},
      {"[2001:db8::1]:22", "2001:db8::1", "22"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80"},
      {"[host]:80", "host", "80"},
      {":5432", "", "5432"},
      {"db:", "db", ""},
      {"db:ssh", "db", "ssh"},
      {"[]:1", "", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto hp = SplitHostPort(c.in);
    ASSERT_TRUE(hp.has_value()) << hp.error().Text();
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
}

TEST(SplitHostPortTest, ErrorsReadAsGoWritesThem) {
  struct Case {
    std::string in, text;
  };
  const std::vector<Case> cases = {
      {"example", "address example: missing port in address"},
      {"", "missing port in address"},
      {"a:b:c", "address a:b:c: too many colons in address"},
      {"2001:db8::1", "address 2001:db8::1: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]x:80", "address [::1]x:80: missing port in address"},
      {"[::1]:80:90", "address [::1]:80:90: too many colons in address"},
      {"[::1:80", "address [::1:80: missing ']' in address"},
      {"a[b:80", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "address a]b:80: unexpected ']' in address"},
      {"[a[b]:80", "address [a[b]:80: unexpected '[' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto hp = SplitHostPort(c.in);
    ASSERT_FALSE(hp.has_value());
    EXPECT_EQ(hp.error().Text(), c.text);
    ASSERT_NE(base::As<AddrError>(hp.error()), nullptr);
    EXPECT_EQ(base::As<AddrError>(hp.error())->addr, c.in);
  }
}

TEST(JoinHostPortTest, BracketsOnlyHostsWithColons) {
  EXPECT_EQ(JoinHostPort("example.com", "80"), "example.com:80");
  EXPECT_EQ(JoinHostPort("192.0.2.7", "443"), "192.0.2.7:443");
  EXPECT_EQ(JoinHostPort("2001:db8::1", "22"), "[2001:db8::1]:22");
  EXPECT_EQ(JoinHostPort("fe80::1%eth0", "80"), "[fe80::1%eth0]:80");
  auto back = SplitHostPort(JoinHostPort("2001:db8::1", "22"));
  EXPECT_EQ(back->host, "2001:db8::1");
}

}  // namespace
}  // namespace rarada::net
