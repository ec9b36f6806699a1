#include "addon/portscan/config.h"

#include <gtest/gtest.h>

namespace rarada::addon::portscan {
namespace {

using base::Value;
using base::ValueList;
using base::ValueMap;

ValueMap With(ValueMap extra) {
  ValueMap params = {{"host", "192.0.2.7"}, {"ports", "22,80,443"}, {"baseline", "22"}};
  for (auto& [k, v] : extra) params[k] = v;
  return params;
}

TEST(ValidateHostTest, OneHostOnly) {
  struct Case {
    std::string host;
    std::string error;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"192.0.2.7", ""},
      {"2001:db8::1", ""},
      {"db-1.example.com", ""},
      {"a", ""},
      {"10.0.0.0/8", R"("10.0.0.0/8": nmap target expressions (CIDR, ranges, lists) are not a single host)"},
      {"a,b", R"("a,b": nmap target expressions (CIDR, ranges, lists) are not a single host)"},
      {"a b", R"("a b": nmap target expressions (CIDR, ranges, lists) are not a single host)"},
      {"-sV", R"("-sV": must not start with '-')"},
      {"[2001:db8::1]", R"("[2001:db8::1]": write the bare IPv6 literal "2001:db8::1", not tcpcheck's bracketed address form)"},
      {"[2001:db8::1]:22", R"("[2001:db8::1]:22": write the bare IPv6 literal "2001:db8::1", not tcpcheck's bracketed address form)"},
      {"192.168.1.1-10", R"("192.168.1.1-10": looks like an nmap host range, not a single host)"},
      {"example.com.", R"("example.com.": not a single valid host or IP address)"},
      {"my_host", R"("my_host": not a single valid host or IP address)"},
      {"*.example.com", R"("*.example.com": not a single valid host or IP address)"},
      {"a-.example", R"("a-.example": not a single valid host or IP address)"},
      {"x.-a", R"("x.-a": not a single valid host or IP address)"},
      {"fe80::1%eth0", R"("fe80::1%eth0": not a single valid host or IP address)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto got = ValidateHost(c.host);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Text();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST(ParseConfigTest, PortsAreListedExplicitly) {
  struct Case {
    std::string name;
    Value ports;
    std::vector<int> want;
  };
  const std::vector<Case> cases = {
      {"text with blanks and an empty piece", "22, 80,, 443 ", {22, 80, 443}},
      {"integer and range", ValueList{22, "8000-8002"}, {22, 8000, 8001, 8002}},
      {"whole float", ValueList{443.0, 22}, {22, 443}},
      {"repeats merge and sort", "443,22,22,20-23", {20, 21, 22, 23, 443}},
      {"a range of 1024", "1-1024", std::vector<int>()},
      {"the same range twice", ValueList{"1-1024", "1-1024"}, std::vector<int>()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = ParseConfig(With({{"ports", c.ports}}));
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
    if (c.want.empty()) {
      EXPECT_EQ(cfg->ports.size(), 1024u);
    } else {
      EXPECT_EQ(cfg->ports, c.want);
    }
  }
}

TEST(ParseConfigTest, Defaults) {
  auto cfg = ParseConfig(With({}));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->host, "192.0.2.7");
  EXPECT_EQ(cfg->baseline, std::vector<int>{22});
  EXPECT_EQ(cfg->max_rate, 100);
  EXPECT_EQ(cfg->host_timeout, std::chrono::seconds(60));

  auto tuned = ParseConfig(With({{"max_rate", 1000}, {"host_timeout", 5000}, {"baseline", ValueList{22, 22, 80}}}));
  ASSERT_TRUE(tuned.has_value()) << tuned.error().Text();
  EXPECT_EQ(tuned->max_rate, 1000);
  EXPECT_EQ(tuned->host_timeout, std::chrono::seconds(5));
  EXPECT_EQ(tuned->baseline, (std::vector<int>{22, 22, 80}));
  EXPECT_TRUE(ParseConfig(With({{"max_rate", 1}, {"host_timeout", "1ms"}})).has_value());
}

TEST(ParseConfigTest, ProblemsInOrder) {
  struct Case {
    std::string name;
    ValueMap params;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no host", {}, "param host: required"},
      {"host not text", {{"host", 7}}, "param host: want a string, got int"},
      {"bad host", With({{"host", "a/b"}}),
       R"(param host: "a/b": nmap target expressions (CIDR, ranges, lists) are not a single host)"},
      {"no ports", {{"host", "h"}}, "param ports: required"},
      {"only commas", With({{"ports", " , ,"}}), "param ports: required"},
      {"single number", With({{"ports", 22}}), "param ports: want a list of ports, got int"},
      {"map entry", With({{"ports", ValueList{22, ValueMap{}}}}),
       "param ports: want strings or integers, got map[string]interface {}"},
      {"null entry", With({{"ports", ValueList{Value()}}}), "param ports: want strings or integers, got <nil>"},
      {"fractional entry", With({{"ports", ValueList{22.5}}}), "param ports: port 22.5 is not a whole number"},
      {"port 0", With({{"ports", "0"}}), R"(param ports: port "0": want 1-65535)"},
      {"port 65536", With({{"ports", "65536"}}), R"(param ports: port "65536": want 1-65535)"},
      {"empty text entry", With({{"ports", ValueList{"22", " "}}}), "param ports: empty port entry"},
      {"open high", With({{"ports", "80-"}}), R"(param ports: port range "80-": open-ended ranges are not allowed)"},
      {"open low", With({{"ports", "-80"}}), R"(param ports: port range "-80": open-ended ranges are not allowed)"},
      {"lone dash", With({{"ports", "-"}}), R"(param ports: port range "-": open-ended ranges are not allowed)"},
      {"reversed", With({{"ports", "90-80"}}), R"(param ports: port range "90-80": invalid)"},
      {"from 0", With({{"ports", "0-5"}}), R"(param ports: port range "0-5": invalid)"},
      {"past 65535", With({{"ports", "1-65536"}}), R"(param ports: port range "1-65536": invalid)"},
      {"blanks at the dash", With({{"ports", ValueList{"80 - 90"}}}), R"(param ports: port range "80 - 90": invalid)"},
      {"range of 1025", With({{"ports", "1-1025"}}),
       R"(param ports: port range "1-1025": more than 1024 ports; use a narrower range)"},
      {"1025 named", With({{"ports", "1-1000,2000-2024"}}),
       "param ports: more than 1024 ports named; use a narrower explicit range"},
      {"no baseline", {{"host", "h"}, {"ports", "22"}}, "param baseline: required"},
      {"empty baseline", With({{"baseline", ValueList{}}}), "param baseline: required"},
      {"baseline 0", With({{"baseline", 0}}), "param baseline: port 0 out of range 1-65535"},
      {"fractional baseline", With({{"baseline", ValueList{22.7}}}), "param baseline: port 22.7 is not a whole number"},
      {"baseline not scanned", With({{"baseline", "22,8080"}}),
       "param baseline: port 8080 is not among the scanned ports 22,80,443; a baseline port must be scanned or it "
       "can never report up"},
      {"rate 0", With({{"max_rate", 0}}), "param max_rate: want a positive integer"},
      {"rate 1001", With({{"max_rate", 1001}}), "param max_rate: 1001, want at most 1000"},
      {"timeout 0", With({{"host_timeout", "0s"}}), "param host_timeout: want a positive duration"},
      {"timeout 999us", With({{"host_timeout", "999us"}}), "param host_timeout: 999µs is below nmap's 1ms precision floor"},
      {"unknown key", With({{"speed", 1}}), "unknown param(s): speed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseConfig(c.params);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

TEST(JoinPortsTest, InListOrder) {
  EXPECT_EQ(JoinPorts({}), "");
  EXPECT_EQ(JoinPorts({443, 22}), "443,22");
}

}  // namespace
}  // namespace rarada::addon::portscan
