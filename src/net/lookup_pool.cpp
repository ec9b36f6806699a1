#include "net/lookup_pool.h"

#include <system_error>

namespace rarada::net {

LookupPool::LookupPool(std::size_t workers, std::size_t queued)
    : max_workers_(workers == 0 ? 1 : workers), max_queued_(queued) {}

LookupPool::~LookupPool() {
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(mu_);
    queue_.clear();
    workers = std::move(workers_);
  }
  for (std::jthread& worker : workers) worker.request_stop();
  wake_.notify_all();
  // The jthreads join as they go out of scope.
}

bool LookupPool::TrySubmit(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (busy_ + queue_.size() >= max_workers_ + max_queued_) return false;
  queue_.push_back(std::move(job));
  if (idle_ < queue_.size() && workers_.size() < max_workers_) {
    try {
      workers_.emplace_back([this](const std::stop_token& stop) { Work(stop); });
    } catch (const std::system_error&) {
      // No thread to be had: the job may still wait for a running one.
      if (workers_.empty()) {
        queue_.pop_back();
        return false;
      }
    }
  }
  wake_.notify_one();
  return true;
}

void LookupPool::Work(const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    const bool woken = wake_.wait(lock, stop, [this] { return !queue_.empty(); });
    --idle_;
    if (!woken) return;
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    job();
    job = nullptr;  // whatever it holds is released outside the lock
    lock.lock();
    --busy_;
  }
}

LookupPool& SystemLookupPool() {
  static LookupPool* const pool = new LookupPool(kLookupWorkers, kLookupQueued);
  return *pool;
}

}  // namespace rarada::net
