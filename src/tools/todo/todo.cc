#include "tools/todo/todo.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/gostr.h"
#include "tools/args.h"

namespace vorlan::tools::todo {
namespace {

// These four names drive the definitions, Has and Exec alike. kNoTodoList in the header spells out
// create_todo_list by itself, so a rename here must be made there too.
constexpr const char* kCreate = "create_todo_list";
constexpr const char* kUpdate = "update_todo_list_task";
constexpr const char* kAdd = "add_to_todo_list";
constexpr const char* kDelete = "delete_todo_list_item";

// An exact, case-sensitive match. The same three words stand in the enum lists of the schemas
// below, and a new state has to be added in each place.
bool validState(const std::string& s) { return s == "pending" || s == "in_progress" || s == "completed"; }

// A missing member and one of another type both read as "", so {"content": 7} gives the same
// result as no content at all. Callers therefore cannot tell the two apart.
std::string textMember(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Gives 0 for a missing order and for one that is not a number, such as the string "7". add takes
// that 0 as a request to pick an order; create stores it as it is, which puts the item ahead of
// positive orders.
int64_t orderOf(const Json& obj) {
  auto it = obj.find("order");
  if (it == obj.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (it->is_number_float()) {
    // The fraction is dropped toward zero: 2.9 becomes 2 and -2.9 becomes -2. An order of 0.5 thus
    // counts as 0.
    const double d = std::trunc(it->get<double>());
    if (std::isnan(d)) return 0;
    // Out of range saturates rather than wrapping.
    if (d >= 9.2233720368547758e18) return INT64_MAX;
    if (d <= -9.2233720368547758e18) return INT64_MIN;
    // Converting a double that does not fit into int64_t is undefined behaviour, so the NaN and
    // range tests have to stay ahead of this cast.
    return static_cast<int64_t>(d);
  }
  return 0;
}

// Lenient about everything but the state: absent texts become empty strings, and the id is left
// for readElement to check.
base::Result<TodoItem> parseItemFromMap(const Json& obj) {
  TodoItem item;
  item.ID = textMember(obj, "id");
  item.Content = textMember(obj, "content");
  item.ActiveForm = textMember(obj, "active_form");
  item.State = "pending";
  // A state that is absent or not a string leaves "pending" in place. An empty string is a string,
  // so it is tested and refused with "invalid state: ".
  if (auto it = obj.find("state"); it != obj.end() && it->is_string()) {
    item.State = it->get<std::string>();
    if (!validState(item.State)) return base::Fail(base::Error("invalid state: " + item.State));
  }
  item.Order = orderOf(obj);
  return item;
}

// The items array of a create or add call.
base::Result<const Json*> itemsArg(const Json& args) {
  // The result points into args and copies nothing, so it is good only as long as the caller's
  // args live; Exec holds them by value for the whole call.
  const Json* items = args.is_object() && args.contains("items") ? &args.at("items") : nullptr;
  if (items == nullptr) return base::Fail("items is required");
  if (!items->is_array()) return base::Fail("items must be an array");
  if (items->empty()) return base::Fail("items array cannot be empty");
  return items;
}

// One element read and checked as create and add both do.
base::Result<TodoItem> readElement(const Json& element, size_t position) {
  // position counts from 0, so the second bad element is reported as "item 1".
  if (!element.is_object()) return base::Fail(base::Error(fmt::format("item {} must be an object", position)));
  auto item = parseItemFromMap(element);
  // Parsing comes before the id test, so an element with both a bad state and no id is reported
  // for its state. The parse error is passed on as the cause, giving "item 1: invalid state:
  // bogus".
  if (!item) return base::Fail(base::Error(fmt::format("item {}", position), item.error()));
  if (item->ID.empty()) return base::Fail(base::Error(fmt::format("item {}: id is required", position)));
  return item;
}

void sortByOrder(std::vector<TodoItem>& items) {
  // Stability is what keeps equal orders in arrival order. With std::sort, items that share an
  // order could change places whenever add sorts again.
  std::stable_sort(items.begin(), items.end(), [](const TodoItem& a, const TodoItem& b) { return a.Order < b.Order; });
}

// Shared by create and add, which differ in the help texts alone. The schema demands all five
// members, while parseItemFromMap insists on less, so the handlers cope with arguments that do not
// follow it.
Json itemSchema(const char* contentHelp, const char* activeHelp, const char* stateHelp) {
  Json props = {
      {"id", Json{{"type", "string"}, {"description", "Unique identifier for this item"}}},
      {"content", Json{{"type", "string"}, {"description", contentHelp}}},
      {"active_form", Json{{"type", "string"}, {"description", activeHelp}}},
      {"state", Json{{"type", "string"},
                     {"enum", Json::array({"pending", "in_progress", "completed"})},
                     {"description", stateHelp}}},
      {"order", Json{{"type", "number"}, {"description", "Display order (lower numbers appear first)"}}},
  };
  return Json{{"type", "object"},
              {"properties", std::move(props)},
              {"required", Json::array({"id", "content", "active_form", "state", "order"})},
              {"additionalProperties", false}};
}

ToolDefinition todoDefinition(const char* name, std::string description, Json parameters, bool strict) {
  ToolDefinition def;
  def.name = name;
  def.description = std::move(description);
  def.parameters = std::move(parameters);
  // Without strict the member stays unset instead of becoming false; the tests tell the two apart.
  if (strict) def.strict = true;
  return def;
}

}  // namespace

Json TodoItemJSON(const TodoItem& item) {
  return Json{{"id", item.ID},
              {"content", item.Content},
              {"active_form", item.ActiveForm},
              {"state", item.State},
              {"order", item.Order}};
}

std::shared_ptr<Tool> New() { return std::make_shared<Tool>(); }

std::vector<ToolDefinition> Tool::Definitions() {
  std::vector<ToolDefinition> out;
  out.push_back(todoDefinition(
      kCreate,
      "Create a todo list for a multi-step task of 3 or more steps, to track progress and show it to the user. "
      "Each item has: id (a unique identifier such as \"1\" or \"add-tests\"), content (what needs to be done, in "
      "imperative form, e.g. \"Add unit tests\"), active_form (the same in present continuous form for display, "
      "e.g. \"Adding unit tests\"), state (pending, in_progress or completed) and order (lower numbers appear "
      "first). Creating a list replaces any existing one. Right after creating it, mark the first item "
      "in_progress.",
      Json{{"type", "object"},
           {"properties",
            Json{{"items", Json{{"type", "array"},
                                {"description", "List of todo items to create"},
                                {"items", itemSchema("Imperative form: what needs to be done (e.g., 'Add unit tests')",
                                                     "Present continuous form for display (e.g., 'Adding unit tests')",
                                                     "Current state of the item")}}}}},
           {"required", Json::array({"items"})},
           {"additionalProperties", false}},
      true));
  // Unlike the other three, this definition is not strict and does not set additionalProperties.
  // Only id is required, because a left-out member means "keep the current value".
  out.push_back(todoDefinition(
      kUpdate,
      "Update one item of the todo list: mark it in_progress when you start it and completed when it is done, "
      "or change its texts. When an item is completed, the answer names the next pending item.",
      Json{{"type", "object"},
           {"properties",
            Json{{"id", Json{{"type", "string"}, {"description", "ID of the item to update"}}},
                 {"state", Json{{"type", "string"},
                                {"enum", Json::array({"pending", "in_progress", "completed"})},
                                {"description", "New state for the item"}}},
                 {"content", Json{{"type", "string"}, {"description", "New content (imperative form) - only if changing"}}},
                 {"active_form", Json{{"type", "string"},
                                      {"description", "New active form (present continuous) - only if changing"}}}}},
           {"required", Json::array({"id"})}},
      false));
  out.push_back(todoDefinition(
      kAdd,
      "Add items discovered while working to the existing todo list; they are appended and the list is sorted "
      "by order.",
      Json{{"type", "object"},
           {"properties",
            Json{{"items", Json{{"type", "array"},
                                {"description", "List of new todo items to add"},
                                {"items", itemSchema("Imperative form: what needs to be done",
                                                     "Present continuous form for display",
                                                     "Current state (usually 'pending' for new items)")}}}}},
           {"required", Json::array({"items"})},
           {"additionalProperties", false}},
      true));
  out.push_back(todoDefinition(
      kDelete, "Remove an item from the todo list that is no longer needed.",
      Json{{"type", "object"},
           {"properties", Json{{"id", Json{{"type", "string"}, {"description", "ID of the item to delete"}}}}},
           {"required", Json::array({"id"})},
           {"additionalProperties", false}},
      true));
  return out;
}

bool Tool::Has(const std::string& name) {
  return name == kCreate || name == kUpdate || name == kAdd || name == kDelete;
}

// No value means the name does not belong to this tool, which differs from the answer for its own
// names: a declared set of no effects.
std::optional<ToolEffects> Tool::DeclaredEffects(const std::string& name) {
  if (!Has(name)) return std::nullopt;
  return ToolEffects::None();
}

base::Result<Json> Tool::Exec(const std::string& name, Json args) {
  // std::mutex is not recursive and stays locked while events go out, so a sink must not call Exec
  // on this tool from the same thread. The readers below take listMu_ alone and can be called from
  // there.
  std::lock_guard call(callMu_);
  if (name == kCreate) return create(args);
  if (name == kUpdate) return update(args);
  if (name == kAdd) return add(args);
  if (name == kDelete) return remove(args);
  return base::Fail(base::Error("unknown tool: " + name));
}

// ---- reading and setting ----

void Tool::SetEventEmitter(std::shared_ptr<EventEmitter> emitter) {
  std::lock_guard lock(listMu_);
  // A handler copies emitter_ in the same locked block that changes the list. A call already past
  // that block finishes with the sink it copied, which its shared_ptr keeps alive.
  emitter_ = std::move(emitter);
}

std::shared_ptr<EventEmitter> Tool::GetEventEmitter() const {
  std::lock_guard lock(listMu_);
  return emitter_;
}

std::optional<TodoList> Tool::GetList() const {
  std::lock_guard lock(listMu_);
  return list_;
}

std::optional<TodoItem> Tool::GetCurrentItem() const {
  std::lock_guard lock(listMu_);
  if (!list_) return std::nullopt;
  for (const TodoItem& item : list_->Items) {
    // Nothing limits a list to one item in progress, so the earliest in list order wins.
    if (item.State == "in_progress") return item;
  }
  return std::nullopt;
}

// Locks separately from GetCurrentItem, so the two answers can describe different moments if the
// list changes between them.
int64_t Tool::GetCurrentItemIndex() const {
  std::lock_guard lock(listMu_);
  if (!list_) return 0;
  for (size_t i = 0; i < list_->Items.size(); ++i) {
    if (list_->Items[i].State == "in_progress") return static_cast<int64_t>(i) + 1;
  }
  return 0;
}

int64_t Tool::GetTotalCount() const {
  std::lock_guard lock(listMu_);
  // 0 stands for no list as well as for a list whose items have all been deleted; GetList tells
  // them apart.
  return list_ ? static_cast<int64_t>(list_->Items.size()) : 0;
}

// Drops the list but keeps the emitter, and sends no event.
void Tool::Reset() {
  std::lock_guard lock(listMu_);
  list_.reset();
}

Json Tool::TodoListJSON() {
  std::lock_guard lock(listMu_);
  Json items = Json::array();
  if (list_) {
    for (const TodoItem& item : list_->Items) items.push_back(TodoItemJSON(item));
  }
  return Json{{"items", std::move(items)}};
}

// ---- the calls ----

base::Result<Json> Tool::create(const Json& args) {
  auto items = itemsArg(args);
  if (!items) return base::Fail(items.error());
  TodoList list;
  std::set<std::string> seen;
  for (size_t i = 0; i < (*items)->size(); ++i) {
    auto item = readElement((**items)[i], i);
    if (!item) return base::Fail(item.error());
    // insert reports false in second when the id is already there, so the repeat itself is what
    // gets refused. update and remove find an item by its first matching id and rely on ids being
    // unique.
    if (!seen.insert(item->ID).second) return base::Fail(base::Error("duplicate item id: " + item->ID));
    list.Items.push_back(std::move(*item));
  }
  sortByOrder(list.Items);
  std::shared_ptr<EventEmitter> emitter;
  {
    std::lock_guard lock(listMu_);
    // Copied, not moved, because the event and the answer below still read the local list after
    // the lock is gone.
    list_ = list;
    emitter = emitter_;
  }
  if (emitter) emitter->EmitListCreated(list);
  // front() needs a non-empty list, which itemsArg has ensured. It is taken after the sort, so
  // orders 3, 1, 2 for c, a, b give a.
  const std::string first = list.Items.front().ID;
  return Json{{"success", true},
              {"message", fmt::format("Successfully created todo list with {} items. Please proceed by updating the "
                                      "first item (id: {}) to in_progress state.",
                                      list.Items.size(), first)},
              {"item_count", list.Items.size()},
              {"first_item_id", first}};
}

base::Result<Json> Tool::update(const Json& args) {
  // An early answer, so that a missing list is reported ahead of bad arguments. It does not
  // replace the test under the lock.
  if (!GetList()) return base::Fail(kNoTodoList);
  auto id = GetStringArg(args, "id", true);
  if (!id) return base::Fail(id.error());
  const std::string state = args.is_object() ? textMember(args, "state") : std::string();
  const std::string content = args.is_object() ? textMember(args, "content") : std::string();
  const std::string activeForm = args.is_object() ? textMember(args, "active_form") : std::string();

  TodoItem updated;
  std::string oldState;
  size_t position = 0;
  int64_t total = 0;
  std::optional<TodoItem> next;
  std::shared_ptr<EventEmitter> emitter;
  {
    std::lock_guard lock(listMu_);
    if (!list_) return base::Fail(kNoTodoList);
    auto& items = list_->Items;
    auto it = std::find_if(items.begin(), items.end(), [&](const TodoItem& t) { return t.ID == *id; });
    if (it == items.end()) return base::Fail(base::Error("item with id " + base::GoQuote(*id) + " not found"));
    // Tested before the first assignment, so a bad state sent along with new content changes
    // neither. The id lookup comes first, so an unknown id with a bad state is reported as not
    // found.
    if (!state.empty() && !validState(state)) {
      return base::Fail(base::Error("invalid state: " + state + " (must be pending, in_progress, or completed)"));
    }
    oldState = it->State;
    // An empty string means "not given" for all three members, so a text cannot be cleared this
    // way. The order is not touched either, so the list stays sorted without another sort.
    if (!state.empty()) it->State = state;
    if (!content.empty()) it->Content = content;
    if (!activeForm.empty()) it->ActiveForm = activeForm;
    updated = *it;
    position = static_cast<size_t>(it - items.begin());
    total = static_cast<int64_t>(items.size());
    // Looks at the change of state, not the state alone: completing an item a second time proposes
    // no next one.
    if (updated.State == "completed" && oldState != "completed") {
      // The next pending item, searching on from the updated one and
      // wrapping round to the start.
      for (size_t step = 1; step < items.size() && !next; ++step) {
        // Steps run from 1 to size - 1, so the updated item is not revisited. With 3 items and
        // position 2, the indexes tried are 0 and then 1.
        const TodoItem& candidate = items[(position + step) % items.size()];
        if (candidate.State == "pending") next = candidate;
      }
    }
    emitter = emitter_;
  }
  if (emitter) {
    emitter->EmitItemUpdated(updated);
    // Repeating in_progress on an item already in that state sends the update but no second
    // change. The pointer refers to a local copy, valid for this call of the sink.
    if (updated.State == "in_progress" && oldState != "in_progress") {
      emitter->EmitInProgressChanged(&updated, static_cast<int64_t>(position) + 1, total);
    } else if (updated.State == "completed" && oldState == "in_progress") {
      emitter->EmitInProgressChanged(nullptr, 0, total);
    }
  }
  // new_state is the state the item ended up with, not the one asked for: a call that changes
  // content alone answers with the old state.
  Json out{{"success", true}, {"id", updated.ID}, {"new_state", updated.State}};
  if (updated.State == "completed" && oldState != "completed") {
    if (next) {
      out["next_item"] = next->Content;
      out["next_item_id"] = next->ID;
      out["message"] = fmt::format("Task completed. Next: {} (id: {}). Mark it as in_progress to proceed.",
                                   next->Content, next->ID);
    } else {
      out["message"] = "Task completed. All tasks are now complete.";
    }
  }
  return out;
}

base::Result<Json> Tool::add(const Json& args) {
  // A copy to check against without holding listMu_. Other calls are kept out by callMu_, so by
  // the time of the insert the real list is either unchanged or dropped by Reset.
  auto current = GetList();
  if (!current) return base::Fail(kNoTodoList);
  auto items = itemsArg(args);
  if (!items) return base::Fail(items.error());
  std::set<std::string> taken;
  // Starting at 0 means that a list of negative orders, or an empty one, gives the first
  // unnumbered item order 1.
  int64_t runningMax = 0;
  for (const TodoItem& item : current->Items) {
    taken.insert(item.ID);
    runningMax = std::max(runningMax, item.Order);
  }
  std::vector<TodoItem> fresh;
  for (size_t i = 0; i < (*items)->size(); ++i) {
    auto item = readElement((**items)[i], i);
    if (!item) return base::Fail(item.error());
    // taken holds the existing ids and grows with each new one, so this catches clashes with the
    // list and repeats within the call.
    if (!taken.insert(item->ID).second) return base::Fail(base::Error("item id already exists: " + item->ID));
    // With existing orders 1 and 5, new items sent with 0, 0 and 2 get 6, 7 and 2.
    if (item->Order == 0) item->Order = ++runningMax;
    fresh.push_back(std::move(*item));
  }
  int64_t total = 0;
  std::shared_ptr<EventEmitter> emitter;
  {
    std::lock_guard lock(listMu_);
    // Reset between the checks and here (the engine may drop the list
    // from its own task): the list the call was checked against is gone.
    if (!list_) return base::Fail(kNoTodoList);
    auto& list = list_->Items;
    // Copied so that fresh keeps the order of the call for the events. Inserting at the end before
    // a stable sort puts a new item after existing ones of equal order.
    list.insert(list.end(), fresh.begin(), fresh.end());
    sortByOrder(list);
    total = static_cast<int64_t>(list.size());
    emitter = emitter_;
  }
  if (emitter) {
    for (const TodoItem& item : fresh) emitter->EmitItemAdded(item);
  }
  return Json{{"success", true},
              {"message", fmt::format("Added {} item(s) to todo list. Total items: {}.", fresh.size(), total)},
              {"added_count", fresh.size()},
              {"total_count", total}};
}

base::Result<Json> Tool::remove(const Json& args) {
  if (!GetList()) return base::Fail(kNoTodoList);
  auto id = GetStringArg(args, "id", true);
  if (!id) return base::Fail(id.error());
  bool wasInProgress = false;
  int64_t remaining = 0;
  std::shared_ptr<EventEmitter> emitter;
  {
    std::lock_guard lock(listMu_);
    if (!list_) return base::Fail(kNoTodoList);
    auto& items = list_->Items;
    auto it = std::find_if(items.begin(), items.end(), [&](const TodoItem& t) { return t.ID == *id; });
    if (it == items.end()) return base::Fail(base::Error("item with id " + base::GoQuote(*id) + " not found"));
    wasInProgress = it->State == "in_progress";
    // it is invalid from here on, so the state is read first. Erasing the last item leaves an
    // empty list, not a missing one, and a later add still works.
    items.erase(it);
    remaining = static_cast<int64_t>(items.size());
    emitter = emitter_;
  }
  if (emitter) {
    emitter->EmitItemDeleted(*id);
    // The total is the count after the deletion: removing the active one of two items reports 0 of
    // 1.
    if (wasInProgress) emitter->EmitInProgressChanged(nullptr, 0, remaining);
  }
  return Json{{"success", true},
              {"message", fmt::format("Deleted item {} from todo list. Remaining items: {}.", *id, remaining)},
              {"deleted_id", *id},
              {"total_count", remaining}};
}

}  // namespace vorlan::tools::todo
