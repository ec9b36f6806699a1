#include "base/task_group.h"

#include <vector>

namespace rarada::base {

TaskGroup::~TaskGroup() {
  {
    std::lock_guard lock(mu_);
    for (Task& task : tasks_) task.thread.request_stop();
  }
  Wait();
}

void TaskGroup::ReapFinishedLocked(std::list<Task>& out) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->finished) out.splice(out.end(), tasks_, it);
    it = next;
  }
}

void TaskGroup::Go(std::function<void()> fn) {
  Go([fn = std::move(fn)](std::stop_token) { fn(); });
}

void TaskGroup::Go(std::function<void(std::stop_token)> fn) {
  std::list<Task> finished;
  {
    std::lock_guard lock(mu_);
    ReapFinishedLocked(finished);
    Task& task = tasks_.emplace_back();
    // The task marks itself finished under mu_, which it can take only after
    // this block has stored its thread.
    task.thread = std::jthread([this, &task, fn = std::move(fn)](std::stop_token stop) {
      fn(std::move(stop));
      std::lock_guard done(mu_);
      task.finished = true;
    });
  }
  // `finished` joins its threads here, outside the lock (they have returned
  // from their function and only need to exit).
}

void TaskGroup::Wait() {
  for (;;) {
    std::list<Task> running;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      running.splice(running.end(), tasks_);
    }
    for (Task& task : running) task.thread.join();
  }
}

void TaskGroup::KeepUntilExit(std::unique_ptr<TaskGroup> group) {
  static std::mutex mu;
  // Never destroyed: destroying it at exit would join the stuck tasks.
  static auto* kept = new std::vector<std::unique_ptr<TaskGroup>>();
  std::lock_guard lock(mu);
  kept->push_back(std::move(group));
}

}  // namespace rarada::base
