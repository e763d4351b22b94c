/*
 * Exercises ToolList with fake tool families whose definitions carry their owner's tag and whose
 * Definitions calls are counted. The tag shows which tool won a shared name, and the counter shows
 * whether a list came from the cache or was built again. Single-threaded tests cover name
 * ownership, custom tools, disabling, lookup by name, caching and call limits. The last two run
 * readers and writers together, where the counter and the final list are what can still be
 * asserted.
 */
#include "agent/toolset/tool_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <barrier>
#include <thread>

namespace vorlan::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A tool family offering fixed function tools; counts how often it is asked.
class StaticTool : public tools::Tool {
 public:
  StaticTool(std::vector<std::string> toolNames, std::string tag) : names_(std::move(toolNames)), tag_(std::move(tag)) {}

  std::vector<tools::ToolDefinition> Definitions() override {
    calls.fetch_add(1);
    std::vector<tools::ToolDefinition> out;
    for (const auto& n : names_) {
      tools::ToolDefinition d;
      d.name = n;
      // The tag travels as the description, which is how owners() can later tell who supplied a
      // name.
      d.description = tag_;
      out.push_back(d);
    }
    return out;
  }
  base::Result<tools::Json> Exec(const std::string&, tools::Json) override { return tools::Json::object(); }
  bool Has(const std::string& name) override {
    return std::find(names_.begin(), names_.end(), name) != names_.end();
  }

  // Atomic because several threads may reach Definitions at once through the uncached lookups,
  // which hold no lock while asking.
  std::atomic<int> calls{0};

 private:
  std::vector<std::string> names_;
  std::string tag_;
};

std::vector<std::string> toolNames(const std::vector<ToolDefinition>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(toolDefinitionName(d));
  return out;
}

std::vector<std::string> owners(const std::vector<ToolDefinition>& defs) {
  std::vector<std::string> out;
  // The cast result is dereferenced unchecked, so lists passed here must hold function tools only.
  for (const auto& d : defs) out.push_back(d.As<FunctionTool>()->description);
  return out;
}

// Both families offer "grep", one name is blank and " edit " is padded, so ownership, dropping and
// trimming are covered by one fixture. The list comes last because its initialiser copies the two
// pointers declared above it.
struct Fixture {
  std::shared_ptr<StaticTool> first = std::make_shared<StaticTool>(
      std::vector<std::string>{"read_file", "grep", "  ", "shell"}, "first");
  std::shared_ptr<StaticTool> second =
      std::make_shared<StaticTool>(std::vector<std::string>{"grep", " edit ", "mcp_git_log"}, "second");
  ToolList list{{first, second}};
};

TEST(ToolListTest, EarlierToolWinsANameInEveryList) {
  Fixture f;
  const std::vector<std::string> want = {"read_file", "grep", "shell", "edit", "mcp_git_log"};
  const std::vector<std::string> wantOwners = {"first", "first", "first", "second", "second"};
  EXPECT_EQ(toolNames(f.list.definitions()), want);
  EXPECT_EQ(owners(f.list.definitions()), wantOwners);
  EXPECT_EQ(toolNames(f.list.ToolDefinitions()), want);
  EXPECT_EQ(owners(f.list.ToolDefinitions()), wantOwners);
  EXPECT_EQ(toolNames(f.list.AllToolDefinitions()), want);
  EXPECT_EQ(owners(f.list.AllToolDefinitions()), wantOwners);
  EXPECT_EQ(f.list.AllToolNames(), want);
  // Asking by name follows the same rule as the full lists: the second family's "grep" does not
  // surface.
  EXPECT_EQ(owners(f.list.ToolDefinitions({"grep"})), std::vector<std::string>{"first"});
}

// A family's freeform tool reaches the request as a custom tool with its
// grammar, not as a function tool without parameters.
class FreeformTool : public StaticTool {
 public:
  FreeformTool() : StaticTool({}, "") {}
  std::vector<tools::ToolDefinition> Definitions() override {
    tools::ToolDefinition d;
    d.type = "custom";
    d.name = "apply_patch";
    d.description = "patch";
    d.parameters = nullptr;
    d.format = base::OrderedJson{{"type", "grammar"}, {"syntax", "lark"}, {"definition", "start: x"}};
    return {d};
  }
};

TEST(ToolListTest, FreeformFamilyToolsBecomeCustomTools) {
  ToolList list{{std::make_shared<FreeformTool>()}};
  const auto defs = list.ToolDefinitions();
  ASSERT_EQ(defs.size(), 1u);
  const auto* custom = defs[0].As<CustomTool>();
  ASSERT_NE(custom, nullptr);
  EXPECT_EQ(toolDefinitionName(defs[0]), "apply_patch");
  auto json = defs[0].MarshalJSON();
  ASSERT_TRUE(json) << json.error().Message();
  // The comparison is on text, so key order matters too. The null parameters must leave no key
  // behind.
  EXPECT_EQ(*json,
            R"({"type":"custom","name":"apply_patch","description":"patch",)"
            R"("format":{"type":"grammar","syntax":"lark","definition":"start: x"}})");
}

TEST(ToolListTest, DisabledNamesLeaveOnlyTheEnabledLists) {
  Fixture f;
  f.list.Update([](ToolList::Fields& fields) {
    fields.disabledTools = {"grep"};
    fields.userDisabledRegex.push_back(std::make_shared<re2::RE2>("git"));  // anywhere in the name
  });
  EXPECT_TRUE(f.list.isToolDisabled("mcp_git_log"));
  EXPECT_FALSE(f.list.isToolDisabled("read_file"));
  EXPECT_THAT(toolNames(f.list.definitions()), ElementsAre("read_file", "shell", "edit"));
  EXPECT_THAT(toolNames(f.list.ToolDefinitions()), ElementsAre("read_file", "shell", "edit"));
  // Disabling goes by name, not by owner: with "grep" disabled, the second family's offer does not
  // step in for the first one's.
  EXPECT_THAT(toolNames(f.list.ToolDefinitions({"grep", "shell"})), ElementsAre("shell"));
  // The All lookups ignore the disabled names, so both "grep" and the pattern's match
  // "mcp_git_log" are still here.
  EXPECT_THAT(f.list.AllToolNames(), ElementsAre("read_file", "grep", "shell", "edit", "mcp_git_log"));
  EXPECT_EQ(f.list.AllToolDefinitions().size(), 5u);
}

TEST(ToolListTest, LookupByNames) {
  Fixture f;
  // Requested names are trimmed and blanks skipped, so this asks for two tools. The result follows
  // the order of the tools, not of the request.
  EXPECT_THAT(toolNames(f.list.ToolDefinitions({" shell ", "", "edit"})), ElementsAre("shell", "edit"));
  // A request made up of blanks gives nothing, unlike an empty request, which gives every enabled
  // tool.
  EXPECT_THAT(f.list.ToolDefinitions({" ", "\t"}), IsEmpty());
  EXPECT_THAT(f.list.ToolDefinitions({"nope"}), IsEmpty());
}

TEST(ToolListTest, CacheHoldsTheUnfilteredListUntilInvalidated) {
  Fixture f;
  f.list.definitions();
  f.list.definitions();
  // Two calls but one question to the family: the second was served from the cache.
  EXPECT_EQ(f.first->calls.load(), 1);
  f.list.Update([](ToolList::Fields& fields) { fields.disabledTools = {"shell"}; });
  EXPECT_THAT(toolNames(f.list.definitions()), ElementsAre("read_file", "grep", "edit", "mcp_git_log"));
  EXPECT_EQ(f.first->calls.load(), 2);  // a change of the sets drops the cache
  f.list.definitions();
  EXPECT_EQ(f.first->calls.load(), 2);
  // Filtering works on the definitions passed in and asks no tool, so the counter is still 2
  // afterwards.
  EXPECT_EQ(f.list.filterDisabledTools({ToolDefinition(RawTool{"{}"}), ToolDefinition(FunctionTool{.name = "shell"})})
                .size(),
            1u);  // the nameless entry stays
  f.list.InvalidateDefinitions();
  f.list.definitions();
  EXPECT_EQ(f.first->calls.load(), 3);
  // The uncached lookups ask every time.
  f.list.ToolDefinitions();
  f.list.AllToolNames();
  // Three rebuilds of the cache plus one question from each of the two uncached lookups.
  EXPECT_EQ(f.first->calls.load(), 5);
}

TEST(ToolListTest, CallLimits) {
  Fixture f;
  EXPECT_EQ(f.list.checkToolCallLimit("shell"), std::make_tuple(true, int64_t(0), int64_t(0)));
  EXPECT_EQ(f.list.checkToolCallLimit("anything"), std::make_tuple(true, int64_t(0), int64_t(0)));

  // This list has no tools at all: limits are kept by name and do not depend on what is offered.
  ToolList limited;
  limited.SetToolCallLimits({{"shell", 2}});
  EXPECT_EQ(limited.checkToolCallLimit("shell"), std::make_tuple(true, int64_t(1), int64_t(2)));
  EXPECT_EQ(limited.checkToolCallLimit("shell"), std::make_tuple(true, int64_t(2), int64_t(2)));
  // The third call is refused and the count stays at 2, because refused calls are not added.
  EXPECT_EQ(limited.checkToolCallLimit("shell"), std::make_tuple(false, int64_t(2), int64_t(2)));
  EXPECT_EQ(limited.checkToolCallLimit("grep"), std::make_tuple(true, int64_t(0), int64_t(0)));
}

TEST(ToolListTest, ConcurrentReadersAfterInvalidationShareOneRebuild) {
  Fixture f;
  f.list.definitions();
  for (int round = 0; round < 20; ++round) {
    f.list.InvalidateDefinitions();
    // The counter runs on across rounds, so each round compares against its own starting value.
    const int before = f.first->calls.load();
    constexpr int kThreads = 8;
    // The barrier releases the eight threads together, which makes it likely that several miss the
    // cache at once. One of them rebuilds, and the others find it valid again when they get the
    // exclusive lock.
    std::barrier start(kThreads);
    // Sized before the threads start, so each writes its own element and the vector is not resized
    // under them.
    std::vector<std::vector<std::string>> got(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        got[i] = toolNames(f.list.definitions());
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(f.first->calls.load() - before, 1);
    for (const auto& g : got)
      EXPECT_THAT(g, ElementsAreArray({"read_file", "grep", "shell", "edit", "mcp_git_log"}));
  }
}

// The readers assert nothing while the writer runs, since either state of "grep" may be seen. The
// loop ends at i = 199, an odd number, so "grep" is disabled in the final list.
TEST(ToolListTest, ReadersAndWritersAtOnce) {
  Fixture f;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        f.list.definitions();
        f.list.ToolDefinitions({"grep"});
        f.list.isToolDisabled("grep");
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    f.list.Update([i](ToolList::Fields& fields) {
      if (i % 2) fields.disabledTools = {"grep"};
      else fields.disabledTools.clear();
    });
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_THAT(toolNames(f.list.definitions()), ElementsAre("read_file", "shell", "edit", "mcp_git_log"));
}

}  // namespace
}  // namespace vorlan::agent
