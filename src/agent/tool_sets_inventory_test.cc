// The tool inventory of the tool sets of agents built with fake tool families, in its plain,
// native tool-search and load_tools forms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "agent/defaults/defaults.h"
#include "agent/agent.h"
#include "agent/agent_test_home.h"
#include "agent/tool_sets_testing.h"
#include "agent/toolset/tool_folding.h"
#include "agent/toolset/tool_inventory.h"

namespace vorlan::agent {

// GoogleTest finds this by argument-dependent lookup, so it has to sit in the entry's own
// namespace and outside the unnamed one below. With it, a failed comparison prints entries as JSON
// rather than raw bytes.
void PrintTo(const ToolInventoryEntry& e, std::ostream* os) { *os << e.ToJSON().dump(); }

namespace {

using ::testing::Contains;
using ::testing::Not;

// A family offering exactly the names it was made with.
class InventoryTools : public tools::Tool {
 public:
  explicit InventoryTools(std::vector<std::string> names) : names_(std::move(names)) {}
  // Builds the definitions afresh on each call, in the order the names were given. The tests rely
  // on that order staying unsorted, because it shows which lists the tool sets sort themselves.
  std::vector<tools::ToolDefinition> Definitions() override {
    std::vector<tools::ToolDefinition> out;
    for (const std::string& n : names_) {
      tools::ToolDefinition d;
      d.name = n;
      d.description = "the " + n + " tool";
      out.push_back(d);
    }
    return out;
  }
  base::Result<tools::Json> Exec(const std::string&, tools::Json) override { return tools::Json::object(); }
  bool Has(const std::string& name) override { return std::find(names_.begin(), names_.end(), name) != names_.end(); }

 private:
  std::vector<std::string> names_;
};

// Taken from the folding tables so that these names belong to the browser and jupyter groups by
// definition. The tables are constant-initialized, so they are filled before these dynamic
// initializers run, although they live in another translation unit.
const std::string kBrowserA(browserToolNames[0]);
const std::string kBrowserB(browserToolNames[1]);
const std::string kJupyter(jupyterToolNames[0]);

// Always-loaded, plain, namespaced, MCP and show tools, in no sorted order.
std::vector<std::string> MixedToolNames() {
  std::vector<std::string> names = {"shell",        "lsp_rename",  kBrowserB,    "mcp_zeta_b", "read_file",
                                    kBrowserA,      "my_other",    "mcp_x",      "lsp_definition",
                                    "mcp_alpha_a",  "os_click",    "mcp_zeta_a", kJupyter};
  // The conversion from string_view to string is explicit, so emplace_back compiles here where
  // push_back would not.
  for (std::string_view show : toolFolderNames) names.emplace_back(show);
  return names;
}

// Builds an agent whose toolset option holds a single family with the given names. The deferred
// flag only switches native tool search on; whether the native form is used also depends on the
// model, as the second test shows by changing the model on a finished agent.
AgentPtr InventoryAgent(const FakeHome& home, std::vector<std::string> names, bool deferred,
                        const std::string& model = "gpt-5.4") {
  ToolPtr family = std::make_shared<InventoryTools>(std::move(names));
  return New(home.Workspace(), nullptr,
             {WithModel(model), WithToolset(std::vector<ToolPtr>{family}), WithNativeToolSearch(deferred)});
}

// Entries with both flags left false, in the order given. The names are taken by value and moved
// out one by one.
std::vector<ToolInventoryEntry> Plain(std::vector<std::string> names) {
  std::vector<ToolInventoryEntry> out;
  for (auto& n : names) out.push_back({std::move(n)});
  return out;
}

// Sorts its own copy, so callers can pass a braced list and keep any vector they hold unchanged.
// The order is bytewise: "lsp_rename" comes before "mcp_alpha_a", and "new_browser_tab" before
// "notebook_read".
std::vector<std::string> SortedNames(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> NamesOf(const std::vector<ToolInventoryEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.Name);
  return out;
}

// The native form has two runs, each sorted on its own: 2 always-loaded names, then 9 deferred
// ones, 11 in total. "mcp_x" is in the family but absent here; unlike "mcp_alpha_a" it has no
// second part after the prefix from which a namespace such as "mcp_alpha" could be formed.
TEST(ToolInventory, NativeSearchListsAlwaysLoadedThenDeferred) {
  FakeHome home;
  auto agent = InventoryAgent(home, MixedToolNames(), true);
  std::vector<ToolInventoryEntry> want = Plain({"read_file", "shell"});
  for (const std::string& n : SortedNames({kBrowserA, kBrowserB, kJupyter, "lsp_definition", "lsp_rename",
                                           "mcp_alpha_a", "mcp_zeta_a", "mcp_zeta_b", "os_click"})) {
    want.push_back({n, true});
  }
  EXPECT_EQ(agent->Tools().Inventory(agent->Choice().Model()), want);
  EXPECT_EQ(agent->Tools().Inventory("gpt-5.4"), want);
  // Neither always loaded nor deferred: not in this inventory.
  EXPECT_THAT(NamesOf(want), Not(Contains("my_other")));
  EXPECT_THAT(NamesOf(want), Not(Contains("load_tools")));

  // The request's names: the always-loaded tools, then one per namespace.
  EXPECT_EQ(agent->Tools().Names(agent->Choice().Model()),
            (std::vector<std::string>{"shell", "read_file", "browser_automation", "jupyter", "os_interaction", "lsp",
                                      "mcp_alpha", "mcp_zeta"}));
}

// With a model that gets no native search, nothing is deferred: 3 plain names come first, then 10
// preloaded ones, each run sorted. Here "my_other" is listed, and "mcp_x" counts as preloaded.
TEST(ToolInventory, WithoutNativeSearchTheDeferredToolsArePreloaded) {
  FakeHome home;
  auto agent = InventoryAgent(home, MixedToolNames(), true);
  // Switched after construction, so the form has to follow the model at the time of the call and
  // not the one the agent was built with.
  agent->Choice().SetModel("gemini-3-flash-preview");
  const std::vector<ToolInventoryEntry> got = agent->Tools().Inventory(agent->Choice().Model());
  std::vector<ToolInventoryEntry> want = Plain(SortedNames({"my_other", "read_file", "shell"}));
  for (const std::string& n : SortedNames({kBrowserA, kBrowserB, kJupyter, "lsp_definition", "lsp_rename",
                                           "mcp_alpha_a", "mcp_x", "mcp_zeta_a", "mcp_zeta_b", "os_click"})) {
    want.push_back({n, false, true});
  }
  EXPECT_EQ(got, want);
  // The form depends on the model passed in, not on the chosen one: the same agent gives the 2 + 9
  // entries of the first test.
  EXPECT_EQ(agent->Tools().Inventory("gpt-5.4").size(), 11u) << "another model, the native form";
}

TEST(ToolInventory, NativeFormEvenWithoutDeferredTools) {
  FakeHome home;
  auto agent = InventoryAgent(home, {"my_other", "shell", "read_file"}, true);
  EXPECT_EQ(agent->Tools().Inventory(agent->Choice().Model()), Plain({"read_file", "shell"}));
  // The request itself carries the plain list.
  EXPECT_THAT(agent->Tools().Names(agent->Choice().Model()), Contains("my_other"));
  // Definitions without a name, such as a tool-search entry, give an empty string from
  // toolDefinitionName, and that must not appear as a blank item in the list.
  EXPECT_THAT(agent->Tools().Names(agent->Choice().Model()), Not(Contains("")));
}

TEST(ToolInventory, PlainListFollowsTheArmedGroupWithoutTakingIt) {
  FakeHome home;
  auto agent = InventoryAgent(home, MixedToolNames(), false);
  // In the plain form the inventory is the request's own list, in the same order and with no flags
  // set.
  EXPECT_EQ(agent->Tools().Inventory(agent->Choice().Model()), Plain(agent->Tools().Names(agent->Choice().Model())));
  EXPECT_THAT(agent->Tools().Names(agent->Choice().Model()), Not(Contains("show_lsp_tools")))
      << "folders off: no show tools";

  auto folded = InventoryAgent(home, MixedToolNames(), false);
  // This replaces the whole ToolFolders object, because its enabled flag is const. It must come
  // before the group is armed, or the armed group would be lost with the old object.
  ToolSetsTestAccess::enableFolders(folded->Tools());
  EXPECT_THAT(NamesOf(folded->Tools().Inventory(folded->Choice().Model())), Not(Contains("lsp_rename")));
  // Arms "lsp" with one skip. The inventory shows the expanded list at once because it looks at
  // the armed group regardless of the skip.
  ToolSetsTestAccess::folders(folded->Tools()).setExpandedToolGroupForNextTurn("lsp");
  const auto inventory = folded->Tools().Inventory(folded->Choice().Model());
  EXPECT_THAT(NamesOf(inventory), Contains("lsp_rename"));
  EXPECT_THAT(NamesOf(inventory), Contains("lsp_definition"));
  for (const auto& e : inventory) EXPECT_FALSE(e.Deferred || e.Preloaded) << e.Name;
  // A second reading must give the same list. If the inventory consumed the group, the first
  // reading would use up the skip and later ones would take the group itself.
  EXPECT_EQ(folded->Tools().Inventory(folded->Choice().Model()), inventory);

  // The requests still see the group as armed: one collapsed, then expanded.
  EXPECT_EQ(ToolSetsTestAccess::folders(folded->Tools()).peekExpandedToolGroupForNextTurn(), "lsp");
  auto names = [](const std::vector<ToolDefinition>& defs) {
    std::vector<std::string> out;
    for (const auto& d : defs) out.push_back(toolDefinitionName(d));
    return out;
  };
  // Each RequestDefinitions call takes one step of the armed state: this one uses up the skip and
  // is collapsed, the next takes "lsp" and is expanded. Both calls must come after the inventory
  // checks, since they change what those would see.
  EXPECT_THAT(names(folded->Tools().RequestDefinitions(folded->Choice().Model())), Not(Contains("lsp_rename")));
  EXPECT_THAT(names(folded->Tools().RequestDefinitions(folded->Choice().Model())), Contains("lsp_rename"));
}

TEST(ToolInventory, EntriesLeaveFalseFlagsOut) {
  EXPECT_EQ(ToolInventoryEntry{"x"}.ToJSON().dump(), R"({"name":"x"})");
  // The extra parentheses keep the preprocessor from splitting the braced initializer at its comma
  // into two macro arguments.
  EXPECT_EQ((ToolInventoryEntry{"mcp_a_b", true}).ToJSON().dump(), R"({"name":"mcp_a_b","deferred":true})");
  EXPECT_EQ((ToolInventoryEntry{"os_click", false, true}).ToJSON().dump(), R"({"name":"os_click","preloaded":true})");
}

}  // namespace
}  // namespace vorlan::agent
