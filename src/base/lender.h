// Lending an object to other threads without letting them keep it alive.
//
// A Lender holds the owning pointer and hands out shared_ptrs that share
// one count of their own and own nothing: a thread that copies one keeps the
// object in use, never alive. Recall drops the lender's own copy and waits
// until every lent copy has gone (a weak_ptr made from one then fails to
// lock), so the owner can release the object on the thread that recalled
// it. An object whose destructor must run on one thread (a window shell and
// its toolkit objects, say) is handed out this way.
//
// Threads: Lend and the lent copies may be used from any thread; Recall
// from one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace vorlan::base {

template <typename T>
class Lender {
 public:
  explicit Lender(std::shared_ptr<T> owner) : owner_(std::move(owner)), state_(std::make_shared<State>()) {
    if (owner_) {
      lent_ = std::shared_ptr<T>(owner_.get(), [state = state_](T*) {
        std::lock_guard lock(state->mu);
        state->back = true;
        state->cv.notify_all();
      });
    }
  }
  Lender(const Lender&) = delete;
  Lender& operator=(const Lender&) = delete;

  // The lent pointer; null once recalled or when nothing was lent.
  std::shared_ptr<T> Lend() const {
    std::lock_guard lock(state_->mu);
    return lent_;
  }

  // Drops the lender's copy and waits up to limit for the others. True when
  // every lent copy has gone: the owning pointer is then the only way to the
  // object. False leaves it in use by another thread, and the owner must not
  // release it.
  bool Recall(std::chrono::milliseconds limit) {
    std::shared_ptr<T> mine;
    {
      std::lock_guard lock(state_->mu);
      mine = std::move(lent_);
    }
    mine.reset();
    std::unique_lock lock(state_->mu);
    return !owner_ || state_->cv.wait_for(lock, limit, [&] { return state_->back; });
  }

  // Hands over the owning pointer, to be released where the caller is; call
  // it once Recall has said every lent copy came back.
  std::shared_ptr<T> TakeOwner() { return std::move(owner_); }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool back = false;  // every lent copy has gone
  };
  std::shared_ptr<T> owner_;
  std::shared_ptr<State> state_;
  std::shared_ptr<T> lent_;  // guarded by state_->mu
};

}  // namespace vorlan::base
