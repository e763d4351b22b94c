// The session's event bus: the bus the agent's events are published on, the
// context deliveries run under, and the one way a stream event of a turn
// gets onto it. SessionEvents owns the bus pointer; the bus itself may be
// shared with the agent's owner (WithEventBus) and with the agents it
// starts. New gives the agent a bus of its own when none was passed, and
// the owner may swap it later (SetBus), e.g. to record another session.
//
// What it needs of the agent comes at construction: a reference to the
// agent's application context, read when an event is published, never
// while the agent is being built.
//
// Threads: the bus pointer is guarded by a leaf lock of its own, taken only
// to copy or swap the pointer; Publish and Bus may run on any task and
// deliver synchronously on it (event_bus.h), outside the lock.
#pragma once

#include <memory>
#include <mutex>

#include "agent/events/event_bus.h"
#include "agent/events/stream_event.h"
#include "base/context.h"
#include "context/context.h"

namespace vorlan::agent {

class SessionEvents {
 public:
  explicit SessionEvents(const context::AppContextPtr& appContext) : appContext_(appContext) {}
  SessionEvents(const SessionEvents&) = delete;
  SessionEvents& operator=(const SessionEvents&) = delete;

  // The bus; null only before New has given the agent one.
  std::shared_ptr<EventBus> Bus() const;
  void SetBus(std::shared_ptr<EventBus> bus);
  // The application context's context, else a background one: what events
  // published outside a run are delivered under.
  base::Context BusContext() const;
  // One stream event of the turn onto the bus, under the application
  // context; dropped without a bus.
  void Publish(StreamEvent ev) const;

 private:
  const context::AppContextPtr& appContext_;
  mutable std::mutex mu_;  // guards bus_
  std::shared_ptr<EventBus> bus_;
};

}  // namespace vorlan::agent
