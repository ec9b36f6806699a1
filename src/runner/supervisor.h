// The supervisor: which check tasks run. It spawns the configured checks at
// start, keeps the server-owned set in step with what the poller last
// applied (restarting a check only when its fingerprint changed), passes on
// the server's rerun requests at most once per unbroken listing, and
// cancels everything when the runner stops.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "config/config.h"
#include "runner/check_task.h"
#include "runner/fingerprint.h"

namespace rarada::runner {

// Ids of server-owned checks begin so; configured ids never do.
inline constexpr std::string_view kAssignedPrefix = "asg_";

class Supervisor final : private CheckTask::Owner {
 public:
  explicit Supervisor(CheckEnv& env) : env_(env) {}
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Spawns `configured` in order, then the held server-owned set, under
  // `run_ctx`; from now on Apply spawns at once.
  void Begin(const base::Context& run_ctx, const std::vector<config::Check>& configured);
  // The whole server-owned set; only stored before Begin and once stopping.
  void Apply(const std::vector<config::Check>& checks);
  void Reruns(const std::vector<std::string>& ids);
  // Spawns nothing more and cancels every task.
  void StopSpawning();
  // Until every task spawned so far has ended.
  void WaitTasks();

 private:
  struct Supervised {
    base::CancelFunc cancel;  // empty for a configured check
    // Of a server-owned check only: a reconcile never compares a
    // configured one's.
    Fingerprint fingerprint{};
    std::shared_ptr<CheckTask> task;
  };
  struct RerunState {
    bool pending = false;  // kicked, its run not finished
    bool gapped = false;   // the server stopped listing it meanwhile
  };

  void SpawnLocked(const config::Check& check);
  void ReconcileLocked();
  void KickLocked(const std::string& id);
  void DropPendingLocked(const std::string& id);
  void ProvisionState(const config::Check& check);
  // CheckTask::Owner.
  void RerunDone(const CheckTask& task) override;
  void TaskEnded() override;

  CheckEnv& env_;
  std::atomic<std::uint64_t> nonce_{0};

  std::mutex mu_;
  std::optional<base::Context> ctx_;
  // Keyed by each task's own id, which lives as long as its entry holds it.
  std::map<std::string_view, Supervised, std::less<>> running_;
  std::vector<config::Check> desired_;
  std::map<std::string, RerunState> reruns_;

  // The group of check tasks. Its own lock, as a task may end while the
  // supervisor's is held (its Cancel, called under it, ends it at once).
  std::mutex wg_mu_;
  std::condition_variable wg_cv_;
  std::int64_t live_ = 0;
};

}  // namespace rarada::runner
