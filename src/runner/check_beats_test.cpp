// The check loop on the system clock, whose time the scheduler's workers
// wait for in the kernel (on the fake clock Advance wakes the same waits).
// The rhythm the fake-clock tests pin exactly is asserted here as orderings
// and counts, which hold however late a loaded machine runs the beats.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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

// An addon that notes when each check's task started: its settings are
// prepared just before the task reads the clock for its first beat, on the
// one thread that starts the checks one after another.
class StartNotingAddon final : public ScriptedAddon {
 public:
  using Starts = std::vector<std::pair<std::string, base::MonoTime>>;
  StartNotingAddon(std::string name, std::shared_ptr<Starts> starts, std::shared_ptr<std::mutex> mu)
      : ScriptedAddon(std::move(name), base::SystemClock()), starts_(std::move(starts)), mu_(std::move(mu)) {}
  base::Expected<base::ValueMap> Read(const addon::Target& target) const override {
    std::lock_guard lock(*mu_);
    starts_->emplace_back(target.check_id, base::SystemClock().MonoNow());
    return target.params;
  }

 private:
  std::shared_ptr<Starts> starts_;
  std::shared_ptr<std::mutex> mu_;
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
      {"one slot: runs due while it is held go in the order of their beats", 4, 200ms, 1, 1ms},
      {"runs longer than the interval", 2, 10ms, 4, 25ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(&base::SystemClock());
    h.cfg.agent.max_concurrent = c.slots;
    auto starts = std::make_shared<StartNotingAddon::Starts>();
    auto starts_mu = std::make_shared<std::mutex>();
    auto probe = std::make_shared<StartNotingAddon>("probe", starts, starts_mu);
    ASSERT_TRUE(h.registry.Register(probe).has_value());
    // With one slot the first run holds it until every other check's first
    // run waits in the queue, which the fleet heartbeat's queue depth tells.
    auto fleet = std::make_shared<RecordingFleet>();
    if (c.slots == 1) {
      h.fleet = fleet;
      h.cfg.agent.heartbeat = 50ms;
    }
    const auto all_queued = [&] {
      for (const report::FleetStats& s : fleet->Beats()) {
        if (s.queue_depth_max >= c.checks - 1) return true;
      }
      return false;
    };
    std::atomic<bool> held{false};
    Overlaps overlaps;
    probe->Script([&](const base::Context&, const addon::Target& t, int call) -> base::Expected<addon::Result> {
      overlaps.Enter(t.check_id);
      if (c.slots == 1 && call == 0) held = Eventually(all_queued);
      if (c.run_for > 0ms) std::this_thread::sleep_for(c.run_for);
      overlaps.Leave(t.check_id);
      return ScriptedAddon::Up();
    });
    for (int i = 0; i < c.checks; ++i) h.cfg.checks.push_back(MakeCheck("c" + std::to_string(i), "probe", c.interval));
    const std::vector<config::Check> probed = h.cfg.checks;
    if (c.slots == 1) {
      // Started after the others, so its start bounds the last one's; its
      // first beat (4.3 s out) comes after the case.
      auto marker = std::make_shared<StartNotingAddon>("marker", starts, starts_mu);
      ASSERT_TRUE(h.registry.Register(marker).has_value());
      h.cfg.checks.push_back(MakeCheck("z", "marker", 1h));
    }
    const base::MonoTime t0 = h.time.MonoNow();
    h.Start(0);
    ASSERT_TRUE(Eventually([&] {
      auto runs = RunsByCheck(*probe);
      return runs.size() == probed.size() &&
             std::all_of(runs.begin(), runs.end(), [](const auto& r) { return r.second.size() >= kRuns; });
    }));
    ASSERT_TRUE(h.Stop());
    const std::size_t at_stop = probe->Calls().size();
    EXPECT_TRUE(probe->WaitReturned(static_cast<int>(at_stop)));
    EXPECT_EQ(h.runner->WorkerThreads(), 0u);

    EXPECT_FALSE(overlaps.Overlapped());
    std::map<std::string, std::vector<base::MonoTime>> runs = RunsByCheck(*probe);
    std::vector<std::pair<base::MonoTime, std::string>> firsts;  // each check's first run
    for (const config::Check& check : probed) {
      SCOPED_TRACE(check.id);
      const base::Duration offset = StartOffset(check);
      const std::vector<base::MonoTime>& at = runs[check.id];
      // However late a beat comes, none comes early: run i is at least its
      // offset and i intervals after the start.
      for (std::size_t i = 0; i < at.size(); ++i) {
        EXPECT_GE(at[i] - t0, offset + c.interval * static_cast<std::int64_t>(i)) << "run " << i;
      }
      firsts.emplace_back(at.front(), check.id);
    }
    if (c.slots == 1) {
      // Due beats are taken earliest first and their runs queue in turn:
      // while the first run holds the slot, one worker is left to take the
      // other beats, so their runs go in the order their beats fell due.
      // (Which run is first is the machine's: with both workers free, the
      // one that took the earliest beat can be held up past the next one's.)
      // A first beat is due its offset after its task read the clock, which
      // is after the task's own start and before the next task's: on a
      // loaded machine the tasks start far enough apart for their beats to
      // come due in another order than their offsets. So no run goes ahead
      // of one whose beat was due surely before its own.
      EXPECT_TRUE(held.load());
      std::map<std::string, std::pair<base::MonoTime, base::MonoTime>> due;  // earliest and latest
      {
        std::lock_guard lock(*starts_mu);
        ASSERT_EQ(starts->size(), h.cfg.checks.size());
        for (std::size_t i = 0; i + 1 < starts->size(); ++i) {
          const base::Duration offset = StartOffset(probed[i]);
          ASSERT_EQ((*starts)[i].first, probed[i].id);
          due[probed[i].id] = {(*starts)[i].second + offset, (*starts)[i + 1].second + offset};
        }
      }
      std::sort(firsts.begin(), firsts.end());
      for (std::size_t i = 1; i < firsts.size(); ++i) {
        for (std::size_t j = i + 1; j < firsts.size(); ++j) {
          EXPECT_LE(due[firsts[i].second].first, due[firsts[j].second].second)
              << firsts[i].second << " ran before " << firsts[j].second << ", whose beat was due "
              << (due[firsts[i].second].first - due[firsts[j].second].second) / 1us << " us sooner at the latest";
        }
      }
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
