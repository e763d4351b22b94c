// A Go-like channel between threads.
//
// Channel<T> is a multi-producer, multi-consumer FIFO queue. Capacity 0 means
// unbounded (unlike Go, where 0 is a rendezvous); otherwise Send blocks while
// the channel holds capacity items. Close wakes every waiter: senders then
// fail with kChannelClosed, receivers drain what is left and then fail with
// kChannelClosed. Blocking calls also end when their Context is done.
//
// ReadyFd gives an eventfd that is readable exactly while an item waits or the
// channel is closed, for poll() loops that also watch PTYs and sockets; the
// channel keeps it in step, so never read from or close it.
//
// Every member is safe to call from any thread. Waiting uses condition
// variables on one internal lock; the lock guards the queue, the closed flag
// and the eventfd's level.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace vorlan::base {

// Inline so the header alone defines the one sentinel object.
inline const Error kChannelClosed("channel closed");

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : s_(std::make_shared<State>(capacity)) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // False when full or closed; the value is dropped then.
  bool TrySend(T v) {
    std::lock_guard lock(s_->mu);
    if (s_->closed || s_->Full()) return false;
    s_->Push(std::move(v));
    return true;
  }

  // Blocks while full. Fails with the context's error or kChannelClosed.
  Result<void> Send(const Context& ctx, T v) {
    {
      std::lock_guard lock(s_->mu);
      if (s_->closed) return Fail(kChannelClosed);
      if (!s_->Full()) {
        s_->Push(std::move(v));
        return Ok();
      }
    }
    // Registered before locking: AfterDone runs the waker at once when ctx is
    // already done, and the waker takes the lock.
    auto wake = ctx.AfterDone(Waker(&State::not_full));
    std::unique_lock lock(s_->mu);
    for (;;) {
      if (s_->closed) return Fail(kChannelClosed);
      if (!s_->Full()) {
        s_->Push(std::move(v));
        return Ok();
      }
      if (auto err = ctx.Err()) return Fail(*err);
      s_->not_full.wait(lock);
    }
  }

  std::optional<T> TryReceive() {
    std::lock_guard lock(s_->mu);
    if (s_->queue.empty()) return std::nullopt;
    return s_->Pop();
  }

  // Blocks until an item comes. Fails with the context's error, or with
  // kChannelClosed once the channel is closed and drained.
  Result<T> Receive(const Context& ctx) {
    {
      std::lock_guard lock(s_->mu);
      if (!s_->queue.empty()) return s_->Pop();
      if (s_->closed) return Fail(kChannelClosed);
    }
    auto wake = ctx.AfterDone(Waker(&State::not_empty));
    std::unique_lock lock(s_->mu);
    for (;;) {
      if (!s_->queue.empty()) return s_->Pop();
      if (s_->closed) return Fail(kChannelClosed);
      if (auto err = ctx.Err()) return Fail(*err);
      s_->not_empty.wait(lock);
    }
  }

  // nullopt on timeout, or once closed and drained.
  std::optional<T> ReceiveFor(Duration real_timeout) {
    // Capped: the standard library adds the timeout to now() unchecked.
    real_timeout = std::min<Duration>(real_timeout, std::chrono::hours(24 * 365 * 100));
    std::unique_lock lock(s_->mu);
    s_->not_empty.wait_for(lock, real_timeout, [&] { return !s_->queue.empty() || s_->closed; });
    if (s_->queue.empty()) return std::nullopt;
    return s_->Pop();
  }

  void Close() {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return;
    s_->closed = true;
    s_->SyncFd();
    s_->not_empty.notify_all();
    s_->not_full.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(s_->mu);
    return s_->closed;
  }

  size_t Size() const {
    std::lock_guard lock(s_->mu);
    return s_->queue.size();
  }

  size_t Capacity() const { return s_->capacity; }

  // -1 when the eventfd cannot be made (errno says why).
  int ReadyFd() {
    std::lock_guard lock(s_->mu);
    if (s_->fd < 0) {
      s_->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      s_->signaled = false;
      s_->SyncFd();
    }
    return s_->fd;
  }

 private:
  // Shared with context wakers, which may still be running on another thread
  // when the channel itself is gone.
  struct State {
    explicit State(size_t cap) : capacity(cap) {}
    ~State() {
      if (fd >= 0) ::close(fd);
    }

    bool Full() const { return capacity != 0 && queue.size() >= capacity; }

    void Push(T v) {
      queue.push_back(std::move(v));
      SyncFd();
      not_empty.notify_one();
    }

    T Pop() {
      T v = std::move(queue.front());
      queue.pop_front();
      SyncFd();
      not_full.notify_one();
      return v;
    }

    // Keeps the eventfd's level equal to "an item waits or closed".
    void SyncFd() {
      if (fd < 0) return;
      bool want = closed || !queue.empty();
      if (want == signaled) return;
      if (want) {
        uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
      } else {
        uint64_t drained;
        (void)!::read(fd, &drained, sizeof drained);
      }
      signaled = want;
    }

    const size_t capacity;
    mutable std::mutex mu;
    // Guarded by mu:
    std::deque<T> queue;
    bool closed = false;
    int fd = -1;
    bool signaled = false;  // whether fd currently reads as ready
    std::condition_variable not_empty;
    std::condition_variable not_full;
  };

  std::function<void()> Waker(std::condition_variable State::*cv) {
    return [s = s_, cv] {
      // Taking the lock orders this wake after a waiter's last look at ctx.
      std::lock_guard lock(s->mu);
      ((*s).*cv).notify_all();
    };
  }

  std::shared_ptr<State> s_;
};

}  // namespace vorlan::base
