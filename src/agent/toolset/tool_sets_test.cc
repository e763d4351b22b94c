/*
 * Pins the sizes of the name tables and samples the answers of the lookups built on them. Adding
 * or removing a confirmation or core name means changing the matching count here.
 */
#include "agent/toolset/tool_sets.h"

#include <gtest/gtest.h>

#include <set>

namespace vorlan::agent {
namespace {

TEST(ToolSets, TablesHaveTheirSizesAndNoRepeats) {
  // This table is a set, so the size counts distinct names; a name listed twice in the source
  // would not raise it.
  EXPECT_EQ(confirmationToolNames().size(), 43u);
  const auto& core = alwaysLoadedToolNames();
  EXPECT_EQ(core.size(), 52u);
  // Copying into a set drops repeats, so equal sizes prove that no core name is listed twice.
  EXPECT_EQ(std::set<std::string>(core.begin(), core.end()).size(), core.size());
  EXPECT_EQ(core.front(), "read_file");
  EXPECT_EQ(core.back(), "show_artifact");
  // Ties the lookup set to the ordered list it is built from.
  for (const auto& name : core) EXPECT_TRUE(isAlwaysLoadedToolName(name)) << name;
  EXPECT_FALSE(isAlwaysLoadedToolName("show_mcp_tools"));
  EXPECT_FALSE(isAlwaysLoadedToolName("mcp_x"));
}

TEST(ToolSets, BrowserFamilies) {
  EXPECT_TRUE(isBrowserToolName("new_browser_tab"));
  EXPECT_TRUE(isBrowserToolName("browser_action"));
  EXPECT_FALSE(isBrowserToolName("safari_open"));
  EXPECT_TRUE(isBrowserViewToolName("safari_open"));
  EXPECT_TRUE(isBrowserViewToolName("safari_call"));
  EXPECT_FALSE(isBrowserViewToolName("go_to_url"));
}

TEST(ToolSets, WhichCallsNeedConfirmation) {
  struct Case {
    const char* name;
    const char* mode;
    bool want;
  };
  // The "mcp_x" rows cover trimming and case folding: " Auto " becomes "auto" and needs no
  // confirmation. The "xmcp_x" row shows that the prefix counts only at the start of the name.
  const Case cases[] = {
      {"shell", "auto", true},
      {"shell_read", "manual", true},
      {"edit", "AUTO", true},
      {"os_mouse_click", "auto", true},
      // The ways into a shell or a kernel that do not pass through "shell".
      {"start_interactive_terminal", "auto", true},
      {"send_interactive_terminal_keys", "auto", true},
      {"send_interactive_terminal_message", "auto", true},
      {"jupyter_execute", "auto", true},
      {"read_interactive_terminal", "manual", false},
      {"read_file", "manual", false},
      {"mcp_x", "manual", true},
      {"mcp_x", "", true},
      {"mcp_x", "swarm", true},
      {"mcp_x", "auto", false},
      {"mcp_x", "AUTO", false},
      {"mcp_x", " Auto ", false},
      {"xmcp_x", "manual", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(needsConfirmationName(c.name, c.mode), c.want) << c.name << " in mode '" << c.mode << "'";
  }
}

}  // namespace
}  // namespace vorlan::agent
