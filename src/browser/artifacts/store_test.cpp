#include "browser/artifacts/store.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/fake_clock.h"
#include "base/fd.h"
#include "base/format.h"
#include "base/hash.h"
#include "browser/wire/wire.h"
#include "base/replace_file.h"
#include "tests/support/kill_while_writing.h"
#include "tests/support/temp_dir.h"
#include "tests/support/traced_child.h"

namespace rarada::browser::artifacts {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kRun[] = "bc-0123456789abcdef01234567";
constexpr gid_t kGroup = 65534;

void Write(const fs::path& path, std::string_view data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// A file of `size` bytes that costs no disk: its bytes are a hole.
void Sparse(const fs::path& path, off_t size) {
  fs::create_directories(path.parent_path());
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::ftruncate(fd.get(), size), 0);
}

void SetModTime(const fs::path& path, base::WallTime when) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  const timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

struct Fixture {
  testing::TempDir tmp;
  fs::path store_dir = fs::path(tmp.path()) / "artifacts";
  fs::path scratch = fs::path(tmp.path()) / "work";
  std::shared_ptr<base::CaptureLogHandler> logs = std::make_shared<base::CaptureLogHandler>();
  base::FakeClock clock;
  Store store{store_dir.string(), 256, base::Logger(logs), ChownNoFollow, clock};

  Fixture() {
    fs::create_directories(store_dir / ".staging");
    fs::create_directories(scratch / "artifacts");
    store.SetGroup(kGroup);
  }
  // The scratch directory on a real tmpfs, as a run has it.
  void MountScratch() {
    ASSERT_EQ(::mount("tmpfs", scratch.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64m"), 0) << errno;
    mounted = true;
    fs::create_directories(scratch / "artifacts");
  }
  ~Fixture() {
    if (mounted) ::umount2(scratch.c_str(), MNT_DETACH);
  }
  bool mounted = false;
  std::vector<std::string> Messages(std::string_view message) {
    std::vector<std::string> out;
    for (const auto& record : logs->WithMessage(message)) {
      std::string line;
      for (const auto& attr : record.attrs) line += attr.key + "=" + attr.value + " ";
      out.push_back(line);
    }
    return out;
  }
};

std::vector<std::string> Kinds(const std::vector<wire::Artifact>& artifacts) {
  std::vector<std::string> kinds;
  for (const auto& a : artifacts) kinds.push_back(a.kind);
  return kinds;
}

std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(KeepTest, KeepsEachKindItFindsAndHandsItToTheAgent) {
  Fixture f;
  f.MountScratch();
  const std::string png = "\x89PNG screenshot";
  Write(f.scratch / "artifacts" / "screenshot.png", png);
  Write(f.scratch / "artifacts" / "trace.zip", "PK trace");

  auto kept = f.store.Keep(kRun, f.scratch.string(), false);
  ASSERT_THAT(Kinds(kept), ElementsAre("screenshot", "trace"));
  EXPECT_EQ(kept[0].bytes, static_cast<std::int64_t>(png.size()));
  EXPECT_EQ(kept[0].sha256, base::Sha256Hex(png));

  const fs::path run = f.store_dir / kRun;
  EXPECT_THAT(Entries(run), ElementsAre("screenshot.png", "trace.zip"));
  struct stat st {};
  ASSERT_EQ(::stat(run.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_gid, kGroup);
  ASSERT_EQ(::stat((run / "screenshot.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, kGroup);
  EXPECT_THAT(Entries(f.store_dir / ".staging"), IsEmpty());
  EXPECT_THAT(f.Messages("artifact not kept"), IsEmpty());
}

// A power cut after the answer keeps the run: its files are synced before
// the run's directory moves out of .staging, which the next start wipes,
// and the store's directory is synced after the move.
TEST(KeepTest, AKeptRunIsSyncedIntoTheStore) {
  Fixture f;
  Write(f.scratch / "artifacts" / "screenshot.png", "\x89PNG screenshot");
  const testing::Traced traced = testing::TraceChild(
      "fsync,fdatasync,rename,renameat,renameat2",
      [&] { return f.store.Keep(kRun, f.scratch.string(), false).size() == 1 ? 0 : 3; },
      f.tmp.path() + "/strace.log");
  ASSERT_TRUE(traced.attached) << "strace did not attach (scripts/install-deps installs it)";
  EXPECT_EQ(traced.exit_status, 0);
  const std::string store = f.store_dir.string();
  const std::string staged = store + "/.staging/" + kRun;
  const int file_sync = testing::FindCall(traced.lines, 0, "fsync(", "<" + staged + "/screenshot.png");
  const int moved = testing::FindCall(traced.lines, file_sync, "rename", "\"" + store + "/" + kRun + "\"");
  const int store_sync = testing::FindCall(traced.lines, moved, "fsync(", "<" + store + ">) = 0");
  EXPECT_GE(file_sync, 0) << traced.Text();
  EXPECT_GT(moved, file_sync) << traced.Text();
  EXPECT_GT(store_sync, moved) << traced.Text();
}

TEST(KeepTest, WhatIsNotKeptAndWhy) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& artifacts, const fs::path& outside)> make;
    bool has_env = false;
    std::vector<std::string> kinds;
    std::string not_kept;  // the reason logged, empty when none
  };
  const std::vector<Case> cases = {
      {"a screenshot at its cap is kept",
       [](const fs::path& a, const fs::path&) { Sparse(a / "screenshot.png", 5242880); }, false, {"screenshot"}, ""},
      {"one byte over is not",
       [](const fs::path& a, const fs::path&) { Sparse(a / "screenshot.png", 5242881); }, false, {},
       "artifacts/screenshot.png: 5242881 bytes, over its cap of 5242880"},
      {"a trace of a check with env variables is never kept",
       [](const fs::path& a, const fs::path&) { Write(a / "trace.zip", "PK"); }, true, {}, ""},
      {"an empty video", [](const fs::path& a, const fs::path&) { Write(a / "video.webm", ""); }, false, {},
       "artifacts/video.webm: empty"},
      {"a link is not followed",
       [](const fs::path& a, const fs::path& outside) {
         Write(outside / "secret", "root's file");
         fs::create_symlink(outside / "secret", a / "screenshot.png");
       },
       false, {}, "artifacts/screenshot.png: not a regular file"},
      {"a named pipe is not opened",
       [](const fs::path& a, const fs::path&) { ::mkfifo((a / "video.webm").c_str(), 0600); }, false, {},
       "artifacts/video.webm: not a regular file"},
      {"a directory in a file's place",
       [](const fs::path& a, const fs::path&) { fs::create_directories(a / "trace.zip"); }, false, {},
       "artifacts/trace.zip: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.make(f.scratch / "artifacts", f.tmp.path());
    auto kept = f.store.Keep(kRun, f.scratch.string(), c.has_env);
    EXPECT_EQ(Kinds(kept), c.kinds);
    const auto warned = f.Messages("artifact not kept");
    if (c.not_kept.empty()) {
      EXPECT_THAT(warned, IsEmpty());
    } else {
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_THAT(warned[0], HasSubstr("err=" + c.not_kept));
    }
    EXPECT_EQ(fs::exists(f.store_dir / kRun), !c.kinds.empty());
    EXPECT_THAT(Entries(f.store_dir / ".staging"), IsEmpty());
  }
}

TEST(KeepTest, AnArtifactsDirectoryThatIsALinkLeadsNowhere) {
  Fixture f;
  const fs::path elsewhere = fs::path(f.tmp.path()) / "elsewhere";
  Write(elsewhere / "screenshot.png", "not the sandbox's");
  fs::remove(f.scratch / "artifacts");
  fs::create_directory_symlink(elsewhere, f.scratch / "artifacts");

  EXPECT_THAT(f.store.Keep(kRun, f.scratch.string(), false), IsEmpty());
  EXPECT_FALSE(fs::exists(f.store_dir / kRun));
  EXPECT_EQ(f.Messages("artifact not kept").size(), 3u);
}

TEST(KeepTest, FailingToHandOverKeepsNothingAndLeavesNoStagingBehind) {
  Fixture f;
  Write(f.scratch / "artifacts" / "screenshot.png", "png");
  Write(f.scratch / "artifacts" / "video.webm", "webm");
  Store failing(f.store_dir.string(), 256, base::Logger(f.logs),
                [](const std::string& path, uid_t, gid_t) -> base::Expected<void> {
                  return base::Fail("lchown " + path + ": operation not permitted");
                },
                f.clock);
  EXPECT_THAT(failing.Keep(kRun, f.scratch.string(), false), IsEmpty());
  EXPECT_EQ(f.Messages("artifacts: hand to the agent").size(), 2u);
  EXPECT_FALSE(fs::exists(f.store_dir / kRun));
  EXPECT_THAT(Entries(f.store_dir / ".staging"), IsEmpty());
}

TEST(KeepTest, NoScratchDirectoryOrNoStagingDirectory) {
  Fixture f;
  EXPECT_THAT(f.store.Keep(kRun, (f.scratch / "gone").string(), false), IsEmpty());
  EXPECT_EQ(f.Messages("artifacts: open scratch directory").size(), 1u);

  Write(f.scratch / "artifacts" / "screenshot.png", "png");
  fs::remove_all(f.store_dir / ".staging");
  EXPECT_THAT(f.store.Keep(kRun, f.scratch.string(), false), IsEmpty());
  EXPECT_EQ(f.Messages("artifacts: staging directory").size(), 1u);
}

// A kept run modified at `when` with `mib` MiB in one file.
void KeptRunAt(Fixture& f, const std::string& name, base::WallTime when, off_t mib = 0) {
  const fs::path dir = f.store_dir / name;
  fs::create_directories(dir);
  if (mib > 0) Sparse(dir / "video.webm", mib * 1048576);
  SetModTime(dir, when);
}

std::string RunID(int n) { return fmt::format("bc-{:024x}", n); }

// A runner killed at any moment while it copies an artifact leaves the
// copy whole (the earlier one or the new one) or none, never a torn file
// under the artifact's name; beside it at most the temporary file of the
// copy under way, which the next start's removal of the staging directory
// takes away.
TEST(CopyArtifactTest, AKilledCopyLeavesAWholeFileOrNone) {
  Fixture f;
  const std::string first(256 << 10, 'a');
  const std::string second(256 << 10, 'b');
  Write(f.scratch / "artifacts" / "first.webm", first);
  Write(f.scratch / "artifacts" / "second.webm", second);
  base::UniqueFd scratch(::open(f.scratch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(scratch);
  const fs::path staging = f.store_dir / ".staging" / kRun;
  fs::create_directories(staging);
  const std::string dest = (staging / "video.webm").string();
  testing::KillWhileWriting(
      40,
      [&](long n) {
        (void)CopyArtifact(scratch.get(), n % 2 == 0 ? "artifacts/first.webm" : "artifacts/second.webm", dest,
                           wire::ArtifactCap("video"));
      },
      [&] {
        for (const std::string& name : Entries(staging)) {
          if (name == "video.webm") {
            std::ifstream in(dest, std::ios::binary);
            const std::string copy((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_TRUE(copy == first || copy == second) << copy.size() << " bytes";
          } else {
            EXPECT_TRUE(base::IsReplaceTemporary(name, "video.webm")) << name;
          }
        }
        // The next start, as the runner's own removes the staging directory.
        fs::remove_all(staging);
        fs::create_directories(staging);
      });
}

TEST(SweepTest, ExpiresOldRunsAndIgnoresEverythingElse) {
  Fixture f;
  const base::WallTime now = f.clock.Now();
  KeptRunAt(f, RunID(1), now - kRetention - std::chrono::seconds(1));
  KeptRunAt(f, RunID(2), now - std::chrono::hours(24 * 6));
  // Not run ids: never counted, expired or evicted.
  KeptRunAt(f, "stray", now - std::chrono::hours(24 * 30));
  KeptRunAt(f, "BC-0123456789ABCDEF01234567", now - std::chrono::hours(24 * 30));
  SetModTime(f.store_dir / ".staging", now - std::chrono::hours(24 * 30));
  fs::create_directory_symlink(f.tmp.path(), f.store_dir / RunID(3));

  f.store.Sweep();
  EXPECT_THAT(Entries(f.store_dir), ElementsAre(".staging", "BC-0123456789ABCDEF01234567", RunID(2), RunID(3), "stray"));
  EXPECT_THAT(f.Messages("artifacts removed"), ElementsAre("run=" + RunID(1) + " reason=expired "));
  EXPECT_TRUE(fs::exists(f.tmp.path()));
}

TEST(SweepTest, EvictsTheOldestWhileOverBudget) {
  Fixture f;  // a budget of 256 MiB
  const base::WallTime now = f.clock.Now();
  KeptRunAt(f, RunID(1), now - std::chrono::hours(5), 100);
  KeptRunAt(f, RunID(2), now - std::chrono::hours(4), 100);
  KeptRunAt(f, RunID(3), now - std::chrono::hours(3), 100);
  KeptRunAt(f, RunID(4), now - std::chrono::hours(2), 56);
  Sparse(f.store_dir / "stray" / "big", 1024 * 1048576);  // not counted

  f.store.Sweep();  // 356 MiB: only the oldest has to go
  EXPECT_THAT(Entries(f.store_dir), ElementsAre(".staging", RunID(2), RunID(3), RunID(4), "stray"));
  EXPECT_THAT(f.Messages("artifacts removed"), ElementsAre("run=" + RunID(1) + " reason=over the disk budget "));

  // A kept run that pushes the store over evicts at once.
  Write(f.scratch / "artifacts" / "screenshot.png", "png");
  ASSERT_THAT(Kinds(f.store.Keep(kRun, f.scratch.string(), false)), ElementsAre("screenshot"));
  EXPECT_THAT(Entries(f.store_dir), ElementsAre(".staging", RunID(3), RunID(4), kRun, "stray"));
}

// Lets a test wait for a line another thread logs.
class WaitingLogHandler final : public base::LogHandler {
 public:
  bool Enabled(base::LogLevel) const override { return true; }
  void Handle(const base::LogRecord& record) override {
    std::lock_guard lock(mu_);
    messages_.push_back(record.message);
    changed_.notify_all();
  }
  bool WaitFor(std::string_view message) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      return std::find(messages_.begin(), messages_.end(), message) != messages_.end();
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> messages_;
};

TEST(SweepTest, KeepSweepingPassesHourlyUntilItsContextEnds) {
  Fixture f;
  auto waiting = std::make_shared<WaitingLogHandler>();
  Store store(f.store_dir.string(), 256, base::Logger(waiting), ChownNoFollow, f.clock);
  KeptRunAt(f, RunID(1), f.clock.Now() - kRetention + std::chrono::minutes(30));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread sweeper([&, ctx = ctx] { store.KeepSweeping(ctx); });

  ASSERT_TRUE(f.clock.BlockUntilTimers(1));
  f.clock.Advance(std::chrono::minutes(59));  // no beat yet: nothing to pass
  EXPECT_TRUE(fs::exists(f.store_dir / RunID(1)));
  f.clock.Advance(std::chrono::minutes(1));  // the beat, and the run is now expired
  EXPECT_TRUE(waiting->WaitFor("artifacts removed"));
  cancel();
  sweeper.join();
  EXPECT_FALSE(fs::exists(f.store_dir / RunID(1)));
}

}  // namespace
}  // namespace rarada::browser::artifacts
