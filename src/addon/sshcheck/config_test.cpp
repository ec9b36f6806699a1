#include "addon/sshcheck/config.h"

#include <gtest/gtest.h>

namespace rarada::addon::sshcheck {
namespace {

using namespace std::chrono_literals;

base::Expected<std::string> Home() { return std::string("/home/op"); }
base::Expected<std::string> NoHome() { return base::Fail("$HOME is not defined"); }

base::ValueMap Base(base::ValueMap extra = {}) {
  base::ValueMap params = {{"address", "db.example.org"}, {"user", "op"}, {"key_file", "/keys/id"}};
  for (auto& [k, v] : extra) params[k] = v;
  return params;
}

TEST(ParseConfigTest, AddressesAndPaths) {
  struct Case {
    std::string name;
    base::ValueMap params;
    std::string address;
    std::string host;
    std::string known_hosts;
    std::string key_file;
  };
  const std::vector<Case> cases = {
      {"name without port", Base(), "db.example.org:22", "db.example.org", "/home/op/.ssh/known_hosts", "/keys/id"},
      {"IPv4 without port", Base({{"address", "192.0.2.7"}}), "192.0.2.7:22", "192.0.2.7", "/home/op/.ssh/known_hosts",
       "/keys/id"},
      {"bracketed IPv6 without port", Base({{"address", "[2001:db8::1]"}}), "[2001:db8::1]:22", "2001:db8::1",
       "/home/op/.ssh/known_hosts", "/keys/id"},
      {"port kept", Base({{"address", "[2001:db8::1]:2222"}}), "[2001:db8::1]:2222", "2001:db8::1",
       "/home/op/.ssh/known_hosts", "/keys/id"},
      {"known_hosts under ~", Base({{"known_hosts", "~/kh"}}), "db.example.org:22", "db.example.org", "/home/op/kh",
       "/keys/id"},
      {"known_hosts ~ alone", Base({{"known_hosts", "~"}}), "db.example.org:22", "db.example.org", "/home/op",
       "/keys/id"},
      {"other ~ forms stay", Base({{"known_hosts", "~op/kh"}}), "db.example.org:22", "db.example.org", "~op/kh",
       "/keys/id"},
      {"key_file is never expanded", Base({{"key_file", "~/id"}}), "db.example.org:22", "db.example.org",
       "/home/op/.ssh/known_hosts", "~/id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = ParseConfig(c.params, Home);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
    EXPECT_EQ(cfg->address, c.address);
    EXPECT_EQ(cfg->host, c.host);
    EXPECT_EQ(cfg->known_hosts, c.known_hosts);
    EXPECT_EQ(cfg->key_file, c.key_file);
  }
}

TEST(ParseConfigTest, ProblemsInOrder) {
  struct Case {
    std::string name;
    base::ValueMap params;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no address", {}, "param address: required"},
      {"bare IPv6", Base({{"address", "2001:db8::1"}}), "param address: address 2001:db8::1: too many colons in address"},
      {"no user", Base({{"user", ""}}), "param user: required"},
      {"no key", Base({{"key_file", ""}}), "param key_file: required"},
      {"bad regex", Base({{"command", "true"}, {"expect_output", "("}}),
       "param expect_output: error parsing regexp: missing ): ("},
      {"negative budget", Base({{"command", "true"}, {"max_command", "-1s"}}), "param max_command: negative"},
      {"exit code without command", Base({{"expect_exit_code", 0}}),
       "param command: required when expect_exit_code, expect_output, or max_command is set"},
      {"output without command", Base({{"expect_output", "x"}}),
       "param command: required when expect_exit_code, expect_output, or max_command is set"},
      {"zero budget without command", Base({{"max_command", 0}}),
       "param command: required when expect_exit_code, expect_output, or max_command is set"},
      {"unknown", Base({{"port", 22}}), "unknown param(s): port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = ParseConfig(c.params, Home);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().Text(), c.error);
  }
}

TEST(ParseConfigTest, WithoutAHomeOnlyATildeKnownHostsFails) {
  auto plain = ParseConfig(Base(), NoHome);
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  EXPECT_EQ(plain->known_hosts, "");  // the run then fails on it
  auto tilde = ParseConfig(Base({{"known_hosts", "~/kh"}}), NoHome);
  ASSERT_FALSE(tilde.has_value());
  EXPECT_EQ(tilde.error().Text(), "param known_hosts: resolve ~: $HOME is not defined");
}

TEST(ParseConfigTest, CommandSettings) {
  auto cfg = ParseConfig(Base({{"command", "uptime"}, {"expect_exit_code", "3"}, {"expect_output", "load"},
                               {"max_command", 1500}}),
                         Home);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->command, "uptime");
  EXPECT_EQ(cfg->expect_exit_code, 3);
  ASSERT_NE(cfg->expect_output, nullptr);
  EXPECT_EQ(cfg->max_command, 1500ms);
}

}  // namespace
}  // namespace rarada::addon::sshcheck
