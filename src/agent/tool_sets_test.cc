/*
 * Checks which tools are active or disabled and when the cached definitions are rebuilt. Two
 * fixtures add a family that counts calls for its definitions, so a rebuild shows up as a rise in
 * that count: one wraps bare tool sets, the other a whole agent. Disabled names come from two
 * sources, the user's configuration and a transient set, and a name is disabled if either holds
 * it. The agent tests then follow the full and the active tool list through interactive and plan
 * mode, comparing tools by pointer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/agent_test_home.h"
#include "agent/agent_testing.h"
#include "agent/tool_controls_testing.h"
#include "agent/tool_sets.h"

namespace vorlan::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// For tests that need the agent's own tools and modes. The counting family is added after
// construction, so it stands behind the tools the agent was built with.
struct ToolSetFixture {
  FakeHome home;
  AgentPtr agent;
  std::shared_ptr<CountingTool> counter;

  explicit ToolSetFixture(std::vector<Option> options = {}) {
    auto rec = std::make_shared<RecordedBuilds>();
    // Appended after the caller's options, so each agent made by this fixture skips MCP whatever
    // the test passes.
    options.push_back(WithSkipMCP(true));
    agent = NewWithSeams(RecordingSeams(rec), home.Workspace(), home.Load(), std::move(options));
    counter = std::make_shared<CountingTool>(std::vector<std::string>{"counted"});
    agent->Tools().AddTools({counter});
  }
  Agent& a() { return *agent; }
  ToolList& list() { return agent->Tools().List(); }
  // Lists the definitions and answers how many times the cache was rebuilt
  // since the last call.
  int rebuilds() {
    // Works with a difference because the count keeps growing over the fixture's life. While the
    // cache holds, definitions() does not ask the family and the answer is 0; several changes
    // before one call still give 1.
    const int before = counter->calls;
    (void)list().definitions();
    return counter->calls - before;
  }
};

// Tool sets of their own with one family whose definitions are counted.
struct SetsFixture {
  ToolSets sets;
  std::shared_ptr<CountingTool> counter = std::make_shared<CountingTool>(std::vector<std::string>{"counted"});
  SetsFixture() { sets.AddTools({counter}); }
  ToolList& list() { return sets.List(); }
  // Lists the definitions and answers how many times the cache was rebuilt
  // since the last call.
  int rebuilds() {
    const int before = counter->calls;
    (void)list().definitions();
    return counter->calls - before;
  }
};

// Matching results are gathered in the order of names, so each expected list has to follow that
// order too.
TEST(ToolSetControl, UserEntriesAndWildcards) {
  const std::vector<std::string> names = {"read_file", "delete_file", "read_file_x", "file_x", "mcp_a", "mcp_b",
                                          "xmcp_a",    "ab",          "axxb",        "xab",    "abx",   "a.b",
                                          "axb",       "a.x"};
  struct Case {
    std::vector<std::string> entries;
    std::vector<std::string> disabled;
  };
  // Blank entries disable nothing, and others are trimmed. A pattern must cover the whole name:
  // "mcp_*" leaves "xmcp_a" alone and "*_file" leaves "read_file_x" alone. A star may match
  // nothing, so "a*b" takes "ab", but not "xab" or "abx". Case counts, which is why "Mcp_*"
  // matches neither "mcp_a" nor "mcp_b".
  const Case cases[] = {
      {{"", "  ", "\t"}, {}},
      {{"*"}, names},
      {{" mcp_* "}, {"mcp_a", "mcp_b"}},
      {{"*_file"}, {"read_file", "delete_file"}},
      {{"a*b"}, {"ab", "axxb", "a.b", "axb"}},
      // Without a star the entry is one exact name; with one, the dot is
      // still a dot.
      {{"a.b"}, {"a.b"}},
      {{"a.*"}, {"a.b", "a.x"}},
      {{"read_file", "Mcp_*"}, {"read_file"}},
  };
  for (const Case& c : cases) {
    // New sets for each case, so that no entries carry over from the one before.
    SetsFixture f;
    f.sets.SetUserDisabledToolsFromConfig(c.entries);
    std::vector<std::string> got;
    for (const auto& n : names) {
      if (f.list().isToolDisabled(n)) got.push_back(n);
    }
    EXPECT_EQ(got, c.disabled) << ::testing::PrintToString(c.entries);
  }
}

// A second configuration replaces the first as a whole, exact names and patterns alike; nothing is
// merged.
TEST(ToolSetControl, ConfigurationEntriesReplaceTheEarlierOnes) {
  SetsFixture f;
  f.sets.SetUserDisabledToolsFromConfig({"shell", "mcp_*"});
  f.sets.SetUserDisabledToolsFromConfig({"grep"});
  EXPECT_TRUE(f.list().isToolDisabled("grep"));
  EXPECT_FALSE(f.list().isToolDisabled("shell"));
  EXPECT_FALSE(f.list().isToolDisabled("mcp_a"));
  EXPECT_THAT(ToolSetsTestAccess::user(f.sets), ElementsAre("grep"));
}

TEST(ToolSetControl, TransientNamesAndTheUnion) {
  SetsFixture f;
  f.sets.SetUserDisabledToolsFromConfig({"grep", "counted"});
  // Names are trimmed and blank ones dropped before they are stored. The set is ordered, hence
  // "counted" before "shell" below.
  f.sets.AddDisabledTool({" shell ", "", "counted"});
  EXPECT_THAT(ToolSetsTestAccess::transient(f.sets), ElementsAre("counted", "shell"));
  EXPECT_TRUE(f.list().isToolDisabled("shell"));

  // Disabled by both: stays after the system's names are cleared.
  f.sets.ClearDisabledTools();
  EXPECT_THAT(ToolSetsTestAccess::transient(f.sets), IsEmpty());
  EXPECT_TRUE(f.list().isToolDisabled("counted"));
  EXPECT_FALSE(f.list().isToolDisabled("shell"));

  // Setting replaces the transient names, where adding extends them. Removal trims its argument as
  // well, so " b" takes out the stored "b".
  f.sets.SetDisabledTools({"a", " b ", " "});
  EXPECT_THAT(ToolSetsTestAccess::transient(f.sets), ElementsAre("a", "b"));
  f.sets.RemoveDisabledTool({"a"});
  f.sets.RemoveDisabledTool({" b"});
  // The last name gone: only the user's names remain.
  EXPECT_THAT(ToolSetsTestAccess::transient(f.sets), IsEmpty());
  EXPECT_FALSE(f.list().isToolDisabled("b"));
  EXPECT_TRUE(f.list().isToolDisabled("grep"));
}

// Counts one rebuild for the first listing and none for the second, which sets the baseline for
// the changes that follow.
TEST(ToolSetControl, EveryChangeDropsTheCacheButARemovalWithoutTransientSet) {
  SetsFixture f;
  EXPECT_EQ(f.rebuilds(), 1);
  EXPECT_EQ(f.rebuilds(), 0);

  // No transient names exist yet, so there is nothing to remove and the cache must survive.
  f.sets.RemoveDisabledTool({"counted"});
  EXPECT_EQ(f.rebuilds(), 0);
  EXPECT_FALSE(f.list().isToolDisabled("counted"));

  // The order matters. "set" and "add" leave {y, z}, so "remove" finds a transient set to change
  // and "clear" still has "y" to drop. Placed first, "remove" would meet the case above and
  // rebuild nothing.
  const std::vector<std::pair<const char*, std::function<void(ToolSets&)>>> changes = {
      {"config", [](ToolSets& t) { t.SetUserDisabledToolsFromConfig({"x*"}); }},
      {"set", [](ToolSets& t) { t.SetDisabledTools({"y"}); }},
      {"add", [](ToolSets& t) { t.AddDisabledTool({"z"}); }},
      {"remove", [](ToolSets& t) { t.RemoveDisabledTool({"z"}); }},
      {"clear", [](ToolSets& t) { t.ClearDisabledTools(); }},
  };
  for (const auto& [what, change] : changes) {
    change(f.sets);
    // Besides checking the change, this listing fills the cache again, so the next change starts
    // from a valid one.
    EXPECT_EQ(f.rebuilds(), 1) << what;
  }
  // The definitions leave disabled names out.
  f.sets.AddDisabledTool({"counted"});
  EXPECT_THAT(namesOf(f.list().definitions()), ::testing::Not(::testing::Contains("counted")));
}

TEST(ToolSetControl, InteractiveSwitchMovesTheSecretAndPlanningTools) {
  ToolSetFixture f({WithInteractiveMode(false)});
  // Both tools exist even though the agent starts non-interactive; they are only kept out of the
  // list. Holding the pointers lets the test prove that the same objects are moved in later.
  const ToolPtr secrets = Controls::requestSecretsTool(f.a());
  const ToolPtr planning = Controls::planningTool(f.a());
  ASSERT_NE(secrets, nullptr);
  ASSERT_NE(planning, nullptr);
  const std::vector<ToolPtr> before = f.a().Tools().DefaultTools();
  EXPECT_EQ(std::count(before.begin(), before.end(), secrets), 0);
  (void)f.rebuilds();

  // The current value: nothing is rebuilt.
  f.a().SetInteractiveMode(false);
  EXPECT_EQ(f.rebuilds(), 0);
  EXPECT_EQ(f.list().Tools(), before);

  f.a().SetInteractiveMode(true);
  // Switching on appends the two tools at the end, secrets before planning, and leaves the order
  // of the others as it was.
  std::vector<ToolPtr> on = before;
  on.push_back(secrets);
  on.push_back(planning);
  EXPECT_EQ(f.a().Tools().DefaultTools(), on);
  EXPECT_EQ(f.list().Tools(), on);
  EXPECT_EQ(f.rebuilds(), 1);

  // Switching back must restore the earlier list exactly, with neither tool left behind.
  f.a().SetInteractiveMode(false);
  EXPECT_EQ(f.a().Tools().DefaultTools(), before);
  EXPECT_EQ(f.list().Tools(), before);
}

TEST(ToolSetControl, InteractiveSwitchInPlanModeGivesThePlanModeList) {
  ToolSetFixture f({WithInteractiveMode(false), WithAutoAcceptPlans(true)});
  // Written straight into the agent's state. It has to be set before the interactive switch, which
  // is the step that recomputes the active list here.
  Controls::inPlanMode(f.a()) = true;
  f.a().SetInteractiveMode(true);
  const std::vector<ToolPtr> active = f.list().Tools();
  const auto refs = AgentTestPeer(f.agent).References();
  // Plan mode leaves the code edits and the todo list out and ends with the
  // question tool, then the planning tool.
  EXPECT_EQ(std::count(active.begin(), active.end(), refs.at("code2")), 0);
  EXPECT_EQ(std::count(active.begin(), active.end(), refs.at("todo")), 0);
  EXPECT_EQ(std::count(active.begin(), active.end(), refs.at("planning")), 1);
  // Stops the test on a short list; with an unsigned size below 2, the index size() - 2 would wrap
  // to a huge number.
  ASSERT_GE(active.size(), 2u);
  EXPECT_EQ(active[active.size() - 2], refs.at("questionnaire"));
  EXPECT_EQ(active.back(), refs.at("planning"));
  // The planning tool stays in the full list (plans are auto-accepted).
  const auto all = f.a().Tools().DefaultTools();
  EXPECT_EQ(std::count(all.begin(), all.end(), refs.at("planning")), 1);
}

// Both lists are read from the end, so the counting family already in front does not affect the
// positions checked.
TEST(ToolSetControl, AddedToolsJoinBothListsInOrder) {
  SetsFixture f;
  auto one = std::make_shared<CountingTool>(std::vector<std::string>{"one"});
  auto two = std::make_shared<CountingTool>(std::vector<std::string>{"two"});
  f.sets.AddTools({one, two});
  const auto all = f.sets.DefaultTools();
  const auto active = f.list().Tools();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2], one);
  EXPECT_EQ(all.back(), two);
  EXPECT_EQ(active.back(), two);
  EXPECT_THAT(namesOf(f.list().definitions()), ::testing::IsSupersetOf({"one", "two"}));
}

// One agent serves both cases: the model is overwritten in place and the answer must follow at
// once. A model the catalogue does not know is allowed parallel calls.
TEST(ToolSetControl, ParallelToolCallsFollowTheCatalogue) {
  ToolSetFixture f;
  const std::pair<const char*, bool> cases[] = {
      {"claudemax:claude-opus-4-7", false},
      {"some-unlisted-model", true},
  };
  for (const auto& [model, want] : cases) {
    Controls::model(f.a()) = model;
    EXPECT_EQ(f.a().Choice().ParallelToolCalls(), want) << model;
  }
}

}  // namespace
}  // namespace vorlan::agent
