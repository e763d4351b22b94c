/*
 * Runs each function on its own thread and keeps the threads in one list under a mutex; finished
 * ones are joined at the next start, the rest at the stop, which also wakes sleepers.
 */
#include "base/task_group.h"

namespace vorlan::base {

void TaskGroup::Go(std::function<void()> fn) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(it->thread));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back({std::thread([fn = std::move(fn), done] {
                        fn();
                        done->store(true);
                      }),
                      done});
  }
  for (auto& t : finished) t.join();
}

// True after the full wait, false once stopping, at once if that was already set.
bool TaskGroup::Sleep(Duration d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [&] { return stopping_; });
}

void TaskGroup::StopAndJoin() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock, so a sleeper between its check and its wait can't miss the notify.
    stopping_ = true;
  }
  cv_.notify_all();
  stop_.second();
  // A joined task may have started another (a finish starts the server's
  // shut-down): join until none is left.
  while (true) {
    std::vector<Task> batch;
    {
      std::lock_guard lock(mu_);
      // Taken out under the lock but joined without it: a running task may need the mutex to start
      // another or sleep.
      batch.swap(tasks_);
    }
    if (batch.empty()) return;
    for (auto& t : batch) {
      if (t.thread.joinable()) t.thread.join();
    }
  }
}

}  // namespace vorlan::base
