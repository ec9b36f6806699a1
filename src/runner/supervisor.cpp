#include "runner/supervisor.h"

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <tuple>

#include "base/fs.h"

namespace rarada::runner {

namespace {

bool Assigned(std::string_view id) { return id.starts_with(kAssignedPrefix); }

// The directory of an assigned check's addon below the state directory,
// each made 0700 when missing; neither may be a link or another user's.
base::Expected<void> ProvideStateDir(const std::string& state_dir, const std::string& name) {
  const base::OwnDirRule rule{"agent", ::geteuid()};
  auto state = base::MakeOwnDir(state_dir, 0700, rule, "create state dir", "state dir");
  if (!state) return base::Fail(state.error());
  auto made = base::MakeOwnDirAt(state->get(), state_dir, name, 0700, rule);
  if (!made) return base::Fail(made.error());
  return {};
}

}  // namespace

Supervisor::~Supervisor() {
  StopSpawning();
  WaitTasks();
}

void Supervisor::Begin(const base::Context& run_ctx, const std::vector<config::Check>& configured) {
  std::lock_guard lock(mu_);
  ctx_ = run_ctx;
  for (const config::Check& check : configured) SpawnLocked(check);
  ReconcileLocked();
}

void Supervisor::Apply(const std::vector<config::Check>& checks) {
  std::lock_guard lock(mu_);
  desired_ = checks;
  if (ctx_) ReconcileLocked();
}

void Supervisor::ReconcileLocked() {
  std::map<std::string, const config::Check*, std::less<>> index;
  std::vector<const config::Check*> order;  // first appearance, last settings
  for (const config::Check& check : desired_) {
    auto [it, fresh] = index.insert_or_assign(check.id, &check);
    if (fresh) order.push_back(&check);
  }
  for (auto it = running_.begin(); it != running_.end();) {
    const std::string_view id = it->first;
    if (!Assigned(id)) {
      ++it;
      continue;
    }
    auto wanted = index.find(id);
    if (wanted != index.end() &&
        FingerprintOf(*wanted->second, env_.clock.Now(), nonce_.fetch_add(1)) == it->second.fingerprint) {
      ++it;
      continue;
    }
    std::string gone(id);
    it->second.cancel();
    it->second.task->Cancel();
    it = running_.erase(it);
    DropPendingLocked(gone);
    if (wanted != index.end()) {
      env_.stats.supervisor_restarts.fetch_add(1, std::memory_order_relaxed);
      env_.log.Info("assignment changed; restarting", {{"check", gone}});
    } else {
      env_.log.Info("assignment removed", {{"check", gone}});
    }
  }
  for (const config::Check* first : order) {
    if (running_.contains(first->id)) continue;
    // A repeated id runs with its last settings, the ones compared above,
    // so an unchanged set never restarts it.
    SpawnLocked(*index.at(first->id));
  }
}

void Supervisor::SpawnLocked(const config::Check& check) {
  // A configured check ends only with the run (the configuration's ids are
  // unique), so it runs under the run's context, at no cost of its own; a
  // server-owned one, which a reconcile may end sooner, gets its own.
  base::Context ctx = *ctx_;
  base::CancelFunc cancel;
  if (Assigned(check.id)) std::tie(ctx, cancel) = base::WithCancel(*ctx_);
  {
    std::lock_guard lock(wg_mu_);
    ++live_;
  }
  const std::string& id = check.id;
  auto task = std::make_shared<CheckTask>(env_, check, ctx, static_cast<CheckTask::Owner&>(*this));
  if (auto old = running_.find(id); old != running_.end()) {
    old->second.cancel();
    old->second.task->Cancel();
    running_.erase(old);  // its key is the old task's id
  }
  Fingerprint print{};
  if (Assigned(id)) print = FingerprintOf(check, env_.clock.Now(), nonce_.fetch_add(1));
  running_.emplace(task->id(), Supervised{std::move(cancel), print, task});
  ProvisionState(check);
  task->Start();
}

void Supervisor::ProvisionState(const config::Check& check) {
  if (!check.assigned) return;
  std::shared_ptr<addon::Addon> addon = env_.registry.Lookup(check.addon);
  if (!addon) return;
  std::string dir = StateDirFor(env_.state_dir, *addon);
  if (dir.empty()) return;
  if (base::Expected<void> made = ProvideStateDir(env_.state_dir, addon->Name()); !made) {
    env_.log.Error("state dir for assignment not created",
                   {{"check", check.id}, {"dir", dir}, {"err", made.error()}});
  }
}

void Supervisor::Reruns(const std::vector<std::string>& ids) {
  std::lock_guard lock(mu_);
  std::set<std::string> listed(ids.begin(), ids.end());
  for (auto it = reruns_.begin(); it != reruns_.end();) {
    if (listed.contains(it->first)) {
      ++it;
    } else if (it->second.pending) {
      it->second.gapped = true;
      ++it;
    } else {
      it = reruns_.erase(it);
    }
  }
  for (const std::string& id : listed) KickLocked(id);
}

void Supervisor::KickLocked(const std::string& id) {
  if (!Assigned(id)) return;
  if (auto state = reruns_.find(id); state != reruns_.end()) {
    state->second.gapped = false;  // a listing already served or in hand
    return;
  }
  auto entry = running_.find(id);
  if (entry == running_.end()) {
    env_.log.Info("rerun dropped: assignment not held", {{"check", id}});
    return;
  }
  if (!entry->second.task->Kick()) {
    env_.log.Error("rerun dropped: kick already queued", {{"check", id}});
    return;
  }
  reruns_[id] = RerunState{true, false};
}

void Supervisor::DropPendingLocked(const std::string& id) {
  auto state = reruns_.find(id);
  if (state != reruns_.end() && state->second.pending) reruns_.erase(state);
}

void Supervisor::RerunDone(const CheckTask& task) {
  const std::string& id = task.id();
  std::lock_guard lock(mu_);
  auto entry = running_.find(id);
  if (entry == running_.end() || entry->second.task.get() != &task) return;  // a replacement runs now
  auto state = reruns_.find(id);
  if (state == reruns_.end() || !state->second.pending) return;
  if (state->second.gapped) {
    reruns_.erase(state);  // a later listing asks afresh
  } else {
    state->second.pending = false;  // served for this unbroken listing
  }
}

void Supervisor::StopSpawning() {
  std::map<std::string_view, Supervised, std::less<>> running;
  {
    std::lock_guard lock(mu_);
    ctx_.reset();
    for (auto& [id, entry] : running_) {
      entry.cancel();
      entry.task->Cancel();
    }
    running = std::move(running_);
    running_.clear();
    reruns_.clear();
  }
  // The records go outside the lock: dropping the last hold on a task
  // waits for a beat of it still running on another thread.
}

void Supervisor::WaitTasks() {
  std::unique_lock lock(wg_mu_);
  wg_cv_.wait(lock, [this] { return live_ == 0; });
}

void Supervisor::TaskEnded() {
  std::lock_guard lock(wg_mu_);
  if (--live_ == 0) wg_cv_.notify_all();
}

}  // namespace rarada::runner
