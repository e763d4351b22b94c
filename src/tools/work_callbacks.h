// What the secret-request and todo families hand back to the agent: the
// secret request's callback and the todo list's event emitter, with the
// records they carry. A family takes them through the small capability
// classes here, found with dynamic_cast as those of tools/capabilities.h.
//
// Threads: the callback and the emitter are called on the thread that runs
// the tool call; implementations must be safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tools/tool.h"

namespace vorlan::tools::requestsecrets {

struct Result {
  std::map<std::string, std::string> Secrets;  // "secrets", left out when empty
  bool Cancelled = false;                      // "cancelled", left out when false
};

// ctx is the tool call's context: the wait behind the callback ends with it.
struct Callbacks {
  std::function<base::Result<Result>(const base::Context& ctx, const std::string& message,
                                     const std::vector<std::string>& keys, const std::string& toolCallID)>
      OnSecretsRequested;
};

class CallbackTool : public virtual Tool {
 public:
  virtual void SetCallbacks(Callbacks callbacks) = 0;
};

}  // namespace vorlan::tools::requestsecrets

namespace vorlan::tools::todo {

struct TodoItem {
  std::string ID;          // "id"
  std::string Content;     // "content"
  std::string ActiveForm;  // "active_form"
  std::string State;       // "pending", "in_progress" or "completed"
  int64_t Order = 0;       // "order"
};

struct TodoList {
  std::vector<TodoItem> Items;
};

// Called by the todo family on every change of its list.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual void EmitListCreated(const TodoList& list) = 0;
  virtual void EmitItemUpdated(const TodoItem& item) = 0;
  virtual void EmitItemAdded(const TodoItem& item) = 0;
  virtual void EmitItemDeleted(const std::string& id) = 0;
  // item is null when no item is in progress.
  virtual void EmitInProgressChanged(const TodoItem* item, int64_t currentIndex, int64_t totalCount) = 0;
};

class EventEmitterTool : public virtual Tool {
 public:
  virtual void SetEventEmitter(std::shared_ptr<EventEmitter> emitter) = 0;
};

}  // namespace vorlan::tools::todo
