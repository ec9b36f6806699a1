// A group of threads owned together: Go starts one, Wait joins them all, and
// the destructor joins whatever is still running, so no task outlives the
// object that started it.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace rarada::base {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `fn` on a new thread. Threads of tasks that have finished are
  // joined here too, so a long-lived group does not pile them up.
  void Go(std::function<void()> fn);
  // The same, with the thread's stop token (requested when the group is
  // destroyed, before joining).
  void Go(std::function<void(std::stop_token)> fn);

  // Joins every task started so far, including tasks those tasks start.
  // Never call it from one of the group's own tasks.
  void Wait();

  // For a group whose tasks may be stuck in a call the kernel never returns
  // from (an open on a dead hard mount): kept, never joined, until the
  // process ends, so that its owner's end (and the agent's stop) does not
  // wait for them. The one way a task may outlive its owner.
  static void KeepUntilExit(std::unique_ptr<TaskGroup> group);

 private:
  struct Task {
    std::jthread thread;
    bool finished = false;
  };
  void ReapFinishedLocked(std::list<Task>& out);

  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace rarada::base
