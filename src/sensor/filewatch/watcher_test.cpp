#include "sensor/filewatch/watcher.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/fake_clock.h"
#include "base/hash.h"
#include "sensor/filewatch/linux_source.h"
#include "base/fs.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/sensor_run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/file_text.h"
#include "tests/support/wait_until.h"

namespace rarada::sensor::filewatch {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

void Put(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

std::string Text(const Observation& o, const std::string& key) {
  auto it = o.keys.find(key);
  return it != o.keys.end() && it->second.IsString() ? it->second.AsString() : "";
}
std::int64_t Number(const Observation& o, const std::string& key) {
  auto it = o.keys.find(key);
  return it != o.keys.end() && it->second.IsInt() ? it->second.AsInt() : -1;
}
// "kind path change trigger" or "sensor-health reason losses", for short comparisons.
std::string Brief(const Observation& o) {
  if (o.kind == "sensor-health") return o.kind + " " + Text(o, "reason") + " " + std::to_string(Number(o, "losses"));
  if (o.kind == "file-integrity-baseline") {
    return o.kind + " " + std::to_string(Number(o, "objects")) + " " + std::to_string(Number(o, "omitted"));
  }
  return Text(o, "path") + " " + Text(o, "change") + " " + Text(o, "trigger");
}

std::vector<std::string> Briefs(const std::vector<Observation>& seen) {
  std::vector<std::string> out;
  for (const Observation& o : seen) out.push_back(Brief(o));
  return out;
}

// The real source, counted: how many snapshots the watcher took.
class CountingSource final : public Source {
 public:
  explicit CountingSource(std::unique_ptr<Source> inner, std::shared_ptr<std::atomic<int>> count)
      : inner_(std::move(inner)), count_(std::move(count)) {}
  base::Expected<void> Close() override { return inner_->Close(); }
  base::Chan<Notification> Notifications() const override { return inner_->Notifications(); }
  base::Expected<SourceSnapshot> Snapshot(const base::Context& ctx) override {
    auto s = inner_->Snapshot(ctx);
    count_->fetch_add(1);
    return s;
  }

 private:
  std::unique_ptr<Source> inner_;
  std::shared_ptr<std::atomic<int>> count_;
};

std::shared_ptr<Sensor> Configured(OpenSource open, base::FakeClock& clock, const Config& config) {
  Watcher registered(std::move(open), clock);
  auto made = registered.Configure(config);
  EXPECT_TRUE(made.has_value()) << made.error().Text();
  return made ? *made : nullptr;
}

// One configured watcher running in its own thread on a fake clock.
class Running : public testing::RunningSensor {
 public:
  Running(OpenSource open, base::FakeClock& clock, const Config& config)
      : RunningSensor(Configured(std::move(open), clock, config), clock) {}
  bool SettleUntil(std::size_t n, int* advances = nullptr) { return RunningSensor::SettleUntil(n, 250ms, advances); }
  bool SettleUntil(const std::function<bool(const std::vector<Observation>&)>& done) {
    return RunningSensor::SettleUntil(done, 250ms);
  }
};

Config FilesConfig(const std::string& state_dir, std::vector<std::string> paths, base::ValueMap extra = {}) {
  base::ValueList list;
  for (std::string& p : paths) list.emplace_back(std::move(p));
  extra["paths"] = std::move(list);
  if (!extra.contains("reconcile_every")) extra["reconcile_every"] = "24h";
  return Config{"files", std::move(extra), state_dir};
}

class WatcherTest : public ::testing::Test {
 protected:
  std::string Root() const { return tmp_.path() + "/watched"; }
  std::string StateDir() const { return tmp_.path() + "/state"; }
  std::string StatePath() const { return StateDir() + "/files.json"; }
  std::unique_ptr<Running> Start(base::ValueMap extra = {}, OpenSource open = OpenPlatformSource) {
    return std::make_unique<Running>(std::move(open), clock_, FilesConfig(StateDir(), {Root()}, std::move(extra)));
  }

  testing::TempDir tmp_;
  base::FakeClock clock_;
};

TEST_F(WatcherTest, ABaselineFirstThenOneObservationPerChange) {
  Put(Root() + "/keep", "k");
  auto run = Start();
  ASSERT_TRUE(run->emitter.WaitFor(1));
  ASSERT_TRUE(clock_.BlockUntilTimers(1));  // the loop is waiting: the first store is done
  EXPECT_THAT(Briefs(run->emitter.Seen()), ElementsAre("file-integrity-baseline 2 0"));
  EXPECT_EQ(sensor::StatusText(run->emitter.Seen()[0].status), "up");
  EXPECT_EQ(run->emitter.Seen()[0].message, "selected filesystem baseline observed");
  EXPECT_TRUE(std::filesystem::exists(StatePath()));

  Put(Root() + "/new", "1");
  ASSERT_TRUE(run->SettleUntil(2));
  Put(Root() + "/new", "2");
  ASSERT_TRUE(run->SettleUntil(3));
  ASSERT_EQ(::chmod((Root() + "/new").c_str(), 0600), 0);
  ASSERT_TRUE(run->SettleUntil(4));
  std::filesystem::remove(Root() + "/new");
  ASSERT_TRUE(run->SettleUntil(5));
  EXPECT_THAT(Briefs(run->emitter.Seen()),
              ElementsAre("file-integrity-baseline 2 0", "watched/new created notification",
                          "watched/new content-changed notification", "watched/new mode-changed notification",
                          "watched/new deleted notification"));

  const std::vector<Observation> seen = run->emitter.Seen();
  const Observation& changed = seen[2];
  EXPECT_EQ(changed.kind, "file-integrity");
  EXPECT_EQ(sensor::StatusText(changed.status), "degraded");
  EXPECT_EQ(changed.message, "selected filesystem object changed");
  EXPECT_EQ(Text(changed, "object_type"), "file");
  EXPECT_EQ(Text(changed, "mode"), "0644");
  EXPECT_EQ(Number(changed, "uid"), ::getuid());
  EXPECT_EQ(Number(changed, "gid"), ::getgid());
  EXPECT_EQ(Text(changed, "content_hash"), base::Sha256Hex("12"));
  EXPECT_EQ(Text(seen[3], "mode"), "0600");
  std::vector<std::string> deleted_keys;
  for (const auto& [key, value] : seen[4].keys) deleted_keys.push_back(key);
  EXPECT_THAT(deleted_keys, ElementsAre("change", "object_type", "path", "trigger"));
  EXPECT_TRUE(run->Stop().has_value());
}

TEST_F(WatcherTest, ARestartReportsOnlyWhatChangedWhileStopped) {
  Put(Root() + "/a", "1");
  Put(Root() + "/b", "1");
  {
    auto run = Start();
    ASSERT_TRUE(run->emitter.WaitFor(1));
    ASSERT_TRUE(clock_.BlockUntilTimers(1));
    EXPECT_TRUE(run->Stop().has_value());
  }
  {
    // A damaged file: said so, and a baseline in its place.
    std::filesystem::resize_file(StatePath(), 0);
    auto run = Start();
    ASSERT_TRUE(clock_.BlockUntilTimers(1));
    EXPECT_THAT(Briefs(run->emitter.Seen()), ElementsAre("sensor-health state-unavailable 0", "file-integrity-baseline 3 0"));
    EXPECT_TRUE(run->Stop().has_value());
  }
  {
    // Nothing changed: nothing said, and the file is written again.
    std::ofstream(StatePath(), std::ios::app) << " ";
    auto run = Start();
    ASSERT_TRUE(clock_.BlockUntilTimers(1));
    EXPECT_THAT(Briefs(run->emitter.Seen()), IsEmpty());
    EXPECT_FALSE(rarada::testing::FileText(StatePath()).value_or("").ends_with(" "));
    EXPECT_TRUE(run->Stop().has_value());
  }
  Put(Root() + "/b", "2");
  auto run = Start();
  ASSERT_TRUE(clock_.BlockUntilTimers(1));
  EXPECT_THAT(Briefs(run->emitter.Seen()), ElementsAre("watched/b content-changed restart"));
}

TEST_F(WatcherTest, AStoredInventoryThatDoesNotLoadGivesHealthThenABaseline) {
  Put(Root() + "/a", "1");
  Put(Root() + "/b", "1");
  {
    auto run = Start({{"max_objects", 3}});
    ASSERT_TRUE(clock_.BlockUntilTimers(1));
    EXPECT_TRUE(run->Stop().has_value());
  }
  // Written under a larger budget than the one now in force.
  auto run = Start({{"max_objects", 2}});
  ASSERT_TRUE(clock_.BlockUntilTimers(1));
  EXPECT_THAT(Briefs(run->emitter.Seen()), ElementsAre("sensor-health state-unavailable 0", "file-integrity-baseline 2 1"));
  EXPECT_THAT(rarada::testing::FileText(StatePath()).value_or(""), ::testing::HasSubstr("\"omitted\":1"));
}

TEST_F(WatcherTest, ABurstOfWritesSettlesIntoOneRescan) {
  Put(Root() + "/f", "0");
  auto count = std::make_shared<std::atomic<int>>(0);
  auto run = Start({}, [count](const base::Context& ctx, const Settings& s) -> base::Expected<std::unique_ptr<Source>> {
    auto inner = OpenPlatformSource(ctx, s);
    if (!inner) return base::Fail(inner.error());
    return std::unique_ptr<Source>(new CountingSource(std::move(*inner), count));
  });
  ASSERT_TRUE(run->emitter.WaitFor(1));
  ASSERT_TRUE(clock_.BlockUntilTimers(1));
  for (int i = 0; i < 10; ++i) Put(Root() + "/f", std::to_string(i));
  int advances = 0;
  ASSERT_TRUE(run->SettleUntil(2, &advances));
  EXPECT_THAT(Briefs(run->emitter.Seen()), ElementsAre("file-integrity-baseline 2 0", "watched/f content-changed notification"));
  // The first snapshot, then a rescan only when the settle delay passed
  // (once, unless a late notification restarted it): never one per write.
  EXPECT_GE(count->load(), 2);
  EXPECT_LE(count->load(), 1 + advances);
  EXPECT_LT(advances, 10);
}

TEST_F(WatcherTest, AMissingRootIsReportedOnceItAppears) {
  std::filesystem::create_directories(tmp_.path());
  auto run = Start();
  ASSERT_TRUE(run->emitter.WaitFor(1));
  EXPECT_THAT(Briefs(run->emitter.Seen()), ElementsAre("file-integrity-baseline 0 0"));
  Put(Root() + "/inner/file", "x");
  ASSERT_TRUE(run->SettleUntil(4));
  EXPECT_THAT(Briefs(run->emitter.Seen()),
              ElementsAre("file-integrity-baseline 0 0", "watched created notification",
                          "watched/inner created notification", "watched/inner/file created notification"));
}

TEST_F(WatcherTest, ARootWhoseParentIsMissingFailsAtStart) {
  Running run(OpenPlatformSource, clock_, FilesConfig(StateDir(), {tmp_.path() + "/no/such"}));
  auto ended = run.Ended();
  ASSERT_TRUE(ended.has_value());
  ASSERT_FALSE(ended->has_value());
  EXPECT_EQ(ended->error().Text(), "watch " + tmp_.path() + "/no: No such file or directory");
}

TEST_F(WatcherTest, TheOmittedCountIsReportedWhenItRisesOrChangesButNotWhenItStaysOrClears) {
  std::filesystem::create_directories(Root());
  auto count = std::make_shared<std::atomic<int>>(0);
  auto run = Start({{"max_objects", 1}}, [count](const base::Context& ctx, const Settings& s)
                                             -> base::Expected<std::unique_ptr<Source>> {
    auto inner = OpenPlatformSource(ctx, s);
    if (!inner) return base::Fail(inner.error());
    return std::unique_ptr<Source>(new CountingSource(std::move(*inner), count));
  });
  ASSERT_TRUE(run->emitter.WaitFor(1));
  for (int i = 0; i < 5; ++i) Put(Root() + "/f" + std::to_string(i), "x");
  ASSERT_TRUE(run->SettleUntil(2));
  // Staying at 5, then going back to 0: rescans that say nothing.
  auto rescan = [&] {
    const int before = count->load();
    const auto until = base::SteadyNow() + 20s;
    while (count->load() == before && base::SteadyNow() < until) {
      if (clock_.BlockUntilTimers(2, 100ms)) clock_.Advance(250ms);
      for (int i = 0; i < 100 && count->load() == before; ++i) std::this_thread::sleep_for(1ms);
    }
    return count->load() > before;
  };
  ASSERT_EQ(::chmod((Root() + "/f0").c_str(), 0600), 0);
  ASSERT_TRUE(rescan());
  for (int i = 0; i < 5; ++i) std::filesystem::remove(Root() + "/f" + std::to_string(i));
  ASSERT_TRUE(rescan());
  EXPECT_THAT(Briefs(run->emitter.Seen()), ElementsAre("file-integrity-baseline 1 0", "sensor-health object-budget 5"));
}

// The real source behind a relay that counts what it hands on: the losses
// the source reported with its notifications, and how many came.
class CountedSource final : public Source {
 public:
  explicit CountedSource(std::unique_ptr<LinuxSource> inner) : inner_(std::move(inner)) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    relay_ = std::jthread([this, ctx = ctx] {
      const base::Chan<Notification> in = inner_->Notifications();
      for (;;) {
        auto note = in.Recv(ctx);
        if (!note) break;
        losses += note->loss;
        errors += note->err ? 1 : 0;
        ++delivered;
        if (!out_.Send(ctx, std::move(*note))) break;
      }
      out_.Close();
    });
  }
  ~CountedSource() override { (void)Close(); }
  base::Expected<void> Close() override {
    auto closed = inner_->Close();
    cancel_();
    if (relay_.joinable()) relay_.join();
    return closed;
  }
  base::Chan<Notification> Notifications() const override { return out_; }
  base::Expected<SourceSnapshot> Snapshot(const base::Context& ctx) override { return inner_->Snapshot(ctx); }
  // Nothing dropped is waiting to be handed on, and the watcher has taken
  // all that was.
  bool AllHandedOn() const {
    return inner_->PendingLoss() == 0 && inner_->Notifications().Len() == 0 && out_.Len() == 0;
  }

  std::atomic<std::uint64_t> losses{0};
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<std::uint64_t> errors{0};

 private:
  std::unique_ptr<LinuxSource> inner_;
  base::CancelFunc cancel_;
  base::Chan<Notification> out_{LinuxSource::kQueueSize};
  std::jthread relay_;
};

// Makes changes under `dir` until `done` holds: what the source dropped
// after its last delivered notification goes with the next one.
bool PokeUntil(const std::string& dir, const std::function<bool()>& done) {
  for (int i = 0; i < 300; ++i) {
    Put(dir + "/poke" + std::to_string(i), "x");
    if (testing::WaitUntil(done, 200ms)) return true;
  }
  return false;
}

TEST_F(WatcherTest, AKernelQueueOverflowIsReportedAndTheNextRescanIsAReconciliation) {
  std::filesystem::create_directories(Root());
  // The burst lands before the source reads anything, as it would while
  // its reader was held up: more events than the kernel queues.
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  long limit = 16384;
  limit_file >> limit;
  std::atomic<CountedSource*> made{nullptr};
  auto run = Start({}, [limit, &made](const base::Context&,
                                      const Settings& s) -> base::Expected<std::unique_ptr<Source>> {
    auto source = LinuxSource::Prepare(s.scan);
    if (!source) return base::Fail(source.error());
    for (long i = 0; i < limit / 2 + 10; ++i) {
      const std::string path = s.scan.roots[0] + "/burst";
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ::close(fd);
      ::unlink(path.c_str());
    }
    (void)(*source)->Start();
    auto counted = std::make_unique<CountedSource>(std::move(*source));
    made = counted.get();
    return std::unique_ptr<Source>(std::move(counted));
  });
  ASSERT_TRUE(run->emitter.WaitFor(1));
  // The fake clock stands still meanwhile, so nothing settles before the
  // watcher has taken the overflow and every loss.
  CountedSource& source = *made.load();
  ASSERT_TRUE(PokeUntil(Root(), [&] { return source.errors.load() + source.losses.load() > 0 && source.AllHandedOn(); }));
  // The losses are told when the burst settles, before the reconciliation
  // that finds the pokes.
  auto first_change = [](const std::vector<Observation>& seen) -> std::optional<Observation> {
    for (const Observation& o : seen) {
      if (Text(o, "reason").empty() && o.kind != "file-integrity-baseline") return o;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(run->SettleUntil([&](const std::vector<Observation>& seen) { return first_change(seen).has_value(); }))
      << ::testing::PrintToString(Briefs(run->emitter.Seen()));
  const std::optional<Observation> change = first_change(run->emitter.Seen());
  ASSERT_TRUE(change.has_value()) << ::testing::PrintToString(Briefs(run->emitter.Seen()));
  EXPECT_EQ(Briefs(run->emitter.Seen())[1].rfind("sensor-health source-loss ", 0), 0u)
      << ::testing::PrintToString(Briefs(run->emitter.Seen()));
  EXPECT_EQ(Text(*change, "trigger"), "reconciliation") << ::testing::PrintToString(Briefs(run->emitter.Seen()));
}

// A source the test drives: snapshots in turn and a queue it writes.
class ScriptedSource final : public Source {
 public:
  ScriptedSource(std::deque<base::Expected<SourceSnapshot>> snapshots, base::Chan<Notification> notes)
      : snapshots_(std::move(snapshots)), notes_(std::move(notes)) {}
  base::Expected<void> Close() override { return {}; }
  base::Chan<Notification> Notifications() const override { return notes_; }
  base::Expected<SourceSnapshot> Snapshot(const base::Context&) override {
    std::lock_guard lock(mu_);
    auto next = snapshots_.front();
    if (snapshots_.size() > 1) snapshots_.pop_front();
    return next;
  }

 private:
  std::mutex mu_;
  std::deque<base::Expected<SourceSnapshot>> snapshots_;
  base::Chan<Notification> notes_;
};

SourceSnapshot Snap(std::vector<Entry> entries, base::Error watch_err = {}) {
  return SourceSnapshot{*Canonicalize(std::move(entries), 0, 100), watch_err};
}

TEST_F(WatcherTest, LossesFailuresAndAClosedStreamAsTheLoopMeetsThem) {
  const Entry dir{"watched", "directory", 0755, 0, 0, ""};
  const Entry a1{"watched/a", "file", 0644, 0, 0, "1"};
  const Entry a2{"watched/a", "file", 0644, 0, 0, "2"};
  const Entry b{"watched/b", "file", 0644, 0, 0, "3"};
  base::Chan<Notification> notes(32);
  std::deque<base::Expected<SourceSnapshot>> snaps = {
      Snap({dir}), base::Fail(base::Error::New("read directory watched: Permission denied")), Snap({dir, a1}),
      Snap({dir, a2}, base::Error::New("watch: no space")), Snap({dir, a2, b})};
  auto source = std::make_shared<std::unique_ptr<Source>>(new ScriptedSource(std::move(snaps), notes));
  auto run = Start({}, [source](const base::Context&, const Settings&) -> base::Expected<std::unique_ptr<Source>> {
    return std::move(*source);
  });
  ASSERT_TRUE(run->emitter.WaitFor(1));
  // A loss: reported, and the rescan after it (a failed one) keeps the
  // reconciliation trigger for the one after.
  // Carried by two notifications of one burst, it is told once, summed.
  ASSERT_TRUE(notes.TrySend(Notification{2, {}}));
  ASSERT_TRUE(notes.TrySend(Notification{0, {}}));
  ASSERT_TRUE(notes.TrySend(Notification{3, {}}));
  ASSERT_TRUE(testing::WaitUntil([&] { return notes.Len() == 0; }));
  ASSERT_TRUE(run->SettleUntil(3));
  ASSERT_TRUE(notes.TrySend(Notification{}));
  ASSERT_TRUE(run->SettleUntil(4));
  // The scan stands although its watches failed; the failure comes after.
  ASSERT_TRUE(notes.TrySend(Notification{}));
  ASSERT_TRUE(run->SettleUntil(6));
  ASSERT_TRUE(notes.TrySend(Notification{0, base::Error::New("inotify event queue overflowed")}));
  ASSERT_TRUE(run->SettleUntil(8));
  EXPECT_THAT(Briefs(run->emitter.Seen()),
              ElementsAre("file-integrity-baseline 1 0", "sensor-health source-loss 5", "sensor-health snapshot-failed 0",
                          "watched/a created reconciliation", "watched/a content-changed notification",
                          "sensor-health snapshot-failed 0", "sensor-health source-loss 0",
                          "watched/b created reconciliation"));
  notes.Close();
  auto ended = run->Ended();
  ASSERT_TRUE(ended.has_value());
  ASSERT_FALSE(ended->has_value());
  EXPECT_EQ(ended->error().Text(), "filewatch notification stream closed");
}

TEST_F(WatcherTest, AFifoIsAnObjectLikeAnyOtherAndBlindsNothingBesideIt) {
  Put(Root() + "/f", "a");
  ASSERT_EQ(::mkfifo((Root() + "/p0").c_str(), 0644), 0);  // there at start
  auto run = Start();
  ASSERT_TRUE(run->emitter.WaitFor(1));
  ASSERT_TRUE(clock_.BlockUntilTimers(1));
  EXPECT_THAT(Briefs(run->emitter.Seen()), ElementsAre("file-integrity-baseline 3 0"));

  Put(Root() + "/f", "b");
  ASSERT_TRUE(run->SettleUntil(2));
  ASSERT_EQ(::mkfifo((Root() + "/p1").c_str(), 0644), 0);  // one more, later
  Put(Root() + "/f", "c");
  ASSERT_TRUE(run->SettleUntil(4));
  ASSERT_EQ(::chmod((Root() + "/p1").c_str(), 0600), 0);
  ASSERT_TRUE(run->SettleUntil(5));
  std::filesystem::remove(Root() + "/p1");
  Put(Root() + "/f", "d");
  ASSERT_TRUE(run->SettleUntil(7));
  const std::vector<Observation> seen = run->emitter.Seen();
  EXPECT_THAT(Briefs(seen), ElementsAre("file-integrity-baseline 3 0", "watched/f content-changed notification",
                                        "watched/f content-changed notification", "watched/p1 created notification",
                                        "watched/p1 mode-changed notification",
                                        "watched/f content-changed notification", "watched/p1 deleted notification"));
  EXPECT_EQ(Text(seen[3], "object_type"), "fifo");
  EXPECT_EQ(Text(seen[3], "content_hash"), "");
  EXPECT_EQ(Text(seen[4], "mode"), "0600");
  EXPECT_EQ(Text(seen[5], "content_hash"), base::Sha256Hex("abcd"));
}

TEST_F(WatcherTest, ABurstOfAHundredThousandFilesIsToldAsAHandfulOfSummedLosses) {
  std::filesystem::create_directories(Root());
  std::atomic<CountedSource*> made{nullptr};
  // On the real clock, so the burst settles as it does on a host.
  Watcher registered(
      [&made](const base::Context&, const Settings& s) -> base::Expected<std::unique_ptr<Source>> {
        auto source = LinuxSource::Prepare(s.scan);
        if (!source) return base::Fail(source.error());
        (void)(*source)->Start();
        auto counted = std::make_unique<CountedSource>(std::move(*source));
        made = counted.get();
        return std::unique_ptr<Source>(std::move(counted));
      },
      base::SystemClock());
  auto configured = registered.Configure(FilesConfig(StateDir(), {Root()}, {{"settle", "1s"}}));
  ASSERT_TRUE(configured.has_value()) << configured.error().Text();
  testing::RecordingEmitter emitter;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread run([&, ctx = ctx] { (void)(*configured)->Run(ctx, emitter); });
  ASSERT_TRUE(emitter.WaitFor(1));

  constexpr int kFiles = 100000;
  const auto began = base::SteadyNow();
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = Root() + "/n" + std::to_string(i);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
  }
  const double seconds = std::chrono::duration<double>(base::SteadyNow() - began).count();
  CountedSource& source = *made.load();
  ASSERT_TRUE(PokeUntil(Root(), [&] { return source.AllHandedOn(); }));
  auto told = [](const std::vector<Observation>& seen) {
    std::pair<std::size_t, std::uint64_t> out{0, 0};
    for (const Observation& o : seen) {
      if (Text(o, "reason") != "source-loss") continue;
      ++out.first;
      out.second += static_cast<std::uint64_t>(Number(o, "losses"));
    }
    return out;
  };
  ASSERT_TRUE(emitter.WaitUntil([&](const auto& seen) { return told(seen).second == source.losses.load(); }, 120s))
      << told(emitter.Seen()).second << " told of " << source.losses.load();
  std::this_thread::sleep_for(2s);  // a settle more: nothing is told twice
  const auto [reports, sum] = told(emitter.Seen());
  std::printf("%d files in %.2f s: %llu notifications delivered, %llu lost, told in %zu source-loss observations\n",
              kFiles, seconds, static_cast<unsigned long long>(source.delivered.load()),
              static_cast<unsigned long long>(source.losses.load()), reports);
  EXPECT_EQ(sum, source.losses.load());
  EXPECT_LE(reports, 5u);
  cancel();
}

TEST(WatcherContractTest, DescribesItselfAndRunsOnlyWhenConfigured) {
  auto registered = NewDefault();
  EXPECT_EQ(registered->Name(), "filewatch");
  const Descriptor d = registered->Describe();
  EXPECT_EQ(d.summary, "report bounded metadata and hash changes for explicit files and shallow directories");
  EXPECT_EQ(d.requires_, std::vector<std::string>{"read access to selected paths"});
  EXPECT_TRUE(d.stateful);
  testing::RecordingEmitter emitter;
  auto ran = registered->Run(base::Background(), emitter);
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().Text(), "filewatch must be configured");
  EXPECT_TRUE(registered->Validate(FilesConfig("", {"/etc/ssh"})).has_value());
  auto bad = registered->Configure(FilesConfig("", {"/proc/1"}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "param paths: unsafe path \"/proc/1\"");
}

}  // namespace
}  // namespace rarada::sensor::filewatch
