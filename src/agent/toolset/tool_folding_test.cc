/*
 * Checks how tools are sorted into groups and how a request's definition list is folded. Group
 * lookup is tried on bare names, and a fake agent's ToolList is then run through
 * toolDefinitionsForRequest with folders on and off. The remaining tests drive ToolFolders as a
 * small state machine: a set call arms a group, the next consume skips it, and the one after hands
 * it out. Peek reads that state without advancing it, so the order of set and consume calls is
 * what these tests pin.
 */
#include "agent/toolset/tool_folding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace vorlan::agent {
namespace {

using ::testing::ElementsAre;

// Exec and Has are stubs, since these tests read definitions and run no tool. Names go out
// untouched, blanks included, which leaves trimming and dropping to ToolList.
class NamedTool : public tools::Tool {
 public:
  explicit NamedTool(std::vector<std::string> names) : names_(std::move(names)) {}
  std::vector<tools::ToolDefinition> Definitions() override {
    std::vector<tools::ToolDefinition> out;
    for (const auto& n : names_) out.push_back(tools::ToolDefinition{.name = n});
    return out;
  }
  base::Result<tools::Json> Exec(const std::string&, tools::Json) override { return tools::Json::object(); }
  bool Has(const std::string&) override { return false; }

 private:
  std::vector<std::string> names_;
};

std::vector<std::string> names(const std::vector<ToolDefinition>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(toolDefinitionName(d));
  return out;
}

TEST(ToolFoldingTest, FamilyTables) {
  EXPECT_EQ(browserToolNames.front(), "new_browser_tab");
  EXPECT_EQ(browserToolNames.back(), "browser_action");
  EXPECT_EQ(safariToolNames.front(), "safari_open");
  EXPECT_EQ(safariToolNames[18], "safari_pdf");
  EXPECT_EQ(safariToolNames.back(), "safari_call");
  EXPECT_THAT(jupyterToolNames,
              ElementsAre("notebook_read", "notebook_edit", "jupyter_connect", "jupyter_execute", "jupyter_restart"));
  std::set<std::string_view> all;
  for (auto n : browserToolNames) all.insert(n);
  for (auto n : safariToolNames) all.insert(n);
  for (auto n : jupyterToolNames) all.insert(n);
  // The sum has one term per family, 70 in total, so a name added to a table needs its own term
  // raised.
  EXPECT_EQ(all.size(), 22u + 43u + 5u);  // no name in two tables or twice in one
}

TEST(ToolFoldingTest, Groups) {
  // A prefix counts only with its underscore and at the start: "os" alone has no group, and
  // "mcp_os_x" is mcp despite the "os_" inside it. Names such as go_to_url have a group without
  // carrying its prefix.
  struct Case {
    std::string_view name, group;
  } cases[] = {
      {"os_mouse_click", "os"},   {"mcp_git_log", "mcp"},      {"lsp_rename", "lsp"},
      {"go_to_url", "browser"},   {"safari_call", "safari"},   {"jupyter_execute", "jupyter"},
      {"read_file", ""},          {"show_os_tools", ""},       {"os", ""},
      {"mcp_os_x", "mcp"},        {"OS_thing", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(toolGroupOf(c.name), c.group) << c.name;
  for (auto n : toolFolderNames) EXPECT_TRUE(isToolFolderName(n));
  EXPECT_FALSE(isToolFolderName("show_tools"));
  EXPECT_FALSE(shouldIncludeToolInExpandedDefs("show_mcp_tools", "mcp"));
  EXPECT_TRUE(shouldIncludeToolInCollapsedDefs("show_mcp_tools"));
  EXPECT_FALSE(shouldIncludeToolInExpandedDefs("mcp_git_log", "MCP"));  // byte for byte
}

// Plain tools, folder tools and group members are interleaved, so the expected lists also prove
// that folding keeps the offer order. The blank last name is dropped when the list is built. The
// tool is declared before the list because the list's initialiser reads it.
struct Agentish {
  std::shared_ptr<NamedTool> tool = std::make_shared<NamedTool>(std::vector<std::string>{
      "read_file",      "show_os_tools",    "os_screenshot_desktop", "go_to_url",         "show_lsp_tools",
      "show_mcp_tools", "mcp_git_log",      "lsp_rename",            "show_safari_tools", "safari_open",
      "grep",           "show_browser_tools", "click_element",       "show_jupyter_tools", "notebook_read",
      " ",
  });
  ToolList list{{tool}};
};

TEST(ToolFoldingTest, RequestLists) {
  Agentish a;
  a.list.Update([](ToolList::Fields& f) { f.disabledTools = {"click_element"}; });
  // Without click_element and the blank name, 14 definitions remain: two plain tools, six folder
  // tools and six group members.
  const auto base = a.list.definitions();
  struct Case {
    const char* what;
    bool enabled;
    std::string group;
    std::vector<std::string> want;
  } cases[] = {
      {"folders on, nothing armed",
       true,
       "",
       {"read_file", "show_os_tools", "show_lsp_tools", "show_mcp_tools", "show_safari_tools", "grep",
        "show_browser_tools", "show_jupyter_tools"}},
      // click_element is a disabled browser tool: missing from its own group.
      {"browser handed out", true, "browser", {"read_file", "go_to_url", "grep"}},
      {"mcp handed out", true, "mcp", {"read_file", "mcp_git_log", "grep"}},
      {"unknown group", true, "printers", {"read_file", "grep"}},
      {"folders off",
       false,
       "browser",
       {"read_file", "os_screenshot_desktop", "go_to_url", "mcp_git_log", "lsp_rename", "safari_open", "grep",
        "notebook_read"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names(toolDefinitionsForRequest(base, c.enabled, c.group)), c.want) << c.what;
    // The method starts from the list itself and must agree with the free function, which gets the
    // prepared base.
    ToolFolders folders(c.enabled);
    EXPECT_EQ(names(folders.toolDefinitionsForRequest(a.list, c.group)), c.want) << c.what;
  }
}

TEST(ToolFoldingTest, PendingExpansionSequence) {
  ToolFolders f(true);
  EXPECT_EQ(f.consumeExpandedToolGroupForNextTurn(), "");
  // The show tool runs during turn N's tool calls.
  f.setExpandedToolGroupForNextTurn("lsp");
  EXPECT_EQ(f.peekExpandedToolGroupForNextTurn(), "lsp");
  EXPECT_EQ(f.consumeExpandedToolGroupForNextTurn(), "");     // turn N+1 collapsed
  EXPECT_EQ(f.peekExpandedToolGroupForNextTurn(), "lsp");
  EXPECT_EQ(f.consumeExpandedToolGroupForNextTurn(), "lsp");  // turn N+2 expanded
  // Handing a group out clears it, so one show call buys a single expanded turn.
  EXPECT_EQ(f.peekExpandedToolGroupForNextTurn(), "");
  EXPECT_EQ(f.consumeExpandedToolGroupForNextTurn(), "");     // turn N+3 collapsed

  // Two show calls in one turn: the later group, armed with one skip.
  f.setExpandedToolGroupForNextTurn("os");
  f.setExpandedToolGroupForNextTurn("browser");
  EXPECT_EQ(f.consumeExpandedToolGroupForNextTurn(), "");
  EXPECT_EQ(f.consumeExpandedToolGroupForNextTurn(), "browser");

  // A set after the skip was used re-arms with a fresh skip.
  f.setExpandedToolGroupForNextTurn("os");
  EXPECT_EQ(f.consumeExpandedToolGroupForNextTurn(), "");
  // "os" has used its skip and would come out next. The new set replaces it, so "os" is lost and
  // "mcp" waits a turn of its own.
  f.setExpandedToolGroupForNextTurn("mcp");
  EXPECT_EQ(f.consumeExpandedToolGroupForNextTurn(), "");
  EXPECT_EQ(f.consumeExpandedToolGroupForNextTurn(), "mcp");
}

TEST(ToolFoldingTest, ShowCallsAndConsumptionFromSeveralThreads) {
  ToolFolders f(true);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&f, i] {
      for (int k = 0; k < 500; ++k) {
        f.setExpandedToolGroupForNextTurn(i % 2 ? "os" : "lsp");
        std::string g = f.peekExpandedToolGroupForNextTurn();
        EXPECT_TRUE(g.empty() || g == "os" || g == "lsp");
      }
    });
  }
  // The interleaving with the four setters is unknown, so the loop can check only that a result is
  // empty or one of the two armed names.
  for (int k = 0; k < 2000; ++k) {
    std::string g = f.consumeExpandedToolGroupForNextTurn();
    EXPECT_TRUE(g.empty() || g == "os" || g == "lsp");
  }
  for (auto& t : threads) t.join();
  // Whatever the race left armed is replaced here, so the next two results are fixed again.
  f.setExpandedToolGroupForNextTurn("os");
  EXPECT_EQ(f.consumeExpandedToolGroupForNextTurn(), "");
  EXPECT_EQ(f.consumeExpandedToolGroupForNextTurn(), "os");
}

}  // namespace
}  // namespace vorlan::agent
