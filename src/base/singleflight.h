// Duplicate-call suppression: concurrent calls with the same key share one
// execution and its outcome.
//
// The first caller of Do for a key runs fn on its own thread; callers that
// arrive with the same key while it runs wait for it and get a copy of its
// result (shared is set for them). Once the call has finished, the next Do of
// that key runs fn again: nothing is cached.
//
// Threads: every member is safe from any thread. fn runs without the group's
// lock held, so it may use other groups or other keys of this one; calling Do
// of its own key from inside fn deadlocks.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"

namespace vorlan::base {

template <class T>
class SingleFlight {
 public:
  Result<T> Do(const std::string& key, const std::function<Result<T>()>& fn, bool* shared = nullptr) {
    std::shared_ptr<Call> call;
    {
      std::unique_lock lock(mu_);
      auto it = calls_.find(key);
      if (it != calls_.end()) {
        call = it->second;
        ++call->waiters;
        call->cv.wait(lock, [&] { return call->result.has_value(); });
        if (shared) *shared = true;
        return *call->result;
      }
      call = std::make_shared<Call>();
      calls_[key] = call;
    }
    std::optional<Result<T>> result;
    try {
      result = fn();
    } catch (...) {
      result = Fail("singleflight: the call threw");
    }
    {
      std::lock_guard lock(mu_);
      call->result = *result;
      calls_.erase(key);
    }
    call->cv.notify_all();
    if (shared) *shared = call->waiters > 0;
    return std::move(*result);
  }

  // Callers waiting on key's running call (for tests that line callers up).
  int Waiters(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = calls_.find(key);
    return it == calls_.end() ? 0 : it->second->waiters;
  }

 private:
  struct Call {
    std::condition_variable cv;
    std::optional<Result<T>> result;  // guarded by the group's mu_
    int waiters = 0;                  // guarded by the group's mu_
  };

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Call>> calls_;  // guarded by mu_
};

}  // namespace vorlan::base
