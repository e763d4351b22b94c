/*
 * Runs the folder tools once with a callback that records the group names it receives, and once
 * with no callback.
 */
#include "tools/toolfolders/toolfolders.h"

#include <gtest/gtest.h>

namespace vorlan::tools::toolfolders {
namespace {

TEST(ToolFolders, EachToolExpandsItsGroup) {
  std::vector<std::string> expanded;
  auto tool = New([&](const std::string& g) { expanded.push_back(g); });
  auto defs = tool->Definitions();
  // Definitions come in table order, so index 2 is the third row. ASSERT ends the test here on a
  // wrong size, before the indexing below.
  ASSERT_EQ(defs.size(), 6u);
  EXPECT_EQ(defs[2].name, "show_os_tools");
  EXPECT_EQ(defs[2].description,
            "Temporarily expand OS interaction tools for the next turn only. After that turn they "
            "collapse back into "
            "this folder tool.");
  EXPECT_EQ(defs[2].parameters["properties"], Json::object());
  EXPECT_EQ(defs[2].strict, true);

  // Exec takes its arguments unnamed and unread, so a stray key here and a null further down both
  // succeed.
  auto r = tool->Exec("show_lsp_tools", Json{{"ignored", 1}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (Json{{"status", "ok"}, {"expanded_group", "lsp"}, {"scope", "next_turn_only"}}));
  EXPECT_EQ(expanded, std::vector<std::string>{"lsp"});

  // Without a callback the answer is the same.
  auto bare = New(nullptr);
  EXPECT_EQ(bare->Exec("show_mcp_tools", nullptr)->at("expanded_group"), "mcp");
  EXPECT_FALSE(bare->Has("show_tools"));
  EXPECT_EQ(bare->Exec("show_tools", Json::object()).error().Message(), "unknown tool: show_tools");
}

}  // namespace
}  // namespace vorlan::tools::toolfolders
