#include "base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace vorlan::base {

const Error kCanceled("context canceled");
const Error kDeadlineExceeded("context deadline exceeded");

namespace context_internal {

// The done state of a cancelable context (or of a background, which never
// ends). Value contexts share their parent's.
struct CancelState : std::enable_shared_from_this<CancelState> {
  explicit CancelState(bool never_done) : never(never_done) {}
  ~CancelState() {
    // An unreachable context's deadline timer would otherwise sit in the
    // clock's queue until it falls due.
    if (timer) timer->Stop();
    if (fd >= 0) ::close(fd);
  }

  // Ends the state with err unless it has ended already, then runs the
  // callbacks (children first registered first) outside the lock.
  void Cancel(const Error& e) {
    std::map<uint64_t, std::function<void(const Error&)>> run;
    std::shared_ptr<TimerHandle> old_timer, old_parent;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = e;
      ended.store(true, std::memory_order_release);
      run.swap(callbacks);
      old_timer = std::move(timer);
      old_parent = std::move(parent_registration);
      if (fd >= 0) Signal();
      done.notify_all();
    }
    if (old_timer) old_timer->Stop();
    // Releases this state from its parent (a no-op when the parent is the one
    // cancelling us: it has taken its callbacks already).
    if (old_parent) old_parent->Stop();
    for (auto& [id, fn] : run) fn(e);
  }

  // Registers fn; runs it at once (outside the lock) when already done.
  std::shared_ptr<TimerHandle> Register(std::function<void(const Error&)> fn);

  void Signal() {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }

  const bool never;
  mutable std::mutex mu;
  // Guarded by mu:
  std::optional<Error> err;
  // Mirrors err.has_value() so IsDone, polled on hot paths, takes no lock.
  std::atomic<bool> ended{false};
  uint64_t next_id = 0;
  std::map<uint64_t, std::function<void(const Error&)>> callbacks;
  int fd = -1;
  std::shared_ptr<TimerHandle> timer;                // the deadline timer, until done
  std::shared_ptr<TimerHandle> parent_registration;  // our entry in the parent, until done
  mutable std::condition_variable done;
};

namespace {

class Registration : public TimerHandle {
 public:
  Registration(std::weak_ptr<CancelState> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  ~Registration() override { Stop(); }

  bool Stop() override {
    auto state = state_.lock();
    if (!state) return false;
    std::function<void(const Error&)> dropped;  // destroyed after the lock is released
    std::lock_guard lock(state->mu);
    auto it = state->callbacks.find(id_);
    if (it == state->callbacks.end()) return false;
    dropped = std::move(it->second);
    state->callbacks.erase(it);
    return true;
  }

 private:
  std::weak_ptr<CancelState> state_;
  uint64_t id_;
};

// For a callback that can never run (background) or has run already.
class SpentRegistration : public TimerHandle {
 public:
  explicit SpentRegistration(bool pending) : pending_(pending) {}
  bool Stop() override { return pending_.exchange(false); }

 private:
  std::atomic<bool> pending_;
};

}  // namespace

std::shared_ptr<TimerHandle> CancelState::Register(std::function<void(const Error&)> fn) {
  if (never) return std::make_shared<SpentRegistration>(true);
  std::optional<Error> already;
  {
    std::lock_guard lock(mu);
    if (!err) {
      uint64_t id = next_id++;
      callbacks.emplace(id, std::move(fn));
      return std::make_shared<Registration>(weak_from_this(), id);
    }
    already = err;
  }
  fn(*already);
  return std::make_shared<SpentRegistration>(false);
}

// Immutable once made; a chain up to a background.
struct Node {
  std::shared_ptr<const Node> parent;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<CancelState> cancel;
  std::optional<TimePoint> deadline;  // the nearest in the chain
  bool has_value = false;
  const void* key = nullptr;
  std::any value;
};

}  // namespace context_internal

using context_internal::CancelState;
using context_internal::Node;

struct ContextFactory {
  static Context Make(std::shared_ptr<const Node> node) { return Context(std::move(node)); }
  static const std::shared_ptr<const Node>& NodeOf(const Context& ctx) { return ctx.node_; }
};

namespace {

std::shared_ptr<const Node> MakeBackground(std::shared_ptr<Clock> clock) {
  auto node = std::make_shared<Node>();
  node->clock = std::move(clock);
  node->cancel = std::make_shared<CancelState>(/*never_done=*/true);
  return node;
}

const std::shared_ptr<const Node>& RealBackground() {
  // Never destroyed, so contexts made by threads still running at exit stay
  // valid.
  static auto* node = new std::shared_ptr<const Node>(MakeBackground(RealClock()));
  return *node;
}

std::pair<Context, CancelFunc> Derive(const Context& parent,
                                      std::optional<TimePoint> own_deadline) {
  const auto& pnode = ContextFactory::NodeOf(parent);
  auto node = std::make_shared<Node>();
  node->parent = pnode;
  node->clock = pnode->clock;
  node->deadline = own_deadline ? own_deadline : pnode->deadline;
  auto state = std::make_shared<CancelState>(/*never_done=*/false);
  node->cancel = state;

  // The parent holds the child only weakly: a child nobody can reach any more
  // need not be cancelled, and its registration goes with it.
  std::weak_ptr<CancelState> weak = state;
  auto reg = pnode->cancel->Register([weak](const Error& e) {
    if (auto s = weak.lock()) s->Cancel(e);
  });
  {
    std::lock_guard lock(state->mu);
    if (!state->err) state->parent_registration = std::move(reg);
  }
  // reg, when still set, is our spent registration in an ended parent;
  // dropping it here is harmless.

  if (own_deadline) {
    auto& clock = *node->clock;
    auto left = *own_deadline - clock.Now();
    if (left <= Duration::zero()) {
      state->Cancel(kDeadlineExceeded);
    } else {
      auto timer = clock.AfterFunc(std::chrono::duration_cast<Duration>(left), [weak] {
        if (auto s = weak.lock()) s->Cancel(kDeadlineExceeded);
      });
      bool keep;
      {
        std::lock_guard lock(state->mu);
        keep = !state->err;
        if (keep) state->timer = timer;
      }
      if (!keep) timer->Stop();
    }
  }

  CancelFunc cancel = [state] { state->Cancel(kCanceled); };
  return {ContextFactory::Make(std::move(node)), std::move(cancel)};
}

}  // namespace

Context::Context() : node_(RealBackground()) {}

Context Context::Background() { return Context(); }

Context Context::Background(std::shared_ptr<Clock> clock) {
  if (!clock) clock = RealClock();
  return Context(MakeBackground(std::move(clock)));
}

bool Context::IsDone() const {
  const auto& s = *node_->cancel;
  return !s.never && s.ended.load(std::memory_order_acquire);
}

std::optional<Error> Context::Err() const {
  const auto& s = *node_->cancel;
  if (s.never) return std::nullopt;
  std::lock_guard lock(s.mu);
  return s.err;
}

void Context::Wait() const {
  const auto& s = *node_->cancel;
  std::unique_lock lock(s.mu);
  s.done.wait(lock, [&] { return s.err.has_value(); });
}

bool Context::WaitFor(Duration real_timeout) const {
  const auto& s = *node_->cancel;
  std::unique_lock lock(s.mu);
  // The standard library adds the timeout to now() unchecked; a century is
  // "forever" without overflowing into the past.
  real_timeout = std::min<Duration>(real_timeout, std::chrono::hours(24 * 365 * 100));
  return s.done.wait_for(lock, real_timeout, [&] { return s.err.has_value(); });
}

int Context::DoneFd() const {
  auto& s = *node_->cancel;
  std::lock_guard lock(s.mu);
  if (s.fd < 0) {
    s.fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s.fd >= 0 && s.err) s.Signal();
  }
  return s.fd;
}

std::optional<TimePoint> Context::Deadline() const { return node_->deadline; }

const std::any* Context::Value(const void* key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->has_value && n->key == key) return &n->value;
  }
  return nullptr;
}

const std::shared_ptr<Clock>& Context::GetClock() const { return node_->clock; }

std::shared_ptr<TimerHandle> Context::AfterDone(std::function<void()> fn) const {
  return node_->cancel->Register([fn = std::move(fn)](const Error&) { fn(); });
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return Derive(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline) {
  auto inherited = parent.Deadline();
  if (inherited && *inherited <= deadline) return Derive(parent, std::nullopt);
  return Derive(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  // Saturating, so Duration::max() means "never" rather than wrapping round.
  auto now = parent.GetClock()->Now();
  TimePoint deadline;
  if (timeout > Duration::zero() &&
      std::chrono::duration_cast<Duration>(TimePoint::max() - now) <= timeout) {
    deadline = TimePoint::max();
  } else {
    deadline = now + std::chrono::duration_cast<TimePoint::duration>(timeout);
  }
  return WithDeadline(parent, deadline);
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  const auto& pnode = ContextFactory::NodeOf(parent);
  auto node = std::make_shared<Node>();
  node->parent = pnode;
  node->clock = pnode->clock;
  node->cancel = pnode->cancel;
  node->deadline = pnode->deadline;
  node->has_value = true;
  node->key = key;
  node->value = std::move(value);
  return ContextFactory::Make(std::move(node));
}

Result<void> SleepFor(const Context& ctx, Duration d) {
  if (auto err = ctx.Err()) return Fail(*err);
  if (d <= Duration::zero()) return Ok();

  // Whichever of the timer and the context comes first decides.
  struct Race {
    std::mutex mu;
    std::condition_variable cv;
    int winner = 0;  // 1: slept out, 2: context done
  };
  auto race = std::make_shared<Race>();
  auto finish = [race](int who) {
    std::lock_guard lock(race->mu);
    if (race->winner == 0) race->winner = who;
    race->cv.notify_all();
  };
  auto timer = ctx.GetClock()->AfterFunc(d, [finish] { finish(1); });
  auto reg = ctx.AfterDone([finish] { finish(2); });
  int winner;
  {
    std::unique_lock lock(race->mu);
    race->cv.wait(lock, [&] { return race->winner != 0; });
    winner = race->winner;
  }
  timer->Stop();
  reg->Stop();
  if (winner == 2) return Fail(ctx.Err().value_or(kCanceled));
  return Ok();
}

}  // namespace vorlan::base
