// The check loop on the system clock, where the scheduler's workers wait for
// the checks' beats themselves (on the fake clock the clock runs them). The
// rhythm the fake-clock tests pin exactly is asserted here as orderings and
// counts, which hold however late a loaded machine runs the beats.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runner/check_task.h"
#include "runner/test_support.h"

namespace rarada::runner {
namespace {

using namespace testing;

// Per check: its runs under way now and whether two ever were at once.
class Overlaps {
 public:
  void Enter(const std::string& id) {
    std::lock_guard lock(mu_);
    if (++running_[id] > 1) overlapped_ = true;
  }
  void Leave(const std::string& id) {
    std::lock_guard lock(mu_);
    --running_[id];
  }
  bool Overlapped() {
    std::lock_guard lock(mu_);
    return overlapped_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> running_;
  bool overlapped_ = false;
};

std::map<std::string, std::vector<base::MonoTime>> RunsByCheck(ScriptedAddon& addon) {
  std::map<std::string, std::vector<base::MonoTime>> out;
  for (const AddonCall& c : addon.Calls()) out[c.target.check_id].push_back(c.at);
  return out;
}

// Real time passing: for what must not happen within it.
void Pass(base::Duration d) {
  const base::MonoTime until = base::SystemClock().MonoNow() + d;
  ASSERT_TRUE(Eventually([&] { return base::SystemClock().MonoNow() >= until; }));
}

// Runs of each check the first test looks at.
constexpr std::size_t kRuns = 4;

TEST(CheckBeatsTest, RunsWaitTheirOffsetsKeepAtMostOnePerIntervalAndNeverOverlap) {
  struct Case {
    const char* name;
    int checks;
    base::Duration interval;
    int slots;
    base::Duration run_for;
  };
  const Case cases[] = {
      {"one check, quick runs", 1, 20ms, 8, 0ms},
      {"more checks than slots", 6, 20ms, 2, 3ms},
      {"one slot: first runs in the order of their offsets", 4, 200ms, 1, 1ms},
      {"runs longer than the interval", 2, 10ms, 4, 25ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(&base::SystemClock());
    h.cfg.agent.max_concurrent = c.slots;
    auto probe = h.AddAddon("probe");
    Overlaps overlaps;
    probe->Script([&](const base::Context&, const addon::Target& t, int) -> base::Expected<addon::Result> {
      overlaps.Enter(t.check_id);
      if (c.run_for > 0ms) std::this_thread::sleep_for(c.run_for);
      overlaps.Leave(t.check_id);
      return ScriptedAddon::Up();
    });
    for (int i = 0; i < c.checks; ++i) h.cfg.checks.push_back(MakeCheck("c" + std::to_string(i), "probe", c.interval));
    const base::MonoTime t0 = h.time.MonoNow();
    h.Start(0);
    ASSERT_TRUE(Eventually([&] {
      auto runs = RunsByCheck(*probe);
      return runs.size() == h.cfg.checks.size() &&
             std::all_of(runs.begin(), runs.end(), [](const auto& r) { return r.second.size() >= kRuns; });
    }));
    ASSERT_TRUE(h.Stop());
    const std::size_t at_stop = probe->Calls().size();
    EXPECT_TRUE(probe->WaitReturned(static_cast<int>(at_stop)));
    EXPECT_EQ(h.runner->WorkerThreads(), 0u);

    EXPECT_FALSE(overlaps.Overlapped());
    std::map<std::string, std::vector<base::MonoTime>> runs = RunsByCheck(*probe);
    std::vector<std::pair<base::MonoTime, base::Duration>> firsts;  // each check's first run and its offset
    for (const config::Check& check : h.cfg.checks) {
      SCOPED_TRACE(check.id);
      const base::Duration offset = StartOffset(check);
      const std::vector<base::MonoTime>& at = runs[check.id];
      // However late a beat comes, none comes early: run i is at least its
      // offset and i intervals after the start.
      for (std::size_t i = 0; i < at.size(); ++i) {
        EXPECT_GE(at[i] - t0, offset + c.interval * static_cast<std::int64_t>(i)) << "run " << i;
      }
      firsts.emplace_back(at.front(), offset);
    }
    if (c.slots == 1) {
      // Due beats are taken earliest first and their runs queue in turn.
      std::sort(firsts.begin(), firsts.end());
      for (std::size_t i = 1; i < firsts.size(); ++i) EXPECT_LT(firsts[i - 1].second, firsts[i].second) << i;
    }
    // Stopped with runs pending: none starts afterwards.
    Pass(c.interval * 3);
    EXPECT_EQ(probe->Calls().size(), at_stop);
  }
}

// Beats that fall due while a run is busy collapse into one run that starts
// as the busy one ends (so it is late by the beats it collapsed), whose own
// beats then collapse in turn: never a backlog of runs.
TEST(CheckBeatsTest, BeatsMissedWhileARunIsBusyCollapseIntoOneRun) {
  constexpr base::Duration kInterval = 20ms;
  Harness h(&base::SystemClock());
  auto probe = h.AddAddon("probe");
  Gate first;
  Gate second;
  probe->Script([&](const base::Context& ctx, const addon::Target&, int call) -> base::Expected<addon::Result> {
    if (call == 0) first.Pass(ctx);
    if (call == 1) second.Pass(ctx);
    return ScriptedAddon::Up();
  });
  auto fleet = std::make_shared<RecordingFleet>();
  h.fleet = fleet;
  h.cfg.agent.heartbeat = 100ms;
  h.cfg.checks = {MakeCheck("web", "probe", kInterval)};
  h.Start(0);

  ASSERT_TRUE(first.WaitArrived(1));
  Pass(kInterval * 5);  // five beats due while the first run is busy
  EXPECT_EQ(probe->Calls().size(), 1u);
  const base::MonoTime opened = h.time.MonoNow();
  first.Open();
  ASSERT_TRUE(second.WaitArrived(1));
  Pass(kInterval * 5);
  EXPECT_EQ(probe->Calls().size(), 2u);  // one run for the five beats, busy again
  EXPECT_GE(probe->Calls()[1].at, opened);
  // Run at the busy one's end, not at a later beat of its own: late by at
  // least the four beats after the first it stands for.
  EXPECT_TRUE(Eventually([&] {
    for (const report::FleetStats& s : fleet->Beats()) {
      if (s.skew_ms_max >= static_cast<double>(4 * kInterval / 1ms)) return true;
    }
    return false;
  }));
  second.Open();
  ASSERT_TRUE(probe->WaitCalls(4));  // and the rhythm goes on
  ASSERT_TRUE(h.Stop());
}

}  // namespace
}  // namespace rarada::runner
