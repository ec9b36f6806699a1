#include "addon/logwatch/logwatch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "addon/logwatch/state.h"
#include "addon/statefile/state_file.h"
#include "base/context.h"
#include "base/fs.h"
#include "tests/support/temp_dir.h"
#include "tests/support/file_text.h"

namespace rarada::addon::logwatch {
namespace {

// A log file the test writes, appends to, rotates and truncates, and the
// one state directory its check keeps.
struct Fixture {
  testing::TempDir dir;
  std::string log = dir.path() + "/app.log";
  std::string state_dir = dir.path() + "/state";
  Addon addon;

  Fixture() { std::filesystem::create_directory(state_dir); }

  void Write(const std::string& data) const { std::ofstream(log, std::ios::binary | std::ios::trunc) << data; }
  void Append(const std::string& data) const { std::ofstream(log, std::ios::binary | std::ios::app) << data; }
  std::string StatePath() const { return statefile::StatePath(state_dir, "lw"); }

  base::Expected<Result> Run(base::ValueMap extra = {}, bool with_state = true) {
    base::ValueMap params = {{"path", log}, {"pattern", "ERROR"}};
    for (auto& [k, v] : extra) params[k] = v;
    Target t;
    t.check_id = "lw";
    t.params = std::move(params);
    if (with_state) t.state_dir = state_dir;
    return CheckOnce(addon, base::Background(), t);
  }
  // The metrics of a run that must succeed.
  std::map<std::string, double> Metrics(base::ValueMap extra = {}) {
    auto r = Run(std::move(extra));
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->metrics : std::map<std::string, double>{};
  }
};

std::string Lines(int n, const std::string& text) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text + "\n";
  return out;
}

TEST(LogWatchParams, RefusedInOrder) {
  struct Case {
    base::ValueMap params;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"pattern", "x"}}, "param path: required"},
      {{{"path", "var/log"}, {"pattern", "x"}}, "param path: \"var/log\" is not absolute"},
      {{{"path", "/l"}}, "param pattern: required"},
      {{{"path", "/l"}, {"pattern", "(x"}}, "param pattern: missing ): (x"},
      {{{"path", "/l"}, {"pattern", "x"}, {"warn_at", -1}}, "param warn_at: negative"},
      {{{"path", "/l"}, {"pattern", "x"}, {"down_at", -1}}, "param down_at: negative"},
      {{{"path", "/l"}, {"pattern", "x"}, {"max_bytes", 0}}, "param max_bytes: want a positive integer"},
      {{{"path", "/l"}, {"pattern", "x"}, {"max_bytes", std::int64_t{1} << 40}}, "param max_bytes: at most 67108864"},
      {{{"path", "/l"}, {"pattern", "x"}, {"initial_tail", -5}}, "param initial_tail: negative"},
      {{{"path", "/l"}, {"pattern", "x"}, {"tail", 1}}, "unknown param(s): tail"},
  };
  for (const Case& c : cases) {
    Addon addon;
    Target t;
    t.params = c.params;
    auto valid = addon.Validate(t);
    ASSERT_FALSE(valid) << c.want;
    EXPECT_EQ(valid.error().Text(), c.want);
  }
}

TEST(LogWatchDescriptor, MergesCountsBySumAndFlagsByMaximum) {
  Descriptor d = Addon().Describe();
  EXPECT_TRUE(d.privileged && d.local_only && d.stateful);
  EXPECT_FALSE(d.agent_only || d.takes_env);
  std::map<std::string, Merge> want = {{"matches", Merge::kSum}, {"lines_scanned", Merge::kSum},
                                       {"bytes_scanned", Merge::kSum}, {"rotated", Merge::kMax},
                                       {"cold_start", Merge::kMax}};
  EXPECT_EQ(d.metric_merge, want);
}

TEST(LogWatchVerdict, GradesByThresholds) {
  struct Case {
    std::int64_t warn_at, down_at, matches;
    Status want;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {1, 0, 0, Status::kUp, "0 match(es) of \"E\\\"R\""},
      {1, 0, 1000, Status::kDegraded, "1000 match(es) of \"E\\\"R\", at or above warn_at 1"},
      {10, 5, 5, Status::kDown, "5 match(es) of \"E\\\"R\", at or above down_at 5"},
      {0, 0, 0, Status::kDegraded, "0 match(es) of \"E\\\"R\", at or above warn_at 0"},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.pattern_text = "E\"R";
    cfg.warn_at = c.warn_at;
    cfg.down_at = c.down_at;
    auto [status, detail] = Verdict(cfg, c.matches);
    EXPECT_EQ(status, c.want) << detail;
    EXPECT_EQ(detail, c.detail);
  }
}

class LogWatch : public ::testing::Test {};

TEST_F(LogWatch, ColdStartReadsTheTailThenResumesWhereItStopped) {
  Fixture f;
  f.Write("ERROR old\n" + Lines(18, "fine"));  // 100 bytes
  auto first = f.Metrics({{"initial_tail", 50}});
  EXPECT_EQ(first["cold_start"], 1);
  EXPECT_EQ(first["matches"], 0);
  EXPECT_EQ(first["bytes_scanned"], 50);
  EXPECT_EQ(first["lines_scanned"], 10);  // the tail starts mid-file: "fine\n" lines of 5 bytes

  f.Append(Lines(3, "ERROR new") + std::string(4900 - 31, 'x') + "\n");  // 5000 bytes in all
  auto second = f.Run();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->status, Status::kDegraded);
  EXPECT_EQ(second->detail, "3 match(es) of \"ERROR\", at or above warn_at 1");
  EXPECT_EQ(second->metrics["matches"], 3);
  EXPECT_EQ(second->metrics["cold_start"], 0);
  EXPECT_EQ(second->metrics["rotated"], 0);
  EXPECT_EQ(second->metrics["bytes_scanned"], 4900);
  EXPECT_EQ(second->metrics["skipped_bytes"], 0);
  EXPECT_GE(second->metrics["last_write_age_s"], 0);
  EXPECT_LT(second->metrics["last_write_age_s"], 60);
  auto state = LoadState(f.StatePath());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->offset, 5000);
  EXPECT_EQ(state->size, 5000);
  EXPECT_EQ(state->head_len, 4096);

  auto third = f.Metrics();
  EXPECT_EQ(third["bytes_scanned"], 0);
  EXPECT_EQ(third["matches"], 0);
}

TEST_F(LogWatch, StateFileIsCompactOrderedAndPrivate) {
  Fixture f;
  f.Write("ab\n");
  ASSERT_TRUE(f.Run());
  auto data = rarada::testing::FileText(f.StatePath());
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, "{\"offset\":3,\"size\":3,\"head_hash\":\"a63d8014dba891345b30174df2b2a57efbb65b4f9f09b98f245d1b3192277ece\",\"head_len\":3}");
  struct stat st {};
  ASSERT_EQ(::stat(f.StatePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogWatch, RotationTruncationAndRewrittenHeadsStartOver) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> change;
    double want_matches;
  };
  const std::vector<Case> cases = {
      {"renamed and recreated",
       [](Fixture& f) {
         std::filesystem::rename(f.log, f.log + ".1");
         f.Write(Lines(2, "ERROR after rotation"));
       },
       2},
      {"truncated below the offset, same head",
       [](Fixture& f) {
         ASSERT_EQ(::truncate(f.log.c_str(), 4500), 0);
         f.Append("ERROR\n");
       },
       1},
      {"shorter than the stored head", [](Fixture& f) { f.Write("E\n"); }, 0},
      {"head rewritten, same size",
       [](Fixture& f) { f.Write("ERROR 1\n" + Lines(623, "Zzzzzzz") + "ERROR 2\n"); },
       2},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.Write(Lines(625, "aaaaaaa"));  // 5000 bytes: offset 5000, head 4096
    ASSERT_TRUE(f.Run()) << c.name;
    c.change(f);
    auto m = f.Metrics({{"initial_tail", 0}});
    EXPECT_EQ(m["rotated"], 1) << c.name;
    EXPECT_EQ(m["cold_start"], 0) << c.name;
    EXPECT_EQ(m["matches"], c.want_matches) << c.name;
    EXPECT_EQ(m["bytes_scanned"], static_cast<double>(std::filesystem::file_size(f.log))) << c.name;
    auto next = f.Metrics();
    EXPECT_EQ(next["rotated"], 0) << c.name;
    EXPECT_EQ(next["bytes_scanned"], 0) << c.name;
  }
}

TEST_F(LogWatch, InitialTailZeroRecordsTheEndWithoutScanning) {
  Fixture f;
  f.Write(Lines(5, "ERROR"));
  auto m = f.Metrics({{"initial_tail", 0}});
  EXPECT_EQ(m["cold_start"], 1);
  EXPECT_EQ(m["bytes_scanned"], 0);
  EXPECT_EQ(m["matches"], 0);
  EXPECT_EQ(LoadState(f.StatePath())->offset, 30);
}

TEST_F(LogWatch, AWindowWithoutNewlineMovesOnByOneMebibyte) {
  Fixture f;
  f.Write(std::string(4 << 20, 'E'));
  auto first = f.Metrics({{"initial_tail", 4 << 20}, {"pattern", "E"}});
  EXPECT_EQ(first["bytes_scanned"], 1 << 20);
  EXPECT_EQ(first["lines_scanned"], 1);
  EXPECT_EQ(first["matches"], 1);
  EXPECT_EQ(first["skipped_bytes"], 0);
  auto second = f.Metrics({{"pattern", "E"}});
  EXPECT_EQ(second["bytes_scanned"], 1 << 20);
  EXPECT_EQ(LoadState(f.StatePath())->offset, 2 << 20);
}

TEST_F(LogWatch, AWindowCutShortIsConsumedWholeOnlyWithoutANewline) {
  Fixture f;
  f.Write("");
  ASSERT_TRUE(f.Run());
  f.Append(std::string(5000, 'x'));
  for (int run = 1; run <= 2; ++run) {
    auto m = f.Metrics({{"max_bytes", 1000}});
    EXPECT_EQ(m["bytes_scanned"], 1000) << run;
    EXPECT_EQ(m["lines_scanned"], 1) << run;
    EXPECT_EQ(m["skipped_bytes"], 5000 - 1000 * run) << run;
  }
  f.Write(std::string(10, 'x') + "\n" + std::string(4989, 'y'));
  std::filesystem::remove(f.StatePath());
  auto m = f.Metrics({{"max_bytes", 1000}, {"initial_tail", 5000}});
  EXPECT_EQ(m["bytes_scanned"], 11);
  EXPECT_EQ(m["lines_scanned"], 1);
  EXPECT_EQ(m["skipped_bytes"], 4000);
}

TEST_F(LogWatch, AnUnterminatedLastLineCountsOnceItsNewlineArrives) {
  Fixture f;
  f.Write("");
  ASSERT_TRUE(f.Run());
  f.Append("ok\nERROR half");
  auto first = f.Metrics();
  EXPECT_EQ(first["lines_scanned"], 1);
  EXPECT_EQ(first["matches"], 0);
  EXPECT_EQ(first["bytes_scanned"], 3);
  f.Append(" done\r\n");
  auto second = f.Metrics();
  EXPECT_EQ(second["lines_scanned"], 1);
  EXPECT_EQ(second["matches"], 1);
  auto third = f.Metrics();
  EXPECT_EQ(third["lines_scanned"], 0);
}

TEST_F(LogWatch, PatternIsUnanchoredAndPerLine) {
  Fixture f;
  f.Write("");
  ASSERT_TRUE(f.Run());
  f.Append("a ERROR b\nERROR\nxx\nERR\nOR\n");
  auto m = f.Metrics({{"pattern", "^ERROR$|ERROR b"}});
  EXPECT_EQ(m["matches"], 2);
  EXPECT_EQ(m["lines_scanned"], 5);
}

TEST_F(LogWatch, DamagedStateFilesAreAColdStartAndAreOverwritten) {
  const std::vector<std::string> damaged = {
      "", "not json", "[1,2]", "{\"offset\":-1,\"size\":0,\"head_hash\":\"\",\"head_len\":0}",
      "{\"offset\":\"7\"}", "{\"offset\":3,\"size\":3,\"head_hash\":\"ab\",\"head_len\":-2}",
      "{\"offset\":null}", "{\"offset\":3.0}", "{\"offset\":18446744073709551615}", "{\"head_hash\":null}",
      "{\"head_hash\":7}", "{\"offset\":3} {}", "null", std::string(20000, ' ')};
  for (const std::string& content : damaged) {
    Fixture f;
    f.Write(Lines(3, "ERROR"));
    std::ofstream(f.StatePath()) << content;
    auto m = f.Metrics();
    EXPECT_EQ(m["cold_start"], 1) << content.substr(0, 40);
    EXPECT_EQ(m["matches"], 3) << content.substr(0, 40);
    EXPECT_EQ(LoadState(f.StatePath())->offset, 18) << content.substr(0, 40);
  }
}

// What earlier releases wrote, or read without complaint, still loads: a
// record may leave counts out, carry keys it does not know, or name one
// twice, whose last value counts.
TEST(LogWatchState, RecordsOfEveryShapeOnceAcceptedLoad) {
  struct Case {
    std::string content;
    State want;
  };
  const std::vector<Case> cases = {
      {"{\"offset\":3,\"size\":3,\"head_hash\":\"a6\",\"head_len\":3}", {3, 3, "a6", 3}},
      {" {\"head_len\":2,\"head_hash\":\"ff\",\"size\":9,\"offset\":4}\n", {4, 9, "ff", 2}},
      {"{\"offset\":5}", {5, 0, "", 0}},
      {"{}", {0, 0, "", 0}},
      {"{\"offset\":1,\"later\":[true,{\"x\":null}],\"size\":2}", {1, 2, "", 0}},
      {"{\"offset\":1,\"offset\":7}", {7, 0, "", 0}},
      {"{\"offset\":9223372036854775807}", {9223372036854775807, 0, "", 0}},
  };
  testing::TempDir dir;
  const std::string path = dir.path() + "/state";
  for (const Case& c : cases) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    auto state = LoadState(path);
    ASSERT_TRUE(state) << c.content;
    EXPECT_EQ(state->offset, c.want.offset) << c.content;
    EXPECT_EQ(state->size, c.want.size) << c.content;
    EXPECT_EQ(state->head_hash, c.want.head_hash) << c.content;
    EXPECT_EQ(state->head_len, c.want.head_len) << c.content;
  }
}

TEST_F(LogWatch, WithoutAStateDirEveryRunIsAColdStart) {
  Fixture f;
  f.Write(Lines(2, "ERROR"));
  for (int run = 0; run < 2; ++run) {
    auto r = f.Run({}, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->metrics["cold_start"], 1);
    EXPECT_EQ(r->metrics["matches"], 2);
  }
  EXPECT_TRUE(std::filesystem::is_empty(f.state_dir));
}

TEST_F(LogWatch, AMissingFileIsDownAndKeepsTheState) {
  Fixture f;
  f.Write(Lines(2, "x"));
  ASSERT_TRUE(f.Run());
  auto before = rarada::testing::FileText(f.StatePath());
  std::filesystem::remove(f.log);
  auto r = f.Run();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, Status::kDown);
  EXPECT_EQ(r->detail, "log file not found: " + f.log);
  EXPECT_TRUE(r->metrics.empty());
  EXPECT_TRUE(r->err);
  EXPECT_EQ(*rarada::testing::FileText(f.StatePath()), *before);
}

TEST_F(LogWatch, DirectoriesFifosAndDevicesAreRefusedUnread) {
  Fixture f;
  const std::string fifo = f.dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {f.dir.path(), fifo, std::string("/dev/zero")}) {
    auto r = f.Run({{"path", path}});
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().Text(), "logwatch: open " + path + ": not a regular file");
  }
}

TEST_F(LogWatch, AMissingStateDirectoryFailsTheRunAtTheTemporaryFile) {
  Fixture f;
  f.Write("x\n");
  std::filesystem::remove(f.state_dir);
  auto r = f.Run();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("logwatch: create temp state: open ")) << r.error().Text();
}

TEST_F(LogWatch, AFileTheCheckMayNotReadIsAnError) {
  Fixture f;
  f.Write("secret\n");
  ASSERT_EQ(::chmod(f.log.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(f.dir.path().c_str(), 0755), 0);
  // setresuid through the raw system call changes only this thread, and the
  // opener task it starts inherits the lowered credentials.
  auto result = std::async(std::launch::async, [&] {
    if (::syscall(SYS_setresuid, 65534, 65534, 65534) != 0) return std::string("setresuid failed");
    auto r = f.Run({}, false);
    return r ? std::string("read") : r.error().Text();
  });
  EXPECT_EQ(result.get(), "logwatch: open " + f.log + ": open " + f.log + ": Permission denied");
}

TEST_F(LogWatch, AHungOpenCostsOneRunItsContextAndBlocksOnlyItsOwnCheck) {
  testing::TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::promise<void> entered;
  std::atomic<bool> first = true;
  // A blocking open of a FIFO waits for a writer: the stuck mount.
  Addon addon(base::SystemClock(), [&](const char* path) {
    if (first.exchange(false)) entered.set_value();
    return ::open(path, O_RDONLY | O_CLOEXEC);
  });
  Target t;
  t.check_id = "stuck";
  t.params = {{"path", fifo}, {"pattern", "x"}};
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto run = std::async(std::launch::async, [&] { return CheckOnce(addon, ctx, t); });
  entered.get_future().wait();
  cancel();
  auto r = run.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "logwatch: open " + fifo + ": context canceled");

  auto again = CheckOnce(addon, base::Background(), t);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "logwatch: open " + fifo + ": an earlier open of this check has not returned");

  // The writer lets the stuck open return; its descriptor is closed by the
  // task, and the check opens again (and refuses the FIFO).
  base::UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(writer);
  std::string last;
  for (int i = 0; i < 1000000; ++i) {
    auto later = CheckOnce(addon, base::Background(), t);
    last = later ? "ok" : later.error().Text();
    if (last.find("earlier open") == std::string::npos) break;
    std::this_thread::yield();
  }
  EXPECT_EQ(last, "logwatch: open " + fifo + ": not a regular file");
}

// The agent's stop destroys the addon; an open the kernel never returns
// from must not hold that up.
TEST(LogWatchStop, DestroyingTheAddonDoesNotWaitForAStuckOpen) {
  testing::TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::promise<void> entered;
  auto addon = std::make_unique<Addon>(base::SystemClock(), [&](const char* path) {
    entered.set_value();
    return ::open(path, O_RDONLY | O_CLOEXEC);
  });
  Target t;
  t.check_id = "stuck";
  t.params = {{"path", fifo}, {"pattern", "x"}};
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return CheckOnce(*addon, ctx, t); });
  entered.get_future().wait();
  cancel();
  ASSERT_FALSE(run.get());

  auto destroyed = std::async(std::launch::async, [&] { addon.reset(); });
  EXPECT_EQ(destroyed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The writer lets the stuck open return, so the test leaves no thread blocked.
  base::UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(writer);
  destroyed.wait();
}

}  // namespace
}  // namespace rarada::addon::logwatch
