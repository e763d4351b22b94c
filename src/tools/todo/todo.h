// The agent's todo list for a multi-step task and the four tools over it:
// "create_todo_list", "update_todo_list_task", "add_to_todo_list" and
// "delete_todo_list_item". Items stay sorted by order (equal orders keep
// the order they came in); every change is reported to the event sink
// (tools/work_callbacks.h), which the engine turns into bus events.
//
// A call is checked whole before it changes anything: a failed create,
// add or update leaves the list as it was and sends no event, so an add
// whose third item is bad reports none of the first two.
//
// Threads: one call at a time runs (callMu_, held for the whole call,
// events included), and the list itself sits under its own mutex (listMu_)
// for the engine's readers on other tasks (renderer, observers); listMu_ is
// never held while the sink runs, so a sink may read the list back.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "tools/capabilities.h"
#include "tools/tool.h"
#include "tools/work_callbacks.h"
#include "tools/effects.h"

namespace vorlan::tools::todo {

inline constexpr const char* kNoTodoList = "no todo list exists - create one first with create_todo_list";

class Tool final : public tools::EffectsDeclaringTool, public TodoListTool, public EventEmitterTool {
 public:
  std::vector<ToolDefinition> Definitions() override;
  bool Has(const std::string& name) override;
  std::optional<ToolEffects> DeclaredEffects(const std::string& name) override;
  // Any other name: "unknown tool: <name>".
  base::Result<Json> Exec(const std::string& name, Json args) override;

  void SetEventEmitter(std::shared_ptr<EventEmitter> emitter) override;
  std::shared_ptr<EventEmitter> GetEventEmitter() const;

  // A copy of the list; none before the first create.
  std::optional<TodoList> GetList() const;
  // The first item in progress, in list order.
  std::optional<TodoItem> GetCurrentItem() const;
  // Its 1-based position, or 0.
  int64_t GetCurrentItemIndex() const;
  int64_t GetTotalCount() const;
  void Reset();

  // {"items": [{"id","content","active_form","state","order"}]}; no list
  // gives an empty array.
  Json TodoListJSON() override;

 private:
  base::Result<Json> create(const Json& args);
  base::Result<Json> update(const Json& args);
  base::Result<Json> add(const Json& args);
  base::Result<Json> remove(const Json& args);

  std::mutex callMu_;
  mutable std::mutex listMu_;
  std::optional<TodoList> list_;             // guarded by listMu_
  std::shared_ptr<EventEmitter> emitter_;    // guarded by listMu_
};

std::shared_ptr<Tool> New();

// The item's JSON form.
Json TodoItemJSON(const TodoItem& item);

}  // namespace vorlan::tools::todo
