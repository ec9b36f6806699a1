#include "addon/securityupdates/securityupdates.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/format.h"

namespace rarada::addon::securityupdates {
namespace {

using namespace std::chrono_literals;

class FakeMetadata final : public MetadataReader {
 public:
  base::Expected<MetadataStatus> answer = MetadataStatus{
      .age = 1h, .security_suites = {"bookworm-security"}, .has_security = true, .reboot_required = false};
  base::Expected<MetadataStatus> Read(base::WallTime) override { return answer; }
};

// Answers each apt command by its position in the run and records them.
class FakeApt final : public exec::Runner {
 public:
  std::vector<exec::Outcome> answers = {Out("Listing...\n"), Out(""), Out(""), Out("")};
  std::vector<exec::Command> commands;

  static exec::Outcome Out(std::string out, int exit_code = 0) {
    return {.output = {.std_out = std::move(out), .std_err = "", .exit_code = exit_code, .truncated = false},
            .err = {}};
  }
  exec::Outcome Run(const base::Context&, const exec::Command& command) override {
    commands.push_back(command);
    return answers.at(commands.size() - 1);
  }
};

struct Fixture {
  std::shared_ptr<FakeApt> apt = std::make_shared<FakeApt>();
  std::shared_ptr<FakeMetadata> metadata = std::make_shared<FakeMetadata>();
  Addon addon{apt, metadata};

  base::Expected<Result> Check(base::ValueMap params = {}) {
    Target t;
    t.check_id = "sec";
    t.params = std::move(params);
    return CheckOnce(addon, base::Background(), t);
  }
};

class SecurityUpdatesTest : public ::testing::Test {};

TEST_F(SecurityUpdatesTest, CommandsAreFixedAndUntranslated) {
  Fixture f;
  ASSERT_TRUE(f.Check().has_value());
  ASSERT_EQ(f.apt->commands.size(), 4u);
  const std::vector<std::string> env = {"LC_ALL=C", "LANG=C"};
  EXPECT_EQ(f.apt->commands[0].name, "/usr/bin/apt");
  EXPECT_EQ(f.apt->commands[0].args, (std::vector<std::string>{"list", "--upgradable"}));
  EXPECT_EQ(f.apt->commands[1].name, "/usr/bin/apt-get");
  EXPECT_EQ(f.apt->commands[1].args, (std::vector<std::string>{"--simulate", "-o", "Debug::NoLocking=1", "-o",
                                                                "APT::Get::Show-Upgraded=true", "upgrade"}));
  EXPECT_EQ(f.apt->commands[2].args,
            (std::vector<std::string>{"--simulate", "-o", "Debug::NoLocking=1", "-o", "APT::Get::Show-Upgraded=true",
                                      "-o", "APT::Get::Always-Include-Phased-Updates=true", "upgrade"}));
  EXPECT_EQ(f.apt->commands[3].name, "/usr/bin/apt-mark");
  EXPECT_EQ(f.apt->commands[3].args, std::vector<std::string>{"showhold"});
  for (const exec::Command& c : f.apt->commands) EXPECT_EQ(c.env, env);
}

TEST_F(SecurityUpdatesTest, Grades) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> arrange;
    Status status;
    std::string health;
    std::map<std::string, double> metrics;  // those checked
  };
  const std::vector<Case> cases = {
      {"nothing pending", [](Fixture&) {}, Status::kUp, "fresh",
       {{"updates_available", 0}, {"security_updates_available", 0}, {"reboot_required", 0}, {"metadata_age_s", 3600}}},
      {"reboot marker", [](Fixture& f) { f.metadata->answer->reboot_required = true; }, Status::kDegraded, "fresh",
       {{"reboot_required", 1}}},
      {"stale", [](Fixture& f) { f.metadata->answer->age = 49h; }, Status::kDegraded, "stale", {}},
      {"stale beats no security origin",
       [](Fixture& f) {
         f.metadata->answer->age = 49h;
         f.metadata->answer->has_security = false;
       },
       Status::kDegraded, "stale", {}},
      {"no security origin",
       [](Fixture& f) {
         f.metadata->answer->has_security = false;
         f.metadata->answer->security_suites.clear();
       },
       Status::kDegraded, "security-origin-unavailable", {{"updates_available", 0}}},
      {"security listed twice counts once",
       [](Fixture& f) {
         f.apt->answers[0] = FakeApt::Out("libc6/bookworm-security,bookworm 2.36 amd64 [upgradable from: 2.35]\n");
         f.apt->answers[1] = FakeApt::Out("Inst libc6 [2.35] (2.36 Debian-Security:12/bookworm-security [amd64])\n");
         f.apt->answers[2] = f.apt->answers[1];
       },
       Status::kDegraded, "fresh",
       {{"updates_available", 1}, {"security_updates_available", 1}, {"phased_updates", 0}, {"deferred_updates", 0}}},
      {"phased, deferred and held",
       [](Fixture& f) {
         f.apt->answers[0] = FakeApt::Out("a/stable 2 amd64 [upgradable from: 1]\nb/stable 2 amd64 [upgradable from: 1]\n"
                                          "c/stable 2 amd64 [upgradable from: 1]\nd/stable 2 i386 [upgradable from: 1]\n");
         f.apt->answers[1] = FakeApt::Out("Inst a [1] (2 Debian:12/stable [amd64])\n");
         f.apt->answers[2] = FakeApt::Out("Inst a [1] (2 Debian:12/stable [amd64])\nInst b [1] (2 Debian:12/stable [amd64])\n");
         f.apt->answers[3] = FakeApt::Out("d:i386\n");
       },
       Status::kDegraded, "fresh",
       {{"updates_available", 4}, {"security_updates_available", 0}, {"held_packages", 1}, {"phased_updates", 1},
        {"deferred_updates", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.arrange(f);
    auto r = f.Check();
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->labels, (std::map<std::string, std::string>{{"adapter", "debian"}, {"measurement_health", c.health}}));
    EXPECT_EQ(r->detail, fmt::format("{} package updates available", r->metrics.at("updates_available")));
    for (const auto& [name, value] : c.metrics) EXPECT_EQ(r->metrics.at(name), value) << name;
    EXPECT_EQ(r->metrics.contains("security_updates_available"), f.metadata->answer->has_security);
  }
}

TEST_F(SecurityUpdatesTest, UnmeasuredRunsAreDegradedWithAReason) {
  const base::Error killed = base::Error::New("exec: /usr/bin/apt-get: killed by deadline: context deadline exceeded");
  struct Case {
    std::string name;
    std::function<void(Fixture&)> arrange;
    std::string reason;
    std::size_t commands_run;
  };
  const std::vector<Case> cases = {
      {"no metadata", [](Fixture& f) { f.metadata->answer = base::Fail("apt metadata is missing"); },
       "metadata-unavailable", 0},
      {"listing exit 100", [](Fixture& f) { f.apt->answers[0] = FakeApt::Out("", 100); }, "apt-output-invalid", 1},
      {"listing row without suite", [](Fixture& f) { f.apt->answers[0] = FakeApt::Out("apt 2.6 amd64\n"); },
       "apt-output-invalid", 1},
      {"simulation killed", [&](Fixture& f) { f.apt->answers[1] = {.output = {}, .err = killed}; },
       "apt-query-unavailable", 2},
      {"simulation exit 100", [](Fixture& f) { f.apt->answers[1] = FakeApt::Out("", 100); }, "apt-output-invalid", 4},
      {"holds truncated",
       [](Fixture& f) { f.apt->answers[3].output.truncated = true; }, "apt-output-invalid", 4},
      {"bad holds", [](Fixture& f) { f.apt->answers[3] = FakeApt::Out("NOT A PACKAGE\n"); }, "apt-output-invalid", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.metadata->answer->reboot_required = true;
    c.arrange(f);
    auto r = f.Check();
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->status, Status::kDegraded);
    EXPECT_EQ(r->detail, "security update posture unavailable");
    EXPECT_EQ(r->labels, (std::map<std::string, std::string>{
                             {"adapter", "debian"}, {"measurement_health", "unavailable"}, {"reason", c.reason}}));
    // The reboot flag comes from the metadata that was read, none without it.
    const double reboot = c.reason == "metadata-unavailable" ? 0 : 1;
    EXPECT_EQ(r->metrics, (std::map<std::string, double>{{"reboot_required", reboot}}));
    EXPECT_FALSE(r->err);
    EXPECT_EQ(f.apt->commands.size(), c.commands_run);
  }
}

TEST_F(SecurityUpdatesTest, MissingProgramIsTheChecksError) {
  Fixture f;
  const base::Error missing = base::Errorf("{}: \"/usr/bin/apt-get\": no such file", exec::ErrBinaryNotFound());
  f.apt->answers[1] = {.output = {}, .err = missing};
  auto r = f.Check();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), exec::ErrBinaryNotFound()));
}

TEST_F(SecurityUpdatesTest, Settings) {
  struct Case {
    base::ValueMap params;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"metadata_max_age", "30m"}}, "param metadata_max_age: want 1h through 720h"},
      {{{"metadata_max_age", "721h"}}, "param metadata_max_age: want 1h through 720h"},
      {{{"metadata_max_age", "2h"}, {"extra", 1}}, "unknown param(s): extra"},
  };
  Fixture f;
  for (const Case& c : cases) {
    Target t;
    t.params = c.params;
    auto got = f.addon.Validate(t);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.error);
  }
  Target t;
  t.params = {{"metadata_max_age", "720h"}};
  auto settings = DecodeConfig(t);
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->metadata_max_age, 720h);
  EXPECT_EQ(settings->timeout, 30s);
}

// The real tools on this machine's own lists: a measured grade, whatever it is.
TEST_F(SecurityUpdatesTest, RealSimulationOnThisHost) {
  Addon addon;
  Target t;
  t.check_id = "host";
  t.timeout = 12min;  // four apt runs, each minutes long on a saturated machine
  auto r = CheckOnce(addon, base::Background(), t);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_FALSE(r->labels.contains("reason")) << r->labels["reason"];
  EXPECT_NE(r->labels.at("measurement_health"), "unavailable");
  EXPECT_TRUE(r->metrics.contains("updates_available"));
}

}  // namespace
}  // namespace rarada::addon::securityupdates
