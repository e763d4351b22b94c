// The todo list's calls as a table of steps against one tool with a
// recording sink: the result of each call, the list after it and the
// events it sent.
#include "tools/todo/todo.h"

#include <ostream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "tools/args.h"

namespace vorlan::tools::todo {
namespace {

// Every sink call as one line.
class RecordingTodoSink final : public EventEmitter {
 public:
  // Joins the ids in the order the list arrives, so "created a,b,c" for input c, a, b shows that
  // the sort came before the event.
  void EmitListCreated(const TodoList& list) override {
    std::string ids;
    for (const auto& i : list.Items) ids += (ids.empty() ? "" : ",") + i.ID;
    push("created " + ids);
  }
  void EmitItemUpdated(const TodoItem& item) override { push("updated " + item.ID + " " + item.State); }
  // The order is recorded because add may have chosen it: an item sent with 0 shows up here with
  // its assigned number.
  void EmitItemAdded(const TodoItem& item) override {
    push("added " + item.ID + " order " + std::to_string(item.Order));
  }
  void EmitItemDeleted(const std::string& id) override { push("deleted " + id); }
  // A null item is written as "none". Deleting the active item of two gives "in progress none
  // 0/1".
  void EmitInProgressChanged(const TodoItem* item, int64_t index, int64_t total) override {
    push("in progress " + (item ? item->ID : std::string("none")) + " " + std::to_string(index) + "/" +
         std::to_string(total));
  }
  // Hands over the lines and leaves the sink empty, so each step is compared with its own events
  // and not with those of earlier steps.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  void push(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The texts are derived from the id, which lets a case expect "do a" as next_item without spelling
// it out in the input. order is a double, so table items go through the floating-point branch of
// orderOf.
Json todoItem(const std::string& id, const std::string& state, double order) {
  return Json{{"id", id}, {"content", "do " + id}, {"active_form", "doing " + id}, {"state", state}, {"order", order}};
}

// Filled by position in the table, so the order of the members is part of its format. Trailing
// members can be left out, and a step that gives just tool, args and error thereby also demands
// that no event was sent.
struct TodoStep {
  std::string tool;
  Json args;
  std::string error;          // "" when the call succeeds
  // Compared member by member; further members in the result do not fail the step. Use absent to
  // rule one out.
  Json expect = Json::object();  // members the result must hold
  std::vector<std::string> events;
  // The compared text is what listOf builds, which carries the order as well: "a:pending:1
  // b:pending:2". The skip mark is a value listOf cannot return for these cases, unlike "", which
  // would mean an empty list.
  std::string ids = "\x01";   // "id:state" of the list after the step, "\x01" skips
  std::vector<std::string> absent = {};  // members the result must not hold
};

struct TodoCase {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters, digits and underscores.
  const char* name;
  std::vector<TodoStep> steps;
};

void PrintTo(const TodoCase& c, std::ostream* os) { *os << c.name; }

std::string listOf(Tool& tool) {
  std::string out;
  auto list = tool.GetList();
  // Keeps a list that does not exist apart from one that is empty, which gives "". Failed creates
  // are checked against this text.
  if (!list) return "<none>";
  for (const auto& i : list->Items) out += (out.empty() ? "" : " ") + i.ID + ":" + i.State + ":" + std::to_string(i.Order);
  return out;
}

// Serves add_to_todo_list too, since both calls take the same {"items": [...]} shape. It takes any
// Json, so a case can slip in an element that is not an object.
Json createArgs(std::vector<Json> items) { return Json{{"items", items}}; }

// Steps within a case build on each other: the second one works on the list the first one left.
// Cases are independent, because the test body makes a new tool for each.
const std::vector<TodoCase>& todoCases() {
  // Failing steps give the list text where the point is that nothing changed. In the add whose
  // second item reuses id a, the first item b is fine by itself, yet the list must still read
  // "a:pending:1" and the sink must be empty.
  static const std::vector<TodoCase> kCases = {
      {"CreateSortsByOrder",
       {{"create_todo_list",
         createArgs({todoItem("c", "pending", 3), todoItem("a", "pending", 1), todoItem("b", "pending", 2)}),
         "",
         Json{{"success", true}, {"item_count", 3}, {"first_item_id", "a"},
              {"message", "Successfully created todo list with 3 items. Please proceed by updating the first item "
                          "(id: a) to in_progress state."}},
         {"created a,b,c"},
         "a:pending:1 b:pending:2 c:pending:3"}}},
      {"EmptyStateAtPositionZero",
       {{"create_todo_list", createArgs({todoItem("a", "", 1), todoItem("b", "pending", 2)}),
         "item 0: invalid state: ", Json::object(), {}, "<none>"}}},
      {"CreateChecks",
       {{"create_todo_list", Json::object(), "items is required"},
        {"create_todo_list", Json{{"items", "x"}}, "items must be an array"},
        {"create_todo_list", Json{{"items", Json::array()}}, "items array cannot be empty"},
        {"create_todo_list", createArgs({todoItem("a", "pending", 1), Json("x")}), "item 1 must be an object"},
        {"create_todo_list", createArgs({Json{{"content", "no id"}}}), "item 0: id is required"},
        {"create_todo_list", createArgs({todoItem("a", "pending", 1), todoItem("a", "pending", 2)}),
         "duplicate item id: a", Json::object(), {}, "<none>"}}},
      {"CompletingTheLastNamesAnEarlierPending",
       {{"create_todo_list", createArgs({todoItem("a", "pending", 1), todoItem("b", "in_progress", 2)}), "",
         Json::object(), {"created a,b"}},
        {"update_todo_list_task", Json{{"id", "b"}, {"state", "completed"}}, "",
         Json{{"success", true}, {"id", "b"}, {"new_state", "completed"}, {"next_item", "do a"}, {"next_item_id", "a"},
              {"message", "Task completed. Next: do a (id: a). Mark it as in_progress to proceed."}},
         {"updated b completed", "in progress none 0/2"}}}},
      {"AllDone",
       {{"create_todo_list", createArgs({todoItem("a", "completed", 1), todoItem("b", "in_progress", 2),
                                         todoItem("c", "pending", 3)}),
         "", Json::object(), {"created a,b,c"}},
        {"update_todo_list_task", Json{{"id", "c"}, {"state", "in_progress"}}, "", Json{{"new_state", "in_progress"}},
         {"updated c in_progress", "in progress c 3/3"}, "\x01", {"message"}},
        {"update_todo_list_task", Json{{"id", "c"}, {"state", "completed"}}, "",
         Json{{"message", "Task completed. All tasks are now complete."}},
         {"updated c completed", "in progress none 0/3"}, "\x01", {"next_item"}},
        // Completing it again names nothing.
        {"update_todo_list_task", Json{{"id", "c"}, {"state", "completed"}}, "", Json{{"new_state", "completed"}},
         {"updated c completed"}, "a:completed:1 b:in_progress:2 c:completed:3", {"message", "next_item"}}}},
      {"UpdateChecksChangeNothing",
       {{"create_todo_list", createArgs({todoItem("a", "pending", 1)}), "", Json::object(), {"created a"}},
        {"update_todo_list_task", Json{{"id", "a"}, {"state", "done"}, {"content", "changed"}},
         "invalid state: done (must be pending, in_progress, or completed)", Json::object(), {}, "a:pending:1"},
        {"update_todo_list_task", Json{{"id", "zz"}, {"state", "done"}}, "item with id \"zz\" not found"},
        {"update_todo_list_task", Json::object(), "id is required"},
        {"update_todo_list_task", Json{{"id", "a"}, {"content", "renamed"}, {"state", 7}}, "",
         Json{{"new_state", "pending"}}, {"updated a pending"}, "a:pending:1", {"message"}}}},
      {"AddNumbersZeroOrdersFromTheMax",
       {{"create_todo_list", createArgs({todoItem("a", "pending", 1), todoItem("e", "pending", 5)}), "", Json::object(),
         {"created a,e"}},
        {"add_to_todo_list", createArgs({todoItem("x", "pending", 0), todoItem("y", "pending", 0), todoItem("z", "pending", 2)}),
         "", Json{{"added_count", 3}, {"total_count", 5}, {"message", "Added 3 item(s) to todo list. Total items: 5."}},
         {"added x order 6", "added y order 7", "added z order 2"},
         "a:pending:1 z:pending:2 e:pending:5 x:pending:6 y:pending:7"}}},
      {"AFailingAddChangesAndSendsNothing",
       {{"create_todo_list", createArgs({todoItem("a", "pending", 1)}), "", Json::object(), {"created a"}},
        {"add_to_todo_list", createArgs({todoItem("b", "pending", 0), todoItem("a", "pending", 0)}),
         "item id already exists: a", Json::object(), {}, "a:pending:1"},
        {"add_to_todo_list", createArgs({todoItem("b", "pending", 0), todoItem("c", "bogus", 0)}),
         "item 1: invalid state: bogus", Json::object(), {}, "a:pending:1"}}},
      {"DeletingTheItemInProgress",
       {{"create_todo_list", createArgs({todoItem("a", "in_progress", 1), todoItem("b", "pending", 2)}), "",
         Json::object(), {"created a,b"}},
        {"delete_todo_list_item", Json{{"id", "a"}}, "",
         Json{{"deleted_id", "a"}, {"total_count", 1}, {"message", "Deleted item a from todo list. Remaining items: 1."}},
         {"deleted a", "in progress none 0/1"}, "b:pending:2"},
        {"delete_todo_list_item", Json{{"id", "a"}}, "item with id \"a\" not found"}}},
      {"AnythingBeforeCreate",
       {{"update_todo_list_task", Json{{"id", "a"}}, std::string(kNoTodoList)},
        {"add_to_todo_list", createArgs({todoItem("a", "pending", 1)}), std::string(kNoTodoList)},
        {"delete_todo_list_item", Json{{"id", "a"}}, std::string(kNoTodoList), Json::object(), {}, "<none>"}}},
  };
  return kCases;
}

class TodoCalls : public ::testing::TestWithParam<TodoCase> {};

TEST_P(TodoCalls, Table) {
  auto tool = New();
  auto sink = std::make_shared<RecordingTodoSink>();
  // Set before the first step, or the event of the opening create would be lost.
  tool->SetEventEmitter(sink);
  const TodoCase& c = GetParam();
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const TodoStep& s = c.steps[i];
    // Adds the step number and tool to each failure message below, which would otherwise name just
    // the case.
    SCOPED_TRACE(::testing::Message() << "step " << i << " " << s.tool);
    auto out = tool->Exec(s.tool, s.args);
    if (!s.error.empty()) {
      // ASSERT rather than EXPECT: it ends the case here, since error() has no meaning on a
      // success and later steps depend on this one.
      ASSERT_FALSE(out) << out->dump();
      // A prefix is enough, so the table can leave out the end of a message; a step cannot use
      // this to prove that nothing follows.
      EXPECT_THAT(out.error().Message(), ::testing::StartsWith(s.error));
    } else {
      ASSERT_TRUE(out) << out.error().Message();
      for (auto it = s.expect.begin(); it != s.expect.end(); ++it) EXPECT_EQ((*out)[it.key()], it.value()) << it.key();
      for (const auto& key : s.absent) EXPECT_FALSE(out->contains(key)) << key;
    }
    // Compared whole and in sequence, so a missing, extra or swapped event fails the step. It runs
    // after failing calls too.
    EXPECT_EQ(sink->Take(), s.events);
    if (s.ids != "\x01") EXPECT_EQ(listOf(*tool), s.ids);
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, TodoCalls, ::testing::ValuesIn(todoCases()),
                         [](const ::testing::TestParamInfo<TodoCase>& info) { return std::string(info.param.name); });

TEST(TodoList, ReadersAndReset) {
  auto tool = New();
  // Readers are tried before any create, where they must answer with zero or an empty array and
  // not fail.
  EXPECT_EQ(tool->GetTotalCount(), 0);
  // The extra parentheses are needed because the preprocessor does not treat braces as grouping
  // and would split the macro argument at the comma.
  EXPECT_EQ(tool->TodoListJSON(), (Json{{"items", Json::array()}}));
  // Arguments as the engine hands them: every number a double.
  auto args = ParseArguments(R"({"items": [{"id": "b", "content": "B", "active_form": "Bing", "state": "in_progress", "order": 2.9},
                                          {"id": "a", "content": "A", "active_form": "Aing", "state": "in_progress", "order": 2},
                                          {"id": "c", "content": "C", "active_form": "Cing", "order": "7"}]})");
  // Traced through orderOf, b's 2.9 is cut to 2 and ties with a's 2, while c's "7" is a string and
  // gives 0. c also has no state and so starts as pending.
  ASSERT_TRUE(args);
  ASSERT_TRUE(tool->Exec("create_todo_list", *args));
  // Equal orders keep their given order; an order that is not a number is 0.
  EXPECT_EQ(listOf(*tool), "c:pending:0 b:in_progress:2 a:in_progress:2");
  ASSERT_TRUE(tool->GetCurrentItem());
  // Both b and a are in progress; b wins because the tie kept it ahead of a.
  EXPECT_EQ(tool->GetCurrentItem()->ID, "b");
  // c was sorted to the front by its order of 0, so b is second, and positions count from 1.
  EXPECT_EQ(tool->GetCurrentItemIndex(), 2);
  EXPECT_EQ(tool->GetTotalCount(), 3);
  // Index 1 counts from 0 and is the same item b. The order comes back as 2, the stored whole
  // number, not the 2.9 that was sent.
  EXPECT_EQ(tool->TodoListJSON()["items"][1],
            (Json{{"id", "b"}, {"content", "B"}, {"active_form", "Bing"}, {"state", "in_progress"}, {"order", 2}}));
  tool->Reset();
  EXPECT_FALSE(tool->GetList());
  EXPECT_EQ(tool->GetCurrentItemIndex(), 0);
  // There is no list at this point, yet the error is about the name: Exec refuses an unknown name
  // before any handler looks for a list.
  auto unknown = tool->Exec("todo_more", Json::object());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown tool: todo_more");
}

TEST(TodoList, DefinitionsAndStrictness) {
  auto tool = New();
  const auto defs = tool->Definitions();
  // ASSERT, because the checks below index into defs and would read past the end of a shorter
  // vector.
  ASSERT_EQ(defs.size(), 4u);
  std::vector<std::string> names;
  for (const auto& d : defs) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"create_todo_list", "update_todo_list_task", "add_to_todo_list",
                                             "delete_todo_list_item"}));
  EXPECT_EQ(defs[0].strict, std::optional<bool>(true));
  // Unset, not false: an optional holding false would fail this comparison.
  EXPECT_EQ(defs[1].strict, std::nullopt);
  EXPECT_FALSE(defs[1].parameters.contains("additionalProperties"));
  // Follows the path down to the schema of a single element, which itemSchema builds apart from
  // the outer object and which must close itself to extra members as well.
  EXPECT_EQ(defs[0].parameters["properties"]["items"]["items"]["additionalProperties"], false);
  // Ties Definitions to Has, so a tool that is offered but not recognised shows up here.
  for (const auto& n : names) EXPECT_TRUE(tool->Has(n));
  EXPECT_FALSE(tool->Has("todo"));
}

}  // namespace
}  // namespace vorlan::tools::todo
