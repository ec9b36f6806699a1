#include "addon/hostmetrics/procfs.h"

#include <sched.h>

#include <fstream>
#include <future>
#include <map>

#include <gtest/gtest.h>

#include "base/context.h"
#include "tests/support/temp_dir.h"

namespace rarada::addon::hostmetrics {
namespace {

const std::map<std::string, std::string> kGood = {
    {"stat",
     "cpu  100 2 30 400 5 6 7 8 9 10\ncpu0 50 1 15 200 2 3 3 4 4 5\ncpu1 50 1 15 200 3 3 4 4 5 5\n"
     "intr 12345 0 0\nctxt 999\nbtime 1700000000\n"},
    {"loadavg", "0.50 0.40 0.30 2/300 12345\n"},
    {"meminfo",
     "MemTotal:       16000 kB\nMemFree:         1000 kB\nMemAvailable:    8000 kB\n"
     "SwapTotal:       2000 kB\nSwapFree:        1500 kB\n"},
    {"vmstat", "nr_free_pages 1\npgpgin 10\npgpgout 20\npswpin 3\npswpout 4\npgfault 99\npgmajfault 5\n"},
};

// A /proc tree of four files: the good ones, with some replaced.
struct Tree {
  testing::TempDir dir;
  explicit Tree(const std::map<std::string, std::string>& replaced = {}) {
    for (const auto& [name, content] : kGood) {
      auto it = replaced.find(name);
      std::ofstream(dir.path() + "/" + name, std::ios::binary) << (it == replaced.end() ? content : it->second);
    }
  }
  base::Expected<Snapshot> Take(AffinityFunc affinity = [] { return base::Expected<std::int64_t>(2); }) {
    return ProcSource(dir.path(), std::move(affinity)).Take(base::Background(), base::WallTime(std::chrono::seconds(7)));
  }
};

TEST(ProcSource, ReadsTheFourFilesIntoOneSnapshot) {
  Tree tree;
  auto s = tree.Take();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->at, base::WallTime(std::chrono::seconds(7)));
  EXPECT_EQ(s->cpu.user, 100u);
  EXPECT_EQ(s->cpu.steal, 8u);
  EXPECT_EQ(s->logical_cpus, 2);
  EXPECT_EQ(s->effective_cpus, 2);
  EXPECT_EQ(s->load.one, 0.5);
  EXPECT_EQ(s->load.fifteen, 0.3);
  EXPECT_EQ(s->load.runnable, 2u);
  EXPECT_EQ(s->load.tasks, 300u);
  EXPECT_EQ(s->memory.total, 16000u * 1024);
  EXPECT_EQ(s->memory.available, 8000u * 1024);
  EXPECT_EQ(s->memory.swap_free, 1500u * 1024);
  EXPECT_EQ(s->vm.page_in, 10u);
  EXPECT_EQ(s->vm.major_faults, 5u);
}

TEST(ProcSource, EveryFaultOfAFileFailsTheSnapshot) {
  struct Case {
    std::string file, content, want;
  };
  const std::vector<Case> cases = {
      {"stat", "cpu 1 2 3 4 5 6 7\ncpu0 1 2 3 4 5 6 7 8\n", "parse proc stat: invalid aggregate cpu row"},
      {"stat", "cpu 1 2 3 4 5 6 7 8\ncpu 1 2 3 4 5 6 7 8\ncpu0 1\n", "parse proc stat: invalid aggregate cpu row"},
      {"stat", "cpu 1 2 3 x 5 6 7 8\ncpu0 1\n",
       "parse proc stat: invalid aggregate cpu field: strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"stat", "cpu 18446744073709551615 1 0 0 0 0 0 0\ncpu0 1\n", "parse proc stat: aggregate cpu total overflows"},
      {"stat", "cpu 1 2 3 4 5 6 7 8\n", "parse proc stat: proc stat lacks CPU inventory"},
      {"stat", "cpu 1 2 3 4 5 6 7 8\ncpufreq 1\ncpu-1 2\ncpu+1 3\n", "parse proc stat: proc stat lacks CPU inventory"},
      {"stat", std::string("cpu 1 2 3 4 5 6 7 8\ncpu0\0 1\n", 27), "parse proc stat: proc stat contains NUL"},
      {"stat", "cpu0 " + std::string(70000, '1') + "\ncpu 1 2 3 4 5 6 7 8\n",
       "parse proc stat: scan proc stat: line exceeds 65536 bytes"},
      {"loadavg", "0.5 0.4 0.3 2/300 1\n\n", "parse proc loadavg: invalid loadavg framing"},
      {"loadavg", "", "parse proc loadavg: invalid loadavg framing"},
      {"loadavg", "0.5 0.4 0.3 2/300\n", "parse proc loadavg: loadavg must contain five fields"},
      {"loadavg", "0.5 -0.4 0.3 2/300 1\n", "parse proc loadavg: invalid load average field 2"},
      {"loadavg", "0.5 0.4 NaN 2/300 1\n", "parse proc loadavg: invalid load average field 3"},
      {"loadavg", "0.5 0.4 0.3 3/2 1\n", "parse proc loadavg: invalid total task count"},
      {"loadavg", "0.5 0.4 0.3 0/0 1\n", "parse proc loadavg: invalid total task count"},
      {"loadavg", "0.5 0.4 0.3 2/3/4 1\n", "parse proc loadavg: invalid runnable/total task field"},
      {"loadavg", "0.5 0.4 0.3 x/3 1\n", "parse proc loadavg: invalid runnable task count"},
      {"loadavg", "0.5 0.4 0.3 1/3 -1\n", "parse proc loadavg: invalid last PID"},
      {"meminfo", "MemTotal: 1 kB\nMemAvailable: 1 kB\nSwapFree: 0 kB\n", "parse proc meminfo: meminfo lacks SwapTotal"},
      {"meminfo", "MemTotal: 2 kB\nMemAvailable: 1 MB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n",
       "parse proc meminfo: invalid MemAvailable row"},
      {"meminfo", "MemTotal: 2 kB\nMemTotal: 2 kB\n", "parse proc meminfo: invalid MemTotal row"},
      {"meminfo", "MemTotal: 18014398509481984 kB\n", "parse proc meminfo: invalid MemTotal value"},
      {"meminfo", "MemTotal: 2 kB\nMemAvailable: 1 kB\nSwapTotal: 1 kB\nSwapFree: 2 kB\n",
       "parse proc meminfo: inconsistent memory totals"},
      {"meminfo", "MemTotal: 0 kB\nMemAvailable: 0 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n",
       "parse proc meminfo: inconsistent memory totals"},
      {"vmstat", "junk " + std::string(70000, '1') + "\n", "parse proc vmstat: line exceeds 65536 bytes"},
      {"vmstat", "pgpgin 1\npgpgout 2\npswpin 3\npswpout 4\n", "parse proc vmstat: vmstat lacks pgmajfault"},
      {"vmstat", "pgpgin 1\npgpgin 1\n", "parse proc vmstat: invalid vmstat pgpgin row"},
      {"vmstat", "pgpgin 1 2\n", "parse proc vmstat: invalid vmstat pgpgin row"},
      {"vmstat", "pswpin -3\n", "parse proc vmstat: invalid vmstat pswpin value"},
      {"vmstat", std::string("pgpgin 1\0\n", 10), "parse proc vmstat: vmstat contains NUL"},
      {"loadavg", std::string(4097, ' '), "read proc loadavg: " /* path follows */},
  };
  for (const Case& c : cases) {
    Tree tree(std::map<std::string, std::string>{{c.file, c.content}});
    auto s = tree.Take();
    ASSERT_FALSE(s) << c.want;
    if (c.want == "read proc loadavg: ") {
      EXPECT_EQ(s.error().Text(), "read proc loadavg: " + tree.dir.path() + "/loadavg exceeds 4096-byte limit");
    } else {
      EXPECT_EQ(s.error().Text(), c.want);
    }
  }
}

TEST(ProcSource, TheLimitsTheCountingRulesAndTheSkippedRowsThatStillPass) {
  const std::string long_intr = "intr " + std::string(70000, '1') + "\n";
  const std::vector<std::map<std::string, std::string>> passing = {
      {{"loadavg", "0.50 0.40 0.30 2/300 12345" + std::string(4096 - 27, ' ')}},
      {{"stat", "cpu7 1\ncpu  1 2 3 4 5 6 7 8\n" + long_intr + "cpuX 1\n"}},
      {{"stat", "cpu 1 2 3 4 5 6 7 8 9 10\ncpu0 1\n"}},
      {{"meminfo", "MemTotal: 2 kB\nMemAvailable: 1 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\nHuge: 1 MB 3\n"}},
  };
  for (const auto& replaced : passing) {
    Tree tree(replaced);
    auto s = tree.Take();
    EXPECT_TRUE(s) << s.error().Text() << " with " << replaced.begin()->first;
  }
  Tree tree(std::map<std::string, std::string>{{"stat", "cpu7 1\ncpu  1 2 3 4 5 6 7 8\n" + long_intr + "cpuX 1\ncpu2147483648 1\n"}});
  EXPECT_EQ(tree.Take()->logical_cpus, 1);
}

TEST(ProcSource, AnEndedContextFailsAtTheFirstFileAndAnEmptyMaskAtTheEnd) {
  Tree tree;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto ended = ProcSource(tree.dir.path()).Take(ctx, base::WallTime());
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().Text(), "read proc stat: context canceled");

  auto empty = tree.Take([] { return base::Expected<std::int64_t>(0); });
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "CPU affinity is empty");

  auto missing = ProcSource(tree.dir.path() + "/none").Take(base::Background(), base::WallTime());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("read proc stat: open ")) << missing.error().Text();
}

TEST(ProcSource, TheRealProcfsGivesASoundSnapshot) {
  auto s = ProcSource().Take(base::Background(), base::WallTime(std::chrono::seconds(1)));
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_GE(s->logical_cpus, 1);
  EXPECT_GE(s->effective_cpus, 1);
  EXPECT_LE(s->effective_cpus, s->logical_cpus);
  EXPECT_GT(s->memory.total, 0u);
  EXPECT_GE(s->load.tasks, 1u);
  EXPECT_GT(s->cpu.user + s->cpu.system + s->cpu.idle, 0u);
}

TEST(ProcSource, TheEffectiveCountIsTheCallingThreadsAffinity) {
  // Affinity is per thread: narrowing a thread of our own leaves the test's alone.
  auto narrowed = std::async(std::launch::async, [] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) return std::int64_t{-1};
    auto s = ProcSource().Take(base::Background(), base::WallTime(std::chrono::seconds(1)));
    return s ? s->effective_cpus : std::int64_t{-2};
  });
  EXPECT_EQ(narrowed.get(), 1);
  auto whole = ThreadAffinityCount();
  ASSERT_TRUE(whole);
  cpu_set_t mine;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  EXPECT_EQ(*whole, CPU_COUNT(&mine));
}

}  // namespace
}  // namespace rarada::addon::hostmetrics
