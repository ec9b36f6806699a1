#include "sensor/authwatch/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sensor/authwatch/watcher.h"

namespace rarada::sensor::authwatch {
namespace {

using namespace std::chrono_literals;

base::Value AdapterValue(const char* provider, const char* executable, const char* contract) {
  return base::ValueMap{{"provider", provider}, {"executable", executable}, {"contract", contract}};
}

base::ValueMap WithSshd(base::ValueMap extra = {}) {
  extra.emplace("adapters", base::ValueList{AdapterValue("openssh", "/usr/sbin/sshd", "debian13")});
  return extra;
}

std::string ErrorOf(const base::ValueMap& with, const std::string& id = "auth") {
  auto decoded = DecodeSettings(id, with, "/state");
  return decoded ? "" : decoded.error().Text();
}

TEST(AuthSettingsTest, DefaultsAndOneAdapter) {
  auto s = DecodeSettings("auth", WithSshd(), "/var/lib/rarada/authwatch/auth");
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(s->id, "auth");
  ASSERT_EQ(s->adapters.size(), 1u);
  EXPECT_EQ(s->adapters.at("openssh").executable, "/usr/sbin/sshd");
  EXPECT_EQ(s->adapters.at("openssh").contract, "debian13");
  EXPECT_TRUE(s->categories.empty());
  EXPECT_EQ(s->threshold, 3);
  EXPECT_EQ(s->window, 5min);
  EXPECT_EQ(s->seen_ttl, 720h);
  EXPECT_EQ(s->retry, 30s);
  EXPECT_EQ(s->event_window, 1min);
  EXPECT_EQ(s->max_prefixes, 256);
  EXPECT_EQ(s->max_failures, 512);
  EXPECT_EQ(s->max_events, 60);
  EXPECT_TRUE(s->new_origin);
  EXPECT_EQ(s->state_path, "/var/lib/rarada/authwatch/auth/auth.json");

  auto validating = DecodeSettings("auth", WithSshd(), "");
  ASSERT_TRUE(validating.has_value());
  EXPECT_EQ(validating->state_path, "auth.json");
}

TEST(AuthSettingsTest, EveryKeyIsRead) {
  auto s = DecodeSettings("auth",
                          {{"adapters", base::ValueList{AdapterValue("sudo", "/usr/bin/sudo", "structured-v1"),
                                                        AdapterValue("openssh", "/usr/sbin/sshd", "debian13")}},
                           {"account_categories", base::ValueMap{{"deploy", "service"}, {"alice", "human"}}},
                           {"failure_threshold", 5},
                           {"failure_window", "10m"},
                           {"new_origin", "false"},
                           {"seen_ttl", "24h"},
                           {"max_prefixes", 10},
                           {"max_failure_groups", 20},
                           {"retry_every", 2000},  // milliseconds
                           {"max_events_per_window", 7},
                           {"event_window", "30s"}},
                          "/s");
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(s->adapters.size(), 2u);
  EXPECT_EQ(s->adapters.at("sudo").contract, "structured-v1");
  EXPECT_EQ(s->categories, (std::map<std::string, std::string>{{"alice", "human"}, {"deploy", "service"}}));
  EXPECT_EQ(s->threshold, 5);
  EXPECT_EQ(s->window, 10min);
  EXPECT_FALSE(s->new_origin);
  EXPECT_EQ(s->seen_ttl, 24h);
  EXPECT_EQ(s->max_prefixes, 10);
  EXPECT_EQ(s->max_failures, 20);
  EXPECT_EQ(s->retry, 2s);
  EXPECT_EQ(s->max_events, 7);
  EXPECT_EQ(s->event_window, 30s);
}

TEST(AuthSettingsTest, AdapterProblems) {
  base::ValueList nine;
  for (int i = 0; i < 9; ++i) nine.push_back(AdapterValue("openssh", "/usr/sbin/sshd", "debian13"));
  auto two = [](base::Value a, base::Value b) { return base::ValueMap{{"adapters", base::ValueList{a, b}}}; };
  auto one = [](base::Value a) { return base::ValueMap{{"adapters", base::ValueList{a}}}; };
  const std::string unclean = "adapter 0: adapter executable must be a clean absolute path";
  const struct {
    base::ValueMap with;
    std::string want;
  } cases[] = {
      {{}, "param adapters: want 1 through 8 entries"},
      {{{"adapters", base::ValueList{}}}, "param adapters: want 1 through 8 entries"},
      {{{"adapters", nine}}, "param adapters: want 1 through 8 entries"},
      {{{"adapters", "openssh"}}, "param adapters: want 1 through 8 entries"},
      {one("openssh"), "adapter 0: want object"},
      {one(base::ValueMap{{"provider", "openssh"}, {"executable", "/usr/sbin/sshd"}, {"contract", "debian13"},
                          {"mode", "x"}}),
       "unknown param(s): mode"},
      {one(base::ValueMap{{"provider", "openssh"}, {"executable", "/usr/sbin/sshd"}}),
       "adapter 0: provider, executable, and contract must be strings"},
      {one(base::ValueMap{{"provider", "openssh"}, {"executable", 5}, {"contract", "debian13"}}),
       "adapter 0: provider, executable, and contract must be strings"},
      {one(AdapterValue("login", "/usr/bin/login", "debian13")), "adapter 0: unsupported provider \"login\""},
      {one(AdapterValue("openssh", "/usr/sbin/sshd", "debian12")),
       "adapter 0: unsupported adapter contract \"debian12\""},
      {one(AdapterValue("openssh", "/usr//sbin/sshd", "debian13")), unclean},
      {one(AdapterValue("openssh", "/usr/./sbin/sshd", "debian13")), unclean},
      {one(AdapterValue("openssh", "/usr/../sbin/sshd", "debian13")), unclean},
      {one(AdapterValue("openssh", "usr/sbin/sshd", "debian13")), unclean},
      {one(AdapterValue("openssh", "/usr/sbin/", "debian13")), unclean},
      {one(AdapterValue("openssh", "", "debian13")), unclean},
      {one(AdapterValue("openssh", "/usr/sbin/ss\nhd", "debian13")), unclean},
      {one(AdapterValue("openssh", ("/" + std::string(4096, 'a')).c_str(), "debian13")), unclean},
      {two(AdapterValue("sudo", "/usr/bin/sudo", "debian13"), AdapterValue("sudo", "/bin/sudo", "debian13")),
       "adapter 1: duplicate provider \"sudo\""},
      {two(AdapterValue("openssh", "/usr/bin/x", "debian13"), AdapterValue("sudo", "/usr/bin/x", "debian13")),
       "adapter 1: executable \"/usr/bin/x\" already bound to provider \"openssh\""},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.with), c.want) << c.want;
}

TEST(AuthSettingsTest, AccountCategoryProblems) {
  const std::string bad = "param account_categories: invalid mapping for ";
  base::ValueMap many;
  for (int i = 0; i < 65; ++i) many.emplace("user" + std::to_string(i), "human");
  const struct {
    base::Value categories;
    std::string want;
  } cases[] = {
      {base::ValueMap{}, ""},
      {base::ValueMap{{"root", "human"}}, bad + "\"root\""},
      {base::ValueMap{{"", "human"}}, bad + "\"\""},
      {base::ValueMap{{"alice", "admin"}}, bad + "\"alice\""},
      {base::ValueMap{{"alice", 1}}, bad + "\"alice\""},
      {base::ValueMap{{"al\rice", "human"}}, bad + "\"al\\rice\""},
      {base::ValueMap{{std::string(257, 'a'), "human"}}, bad + "\"" + std::string(257, 'a') + "\""},
      {base::ValueMap{{std::string(256, 'a'), "human"}}, ""},
      {many, "param account_categories: want object with at most 64 entries"},
      {nullptr, "param account_categories: want object with at most 64 entries"},
      {"alice=human", "param account_categories: want object with at most 64 entries"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(WithSshd({{"account_categories", c.categories}})), c.want) << c.want;
}

TEST(AuthSettingsTest, BoundsAndOrder) {
  const std::string out = "authwatch bounds outside supported limits";
  const struct {
    base::ValueMap extra;
    std::string want;
  } cases[] = {
      {{{"failure_threshold", 1}}, out},
      {{{"failure_threshold", 101}}, out},
      {{{"seen_ttl", "59s"}}, out},
      {{{"seen_ttl", "8761h"}}, out},
      {{{"max_events_per_window", 1}}, out},
      {{{"max_prefixes", 0}}, out},
      {{{"max_failure_groups", 4097}}, out},
      {{{"event_window", 0}}, out},
      {{{"failure_window", "61m"}}, out},
      {{{"retry_every", "999ms"}}, out},
      {{{"failure_threshold", 2}, {"seen_ttl", "1m"}, {"max_events_per_window", 1000}, {"max_prefixes", 1},
        {"max_failure_groups", 4096}, {"event_window", "1s"}, {"failure_window", "1h"}, {"retry_every", "1h"}},
       ""},
      {{{"failure_threshold", 100}, {"seen_ttl", "8760h"}}, ""},
      // The readers' own errors come first, in the order of the keys.
      {{{"failure_threshold", "many"}, {"failure_window", "long"}}, "param failure_threshold: "},
      {{{"failure_window", "long"}, {"new_origin", "perhaps"}}, "param failure_window: "},
      {{{"new_origin", 3}}, "param new_origin: "},
      {{{"colour", "red"}, {"shade", 1}}, "unknown param(s): colour, shade"},
  };
  for (const auto& c : cases) {
    const std::string got = ErrorOf(WithSshd(c.extra));
    if (c.want.empty() || c.want.back() != ' ') {
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_THAT(got, ::testing::StartsWith(c.want));
    }
  }
  EXPECT_EQ(ErrorOf(WithSshd(), ""), "sensor id is required");
  // Unknown keys are refused before anything else.
  EXPECT_EQ(ErrorOf({{"colour", "red"}}, ""), "unknown param(s): colour");
}

TEST(AuthWatcherFaceTest, DescribesItselfAndConfiguresIndependentWatchers) {
  Watcher registered([](const base::Context&, const Settings&, const std::string&)
                         -> base::Expected<std::unique_ptr<Source>> { return base::Fail("never opened"); });
  EXPECT_EQ(registered.Name(), "authwatch");
  const Descriptor d = registered.Describe();
  EXPECT_EQ(d.summary, "report bounded authentication anomalies from explicit native-journal adapter contracts");
  EXPECT_EQ(d.requires_,
            std::vector<std::string>{"native systemd journal access and an explicitly supported provider contract"});
  EXPECT_TRUE(d.stateful);

  const Config config{"auth", WithSshd(), ""};
  EXPECT_TRUE(registered.Validate(config).has_value());
  EXPECT_EQ(registered.Validate(Config{"auth", {}, ""}).error().Text(), "param adapters: want 1 through 8 entries");
  auto a = registered.Configure(config);
  auto b = registered.Configure(config);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->get(), b->get());

  struct Unused final : Emitter {
    base::Expected<void> Emit(const base::Context&, Observation) override { return {}; }
  } emitter;
  auto not_ready = registered.Run(base::Background(), emitter);
  EXPECT_EQ(not_ready.error().Text(), "authwatch must be configured");

  Watcher unsupported(OpenSource{}, base::SystemClock(), base::Error::New("no journal on this platform"));
  EXPECT_EQ(unsupported.Validate(config).error().Text(), "no journal on this platform");
  EXPECT_EQ(unsupported.Configure(config).error().Text(), "authwatch source unavailable");
}

}  // namespace
}  // namespace rarada::sensor::authwatch
