/*
 * Guards a session's bus pointer with a mutex and publishes stream events on whichever bus is
 * current.
 */
#include "agent/session_events.h"

#include <utility>

#include "agent/events/stream_emit.h"

namespace vorlan::agent {

std::shared_ptr<EventBus> SessionEvents::Bus() const {
  std::lock_guard lock(mu_);
  return bus_;
}

void SessionEvents::SetBus(std::shared_ptr<EventBus> bus) {
  std::lock_guard lock(mu_);
  bus_ = std::move(bus);
}

base::Context SessionEvents::BusContext() const {
  return appContext_ ? appContext_->Context() : base::Context::Background();
}

void SessionEvents::Publish(StreamEvent ev) const {
  // This copy keeps the bus alive during delivery, even if SetBus swaps it meanwhile.
  auto bus = Bus();
  emitStreamEvent(StreamPublisher{bus.get(), appContext_.get(), nullptr}, std::move(ev));
}

}  // namespace vorlan::agent
