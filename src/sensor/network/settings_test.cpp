#include "sensor/network/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sensor/network/watcher.h"

namespace rarada::sensor::network {
namespace {

using namespace std::chrono_literals;

base::ValueMap With(base::ValueMap m, const std::string& key, base::Value v) {
  m[key] = std::move(v);
  return m;
}
const base::ValueMap kEth = {{"interfaces", base::ValueList{"eth0"}}};

base::ValueList PortsUpTo(int n) {
  base::ValueList ports;
  for (int p = 1; p <= n; ++p) ports.emplace_back(p);
  return ports;
}

TEST(NetworkSettingsTest, RefusesEachProblemWithItsOwnText) {
  struct Case {
    std::string name;
    base::ValueMap params;
    std::string want;
  };
  const base::ValueMap metadata = With(kEth, "process_metadata", true);
  const std::vector<Case> cases = {
      {"unknown key before any other rule", {{"interval", 1}}, "unknown param(s): interval"},
      {"no interfaces", {}, "param interfaces: select at least one interface"},
      {"empty interface list", {{"interfaces", base::ValueList{}}}, "param interfaces: select at least one interface"},
      {"interfaces only commas", {{"interfaces", " , ,"}}, "param interfaces: select at least one interface"},
      {"interfaces a number", {{"interfaces", 3}}, "param interfaces: want a list of strings, got int"},
      {"direction egress", With(kEth, "direction", "egress"), "param direction: \"egress\", only ingress is supported"},
      {"direction empty", With(kEth, "direction", ""), "param direction: \"\", only ingress is supported"},
      {"port 0", With(kEth, "ports", base::ValueList{80, 0}), "param ports: 0 outside 1..65535"},
      {"port 65536", With(kEth, "ports", "65536"), "param ports: 65536 outside 1..65535"},
      {"port twice", With(kEth, "ports", "443, 80, 443"), "param ports: duplicate 443"},
      {"port text", With(kEth, "ports", "http"), "param ports: strconv.ParseInt: parsing \"http\": invalid syntax"},
      {"window 999ms", With(kEth, "window", "999ms"), "param window: want 1s through 1h"},
      {"window 1h1ms", With(kEth, "window", "1h0m0.001s"), "param window: want 1s through 1h"},
      {"window as 999 milliseconds", With(kEth, "window", 999), "param window: want 1s through 1h"},
      {"v4 prefix 33", With(kEth, "remote_prefix_v4", 33), "param remote_prefix_v4: want 0 through 32"},
      {"v4 prefix -1", With(kEth, "remote_prefix_v4", -1), "param remote_prefix_v4: want 0 through 32"},
      {"v6 prefix 129", With(kEth, "remote_prefix_v6", 129), "param remote_prefix_v6: want 0 through 128"},
      {"v6 read before v4 is tested", With(With(kEth, "remote_prefix_v4", 40), "remote_prefix_v6", "x"),
       "param remote_prefix_v6: strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"metadata without ports", metadata, "param process_metadata: explicit ports are required"},
      {"metadata with 257 ports", With(metadata, "ports", PortsUpTo(257)),
       "param process_metadata: at most 256 ports are supported"},
      {"metadata a word", With(kEth, "process_metadata", "yes"),
       "param process_metadata: strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {"budget 0", With(kEth, "prefix_budget", 0), "param prefix_budget: want 1 through 65536"},
      {"budget 65537", With(kEth, "prefix_budget", 65537), "param prefix_budget: want 1 through 65536"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = DecodeSettings("net", c.params, "");
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().Text(), c.want);
  }
}

TEST(NetworkSettingsTest, DefaultsAndBoundsAreAccepted) {
  auto defaults = DecodeSettings("net", With(kEth, "direction", "ingress"), "");
  ASSERT_TRUE(defaults.has_value()) << defaults.error().Text();
  EXPECT_EQ(defaults->id, "net");
  EXPECT_EQ(defaults->interfaces, std::vector<std::string>{"eth0"});
  EXPECT_TRUE(defaults->ports.empty());
  EXPECT_EQ(defaults->window, 60s);
  EXPECT_EQ(defaults->v4_bits, 24);
  EXPECT_EQ(defaults->v6_bits, 64);
  EXPECT_EQ(defaults->max_prefixes, 4096);
  EXPECT_FALSE(defaults->process_metadata);

  base::ValueMap edges = {{"interfaces", "eth0, veth1"},
                          {"ports", PortsUpTo(256)},
                          {"window", 1000},  // a bare number is milliseconds
                          {"remote_prefix_v4", 0},
                          {"remote_prefix_v6", "128"},
                          {"process_metadata", "true"},
                          {"prefix_budget", 65536}};
  auto decoded = DecodeSettings("net", edges, "");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  EXPECT_EQ(decoded->interfaces, (std::vector<std::string>{"eth0", "veth1"}));
  EXPECT_EQ(decoded->ports.size(), 256u);
  EXPECT_EQ(decoded->ports.front(), 1);
  EXPECT_EQ(decoded->window, 1s);
  EXPECT_EQ(decoded->v4_bits, 0);
  EXPECT_EQ(decoded->v6_bits, 128);
  EXPECT_TRUE(decoded->process_metadata);
  EXPECT_EQ(decoded->max_prefixes, 65536);

  auto hour = DecodeSettings("net", With(With(kEth, "window", "1h"), "ports", base::ValueList{65535, 1}), "");
  ASSERT_TRUE(hour.has_value()) << hour.error().Text();
  EXPECT_EQ(hour->window, 1h);
  EXPECT_EQ(hour->ports, (std::vector<std::uint16_t>{65535, 1}));
}

TEST(NetworkWatcherTest, ValidateAndConfigureFollowTheSettingsAndTheOpener) {
  Config bad{.id = "net", .params = {}, .state_dir = ""};
  Config good{.id = "net", .params = kEth, .state_dir = ""};

  Watcher without(nullptr);
  EXPECT_EQ(without.Name(), "network");
  EXPECT_FALSE(without.Describe().stateful);
  EXPECT_EQ(without.Describe().requires_, std::vector<std::string>{"Linux XDP and BPF capabilities"});
  EXPECT_TRUE(without.Validate(good).has_value());
  EXPECT_EQ(without.Configure(bad).error().Text(), "param interfaces: select at least one interface");
  EXPECT_EQ(without.Configure(good).error().Text(), "network collector is unavailable");

  Watcher unsupported(nullptr, base::Error::New("no XDP here"));
  EXPECT_EQ(unsupported.Validate(good).error().Text(), "no XDP here");

  auto registered = NewDefault();
  EXPECT_EQ(registered->Validate(bad).error().Text(), "param interfaces: select at least one interface");
  EXPECT_TRUE(registered->Configure(good).has_value());
}

}  // namespace
}  // namespace rarada::sensor::network
