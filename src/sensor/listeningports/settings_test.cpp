#include "sensor/listeningports/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sensor/listeningports/source.h"
#include "sensor/listeningports/watcher.h"

namespace rarada::sensor::listeningports {
namespace {

using namespace std::chrono_literals;

base::ValueMap Entry(std::string protocol, base::Value port, base::ValueList scopes) {
  return {{"protocol", std::move(protocol)}, {"port", std::move(port)}, {"scopes", std::move(scopes)}};
}
base::ValueMap With(base::ValueMap m, const std::string& key, base::Value v) {
  m[key] = std::move(v);
  return m;
}
const base::ValueMap kSsh = Entry("tcp", 22, {"all-addresses"});

Config Make(base::ValueMap params, std::string id = "ports", std::string state_dir = "") {
  Config c;
  c.id = std::move(id);
  c.params = std::move(params);
  c.state_dir = std::move(state_dir);
  return c;
}
base::ValueMap Of(base::ValueList baseline) { return {{"baseline", std::move(baseline)}}; }

TEST(DecodeSettingsTest, RefusesEachProblemWithItsOwnText) {
  struct Case {
    std::string name;
    Config config;
    std::string want;
  };
  const base::ValueList many(257, base::Value(kSsh));
  const std::vector<Case> cases = {
      {"unknown key before the id", Make({{"interval", 1}}, ""), "unknown param(s): interval"},
      {"empty id", Make(Of({kSsh}), ""), "sensor id is required"},
      {"settle 9ms", Make(With(Of({kSsh}), "settle", "9ms")), "param settle: want 10ms through 10s"},
      {"settle text", Make(With(Of({kSsh}), "settle", "soon")), "param settle: time: invalid duration \"soon\""},
      {"reconcile 24h1s", Make(With(Of({kSsh}), "reconcile_every", "24h0m1s")),
       "param reconcile_every: want 1s through 24h"},
      {"listener budget 0", Make(With(Of({kSsh}), "listener_budget", 0)),
       "param listener_budget: want 1 through 65536"},
      {"transition budget 4097", Make(With(Of({kSsh}), "transition_budget", 4097)),
       "param transition_budget: want 1 through 4096"},
      {"no baseline", Make({}), "param baseline: select at least one listener"},
      {"empty baseline", Make(Of({})), "param baseline: select at least one listener"},
      {"baseline a mapping", Make({{"baseline", kSsh}}), "param baseline: select at least one listener"},
      {"257 entries", Make(Of(many)), "param baseline: at most 256 listeners"},
      {"entry a text", Make(Of({kSsh, "tcp/22"})), "param baseline[1]: want mapping"},
      {"unknown field", Make(Of({With(kSsh, "owner", "root")})), "param baseline[0]: unknown field \"owner\""},
      {"protocol sctp", Make(Of({Entry("sctp", 22, {"loopback"})})), "param baseline[0].protocol: want tcp or udp"},
      {"port text", Make(Of({Entry("tcp", "22", {"loopback"})})), "param baseline[0].port: want 1 through 65535"},
      {"port fraction", Make(Of({Entry("tcp", 22.5, {"loopback"})})), "param baseline[0].port: want 1 through 65535"},
      {"port 0", Make(Of({Entry("tcp", 0, {"loopback"})})), "param baseline[0].port: want 1 through 65535"},
      {"port 65536", Make(Of({Entry("tcp", 65536, {"loopback"})})), "param baseline[0].port: want 1 through 65535"},
      {"scopes a text", Make(Of({With(kSsh, "scopes", "loopback")})),
       "param baseline[0].scopes: select at least one scope"},
      {"scope unknown", Make(Of({Entry("tcp", 22, {"loopback", "lan"})})),
       "param baseline[0].scopes[1]: unsupported scope"},
      {"scope twice", Make(Of({Entry("tcp", 22, {"loopback", "loopback"})})),
       "param baseline[0].scopes: duplicate \"loopback\""},
      {"process empty", Make(Of({With(kSsh, "process", "")})), "param baseline[0].process: want 1 through 64 bytes"},
      {"process 65 bytes", Make(Of({With(kSsh, "process", std::string(65, 'p'))})),
       "param baseline[0].process: want 1 through 64 bytes"},
      {"duplicate socket", Make(Of({kSsh, Entry("tcp", 22, {"loopback"})})), "param baseline: duplicate tcp/22"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = DecodeSettings(c.config);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().Text(), c.want);
  }
}

TEST(DecodeSettingsTest, AcceptsTheBoundsAndSortsTheBaseline) {
  base::ValueMap params = Of({Entry("udp", 65535, {"loopback"}), With(kSsh, "process", std::string(64, 'p')),
                              Entry("tcp", 1, {"specific-address", "all-addresses", "loopback"}),
                              Entry("udp", 22, {"all-addresses"})});
  params["settle"] = 500;  // milliseconds
  params["reconcile_every"] = "24h";
  params["listener_budget"] = 65536;
  params["transition_budget"] = 1;
  auto decoded = DecodeSettings(Make(params, "ports", "/state/listeningports/ports"));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  EXPECT_EQ(decoded->settle, 500ms);
  EXPECT_EQ(decoded->reconcile, 24h);
  EXPECT_EQ(decoded->state_path, "/state/listeningports/ports/listeners.json");
  std::vector<std::string> order;
  for (const Baseline& b : decoded->baseline) order.push_back(b.protocol + "/" + std::to_string(b.port));
  EXPECT_EQ(order, (std::vector<std::string>{"tcp/1", "tcp/22", "udp/22", "udp/65535"}));
  EXPECT_EQ(decoded->baseline[0].scopes, (std::vector<std::string>{"all-addresses", "loopback", "specific-address"}));
  ASSERT_NE(decoded->EntryFor("udp", 22), nullptr);
  EXPECT_EQ(decoded->EntryFor("tcp", 53), nullptr);

  for (const char* settle : {"10ms", "10s"}) {
    EXPECT_TRUE(DecodeSettings(Make(With(Of({kSsh}), "settle", settle))).has_value()) << settle;
  }
}

TEST(BaselineHashTest, FollowsTheEntriesNotTheirOrder) {
  const Baseline ssh{.protocol = "tcp", .port = 22, .scopes = {"all-addresses", "loopback"}, .process = "sshd"};
  const Baseline dns{.protocol = "udp", .port = 53, .scopes = {"loopback"}, .process = ""};
  // One field per entry, "tcp/22/[all-addresses loopback]/sshd" and
  // "udp/53/[loopback]/", each behind its 8-byte length.
  EXPECT_EQ(BaselineHash({ssh, dns}), "3f31d6b66f9c593a4b02394a86220c8f5f0d8fb6d598db11cc95ab14b84506cd");
}

TEST(BaselineHashTest, TheSameBaselineWrittenInAnotherOrderHashesAlike) {
  auto a = DecodeSettings(Make(Of({With(Entry("tcp", 22, {"loopback", "all-addresses"}), "process", "sshd"),
                                   Entry("udp", 53, {"loopback"})})));
  auto b = DecodeSettings(Make(Of({Entry("udp", 53, {"loopback"}),
                                   With(Entry("tcp", 22, {"all-addresses", "loopback"}), "process", "sshd")})));
  auto c = DecodeSettings(Make(Of({Entry("udp", 53, {"loopback"}),
                                   With(Entry("tcp", 22, {"all-addresses", "loopback"}), "process", "dropbear")})));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->baseline_hash, b->baseline_hash);
  EXPECT_NE(a->baseline_hash, c->baseline_hash);
  EXPECT_EQ(a->baseline_hash.size(), 64u);
}

TEST(ListenerWatcherTest, ConfigureNeedsValidSettingsAnOpenerAndAStateDirectory) {
  Watcher without(nullptr);
  auto bad = without.Configure(Make({}, "ports", "/state"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "param baseline: select at least one listener");
  auto unavailable = without.Configure(Make(Of({kSsh}), "ports", "/state"));
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_EQ(unavailable.error().Text(), "listeningports source is unavailable");

  Watcher registered([](const base::Context&, const Settings&) -> base::Expected<std::unique_ptr<Source>> {
    return base::Fail("not opened");
  });
  EXPECT_TRUE(registered.Validate(Make(Of({kSsh}))).has_value());
  auto stateless = registered.Configure(Make(Of({kSsh})));
  ASSERT_FALSE(stateless.has_value());
  EXPECT_EQ(stateless.error().Text(), "listeningports needs a state directory");
  EXPECT_TRUE(registered.Configure(Make(Of({kSsh}), "ports", "/state")).has_value());
}

}  // namespace
}  // namespace rarada::sensor::listeningports
