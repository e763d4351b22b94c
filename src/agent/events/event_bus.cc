#include "agent/events/event_bus.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace vorlan::agent {

namespace bus_internal {

struct Entry {
  Entry(std::string k, EventListener f) : key(std::move(k)), fn(std::move(f)) {}

  const std::string key;
  const EventListener fn;
  // Cleared by the removal, which then waits for the calls under way (see
  // CallSlots); inflight counts those the slots do not show.
  std::atomic<bool> active{true};
  std::atomic<int> inflight{0};
};

// One version of the listener list, never changed once published.
struct List {
  std::vector<std::shared_ptr<Entry>> entries;
  // Publishers reading this version without a slot (see ListPin).
  mutable std::atomic<int> pins{0};
};

struct Signal {
  Signal() : list(new List) {}
  ~Signal() {
    delete list.load();
    for (const List* l : retired) delete l;
  }
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Serialises the changes of the list; guards retired. Publishers never
  // take it (but for calls nested past the slots).
  mutable std::mutex mu;
  std::atomic<const List*> list;
  // Versions replaced that a publisher may still be reading; freed once no
  // publisher does (ReclaimLists).
  std::vector<const List*> retired;

  // Takes entry out of the list; false when it was not there.
  bool Remove(const std::shared_ptr<Entry>& entry);
  std::shared_ptr<Entry> Find(const std::string& key) const;
};

struct WaiterState {
  std::string key;
  EventKind kind;
  EventMatch match;

  std::mutex mu;  // guards ready and event
  std::condition_variable cond;
  bool ready = false;
  std::optional<Event> event;

  void Set(const Event& ev) {
    {
      std::lock_guard lock(mu);
      if (!ready) {
        event = ev;
        ready = true;
      }
    }
    cond.notify_all();
  }
};

}  // namespace bus_internal

namespace {

using bus_internal::Entry;
using bus_internal::List;
using bus_internal::Signal;

// Listener calls on this thread's stack. A removal made inside one must not
// wait for calls on other threads: that listener may be removing this one.
thread_local int tDeliveryDepth = 0;

std::atomic<uint64_t> gWaiterCounter{0};

// Which listener each publishing thread is calling, a slot per nesting
// depth. A removal outside delivery clears the entry's active flag, then
// looks for the entry in every thread's slots and waits until it is gone
// from them. Calls nested deeper than the slots count on the entry's own
// inflight instead (a publisher raises it before it reads active, the
// remover clears active before it reads it, both sequentially consistent).
// Likewise reading holds the version of the list each delivery walks: a
// change of the list frees a replaced version only once no slot shows it.
struct CallSlots {
  static constexpr int kDepth = 8;
  std::array<std::atomic<const Entry*>, kDepth> calling{};
  std::array<std::atomic<const List*>, kDepth> reading{};
};

// Every live thread's slots. Never destroyed: threads may still end while
// the program exits.
struct SlotRegistry {
  std::mutex mu;
  std::vector<CallSlots*> all;
};
SlotRegistry& Registry() {
  static auto* registry = new SlotRegistry;
  return *registry;
}

// Trivially destructible, so a listener called from another thread_local's
// destructor still finds them (null once this thread's slots are gone; its
// calls then count on the entries).
thread_local CallSlots* tSlots = nullptr;
thread_local bool tSlotsGone = false;

struct SlotsOwner {
  ~SlotsOwner() {
    {
      std::lock_guard lock(Registry().mu);
      std::erase(Registry().all, tSlots);
    }
    delete tSlots;
    tSlots = nullptr;
    tSlotsGone = true;
  }
};

CallSlots* ThisThreadSlots() {
  if (tSlots == nullptr && !tSlotsGone) {
    auto* slots = new CallSlots;
    {
      std::lock_guard lock(Registry().mu);
      Registry().all.push_back(slots);
    }
    tSlots = slots;
    thread_local SlotsOwner owner;
  }
  return tSlots;
}

// With the kernel's expedited memory barrier a removal makes every running
// thread of this process pass a full fence before it reads the slots, so a
// publisher's mark needs no fence of its own: a plain store, then the read
// of active. Without it the mark is a sequentially consistent store, a
// locked instruction for every listener call.
bool AsymmetricFences() {
  static const bool registered =
      ::syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
  return registered;
}

// The kernel registers a process that has one thread at once; with threads
// running it first waits for every processor to pass a quiescent state,
// 10-30 ms that the first publisher and everyone queued behind it would
// wait. So the registration is made before main starts any thread.
[[gnu::constructor]] void RegisterFencesBeforeThreads() { (void)AsymmetricFences(); }

void HeavyFence() {
  if (!AsymmetricFences()) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return;
  }
  if (::syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0) {
    // Registered, it cannot fail; going on would let a removal return while
    // its listener runs.
    std::perror("agent: membarrier");
    std::abort();
  }
}

// Marks one call of entry under way on this thread; also when the listener
// throws, so that a removal never waits for a call that is over.
class InFlight {
 public:
  InFlight(Entry& e, CallSlots* slots, bool light) : e_(e) {
    const int depth = tDeliveryDepth++;
    if (slots != nullptr && depth < CallSlots::kDepth) {
      slot_ = &slots->calling[static_cast<size_t>(depth)];
      if (light) {
        slot_->store(&e, std::memory_order_relaxed);
        // Only the compiler is kept from moving the read of active above
        // the mark; the remover's barrier orders the processors.
        std::atomic_signal_fence(std::memory_order_seq_cst);
      } else {
        slot_->store(&e);
      }
    } else {
      e_.inflight.fetch_add(1);
    }
  }
  ~InFlight() {
    --tDeliveryDepth;
    if (slot_ != nullptr) {
      slot_->store(nullptr, std::memory_order_release);
    } else if (e_.inflight.fetch_sub(1) == 1 && !e_.active.load()) {
      e_.inflight.notify_all();
    }
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  Entry& e_;
  std::atomic<const Entry*>* slot_ = nullptr;
};

// The version of s's list one delivery walks, kept from being freed until
// the delivery ends. The publisher shows it in its reading slot, then reads
// the list again: a change made before the second read is seen there (and
// the pin is taken again), one made after it fences before it looks at the
// slots (as a removal does for calls), so it finds the pin. Deeper than the
// slots, the version's pins count instead, raised under the change lock.
class ListPin {
 public:
  ListPin(const Signal& s, CallSlots* slots, bool light) {
    const int depth = tDeliveryDepth;
    if (slots == nullptr || depth >= CallSlots::kDepth) {
      std::lock_guard lock(s.mu);
      list_ = s.list.load(std::memory_order_relaxed);
      list_->pins.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    slot_ = &slots->reading[static_cast<size_t>(depth)];
    const List* l = s.list.load(std::memory_order_acquire);
    while (true) {
      if (light) {
        slot_->store(l, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
      } else {
        slot_->store(l);
      }
      const List* again = s.list.load(light ? std::memory_order_acquire : std::memory_order_seq_cst);
      if (again == l) break;
      l = again;
    }
    list_ = l;
  }
  ~ListPin() {
    if (slot_ != nullptr) {
      slot_->store(nullptr, std::memory_order_release);
    } else {
      list_->pins.fetch_sub(1, std::memory_order_release);
    }
  }
  ListPin(const ListPin&) = delete;
  ListPin& operator=(const ListPin&) = delete;

  const List& list() const { return *list_; }

 private:
  const List* list_ = nullptr;
  std::atomic<const List*>* slot_ = nullptr;
};

// Whether any thread's slots of one kind (calling or reading) show p.
template <class T>
bool AnySlotShows(std::array<std::atomic<const T*>, CallSlots::kDepth> CallSlots::*kind, const T* p) {
  std::lock_guard lock(Registry().mu);
  for (const CallSlots* slots : Registry().all) {
    for (const auto& slot : slots->*kind) {
      if (slot.load() == p) return true;
    }
  }
  return false;
}

// Frees the replaced versions of s's list that no delivery reads. Called
// after a fence that follows their replacement.
void ReclaimLists(Signal& s) {
  std::vector<const List*> unused;
  {
    std::lock_guard lock(s.mu);
    std::erase_if(s.retired, [&](const List* l) {
      if (l->pins.load(std::memory_order_acquire) != 0 || AnySlotShows(&CallSlots::reading, l)) return false;
      unused.push_back(l);
      return true;
    });
  }
  // Outside the lock: the last reference to a removed listener may go
  // here, and whatever it held may change the list in turn.
  for (const List* l : unused) delete l;
}

// Puts next in place of s's list (under s.mu); the old version waits in
// retired.
void Replace(Signal& s, const List* next) {
  s.retired.push_back(s.list.load(std::memory_order_relaxed));
  s.list.store(next);
}


bool SignalRemove(Signal& s, const std::shared_ptr<Entry>& entry) {
  std::lock_guard lock(s.mu);
  const auto& cur = s.list.load(std::memory_order_relaxed)->entries;
  size_t i = 0;
  while (i < cur.size() && cur[i] != entry) ++i;
  if (i == cur.size()) return false;
  auto* next = new List;
  next->entries = cur;
  next->entries[i] = std::move(next->entries.back());
  next->entries.pop_back();
  Replace(s, next);
  return true;
}

// After entry was taken out of s's list.
void Retire(Signal& s, const std::shared_ptr<Entry>& entry) {
  entry->active.store(false);
  HeavyFence();
  ReclaimLists(s);
  if (tDeliveryDepth > 0) return;
  // Calls of a removed listener are rare and a removal rarer: a poll that
  // backs off costs the publishers nothing.
  for (auto pause = std::chrono::microseconds(20); AnySlotShows(&CallSlots::calling, static_cast<const Entry*>(entry.get()));
       pause = std::min(pause * 2, std::chrono::microseconds(2000))) {
    std::this_thread::sleep_for(pause);
  }
  for (int n = entry->inflight.load(); n != 0; n = entry->inflight.load()) {
    entry->inflight.wait(n);
  }
}

[[noreturn]] void WrongPayload(const Event& ev, const char* accessor) {
  std::fprintf(stderr, "agent: event accessor %s applied to an event of kind \"%s\"\n", accessor,
               ev.Kind.c_str());
  std::abort();
}

template <class T>
const T& PayloadAs(const Event& ev, const char* kind, const char* accessor) {
  const T* p = std::get_if<T>(&ev.Payload());
  if (p == nullptr || ev.Kind != kind) WrongPayload(ev, accessor);
  return *p;
}

base::TimePoint Now() { return std::chrono::system_clock::now(); }

}  // namespace

bool bus_internal::Signal::Remove(const std::shared_ptr<Entry>& entry) {
  return SignalRemove(*this, entry);
}

std::shared_ptr<Entry> bus_internal::Signal::Find(const std::string& key) const {
  std::lock_guard lock(mu);
  for (const auto& e : list.load(std::memory_order_relaxed)->entries) {
    if (e->key == key) return e;
  }
  return nullptr;
}

// ---- Event accessors ----

const agent::StreamEvent& Event::StreamEvent() const {
  return PayloadAs<agent::StreamEvent>(*this, kEventStream, "StreamEvent");
}
const ConfirmationPayload& Event::Confirmation() const {
  return PayloadAs<ConfirmationPayload>(*this, kEventConfirmation, "Confirmation");
}
const ExternalAccessConfirmation& Event::ExternalAccess() const {
  return PayloadAs<ExternalAccessConfirmation>(*this, kEventExternalAccess, "ExternalAccess");
}
const PermissionRetryConfirmation& Event::PermissionRetry() const {
  return PayloadAs<PermissionRetryConfirmation>(*this, kEventPermissionRetry, "PermissionRetry");
}
bool Event::PlanConfirm() const { return PayloadAs<bool>(*this, kEventPlanConfirm, "PlanConfirm"); }
const PlanAcceptResult& Event::PlanAccept() const {
  return PayloadAs<PlanAcceptResult>(*this, kEventPlanAccept, "PlanAccept");
}
const QuestionnairePayload& Event::Questionnaire() const {
  return PayloadAs<QuestionnairePayload>(*this, kEventQuestionnaire, "Questionnaire");
}
const SecretResponsePayload& Event::SecretResponse() const {
  return PayloadAs<SecretResponsePayload>(*this, kEventSecretResponse, "SecretResponse");
}
const TodoListCreatedPayload& Event::TodoListCreated() const {
  return PayloadAs<TodoListCreatedPayload>(*this, kEventTodoListCreated, "TodoListCreated");
}
const TodoItemPayload& Event::TodoItemUpdated() const {
  return PayloadAs<TodoItemPayload>(*this, kEventTodoItemUpdated, "TodoItemUpdated");
}
const TodoItemPayload& Event::TodoItemAdded() const {
  return PayloadAs<TodoItemPayload>(*this, kEventTodoItemAdded, "TodoItemAdded");
}
const std::string& Event::TodoItemDeleted() const {
  return PayloadAs<std::string>(*this, kEventTodoItemDeleted, "TodoItemDeleted");
}
const TodoInProgressPayload& Event::TodoInProgressChanged() const {
  return PayloadAs<TodoInProgressPayload>(*this, kEventTodoInProgressChanged,
                                          "TodoInProgressChanged");
}
const SubagentEventPayload& Event::SubagentStarted() const {
  return PayloadAs<SubagentEventPayload>(*this, kEventSubagentStarted, "SubagentStarted");
}
const SubagentEventPayload& Event::SubagentProgress() const {
  return PayloadAs<SubagentEventPayload>(*this, kEventSubagentProgress, "SubagentProgress");
}
const SubagentCompletedPayload& Event::SubagentCompleted() const {
  return PayloadAs<SubagentCompletedPayload>(*this, kEventSubagentCompleted, "SubagentCompleted");
}
const SubagentQueryPayload& Event::SubagentQuery() const {
  return PayloadAs<SubagentQueryPayload>(*this, kEventSubagentQuery, "SubagentQuery");
}
const SubagentResponsePayload& Event::SubagentResponse() const {
  return PayloadAs<SubagentResponsePayload>(*this, kEventSubagentResponse, "SubagentResponse");
}
const SubagentEscalatedPayload& Event::SubagentEscalated() const {
  return PayloadAs<SubagentEscalatedPayload>(*this, kEventSubagentEscalated, "SubagentEscalated");
}
const CheckpointPayload& Event::Checkpoint() const {
  return PayloadAs<CheckpointPayload>(*this, kEventCheckpoint, "Checkpoint");
}
const QAStartedPayload& Event::QAStarted() const {
  return PayloadAs<QAStartedPayload>(*this, kEventQAStarted, "QAStarted");
}
const QACompletedPayload& Event::QACompleted() const {
  return PayloadAs<QACompletedPayload>(*this, kEventQACompleted, "QACompleted");
}
const SessionTitleUpdatedPayload& Event::SessionTitleUpdated() const {
  return PayloadAs<SessionTitleUpdatedPayload>(*this, kEventSessionTitleUpdated,
                                               "SessionTitleUpdated");
}
const FeedbackPayload& Event::Feedback() const {
  return PayloadAs<FeedbackPayload>(*this, kEventFeedback, "Feedback");
}
const PluginLogPayload& Event::PluginLog() const {
  return PayloadAs<PluginLogPayload>(*this, kEventPluginLog, "PluginLog");
}

// ---- EventWaiter ----

EventWaiter::EventWaiter(std::shared_ptr<bus_internal::WaiterState> state, base::Context busCtx,
                         RemoveFunc remove)
    : state_(std::move(state)), busCtx_(std::move(busCtx)), remove_(std::move(remove)) {}

EventWaiter::EventWaiter(EventWaiter&& other) noexcept
    : state_(std::move(other.state_)),
      busCtx_(std::move(other.busCtx_)),
      remove_(std::move(other.remove_)) {
  other.remove_ = nullptr;
}

EventWaiter& EventWaiter::operator=(EventWaiter&& other) noexcept {
  if (this != &other) {
    if (remove_) remove_();
    state_ = std::move(other.state_);
    busCtx_ = std::move(other.busCtx_);
    remove_ = std::move(other.remove_);
    other.remove_ = nullptr;
  }
  return *this;
}

EventWaiter::~EventWaiter() {
  if (remove_) remove_();
}

const std::string& EventWaiter::Key() const { return state_->key; }

std::optional<Event> EventWaiter::Wait() { return WaitImpl(nullptr); }
std::optional<Event> EventWaiter::Wait(const base::Context& extra) { return WaitImpl(&extra); }

std::optional<Event> EventWaiter::WaitImpl(const base::Context* extra) {
  auto& s = *state_;
  auto ended = [&] { return busCtx_.IsDone() || (extra != nullptr && extra->IsDone()); };
  {
    std::unique_lock lock(s.mu);
    if (!s.ready && !ended()) {
      lock.unlock();
      auto wake = [st = state_] {
        std::lock_guard l(st->mu);
        st->cond.notify_all();
      };
      auto busHandle = busCtx_.AfterDone(wake);
      std::shared_ptr<base::TimerHandle> extraHandle;
      if (extra != nullptr) extraHandle = extra->AfterDone(wake);
      lock.lock();
      s.cond.wait(lock, [&] { return s.ready || ended(); });
      lock.unlock();
      busHandle->Stop();
      if (extraHandle) extraHandle->Stop();
      lock.lock();
    }
  }
  if (remove_) {
    RemoveFunc remove = std::move(remove_);
    remove_ = nullptr;
    remove();
  }
  std::lock_guard lock(s.mu);
  if (s.ready) return s.event;
  return std::nullopt;
}

// ---- EventBus ----

EventBus::EventBus() : signal_(std::make_shared<Signal>()) {}

EventBus::~EventBus() = default;

RemoveFunc EventBus::Subscribe(std::string key, EventListener listener) {
  if (!listener) return [] {};
  auto entry = std::make_shared<Entry>(std::move(key), std::move(listener));
  {
    std::lock_guard lock(signal_->mu);
    const auto& cur = signal_->list.load(std::memory_order_relaxed)->entries;
    for (const auto& e : cur) {
      // The key's holder keeps it; this subscription's remover must not
      // reach the holder's listener.
      if (e->key == entry->key) return [] {};
    }
    auto* next = new List;
    next->entries.reserve(cur.size() + 1);
    next->entries = cur;
    next->entries.push_back(entry);
    Replace(*signal_, next);
  }
  HeavyFence();
  ReclaimLists(*signal_);
  std::weak_ptr<Signal> weak = signal_;
  return [weak, entry] {
    if (auto s = weak.lock()) {
      if (s->Remove(entry)) Retire(*s, entry);
    }
  };
}

void EventBus::Unsubscribe(const std::string& key) {
  auto entry = signal_->Find(key);
  if (entry && signal_->Remove(entry)) Retire(*signal_, entry);
}

void EventBus::SetContextFunc(ContextFunc fn) {
  std::lock_guard lock(ctxMu_);
  ctxFn_ = std::move(fn);
}

base::Context EventBus::busContext() const {
  ContextFunc fn;
  {
    std::lock_guard lock(ctxMu_);
    fn = ctxFn_;
  }
  return fn ? fn() : base::Context::Background();
}

size_t EventBus::ListenerCount() const {
  std::lock_guard lock(signal_->mu);
  return signal_->list.load(std::memory_order_relaxed)->entries.size();
}

bool EventBus::HasListener(const std::string& key) const { return signal_->Find(key) != nullptr; }

void EventBus::Emit(const base::Context& ctx, EventOrigin origin, EventKind kind,
                    base::TimePoint timestamp, EventPayload payload) {
  if (timestamp == base::TimePoint{}) timestamp = Now();
  Deliver(ctx, Event(std::move(origin), std::move(kind), timestamp, std::move(payload)));
}

void EventBus::Deliver(const base::Context& ctx, const Event& ev) {
  CallSlots* slots = ThisThreadSlots();
  const bool light = AsymmetricFences();
  const ListPin pin(*signal_, slots, light);
  for (const auto& entry : pin.list().entries) {
    if (ctx.IsDone()) return;
    InFlight call(*entry, slots, light);
    if (entry->active.load()) entry->fn(ctx, ev);
  }
}

std::optional<Event> EventBus::Await(const EventKind& kind) { return PrepareAwait(kind).Wait(); }

EventWaiter EventBus::PrepareAwait(EventKind kind, EventMatch match) {
  auto state = std::make_shared<bus_internal::WaiterState>();
  state->key = "event-waiter-" + std::to_string(gWaiterCounter.fetch_add(1) + 1);
  state->kind = std::move(kind);
  state->match = std::move(match);
  base::Context ctx = busContext();
  // The listener shares the state: a call already under way on another
  // thread may outlive a waiter dropped inside a delivery.
  RemoveFunc remove = Subscribe(state->key, [st = state](const base::Context&, const Event& ev) {
    if (ev.Kind == st->kind && (!st->match || st->match(ev))) st->Set(ev);
  });
  return EventWaiter(std::move(state), std::move(ctx), std::move(remove));
}

// ---- the publishing family ----

void EventBus::EmitStreamEvent(const base::Context& ctx, const agent::StreamEvent& ev) {
  Deliver(ctx, Event(kOriginAgent, kEventStream, Now(), std::in_place_type<agent::StreamEvent>, ev));
}

void EventBus::EmitStreamEvent(const base::Context& ctx, agent::StreamEvent&& ev) {
  Deliver(ctx, Event(kOriginAgent, kEventStream, Now(), std::in_place_type<agent::StreamEvent>,
                     std::move(ev)));
}

void EventBus::EmitConfirmation(const base::Context& ctx, bool approved, std::string toolCallID) {
  Emit(ctx, kOriginUI, kEventConfirmation, Now(),
       ConfirmationPayload{approved, std::move(toolCallID)});
}

void EventBus::EmitExternalAccess(const base::Context& ctx, bool confirmed, bool allowForSession,
                                  std::vector<std::string> paths, std::string toolCallID) {
  Emit(ctx, kOriginUI, kEventExternalAccess, Now(),
       ExternalAccessConfirmation{confirmed, allowForSession, std::move(paths),
                                  std::move(toolCallID)});
}

void EventBus::EmitPermissionRetry(const base::Context& ctx, bool confirmed) {
  Emit(ctx, kOriginUI, kEventPermissionRetry, Now(), PermissionRetryConfirmation{confirmed});
}

void EventBus::EmitPlanConfirm(const base::Context& ctx, bool confirmed) {
  Emit(ctx, kOriginUI, kEventPlanConfirm, Now(), EventPayload(std::in_place_type<bool>, confirmed));
}

void EventBus::EmitPlanAccept(const base::Context& ctx, bool accepted, std::string feedback,
                              bool clearWindow) {
  Emit(ctx, kOriginUI, kEventPlanAccept, Now(),
       PlanAcceptResult{accepted, std::move(feedback), clearWindow});
}

void EventBus::EmitQuestionnaire(const base::Context& ctx, std::string toolCallID,
                                 std::vector<QuestionnaireResult> answers) {
  Emit(ctx, kOriginUI, kEventQuestionnaire, Now(),
       QuestionnairePayload{std::move(toolCallID), std::move(answers)});
}

void EventBus::EmitSecretResponse(const base::Context& ctx, std::string toolCallID,
                                  SecretsResult result) {
  Emit(ctx, kOriginUI, kEventSecretResponse, Now(),
       SecretResponsePayload{std::move(toolCallID), std::move(result)});
}

void EventBus::EmitFeedback(const base::Context& ctx, std::string sentiment,
                            std::string sessionID, std::string sessionTitle, std::string model,
                            int64_t turn, std::string mode, std::string windowJSON) {
  Emit(ctx, kOriginUI, kEventFeedback, Now(),
       FeedbackPayload{std::move(sentiment), std::move(sessionID), std::move(sessionTitle),
                       std::move(model), turn, std::move(mode), std::move(windowJSON)});
}

void EventBus::EmitPluginLog(const base::Context& ctx, std::string pluginName,
                             std::string message) {
  Emit(ctx, kOriginAgent, kEventPluginLog, Now(),
       PluginLogPayload{std::move(pluginName), std::move(message)});
}

void EventBus::EmitTodoListCreated(const base::Context& ctx, std::vector<TodoItem> items) {
  Emit(ctx, kOriginAgent, kEventTodoListCreated, Now(), TodoListCreatedPayload{std::move(items)});
}

void EventBus::EmitTodoItemUpdated(const base::Context& ctx, TodoItem item) {
  Emit(ctx, kOriginAgent, kEventTodoItemUpdated, Now(), TodoItemPayload{std::move(item)});
}

void EventBus::EmitTodoItemAdded(const base::Context& ctx, TodoItem item) {
  Emit(ctx, kOriginAgent, kEventTodoItemAdded, Now(), TodoItemPayload{std::move(item)});
}

void EventBus::EmitTodoItemDeleted(const base::Context& ctx, std::string id) {
  Emit(ctx, kOriginAgent, kEventTodoItemDeleted, Now(),
       EventPayload(std::in_place_type<std::string>, std::move(id)));
}

void EventBus::EmitTodoInProgressChanged(const base::Context& ctx, Shared<TodoItem> item,
                                         int64_t currentIndex, int64_t totalCount) {
  Emit(ctx, kOriginAgent, kEventTodoInProgressChanged, Now(),
       TodoInProgressPayload{std::move(item), currentIndex, totalCount});
}

void EventBus::EmitSubagentStarted(const base::Context& ctx, std::string agentID,
                                   std::string task, std::string status,
                                   std::string parentToolCallID, std::string subagentType,
                                   std::string shortLabel) {
  SubagentEventPayload p;
  p.AgentID = std::move(agentID);
  p.Task = std::move(task);
  p.Status = std::move(status);
  p.ParentToolCallID = std::move(parentToolCallID);
  p.SubagentType = std::move(subagentType);
  p.ShortLabel = std::move(shortLabel);
  Emit(ctx, kOriginAgent, kEventSubagentStarted, Now(), std::move(p));
}

void EventBus::EmitSubagentProgress(const base::Context& ctx, std::string agentID,
                                    std::string task, std::string status,
                                    std::string currentTool, std::string parentToolCallID,
                                    std::string subagentType, int64_t tokensUsed) {
  SubagentEventPayload p;
  p.AgentID = std::move(agentID);
  p.Task = std::move(task);
  p.Status = std::move(status);
  p.CurrentTool = std::move(currentTool);
  p.ParentToolCallID = std::move(parentToolCallID);
  p.SubagentType = std::move(subagentType);
  p.TokensUsed = tokensUsed;
  Emit(ctx, kOriginAgent, kEventSubagentProgress, Now(), std::move(p));
}

void EventBus::EmitSubagentCompleted(const base::Context& ctx, SubagentCompletedPayload payload) {
  Emit(ctx, kOriginAgent, kEventSubagentCompleted, Now(), std::move(payload));
}

void EventBus::EmitSubagentQuery(const base::Context& ctx, std::string agentID,
                                 std::string message) {
  Emit(ctx, kOriginAgent, kEventSubagentQuery, Now(),
       SubagentQueryPayload{std::move(agentID), std::move(message)});
}

void EventBus::EmitSubagentResponse(const base::Context& ctx, std::string agentID,
                                    std::string response) {
  Emit(ctx, kOriginAgent, kEventSubagentResponse, Now(),
       SubagentResponsePayload{std::move(agentID), std::move(response)});
}

void EventBus::EmitSubagentEscalated(const base::Context& ctx, std::string agentID,
                                     std::string message, std::string severity) {
  Emit(ctx, kOriginAgent, kEventSubagentEscalated, Now(),
       SubagentEscalatedPayload{std::move(agentID), std::move(message), std::move(severity)});
}

void EventBus::EmitCheckpoint(const base::Context& ctx, std::string id,
                              std::vector<std::string> files, int64_t turn) {
  Emit(ctx, kOriginAgent, kEventCheckpoint, Now(),
       CheckpointPayload{std::move(id), std::move(files), turn});
}

void EventBus::EmitQAStarted(const base::Context& ctx, std::string agentID,
                             std::string sourceAgentID, std::string summary) {
  Emit(ctx, kOriginAgent, kEventQAStarted, Now(),
       QAStartedPayload{std::move(agentID), std::move(sourceAgentID), std::move(summary)});
}

void EventBus::EmitQACompleted(const base::Context& ctx, std::string agentID, bool success,
                               std::string output, std::string error) {
  Emit(ctx, kOriginAgent, kEventQACompleted, Now(),
       QACompletedPayload{std::move(agentID), success, std::move(output), std::move(error)});
}

void EventBus::EmitSessionTitleUpdated(const base::Context& ctx, std::string title) {
  Emit(ctx, kOriginAgent, kEventSessionTitleUpdated, Now(),
       SessionTitleUpdatedPayload{std::move(title)});
}

}  // namespace vorlan::agent
