// A group of tasks that may outlive the call that started them, each on a
// thread of its own (a sign-in's serving and time-out tasks, background
// refreshes and checks, a server's shut-down). Stopping wakes every sleeper
// and ends the group's context, which a task's own long waits (a model call,
// a download) watch; StopAndJoin then joins every task, one a task started
// while it ended included.
//
// Threads: every member may be called from any thread, but StopAndJoin and
// the destructor not from one of the group's own tasks. mu_ guards stopping_
// and tasks_; no task runs under it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"

namespace vorlan::base {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { StopAndJoin(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a thread of its own; the threads of tasks that have ended
  // are joined first. A group that is stopping still runs fn (its sleeps
  // return at once).
  void Go(std::function<void()> fn);
  // Sleeps d; false when the group is stopping first (or already).
  bool Sleep(Duration d);
  // Done once the group is stopping: a task makes the contexts of its long
  // waits from it, so that StopAndJoin does not wait them out.
  const Context& Stopping() const { return stop_.first; }
  void StopAndJoin();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;    // guarded by mu_
  std::vector<Task> tasks_;  // guarded by mu_
  const std::pair<Context, CancelFunc> stop_ = WithCancel(Context::Background());
};

}  // namespace vorlan::base
