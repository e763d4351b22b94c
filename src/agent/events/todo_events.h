// The todo family's event emitter over an agent's bus: every change of the
// todo list becomes a bus event of origin "agent" ("todo_list_created",
// "todo_item_updated", "todo_item_added", "todo_item_deleted",
// "todo_in_progress_changed") with a copy of the items.
//
// Threads: the emitter holds no lock of its own; it publishes on whatever
// thread runs the todo tool, under the context ctxFunc gives at that moment.
#pragma once

#include <functional>
#include <memory>

#include "agent/events/event_bus.h"
#include "tools/work_callbacks.h"

namespace vorlan::agent {

std::shared_ptr<tools::todo::EventEmitter> newTodoEventEmitter(std::shared_ptr<EventBus> bus,
                                                               std::function<base::Context()> ctxFunc);

}  // namespace vorlan::agent
