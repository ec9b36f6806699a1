#include "addon/hostmetrics/hostmetrics.h"

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "addon/hostmetrics/procfs.h"
#include "addon/statefile/state_file.h"
#include "base/context.h"
#include "base/fake_clock.h"
#include "base/fs.h"
#include "tests/support/temp_dir.h"
#include "tests/support/file_text.h"

namespace rarada::addon::hostmetrics {
namespace {

using namespace std::chrono_literals;

Snapshot Base() {
  Snapshot s;
  s.cpu = {.user = 1000, .nice = 100, .system = 500, .idle = 8000, .iowait = 200, .irq = 50, .softirq = 50, .steal = 100};
  s.logical_cpus = 4;
  s.effective_cpus = 2;
  s.load = {.one = 1.0, .five = 0.5, .fifteen = 0.25, .runnable = 3, .tasks = 400};
  s.memory = {.total = 1000, .available = 250, .swap_total = 400, .swap_free = 300};
  s.vm = {.page_in = 10, .page_out = 20, .swap_in = 30, .swap_out = 40, .major_faults = 50};
  return s;
}

// Hands out the snapshot the test sets, stamped with the time it is given.
class ScriptedSource final : public Source {
 public:
  Snapshot next = Base();
  base::Expected<Snapshot> Take(const base::Context&, base::WallTime now) override {
    Snapshot s = next;
    s.at = now;
    return s;
  }
};

struct Fixture {
  testing::TempDir dir;
  base::FakeClock clock;
  std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>();
  Addon addon{source, clock};

  std::string StatePath() const { return statefile::StatePath(dir.path(), "hm"); }
  base::Expected<Result> Run(base::ValueMap params = {}, bool with_state = true) {
    Target t;
    t.check_id = "hm";
    t.params = std::move(params);
    if (with_state) t.state_dir = dir.path();
    return CheckOnce(addon, base::Background(), t);
  }
  std::string Reason(base::ValueMap params = {}) {
    auto r = Run(std::move(params));
    if (!r) return "error: " + r.error().Text();
    return r->labels["baseline_reason"];
  }
};

class HostMetrics : public ::testing::Test {};

TEST_F(HostMetrics, FirstRunWarmsUpAndTheNextAddsTheDeltas) {
  Fixture f;
  auto first = f.Run();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->status, Status::kDegraded);
  EXPECT_EQ(first->detail, "host gauges measured; delta metrics are warming up");
  EXPECT_EQ(first->labels, (std::map<std::string, std::string>{{"cpu_scope", "process-affinity"},
                                                               {"measurement_health", "warming-up"},
                                                               {"baseline_reason", "first-sample"}}));
  const std::map<std::string, double> gauges = {
      {"load_1", 1},
      {"load_5", 0.5},
      {"load_15", 0.25},
      {"load_1_per_effective_cpu", 0.5},
      {"load_5_per_effective_cpu", 0.25},
      {"load_15_per_effective_cpu", 0.125},
      {"runnable_tasks", 3},
      {"total_tasks", 400},
      {"logical_cpu_count", 4},
      {"effective_cpu_count", 2},
      {"memory_total_bytes", 1000},
      {"memory_available_bytes", 250},
      {"memory_used_bytes", 750},
      {"memory_used_pct", 75},
      {"swap_total_bytes", 400},
      {"swap_used_bytes", 100},
      {"swap_used_pct", 25},
  };
  EXPECT_EQ(first->metrics, gauges);

  f.clock.Advance(30s);
  CpuTimes& cpu = f.source->next.cpu;
  cpu.user += 300;   // +300 user, +100 nice, +100 system, +50 irq, +50 softirq,
  cpu.nice += 100;   // +300 idle, +50 iowait, +50 steal: 1000 ticks
  cpu.system += 100;
  cpu.irq += 50;
  cpu.softirq += 50;
  cpu.idle += 300;
  cpu.iowait += 50;
  cpu.steal += 50;
  f.source->next.vm = {.page_in = 310, .page_out = 620, .swap_in = 60, .swap_out = 40, .major_faults = 140};
  auto second = f.Run();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->status, Status::kUp);
  EXPECT_EQ(second->detail, "host utilization and load measured");
  EXPECT_EQ(second->labels["baseline_reason"], "none");
  EXPECT_EQ(second->labels["measurement_health"], "fresh");
  std::map<std::string, double> want = gauges;
  want.insert({{"cpu_utilization_pct", 65},
               {"cpu_user_pct", 40},
               {"cpu_system_pct", 20},
               {"cpu_iowait_pct", 5},
               {"cpu_steal_pct", 5},
               {"page_in_kib_per_s", 10},
               {"page_out_kib_per_s", 20},
               {"swap_in_pages_per_s", 1},
               {"swap_out_pages_per_s", 0},
               {"major_faults_per_s", 3}});
  EXPECT_EQ(second->metrics, want);
}

TEST_F(HostMetrics, TheBaselineIsCompactOrderedPrivateAndRewrittenEveryRun) {
  Fixture f;
  ASSERT_TRUE(f.Run());
  auto text = rarada::testing::FileText(f.StatePath());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"version\":1,\"unix_nano\":1704164645000000000,\"cpu\":{\"User\":1000,\"Nice\":100,\"System\":500,"
            "\"Idle\":8000,\"IOWait\":200,\"IRQ\":50,\"SoftIRQ\":50,\"Steal\":100},\"logical_cpus\":4,"
            "\"effective_cpus\":2,\"vm\":{\"PageIn\":10,\"PageOut\":20,\"SwapIn\":30,\"SwapOut\":40,"
            "\"MajorFaults\":50}}");
  struct stat st {};
  ASSERT_EQ(::stat(f.StatePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  f.clock.Advance(10ms);
  EXPECT_EQ(f.Reason(), "interval-invalid");
  EXPECT_NE(*rarada::testing::FileText(f.StatePath()), *text);
}

TEST_F(HostMetrics, IntervalsOutsideTheWindowAndClockStepsWarmUpOnce) {
  Fixture f;
  f.source->next.cpu.user = 1;
  auto tick = [&](base::Duration d) {
    f.clock.Advance(d);
    f.source->next.cpu.user += 100;
  };
  EXPECT_EQ(f.Reason(), "first-sample");
  tick(50ms);
  EXPECT_EQ(f.Reason(), "interval-invalid");
  tick(16min);
  EXPECT_EQ(f.Reason(), "interval-invalid");
  tick(1min);
  EXPECT_EQ(f.Reason(), "none");
  tick(2min);
  EXPECT_EQ(f.Reason({{"max_sample_interval", "1m"}}), "interval-invalid");

  // The wall clock stepped back an hour: the baseline lies in the future.
  base::FakeClock stepped(f.clock.Now() - 1h);
  Addon behind(f.source, stepped);
  Target t;
  t.check_id = "hm";
  t.state_dir = f.dir.path();
  f.source->next.cpu.user += 100;
  auto r = CheckOnce(behind, base::Background(), t);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->labels["baseline_reason"], "interval-invalid");
  stepped.Advance(30s);
  f.source->next.cpu.user += 100;
  EXPECT_EQ(CheckOnce(behind, base::Background(), t)->labels["baseline_reason"], "none");
}

TEST_F(HostMetrics, CounterResetsAndLayoutChangesAreWarmUps) {
  struct Case {
    std::string name;
    std::function<void(Snapshot&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"reboot", [](Snapshot& s) { s.cpu.idle = 10; }, "counter-reset"},
      {"same total", [](Snapshot& s) { s.cpu.user += 5, s.cpu.idle -= 5; }, "counter-reset"},
      {"no ticks", [](Snapshot&) {}, "counter-reset"},
      {"paging counter back", [](Snapshot& s) { s.cpu.user += 1, s.vm.major_faults = 0; }, "counter-reset"},
      {"affinity narrowed", [](Snapshot& s) { s.cpu.user += 1, s.effective_cpus = 1; }, "cpu-layout-changed"},
      {"cpu hot-plugged", [](Snapshot& s) { s.cpu.user += 1, s.logical_cpus = 8; }, "cpu-layout-changed"},
      {"paging jump beyond exact range",
       [](Snapshot& s) { s.cpu.user += 1, s.vm.page_in += (std::uint64_t{1} << 53) + 1; }, "arithmetic-invalid"},
      {"sound", [](Snapshot& s) { s.cpu.user += 1; }, "none"},
  };
  for (const Case& c : cases) {
    Fixture f;
    ASSERT_EQ(f.Reason(), "first-sample");
    f.clock.Advance(30s);
    c.change(f.source->next);
    auto r = f.Run();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->labels["baseline_reason"], c.want) << c.name;
    EXPECT_EQ(r->metrics.contains("cpu_utilization_pct"), c.want == "none") << c.name;
  }
}

TEST_F(HostMetrics, DamagedBaselinesAreInvalidOrUnreadableAndOverwritten) {
  const std::string good =
      "{\"version\":1,\"unix_nano\":1704164615000000000,\"cpu\":{\"User\":1,\"Nice\":0,\"System\":0,\"Idle\":0,"
      "\"IOWait\":0,\"IRQ\":0,\"SoftIRQ\":0,\"Steal\":0},\"logical_cpus\":4,\"effective_cpus\":2,\"vm\":{\"PageIn\":1,"
      "\"PageOut\":1,\"SwapIn\":1,\"SwapOut\":1,\"MajorFaults\":1}}";
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string name, content, want;
  };
  const std::vector<Case> cases = {
      {"sound", good, "none"},
      {"sound with white space after", good + " \n", "none"},
      {"sound, keys in another order",
       with("\"version\":1,\"unix_nano\":1704164615000000000", "\"unix_nano\":1704164615000000000,\"version\":1"),
       "none"},
      {"extra key", with("{\"version\"", "{\"extra\":1,\"version\""), "state-invalid"},
      {"extra cpu key", with("\"Steal\":0", "\"Steal\":0,\"Guest\":0"), "state-invalid"},
      {"repeated key", with("\"logical_cpus\":4", "\"logical_cpus\":4,\"logical_cpus\":4"), "state-invalid"},
      {"repeated cpu key, one fewer other", with("\"Nice\":0", "\"User\":1"), "state-invalid"},
      {"missing key", with(",\"effective_cpus\":2", ""), "state-invalid"},
      {"trailing text", good + "x", "state-invalid"},
      {"version 2", with("\"version\":1", "\"version\":2"), "state-invalid"},
      {"repeated vm key", with("\"PageIn\":1", "\"PageIn\":1,\"PageIn\":1"), "state-invalid"},
      {"float counter", with("\"User\":1", "\"User\":1.5"), "state-invalid"},
      {"whole float counter", with("\"User\":1", "\"User\":1.0"), "state-invalid"},
      {"null counter", with("\"User\":1", "\"User\":null"), "state-invalid"},
      {"null count", with("\"logical_cpus\":4", "\"logical_cpus\":null"), "state-invalid"},
      {"counters in a list", with("\"vm\":{", "\"vm\":[{").insert(good.size(), "]"), "state-invalid"},
      {"negative counter", with("\"User\":1", "\"User\":-1"), "state-invalid"},
      {"zero time", with("1704164615000000000", "0"), "state-invalid"},
      {"cpu total overflows", with("\"Nice\":0", "\"Nice\":18446744073709551615"), "state-invalid"},
      {"16385 bytes", good + std::string(16385 - good.size(), ' '), "state-invalid"},
      {"not JSON", "{", "state-invalid"},
  };
  for (const Case& c : cases) {
    Fixture f;
    std::ofstream(f.StatePath(), std::ios::binary) << c.content;
    auto r = f.Run();
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->labels["baseline_reason"], c.want) << c.name;
    EXPECT_TRUE(rarada::testing::FileText(f.StatePath())->starts_with("{\"version\":1,\"unix_nano\":1704164645000000000,"))
        << c.name;
  }
  Fixture f;
  std::filesystem::create_symlink("loop", f.dir.path() + "/loop");
  std::filesystem::create_symlink(f.dir.path() + "/loop", f.StatePath());
  EXPECT_EQ(f.Reason(), "state-unreadable");
  EXPECT_EQ(f.Reason(), "interval-invalid");  // the link was replaced by a baseline
}

TEST_F(HostMetrics, WithoutAStateDirEveryRunWarmsUpAndNothingIsStored) {
  Fixture f;
  for (int run = 0; run < 2; ++run) {
    f.clock.Advance(30s);
    auto r = f.Run({}, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->labels["baseline_reason"], "no-state-dir");
    EXPECT_EQ(r->status, Status::kDegraded);
  }
  EXPECT_TRUE(std::filesystem::is_empty(f.dir.path()));
}

TEST_F(HostMetrics, AHostWithoutSwapHasNoSwapPercentage) {
  Fixture f;
  f.source->next.memory.swap_total = 0;
  f.source->next.memory.swap_free = 0;
  auto r = f.Run();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->metrics.contains("swap_used_pct"));
  EXPECT_EQ(r->metrics["swap_total_bytes"], 0);
  EXPECT_EQ(r->metrics["swap_used_bytes"], 0);
  EXPECT_EQ(r->metrics.size(), 16u);
}

TEST_F(HostMetrics, UnsoundSnapshotsAndSaveFailuresAreErrors) {
  struct Case {
    std::function<void(Snapshot&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[](Snapshot& s) { s.effective_cpus = 5; }, "invalid CPU inventory"},
      {[](Snapshot& s) { s.logical_cpus = 1048577, s.effective_cpus = 1; }, "invalid CPU inventory"},
      {[](Snapshot& s) { s.cpu.steal = ~std::uint64_t{0}; }, "CPU total overflows"},
      {[](Snapshot& s) { s.memory.available = 1001; }, "invalid memory inventory"},
      {[](Snapshot& s) { s.memory.total = s.memory.available = (std::uint64_t{1} << 53) + 1; },
       "memory metric exceeds exact numeric range"},
      {[](Snapshot& s) { s.load.five = std::nan(""); }, "invalid load average"},
      {[](Snapshot& s) { s.load.one = 1e9 + 1; }, "invalid load average"},
      {[](Snapshot& s) { s.load.runnable = 401; }, "invalid task inventory"},
  };
  for (const Case& c : cases) {
    Fixture f;
    c.change(f.source->next);
    auto r = f.Run();
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Text(), "hostmetrics: snapshot: " + c.want);
    EXPECT_FALSE(std::filesystem::exists(f.StatePath()));
  }
  Fixture f;
  Target t;
  t.check_id = "hm";
  t.state_dir = f.dir.path() + "/missing";
  auto r = CheckOnce(f.addon, base::Background(), t);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("hostmetrics: save baseline: create temp state: open ")) << r.error().Text();
}

TEST(HostMetricsParams, TheSampleIntervalRangeAndUnknownKeys) {
  struct Case {
    base::ValueMap params;
    std::string want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{{"max_sample_interval", 500}}, "param max_sample_interval: want 1s through 24h"},
      {{{"max_sample_interval", "25h"}}, "param max_sample_interval: want 1s through 24h"},
      {{{"max_sample_interval", 1000}}, ""},
      {{{"max_sample_interval", "24h"}}, ""},
      {{{"max_sample_interval", "1m"}, {"extra", 1}}, "unknown param(s): extra"},
  };
  for (const Case& c : cases) {
    Target t;
    t.params = c.params;
    auto valid = Addon().Validate(t);
    EXPECT_EQ(valid ? std::string() : valid.error().Text(), c.want);
  }
  Descriptor d = Addon().Describe();
  EXPECT_TRUE(d.stateful);
  EXPECT_FALSE(d.privileged || d.local_only || d.agent_only || d.takes_env);
  EXPECT_TRUE(d.metric_merge.empty());
}

TEST_F(HostMetrics, TheRealHostGivesItsGauges) {
  testing::TempDir dir;
  Addon addon;
  Target t;
  t.check_id = "real";
  t.state_dir = dir.path();
  auto r = CheckOnce(addon, base::Background(), t);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->labels["baseline_reason"], "first-sample");
  EXPECT_GE(r->metrics["effective_cpu_count"], 1);
  EXPECT_GT(r->metrics["memory_total_bytes"], 0);
  EXPECT_TRUE(std::filesystem::exists(statefile::StatePath(dir.path(), "real")));
}

}  // namespace
}  // namespace rarada::addon::hostmetrics
