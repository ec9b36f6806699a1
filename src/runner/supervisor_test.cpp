// The supervisor through the Runner: Apply starts, restarts and stops
// server-owned checks by fingerprint; reruns run once per unbroken listing;
// the forced reports of reruns and metered browser runs.
#include "runner/supervisor.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/hash.h"
#include "runner/check_task.h"
#include "runner/fingerprint.h"
#include "runner/test_support.h"

namespace rarada::runner {
namespace {

using namespace testing;

std::vector<std::string> Reasons(Harness& h, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& r : h.Logged("result")) {
    if (Harness::Attr(r, "check") == id) out.push_back(Harness::Attr(r, "reason"));
  }
  return out;
}

int CallsOf(ScriptedAddon& addon, const std::string& id) {
  int n = 0;
  for (const AddonCall& c : addon.Calls()) n += c.target.check_id == id;
  return n;
}

TEST(FingerprintTest, FollowsTheSettingsAndTheSecretsDigest) {
  base::WallTime now{};
  config::Check a = MakeCheck("asg_1", "probe");
  a.with = {{"url", "https://example.test"}, {"nested", base::ValueMap{{"b", 1}, {"a", 2}}}};
  a.env = addon::Env(std::map<std::string, std::string>{{"TOKEN", "one"}});
  Fingerprint base_print = FingerprintOf(a, now, 0);
  EXPECT_EQ(FingerprintOf(a, now, 1), base_print);

  struct Case {
    std::string name;
    std::function<void(config::Check&)> change;
  };
  const std::vector<Case> changes = {
      {"a secret's value", [](config::Check& c) { c.env = addon::Env(std::map<std::string, std::string>{{"TOKEN", "two"}}); }},
      {"a parameter", [](config::Check& c) { c.with["url"] = "https://other.test"; }},
      {"the interval", [](config::Check& c) { c.interval = 61s; }},
      {"the report mode", [](config::Check& c) { c.report = "always"; }},
      {"the down level", [](config::Check& c) { c.down_level = 500; }},
      {"no secrets", [](config::Check& c) { c.env = addon::Env(); }},
  };
  for (const Case& c : changes) {
    SCOPED_TRACE(c.name);
    config::Check changed = a;
    c.change(changed);
    EXPECT_NE(FingerprintOf(changed, now, 0), base_print);
  }

  config::Check odd = a;
  odd.with["ratio"] = std::nan("");
  Fingerprint first = FingerprintOf(odd, now, 0);
  EXPECT_EQ(first, base::Sha256("unencodable:asg_1:0#0"));
  EXPECT_NE(FingerprintOf(odd, now, 1), first);  // never equal, even at the same instant
}

TEST(SupervisorTest, ApplyBeforeRunOnlyStoresTheSet) {
  Harness h;
  auto probe = h.AddAddon("probe");
  h.cfg.checks = {MakeCheck("web", "probe")};
  h.Build().Apply({MakeCheck("asg_1", "probe")});
  EXPECT_EQ(h.clock.PendingTimers(), 0u);
  h.Start(3);
  h.Advance(5s);
  EXPECT_EQ(CallsOf(*probe, "web"), 1);
  EXPECT_EQ(CallsOf(*probe, "asg_1"), 1);
}

TEST(SupervisorTest, ApplyRestartsByFingerprintAndStopsWithdrawnChecks) {
  Harness h;
  auto probe = h.AddAddon("probe");
  h.cfg.checks = {MakeCheck("web", "probe")};
  config::Check asg = MakeCheck("asg_1", "probe");
  asg.env = addon::Env(std::map<std::string, std::string>{{"TOKEN", "one"}});
  auto fleet = std::make_shared<RecordingFleet>();
  h.fleet = fleet;
  h.cfg.agent.heartbeat = 130s;  // at the end of the steps below
  h.assignments = std::make_shared<NoSet>();
  h.Build().Apply({asg});
  h.Start(4);
  h.Advance(5s);
  ASSERT_EQ(Reasons(h, "asg_1"), (std::vector<std::string>{"first"}));

  h.runner->Apply({asg});  // the same set: nothing restarts, nothing is logged
  h.Advance(60s);
  EXPECT_TRUE(h.Logged("assignment changed; restarting").empty());
  EXPECT_EQ(Reasons(h, "asg_1"), (std::vector<std::string>{"first"}));  // still the same task: withheld

  asg.env = addon::Env(std::map<std::string, std::string>{{"TOKEN", "two"}});
  h.runner->Apply({asg});
  ASSERT_EQ(h.Logged("assignment changed; restarting").size(), 1u);
  EXPECT_EQ(Harness::Attr(h.Logged("assignment changed; restarting")[0], "check"), "asg_1");
  h.Advance(5s);
  EXPECT_EQ(Reasons(h, "asg_1"), (std::vector<std::string>{"first", "first"}));  // a fresh policy

  h.runner->Apply({});
  ASSERT_EQ(h.Logged("assignment removed").size(), 1u);
  int asg_calls = CallsOf(*probe, "asg_1");
  int web_calls = CallsOf(*probe, "web");
  h.Advance(60s);
  EXPECT_EQ(CallsOf(*probe, "asg_1"), asg_calls);
  EXPECT_EQ(CallsOf(*probe, "web"), web_calls + 1);  // configured checks are never touched
  ASSERT_EQ(fleet->Beats().size(), 1u);
  EXPECT_EQ(fleet->Beats()[0].supervisor_restarts, 1u);
}

TEST(SupervisorTest, RestartDuringCheckDropsThatRunWithoutATrace) {
  Harness h;
  auto probe = h.AddAddon("probe");
  Gate gate;
  probe->Script([&gate](const base::Context& ctx, const addon::Target&, int call) -> base::Expected<addon::Result> {
    if (call == 0) gate.Pass(ctx);  // returns when the restart cancels it
    return ScriptedAddon::Up();
  });
  config::Check asg = MakeCheck("asg_1", "probe");
  h.assignments = std::make_shared<NoSet>();
  h.Build().Apply({asg});
  h.Start(2);
  h.clock.Advance(StartOffset(asg));
  ASSERT_TRUE(gate.WaitArrived(1));
  asg.interval = 30s;
  h.runner->Apply({asg});
  ASSERT_TRUE(probe->WaitReturned(1));
  ASSERT_TRUE(h.runner->WaitIdle());
  EXPECT_TRUE(h.sender->Sent().empty());
  EXPECT_TRUE(h.Logged("result").empty());
  EXPECT_TRUE(h.Logged("check could not run").empty());
  h.Advance(StartOffset(asg));  // the replacement starts afresh
  EXPECT_EQ(Reasons(h, "asg_1"), (std::vector<std::string>{"first"}));
}

TEST(SupervisorTest, RerunsRunOncePerUnbrokenListing) {
  // A step is a poll's rerun list, or (none) the end of the rerun in hand.
  using Step = std::optional<std::vector<std::string>>;
  const Step end_rerun = std::nullopt;
  const std::vector<std::string> listed = {"asg_1"};
  const std::vector<std::string> missing = {};
  struct Case {
    std::string name;
    std::vector<Step> steps;
    int reruns;
  };
  const std::vector<Case> cases = {
      {"listed in two polls in a row", {listed, end_rerun, listed}, 1},
      {"missing while it runs, listed again before it ends", {listed, missing, listed, end_rerun, listed}, 1},
      {"missing after it ended, then listed again", {listed, end_rerun, missing, listed, end_rerun}, 2},
      {"missing until it ended, then listed again", {listed, missing, end_rerun, listed, end_rerun}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto probe = h.AddAddon("probe");
    std::vector<std::shared_ptr<Gate>> gates;
    for (int i = 0; i < 4; ++i) gates.push_back(std::make_shared<Gate>());
    probe->Script([&gates](const base::Context& ctx, const addon::Target&, int call) -> base::Expected<addon::Result> {
      if (call > 0) gates[call - 1]->Pass(ctx);  // each rerun waits for its end step
      return ScriptedAddon::Up();
    });
    config::Check asg = MakeCheck("asg_1", "probe");
    h.assignments = std::make_shared<NoSet>();
  h.Build().Apply({asg});
    h.Start(2);
    h.Advance(StartOffset(asg));  // the scheduled first run
    int ended = 0;
    for (const Step& step : c.steps) {
      if (step) {
        h.runner->Reruns(*step);
        continue;
      }
      ASSERT_TRUE(gates[ended]->WaitArrived(1));
      gates[ended]->Open();
      ++ended;
      ASSERT_TRUE(probe->WaitReturned(ended + 1));
      ASSERT_TRUE(h.runner->WaitIdle());
    }
    for (auto& g : gates) g->Open();
    ASSERT_TRUE(h.runner->WaitIdle());
    EXPECT_EQ(static_cast<int>(probe->Calls().size()) - 1, c.reruns);
    EXPECT_EQ(static_cast<int>(h.Logged("rerun").size()), c.reruns);
  }
}

TEST(SupervisorTest, RerunIsAlwaysReportedWithItsTrigger) {
  Harness h;
  auto probe = h.AddAddon("probe");
  probe->Script([](const base::Context&, const addon::Target&, int call) -> base::Expected<addon::Result> {
    if (call >= 2) return base::Fail("timeout");
    return ScriptedAddon::Up();
  });
  config::Check asg = MakeCheck("asg_1", "probe");
  h.assignments = std::make_shared<NoSet>();
  h.Build().Apply({asg});
  h.Start(2);
  h.Advance(StartOffset(asg));
  h.runner->Reruns({"asg_1"});  // unchanged, yet reported
  ASSERT_TRUE(h.runner->WaitIdle());
  h.runner->Reruns({});
  h.Advance(60s);  // an error: reported ("changed")
  h.runner->Reruns({"asg_1"});  // an error again within the sample interval: reported all the same
  ASSERT_TRUE(h.runner->WaitIdle());

  EXPECT_EQ(Reasons(h, "asg_1"), (std::vector<std::string>{"first", "rerun"}));
  std::vector<SentEvent> sent = h.sender->Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].event.trigger, "");
  EXPECT_EQ(sent[1].event.trigger, "rerun");
  EXPECT_EQ(sent[2].event.trigger, "");
  EXPECT_EQ(sent[3].event.trigger, "rerun");
  EXPECT_EQ(sent[3].event.keys.at("consecutive_failures"), base::Value(std::int64_t{2}));
  for (const SentEvent& s : sent) EXPECT_EQ(s.event.assignment_id, "asg_1");
}

TEST(SupervisorTest, RerunsOfOwnOrUnheldChecks) {
  Harness h;
  auto probe = h.AddAddon("probe");
  h.cfg.checks = {MakeCheck("web", "probe")};
  h.Start(2);
  h.Advance(5s);
  h.runner->Reruns({"web", "asg_9"});
  ASSERT_TRUE(h.runner->WaitIdle());
  EXPECT_EQ(probe->Calls().size(), 1u);
  ASSERT_EQ(h.Logged("rerun dropped: assignment not held").size(), 1u);  // nothing at all for "web"
  EXPECT_EQ(Harness::Attr(h.Logged("rerun dropped: assignment not held")[0], "check"), "asg_9");
}

TEST(SupervisorTest, BrowserRunFailuresOfAssignmentsAreMeteredOrMarkedNotStarted) {
  Harness h;
  auto browser = h.AddAddon("browsercheck");
  browser->Script([](const base::Context&, const addon::Target&, int call) -> base::Expected<addon::Result> {
    std::string run = call < 2 ? R"({"run_id":"r)" + std::to_string(call) + R"("})" : "";
    return base::Fail(addon::MakeBrowserRunError(base::Error::New("step 2 failed"), run));
  });
  config::Check asg = MakeCheck("asg_b", "browsercheck");
  asg.sample_interval = 10min;
  h.assignments = std::make_shared<NoSet>();
  h.Build().Apply({asg});
  h.Start(2);
  h.Advance(StartOffset(asg));
  h.Advance(60s);  // within the error sample interval, but metered
  h.Advance(60s);  // no run record: not metered, withheld

  std::vector<SentEvent> sent = h.sender->Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].event.browser, R"({"run_id":"r0"})");
  EXPECT_EQ(sent[1].event.browser, R"({"run_id":"r1"})");
  ASSERT_EQ(h.Logged("check error withheld").size(), 1u);
  EXPECT_EQ(Harness::Attr(h.Logged("check error withheld")[0], "reason"), "unchanged");

  // Reported without a record (a rerun forces it): tagged as never started.
  h.runner->Reruns({"asg_b"});
  ASSERT_TRUE(h.runner->WaitIdle());
  sent = h.sender->Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[2].event.browser.empty());
  EXPECT_TRUE(std::is_sorted(sent[2].event.tags.begin(), sent[2].event.tags.end()));
  EXPECT_NE(std::find(sent[2].event.tags.begin(), sent[2].event.tags.end(), "browser:not_started"),
            sent[2].event.tags.end());
}

}  // namespace
}  // namespace rarada::runner
