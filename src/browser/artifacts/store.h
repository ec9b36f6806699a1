// The browser runner's store of failure artifacts: the screenshot, video
// and trace a failed run's sandbox left are copied out of its scratch
// directory into one directory per run under the artifact directory,
// readable by the agent's group, and reported in the answer; kept runs
// expire after 7 days and the oldest go whenever the store is over its
// budget.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"

namespace rarada::base {
class Context;
}
namespace rarada::browser::wire {
struct Artifact;
}

namespace rarada::browser::artifacts {

// Changes a path's owner and group without following a final symbolic link.
using ChownFunc = std::function<base::Expected<void>(const std::string& path, uid_t uid, gid_t gid)>;
// lchown.
base::Expected<void> ChownNoFollow(const std::string& path, uid_t uid, gid_t gid);

// How long a kept run stays.
inline constexpr base::Duration kRetention = std::chrono::hours(168);
// How often KeepSweeping makes a pass.
inline constexpr base::Duration kSweepEvery = std::chrono::hours(1);

// One run directory found in the store.
struct KeptRun {
  std::string name;  // the run id
  base::WallTime mod_time{};
  std::int64_t bytes = 0;  // the regular files directly inside
};

class Store {
 public:
  // `dir` is the artifact directory, `max_mib` its budget.
  Store(std::string dir, std::int64_t max_mib, base::Logger log, ChownFunc chown, base::Clock& clock);

  // The group the kept files are handed to; set once at start, before any
  // run.
  void SetGroup(gid_t gid) { gid_ = gid; }
  const std::string& Dir() const { return dir_; }
  // ".staging" inside the artifact directory.
  std::string StagingDir() const;

  // Copies the artifacts of run `run_id` out of its scratch directory
  // (the trace only when the check had no env variables) and gives the
  // kept ones in kind order. Never fails: trouble is logged and the file,
  // or the run's whole set, is left out.
  std::vector<wire::Artifact> Keep(std::string_view run_id, const std::string& scratch_dir, bool has_env);
  // One retention pass: expired runs, then the oldest while over budget.
  void Sweep();
  // A pass every hour until `ctx` ends; the first one an hour from now.
  void KeepSweeping(const base::Context& ctx);

  // Owner root, group the agent's, then `mode`.
  base::Expected<void> GiveToAgent(const std::string& path, mode_t mode) const;
  // The run directories of the store, oldest first.
  std::vector<KeptRun> KeptRuns() const;

 private:
  void EvictOverBudgetLocked();
  void RemoveRun(const std::string& run_id, std::string_view reason);

  std::string dir_;
  std::int64_t max_mib_;
  base::Logger log_;
  ChownFunc chown_;
  base::Clock& clock_;
  gid_t gid_ = 0;
  // Serialises the move of a run into the store with the eviction after
  // it, and whole sweeps, so neither meets a run half moved.
  std::mutex mu_;
};

// Copies `path` (relative to the open directory `dir_fd`, each element
// looked up without following a link) to `dest` through base::ReplaceFile
// (mode 0600, synced): regular files of 1 to `cap` bytes only, read once
// into the copy and its SHA-256. Gives an Artifact with bytes and sha256
// set; a missing file fails with its ENOENT. A failed copy leaves nothing
// at `dest`.
base::Expected<wire::Artifact> CopyArtifact(int dir_fd, const std::string& path, const std::string& dest,
                                            std::int64_t cap);

}  // namespace rarada::browser::artifacts
