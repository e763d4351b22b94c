// The agent's event bus against Boost.Signals2 delivering the same stream
// event to as many slots, from one and from four publishers; and the heap
// allocations one Emit makes for one to eight listeners. BM_EventBusVsBoost
// has one publisher's batches of both take turns in one loop: its ratio,
// the median of the pairs' ours / Boost time, is the figure to hold: at
// most 1.0 (at least Boost's events per second).
#include <benchmark/benchmark.h>

#include <boost/signals2.hpp>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "agent/events/event_bus.h"
#include "paired.h"

namespace {

// Heap allocations made on this thread, counted by the operators below.
thread_local int64_t tAllocations = 0;

}  // namespace

void* operator new(std::size_t n) {
  ++tAllocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  ++tAllocations;
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
// g++ sees malloc inside the operators above and takes free here for a
// mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using vorlan::agent::Event;
using vorlan::agent::EventBus;
using vorlan::agent::StreamEvent;
using vorlan::base::Context;

// A text delta as the stream reader publishes it.
StreamEvent Delta() {
  StreamEvent ev;
  ev.Type = vorlan::agent::kStreamEventTextDelta;
  ev.TextDelta = "Hello, world";
  ev.ToolCallID = "msg_01";
  return ev;
}

// What each listener does: read the event, as a runner that forwards it.
void Listen(const Context&, const Event& ev) {
  benchmark::DoNotOptimize(ev.StreamEvent().TextDelta.size());
}

EventBus& BusWith(int listeners) {
  static std::mutex mu;
  static std::map<int, std::unique_ptr<EventBus>> buses;
  std::lock_guard lock(mu);
  auto& bus = buses[listeners];
  if (!bus) {
    bus = std::make_unique<EventBus>();
    for (int i = 0; i < listeners; ++i) bus->Subscribe("listener-" + std::to_string(i), Listen);
  }
  return *bus;
}

using BoostSignal = boost::signals2::signal<void(const Context&, const Event&)>;

BoostSignal& SignalWith(int slots) {
  static std::mutex mu;
  static std::map<int, std::unique_ptr<BoostSignal>> signals;
  std::lock_guard lock(mu);
  auto& sig = signals[slots];
  if (!sig) {
    sig = std::make_unique<BoostSignal>();
    for (int i = 0; i < slots; ++i) sig->connect(Listen);
  }
  return *sig;
}

void BM_EventBusEmit(benchmark::State& state) {
  EventBus& bus = BusWith(static_cast<int>(state.range(0)));
  const StreamEvent tmpl = Delta();
  const Context ctx = Context::Background();
  for (auto _ : state) bus.EmitStreamEvent(ctx, tmpl);
  state.SetItemsProcessed(state.iterations());
}

void BM_BoostSignals2Emit(benchmark::State& state) {
  BoostSignal& sig = SignalWith(static_cast<int>(state.range(0)));
  const StreamEvent tmpl = Delta();
  const Context ctx = Context::Background();
  for (auto _ : state) {
    // The same event record EmitStreamEvent builds: one copy of the payload.
    sig(ctx, Event(vorlan::agent::kOriginAgent, vorlan::agent::kEventStream,
                   std::chrono::system_clock::now(), std::in_place_type<StreamEvent>, tmpl));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_EventBusVsBoost(benchmark::State& state) {
  const int listeners = static_cast<int>(state.range(0));
  EventBus& bus = BusWith(listeners);
  BoostSignal& sig = SignalWith(listeners);
  const StreamEvent tmpl = Delta();
  const Context ctx = Context::Background();
  constexpr int kBatch = 20000;
  vorlan::bench::Pairs pairs;
  for (auto _ : state) {
    state.SetIterationTime(vorlan::bench::TimePair(
        pairs,
        [&] {
          for (int i = 0; i < kBatch; ++i) bus.EmitStreamEvent(ctx, tmpl);
        },
        [&] {
          for (int i = 0; i < kBatch; ++i) {
            sig(ctx, Event(vorlan::agent::kOriginAgent, vorlan::agent::kEventStream,
                           std::chrono::system_clock::now(), std::in_place_type<StreamEvent>, tmpl));
          }
        }));
  }
  pairs.Report(state, "boost");
}

// The application context of a running agent can be cancelled, so each
// delivery step asks it whether it has ended.
void BM_EventBusEmitCancellableContext(benchmark::State& state) {
  EventBus& bus = BusWith(static_cast<int>(state.range(0)));
  const StreamEvent tmpl = Delta();
  static auto app = vorlan::base::WithCancel(Context::Background());
  for (auto _ : state) bus.EmitStreamEvent(app.first, tmpl);
  state.SetItemsProcessed(state.iterations());
}

void BM_EventBusEmitAllocations(benchmark::State& state) {
  EventBus& bus = BusWith(static_cast<int>(state.range(0)));
  const Context ctx = Context::Background();
  StreamEvent ev = Delta();
  bus.EmitStreamEvent(ctx, ev);  // warm up
  int64_t before = tAllocations;
  for (auto _ : state) bus.EmitStreamEvent(ctx, ev);
  int64_t allocations = tAllocations - before;
  state.counters["allocs_per_emit"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
  if (allocations != 0) state.SkipWithError("Emit allocated on the heap");
}

BENCHMARK(BM_EventBusEmit)->Arg(3)->Arg(5)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_BoostSignals2Emit)->Arg(3)->Arg(5)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_EventBusVsBoost)->Arg(3)->Arg(5)->UseManualTime()->Iterations(21)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventBusEmitCancellableContext)->Arg(5)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_EventBusEmitAllocations)->DenseRange(1, 8);

}  // namespace
