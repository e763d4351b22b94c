#include "tools/clihelp/clihelp.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace vorlan::tools::clihelp {
namespace {

std::string referenceText() {
  auto got = New()->Exec("cli_help", {{"query", "shortcuts"}});
  EXPECT_TRUE(got.has_value());
  return got ? (*got)["reference"].get<std::string>() : std::string();
}

TEST(CLIHelpTest, TheTitleAndTwelveSectionsComeInOrder) {
  const std::string text = referenceText();
  std::istringstream lines(text);
  std::string line;
  std::vector<std::string> titles, sections;
  while (std::getline(lines, line)) {
    if (line.rfind("# ", 0) == 0) titles.push_back(line.substr(2));
    if (line.rfind("## ", 0) == 0) sections.push_back(line.substr(3));
  }
  EXPECT_EQ(titles.size(), 1u);
  EXPECT_EQ(sections, (std::vector<std::string>{"Getting Started", "Keyboard Shortcuts", "Operating Modes",
                                                "Slash Commands", "Commands Menu", "Side Panel Tabs", "Tools",
                                                "Configuration", "Skills", "Session Management", "Orvik Mode",
                                                "Workflow Tips"}));
}

TEST(CLIHelpTest, EveryListedFactIsInTheText) {
  const std::string text = referenceText();
  const char* facts[] = {
      // flags
      "`vor login`", "`--prompt", "`--auto-accept`", "`--auto-accept-plans`", "`--model", "`--reasoning",
      "`low`, `medium` or `high`", "`--debug`", "context window to disk", "`--cwd", "`--workspace vfs`",
      "`--profile",
      // shortcut tables
      "### Global Navigation", "### Input Area", "### Chat and Timeline", "### Tool Confirmation (Manual Mode)",
      "### Commands and Dialogs", "Manual → Auto → Plan → Swarm", "`Ctrl+0`", "`Ctrl+3`", "`Ctrl+C` (twice)",
      "Paste an image", "Answer now", "execution block", "Reject the tool call", "event log", "skills browser",
      "unstaged git changes",
      // modes
      "**Manual**", "**Auto**", "**Plan**", "**Swarm**", "questionnaire tool", "explore, web and general",
      // slash commands
      "`/help`", "`/clear`", "`/compact`", "`/retry`", "`/model`", "`/system`", "`/task", "worktree branch",
      "`/skills`", "`/install-skill", "`/link-project", "`/initialise-agent`", "AGENTS.md", "`/orvik`",
      "`/orvik off`", "`/exit`",
      // commands menu
      "20. Show or hide the sidebar", "Reasoning effort", "Language servers", "MCP servers", "Clear todos",
      "Resume session", "Change working folder", "Check for updates", "Attach unstaged changes",
      // side panel
      "**Overview**", "**Terminals**", "**Agents**", "**Changes**", "can be killed from the list",
      // tools
      "**File system**", "**Code editing**", "**Terminal**", "**Language server**", "**Memory**",
      "**Todo lists**", "**Planning**", "**Web and research**", "**Browser automation**", "**Sub-agents**",
      "prefix `mcp_`", "`cli_help`",
      // configuration
      "`vorlan.toml` or `.vorlan.toml`", "linked projects", "LaTeX formatting", "separate from the saved memories",
      "`~/.vorlan/mcp.json`", "stdio and HTTP", "`mcp_oauth`",
      // skills
      "`.vorlan/skills`", "6. `~/.agents/skills`", "`vor skills list`", "`vor skills install <URL>`",
      "`$` followed by its name", "`SKILL.md`", "`references`", "`scripts`",
      // sessions
      "`~/.vorlan/sessions`", "filtered by project", "automatically when the context window fills up",
      // Orvik
      "`vor --daemon`", "system service", "file locking and health monitoring", "green", "yellow",
      // tips
      "**Plan, then auto**", "**Several linked projects**", "**Background tasks**", "**Review changes**",
      "**Attach context**",
  };
  for (const char* fact : facts) EXPECT_NE(text.find(fact), std::string::npos) << fact;
  EXPECT_GT(text.size(), 8000u);
}

TEST(CLIHelpTest, AnyQueryGivesTheSameReferenceAndOtherNamesFail) {
  auto tool = New();
  const std::string want(kReference);
  for (const Json& args : {Json::object(), Json{{"query", ""}}, Json{{"query", "plan mode"}}, Json{{"query", 4}},
                           Json(nullptr)}) {
    auto got = tool->Exec("cli_help", args);
    ASSERT_TRUE(got.has_value()) << args.dump();
    EXPECT_EQ(*got, (Json{{"reference", want}}));
  }
  for (const char* absent : {"git_log", "git_status", "git_branches", "agent_control_list_agents",
                             "agent_control_send_message"}) {
    EXPECT_FALSE(tool->Has(absent));
    auto got = tool->Exec(absent, Json::object());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), std::string("unknown tool: ") + absent);
  }
  auto defs = tool->Definitions();
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0].name, "cli_help");
  EXPECT_EQ(defs[0].strict, std::optional<bool>(true));
  EXPECT_EQ(defs[0].parameters["required"], Json::array({"query"}));
  EXPECT_EQ(defs[0].parameters["additionalProperties"], false);
  EXPECT_TRUE(tool->Has("cli_help"));
}

}  // namespace
}  // namespace vorlan::tools::clihelp
