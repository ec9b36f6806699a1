#include "browser/artifacts/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/context.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/remove_tree.h"
#include "base/select.h"
#include "base/ticker.h"
#include "browser/wire/wire.h"

namespace rarada::browser::artifacts {
namespace {

constexpr std::int64_t kMiB = 1048576;

base::WallTime ModTime(const struct stat& st) {
  return base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

std::int64_t RegularBytes(int store_fd, const std::string& name) {
  base::UniqueFd run(::openat(store_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!run) return 0;
  std::vector<std::string> files;
  base::ListNamesAt(run.get(), files);
  std::int64_t sum = 0;
  for (const std::string& file : files) {
    struct stat st {};
    if (::fstatat(run.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) sum += st.st_size;
  }
  return sum;
}

}  // namespace

base::Expected<void> ChownNoFollow(const std::string& path, uid_t uid, gid_t gid) {
  while (::lchown(path.c_str(), uid, gid) != 0) {
    if (errno != EINTR) return base::Fail(base::ErrnoError("lchown " + path, errno));
  }
  return {};
}

Store::Store(std::string dir, std::int64_t max_mib, base::Logger log, ChownFunc chown, base::Clock& clock)
    : dir_(std::move(dir)), max_mib_(max_mib), log_(std::move(log)), chown_(std::move(chown)), clock_(clock) {}

std::string Store::StagingDir() const { return dir_ + "/.staging"; }

base::Expected<void> Store::GiveToAgent(const std::string& path, mode_t mode) const {
  if (auto owned = chown_(path, 0, gid_); !owned) return owned;
  if (::chmod(path.c_str(), mode) != 0) return base::Fail(base::ErrnoError("chmod " + path, errno));
  return {};
}

std::vector<wire::Artifact> Store::Keep(std::string_view run_id, const std::string& scratch_dir, bool has_env) {
  const std::string run(run_id);
  base::UniqueFd scratch(::open(scratch_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!scratch) {
    log_.Error("artifacts: open scratch directory",
               {{"run", run}, {"err", base::ErrnoError("open " + scratch_dir, errno)}});
    return {};
  }
  // A run id never holds a separator, so the staging path stays in place.
  if (!wire::ValidRunID(run)) {
    log_.Error("artifacts: staging directory", {{"run", run}, {"err", base::Error::New("not a run id")}});
    return {};
  }
  const std::string staging = StagingDir() + "/" + run;
  while (::mkdir(staging.c_str(), 0700) != 0) {
    if (errno == EINTR) continue;
    log_.Error("artifacts: staging directory", {{"run", run}, {"err", base::ErrnoError("mkdir " + staging, errno)}});
    return {};
  }
  bool moved = false;
  struct Cleanup {
    const std::string& path;
    const bool& moved;
    ~Cleanup() {
      if (!moved) (void)base::RemoveTree(path);
    }
  } cleanup{staging, moved};

  std::vector<wire::Artifact> kept;
  for (std::string_view kind : wire::kArtifactKinds) {
    // A trace records every value the script typed or sent.
    if (kind == "trace" && has_env) continue;
    const std::string file(*wire::ArtifactFile(kind));
    const std::string dest = staging + "/" + file;
    auto copied = CopyArtifact(scratch.get(), "artifacts/" + file, dest, wire::ArtifactCap(kind));
    if (!copied) {
      if (base::ErrnoOf(copied.error()) != ENOENT) {
        log_.Warn("artifact not kept", {{"run", run}, {"kind", kind}, {"err", copied.error()}});
      }
      ::unlink(dest.c_str());
      continue;
    }
    if (auto given = GiveToAgent(dest, 0640); !given) {
      log_.Error("artifacts: hand to the agent", {{"run", run}, {"kind", kind}, {"err", given.error()}});
      ::unlink(dest.c_str());
      continue;
    }
    copied->kind = std::string(kind);
    kept.push_back(std::move(*copied));
  }
  if (kept.empty()) return {};
  if (auto given = GiveToAgent(staging, 0750); !given) {
    log_.Error("artifacts: hand to the agent", {{"run", run}, {"err", given.error()}});
    return {};
  }
  std::lock_guard lock(mu_);
  const std::string target = dir_ + "/" + run;
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    log_.Error("artifacts: keep", {{"run", run}, {"err", base::ErrnoError("rename " + staging, errno)}});
    return {};
  }
  moved = true;
  // The run's files were synced under .staging, which the next start wipes:
  // only once the store's own directory is synced is the run there after a
  // power cut. The files are in place all the same, so a failure is a
  // warning, not a run lost.
  base::UniqueFd store(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto synced = store ? base::Sync(store.get(), dir_) : base::Fail(base::ErrnoError("open " + dir_, errno));
  if (!synced) log_.Warn("artifacts: store not synced", {{"run", run}, {"err", synced.error()}});
  EvictOverBudgetLocked();
  return kept;
}

std::vector<KeptRun> Store::KeptRuns() const {
  base::UniqueFd store(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!store) {
    log_.Error("artifacts: list", {{"err", base::ErrnoError("open " + dir_, errno)}});
    return {};
  }
  std::vector<std::string> names;
  if (const int failed = base::ListNamesAt(store.get(), names); failed != 0) {
    log_.Error("artifacts: list", {{"err", base::ErrnoError("list " + dir_, failed)}});
  }
  std::vector<KeptRun> runs;
  for (const std::string& name : names) {
    if (!wire::ValidRunID(name)) continue;
    struct stat st {};
    if (::fstatat(store.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    runs.push_back(KeptRun{name, ModTime(st), RegularBytes(store.get(), name)});
  }
  std::stable_sort(runs.begin(), runs.end(), [](const KeptRun& a, const KeptRun& b) { return a.mod_time < b.mod_time; });
  return runs;
}

void Store::EvictOverBudgetLocked() {
  const std::vector<KeptRun> runs = KeptRuns();
  std::int64_t sum = 0;
  for (const KeptRun& run : runs) sum += run.bytes;
  const std::int64_t budget = max_mib_ * kMiB;
  for (const KeptRun& run : runs) {
    if (sum <= budget) break;
    RemoveRun(run.name, "over the disk budget");
    sum -= run.bytes;
  }
}

void Store::Sweep() {
  std::lock_guard lock(mu_);
  const base::WallTime cutoff = clock_.Now() - kRetention;
  for (const KeptRun& run : KeptRuns()) {
    if (run.mod_time < cutoff) RemoveRun(run.name, "expired");
  }
  EvictOverBudgetLocked();
}

void Store::KeepSweeping(const base::Context& ctx) {
  base::Ticker ticker(clock_, kSweepEvery);
  for (;;) {
    if (base::Select(base::DoneCase(ctx), base::RecvCase(ticker.C())) == 0) {
      ticker.Stop();
      return;
    }
    Sweep();
  }
}

void Store::RemoveRun(const std::string& run_id, std::string_view reason) {
  if (auto removed = base::RemoveTree(dir_ + "/" + run_id); !removed) {
    log_.Error("artifacts: remove", {{"run", run_id}, {"err", removed.error()}});
    return;
  }
  log_.Info("artifacts removed", {{"run", run_id}, {"reason", reason}});
}

}  // namespace rarada::browser::artifacts
