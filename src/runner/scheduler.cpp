#include "runner/scheduler.h"

#include <sys/prctl.h>

#include <algorithm>
#include <chrono>

#include "base/memory.h"
#include "base/timer_queue.h"

namespace rarada::runner {

namespace {

// Watchers kept at once: one for the earliest beat and one for the next, so
// the watcher that wakes can run its check at once.
constexpr std::size_t kWatchers = 2;

// As the system clock's timer thread: beats due within a millisecond of
// each other share one wake-up.
constexpr std::chrono::nanoseconds kTimerSlack = std::chrono::milliseconds(1);

// A worker that goes to wait this long after a run or a beat first gives
// back the stack pages the work went down to: with long intervals the
// workers wait far longer than they run.
constexpr base::Duration kStackBackAfter = std::chrono::seconds(1);

}  // namespace

Scheduler::Scheduler(std::size_t slots, base::Clock& clock, Stats& stats, base::Duration retire_after)
    : slots_(std::max<std::size_t>(slots, 1)),
      max_workers_(2 * slots_),
      retire_after_(retire_after),
      clock_(clock),
      stats_(stats),
      beats_(clock.NewCallQueue()),
      mu_(beats_->mu) {}

Scheduler::~Scheduler() { Stop(); }

base::ScheduledCall Scheduler::ScheduleAt(base::MonoTime when, std::function<void()> fn, const Job* owner) {
  Wake wake;  // given after mu_ is released
  std::lock_guard lock(mu_);
  if (stopping_) return {};
  base::ScheduledCall call = beats_->AddLocked(when, std::move(fn), owner, /*reusable=*/true);
  if (base::Sleeper* sleeper = CoverLocked(when)) wake = Wake(sleeper);
  return call;
}

Scheduler::Wake Scheduler::Enqueue(std::shared_ptr<Job> job) {
  std::lock_guard lock(mu_);
  if (stopping_ || job->held_) return Wake();
  stats_.QueueEnter();
  job->enqueued_at_ = clock_.MonoNow();
  PushBackLocked(std::move(job));
  // Given after mu_ is released, like every wake-up: the woken worker's
  // first act is to take mu_.
  return Wake(SendWorkerLocked());
}

void Scheduler::StartWorkerLocked() {
  ++sent_workers_;
  ++threads_;
  // A retired worker's place is taken again, so the list stays within the
  // pool's bound however often it shrinks and grows.
  auto place = std::find_if(workers_.begin(), workers_.end(), [](const Worker& w) { return w.retired; });
  if (place == workers_.end()) {
    workers_.emplace_back();
    place = std::prev(workers_.end());
  } else {
    // Its thread gave mu_ up on its way out: the join does not wait on us.
    place->thread.join();
    place->retired = false;
    place->sent = false;
    place->watch.reset();
  }
  Worker& w = *place;
  w.thread = std::jthread([this, &w](std::stop_token stop) { Work(std::move(stop), w); });
}

base::Sleeper* Scheduler::SendWorkerLocked() {
  // The worker already on its way takes the head and sends the next; with
  // every slot held, the next release sends one.
  if (sent_workers_ > 0 || running_ >= slots_) return nullptr;
  if (base::Sleeper* sleeper = SendIdleLocked()) return sleeper;
  // None idle: every started worker is busy, and it comes back to the
  // queue when its run ends.
  if (threads_ < max_workers_) StartWorkerLocked();
  return nullptr;
}

base::Sleeper* Scheduler::SendIdleLocked() {
  if (idle_.empty()) return nullptr;
  auto pick = std::find_if(idle_.begin(), idle_.end(), [](const Worker* w) { return !w->watch; });
  if (pick == idle_.end()) {
    pick = std::max_element(idle_.begin(), idle_.end(),
                            [](const Worker* a, const Worker* b) { return *a->watch < *b->watch; });
  }
  Worker* w = *pick;
  idle_.erase(pick);
  w->sent = true;
  ++sent_workers_;
  return &w->sleeper;
}

base::Sleeper* Scheduler::CoverLocked(base::MonoTime when) {
  if (stopping_ || sent_workers_ > 0) return nullptr;  // one on its way looks first
  for (const Worker* w : idle_) {
    if (w->watch && *w->watch <= when) return nullptr;
  }
  if (base::Sleeper* sleeper = SendIdleLocked()) return sleeper;
  // Every started worker is busy: the first back covers it, unless the pool
  // may still grow.
  if (threads_ < max_workers_) StartWorkerLocked();
  return nullptr;
}

std::optional<base::MonoTime> Scheduler::WatchTargetLocked() const {
  std::optional<base::MonoTime> first = beats_->NextDueLocked();
  if (!first) return std::nullopt;
  std::size_t watchers = 0;
  std::optional<base::MonoTime> last;
  bool covered = false;
  for (const Worker* w : idle_) {
    if (!w->watch) continue;
    ++watchers;
    if (*w->watch <= *first) covered = true;
    if (!last || *w->watch > *last) last = w->watch;
  }
  if (!covered) return first;
  if (watchers >= kWatchers) return std::nullopt;
  // Beats within the timer slack of the last watched one are due when its
  // watcher wakes, which then takes them all: a watcher of its own there
  // would only wake beside it.
  return beats_->NextDueAfterLocked(*last + kTimerSlack);
}

bool Scheduler::Withdraw(Job& job) {
  std::lock_guard lock(mu_);
  if (!job.held_) return false;
  // The caller holds the job, so the queue's hold is never its last.
  UnlinkLocked(job);
  stats_.QueueLeave();
  return true;
}

void Scheduler::PushBackLocked(std::shared_ptr<Job> job) {
  Job& j = *job;
  j.held_ = std::move(job);
  queue_.PushBack(j);
}

void Scheduler::UnlinkLocked(Job& job) {
  queue_.Remove(job);
  job.held_.reset();
}

std::shared_ptr<Scheduler::Job> Scheduler::PopFrontLocked() {
  std::shared_ptr<Job> job = std::move(queue_.front()->held_);
  UnlinkLocked(*job);
  return job;
}

void Scheduler::Stop() {
  std::vector<Worker*> workers;
  std::vector<std::shared_ptr<Job>> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    beats_->CloseLocked();
    // Asked under mu_, so a worker that has not yet said it sleeps sees the
    // stop before it does, and one that has is woken by its stop callback.
    for (Worker& w : workers_) {
      if (w.thread.joinable()) {
        w.thread.request_stop();
        workers.push_back(&w);
      }
    }
    while (!queue_.empty()) {
      dropped.push_back(PopFrontLocked());
      stats_.QueueLeave();
    }
  }
  dropped.clear();  // a job's last hold may go with it: outside mu_
  for (Worker* w : workers) w->thread.join();
  std::lock_guard lock(mu_);
  threads_ = 0;
}

std::size_t Scheduler::Threads() {
  std::lock_guard lock(mu_);
  return threads_;
}

Scheduler::Slot::Slot(Scheduler& scheduler) : scheduler_(scheduler) { ++scheduler_.running_; }

// Still held at the end of the run: its worker, back on its way, takes the
// next run itself, so no other is sent for it.
Scheduler::Slot::~Slot() {
  if (held_) --scheduler_.running_;
}

void Scheduler::Slot::Release() {
  if (!held_) return;
  held_ = false;
  scheduler_.ReleaseSlot();
}

void Scheduler::ReleaseSlot() {
  Wake next;  // given after mu_ is released
  std::lock_guard lock(mu_);
  --running_;
  if (!queue_.empty()) next = Wake(SendWorkerLocked());
}

void Scheduler::OnItsWay::Leave() {
  if (std::exchange(held_, false)) --scheduler_.sent_workers_;
}

void Scheduler::OnItsWay::Return() {
  if (!std::exchange(held_, true)) ++scheduler_.sent_workers_;
}

void Scheduler::Work(std::stop_token stop, Worker& me) {
  const std::stop_callback wake_on_stop(stop, [&me] { me.sleeper.Wake(); });
  // Best effort: without it beats only wake closer to their time.
  (void)::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(kTimerSlack.count()), 0, 0, 0);
  std::unique_lock lock(mu_);
  OnItsWay on_its_way(*this);  // started on its way; given back, under mu_, as it leaves
  bool worked = false;         // since this worker last waited
  while (!stop.stop_requested()) {
    // Due beats first: each only queues its run, which this worker then
    // takes itself, as it is still on its way.
    if (RunDueBeat(lock) || TakeRun(lock, on_its_way)) {
      worked = true;
      continue;
    }
    if (!Idle(lock, stop, me, std::exchange(worked, false), on_its_way)) return;
  }
}

bool Scheduler::RunDueBeat(std::unique_lock<std::mutex>& lock) {
  base::detail::TimerQueue::Node node = beats_->ExtractDueLocked(clock_.MonoNow());
  if (!node) return false;
  // In hand until it is back in the queue or done, with mu_ held.
  struct Settle {
    base::detail::TimerQueue& beats;
    ~Settle() { beats.SettleLocked(); }
  } const settle{*beats_};
  std::shared_ptr<base::detail::ScheduledEntry> beat = node.mapped();
  lock.unlock();
  const bool again = beat->RunOnce();
  lock.lock();
  if (again && !stopping_) {
    beat.reset();  // the node holds it
    PutBackLocked(lock, std::move(node));
    return true;
  }
  // Its last run, or the scheduler stops: the beat is done, and what its
  // call held goes outside mu_.
  if (again) beat->Finish();
  lock.unlock();
  node = {};
  beat.reset();
  lock.lock();
  return true;
}

void Scheduler::PutBackLocked(std::unique_lock<std::mutex>& lock, base::detail::TimerQueue::Node node) {
  // A check's next beat: the same entry goes back in its node, so a beat
  // costs no allocation. Reopened under mu_, so a stopper that waited for
  // this run finds it queued and takes it out again.
  base::detail::ScheduledEntry& beat = *node.mapped();
  const base::MonoTime when = *beat.again;
  beats_->ReinsertLocked(std::move(node), when);
  beat.Reopen();
  if (base::Sleeper* cover = CoverLocked(when)) {
    lock.unlock();
    cover->Wake();
    lock.lock();
  }
}

bool Scheduler::TakeRun(std::unique_lock<std::mutex>& lock, OnItsWay& on_its_way) {
  if (queue_.empty() || running_ >= slots_) return false;
  std::shared_ptr<Job> job = PopFrontLocked();
  stats_.QueueLeave();
  Slot slot(*this);
  on_its_way.Leave();
  Wake next = !queue_.empty() ? Wake(SendWorkerLocked()) : Wake();
  // Leaving for a run that may be long: the earliest beat keeps a watcher,
  // unless it is this run's own; then this worker is back for it when the
  // run ends in time, and a late one only finds the run done.
  std::optional<base::MonoTime> first = beats_->NextDueNotOfLocked(job.get());
  Wake cover = first ? Wake(CoverLocked(*first)) : Wake();
  const base::Duration waited = clock_.MonoNow() - job->enqueued_at_;
  lock.unlock();
  next = Wake();  // the workers sent wake now that mu_ is free
  cover = Wake();
  job->RunInSlot(waited, slot);
  job.reset();
  lock.lock();
  on_its_way.Return();  // back, and on its way again
  return true;
}

bool Scheduler::Idle(std::unique_lock<std::mutex>& lock, const std::stop_token& stop, Worker& me, bool worked,
                     OnItsWay& on_its_way) {
  on_its_way.Leave();
  me.watch = WatchTargetLocked();
  // With no beat to watch it sleeps until sent or until it may leave: so
  // the pool a start-up burst grew does not stay, and the next burst starts
  // threads again.
  const base::MonoTime until = me.watch ? *me.watch : base::AddSaturating(clock_.MonoNow(), retire_after_);
  const bool give_back_stack = worked && until - clock_.MonoNow() >= kStackBackAfter;
  me.sent = false;
  idle_.push_back(&me);
  SleepIdle(lock, stop, me, until, give_back_stack);
  if (std::exchange(me.sent, false)) {
    on_its_way.Sent();  // counted by the sender
  } else {
    // Its beat's time (or the stop): out of the idle list by itself.
    std::erase(idle_, &me);
    if (!me.watch && !stop.stop_requested() && !WatchTargetLocked()) {
      // Long idle, and every beat has a watcher without it.
      me.retired = true;
      --threads_;
      return false;
    }
    on_its_way.Return();
  }
  me.watch.reset();
  return true;
}

void Scheduler::SleepIdle(std::unique_lock<std::mutex>& lock, const std::stop_token& stop, Worker& me,
                          base::MonoTime until, bool give_back_stack) {
  // Sent, stopped or at its time; a wake-up meant for an earlier sleep
  // finds none of them and sleeps on.
  for (;;) {
    me.sleeper.Prepare();
    lock.unlock();
    if (std::exchange(give_back_stack, false)) base::ReturnUnusedStack();
    me.sleeper.Sleep(clock_, until);
    lock.lock();
    if (me.sent || stop.stop_requested() || clock_.MonoNow() >= until) return;
  }
}

}  // namespace rarada::runner
