/*
 * Holds the tip catalogue to a fixed content, so an edit to a row must be matched here on purpose.
 * The rows come from Tips(), the id lookup from FindTip and the rendered list from
 * FormatTipsForLLMFiltered, and the tests check that the three agree. One test compares the
 * rendered text with the rows, one fixes order, ids and category counts, one rejects markup, and
 * one compares chosen rows word for word. Adding or removing a row means changing the line counts,
 * the id order and the category totals together.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tips/tips.h"

namespace vorlan::tips {
namespace {

using ::testing::ElementsAre;

// Splits at line feeds and keeps empty lines, so a stray line feed at the end shows up as one more
// entry: "a\n" gives "a" and "". Empty text gives no lines instead of one empty line.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    // Without a further line feed the length is npos, which makes substr take the rest of the
    // text.
    out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

TEST(TipsList, FilteredListDropsOnlyTheInternalRow) {
  std::string filtered = FormatTipsForLLMFiltered(false);
  std::string full = FormatTipsForLLMFiltered(true);
  auto filteredLines = SplitLines(filtered);
  auto fullLines = SplitLines(full);
  // These are assertions that stop the test, because front() and back() below need lines to exist.
  // The two counts differ by the single internal row.
  ASSERT_EQ(filteredLines.size(), 62u);
  ASSERT_EQ(fullLines.size(), 63u);
  EXPECT_EQ(filtered.find("internal-feedback"), std::string::npos);
  EXPECT_EQ(fullLines.back(), "- [internal-feedback] (feedback): Use /feedback to rate your experience.");
  EXPECT_EQ(fullLines.front(), "- [nav-tab-cycle] (nav): " + std::string(Tips().front().Content));
  EXPECT_NE(full.back(), '\n');
  EXPECT_NE(filtered.back(), '\n');
  // The full list is the filtered one plus the internal line.
  EXPECT_EQ(full, filtered + "\n" + fullLines.back());
  // Every line is exactly one row in catalogue order.
  for (size_t i = 0; i < fullLines.size(); i++) {
    const Tip& t = Tips()[i];
    EXPECT_EQ(fullLines[i],
              "- [" + std::string(t.ID) + "] (" + std::string(t.Category) + "): " + std::string(t.Content));
  }
}

TEST(TipsCatalogue, OrderCategoriesAndIds) {
  const char* order[] = {
      "nav-tab-cycle", "nav-panel-toggle", "nav-panel-tabs", "nav-scroll-chat", "nav-expand-block", "nav-multiline",
      "nav-quit", "mode-cycle", "mode-auto", "mode-plan", "mode-swarm", "mode-manual-safe", "cmd-menu", "cmd-clear",
      "cmd-compact", "cmd-retry", "cmd-task", "cmd-link-project", "cmd-system", "cmd-model", "cmd-init-agent",
      "cmd-orvik", "tool-confirm", "tool-code-edit", "tool-terminal", "tool-memory", "tool-todo", "tool-lsp",
      "tool-mcp", "tool-browser", "tool-subagent", "tool-answer-now", "tool-planning", "skill-browse", "skill-install",
      "skill-usage", "skill-discovery", "session-resume", "session-history", "session-compact-auto",
      "config-agents-md", "config-vorlan-toml", "config-global", "config-reasoning", "config-model-default",
      "workflow-plan-then-auto", "workflow-unstaged", "workflow-images", "workflow-clipboard-image",
      "workflow-changes-tab", "workflow-diff-panel", "workflow-kill-subagent", "workflow-working-dir",
      "workflow-check-updates", "workflow-shortcuts", "workflow-event-log", "workflow-clear-todos", "flag-prompt",
      "flag-auto-accept", "flag-model-flag", "flag-reasoning", "flag-debug", "internal-feedback"};
  // Stops the test on a size mismatch, so order[i] stays in range in the loop below.
  ASSERT_EQ(Tips().size(), std::size(order));
  std::map<std::string, int> counts;
  std::set<std::string> ids;
  for (size_t i = 0; i < Tips().size(); i++) {
    const Tip& t = Tips()[i];
    EXPECT_EQ(t.ID, order[i]);
    // insert reports false in second when the id is already in the set, which is how a duplicate
    // is caught.
    EXPECT_TRUE(ids.insert(std::string(t.ID)).second) << "duplicate " << t.ID;
    counts[std::string(t.Category)]++;
    // The internal row is exempt because its category is "feedback" while its id starts with
    // "internal-". The other ids must start with their category and a hyphen, as "nav-quit" does
    // with "nav".
    if (t.ID != "internal-feedback") {
      EXPECT_TRUE(t.ID.starts_with(std::string(t.Category) + "-")) << t.ID;
    }
    // Comparing the two conditions checks both directions: the internal row must carry the flag
    // and no other row may.
    EXPECT_EQ(t.InternalOnly, t.ID == "internal-feedback") << t.ID;
    EXPECT_FALSE(t.Content.empty()) << t.ID;
    EXPECT_FALSE(t.Signals.empty()) << t.ID;
    for (std::string_view s : t.Signals) {
      // Only the capitals A to Z are refused, so signals such as "code_edit" and "vorlan.toml"
      // pass.
      for (char c : s) EXPECT_FALSE(c >= 'A' && c <= 'Z') << t.ID << " signal " << s;
    }
    for (char c : t.ID) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '-') << t.ID;
    // Compares addresses, not contents: the lookup must return the row inside the Tips() vector
    // and not a copy of it.
    EXPECT_EQ(FindTip(t.ID), &t);
  }
  // The counts add up to the 63 ids listed above. Comparing whole maps also fails on a category
  // that is not named here.
  std::map<std::string, int> want = {{"nav", 7},    {"mode", 5},   {"cmd", 10},     {"tool", 11}, {"skill", 4},
                                     {"session", 3}, {"config", 5}, {"workflow", 12}, {"flag", 5},  {"feedback", 1}};
  EXPECT_EQ(counts, want);
  EXPECT_EQ(FindTip("no-such-tip"), nullptr);
  // The id exists in lower case, so this shows that the lookup does not fold case.
  EXPECT_EQ(FindTip("NAV-QUIT"), nullptr);
  EXPECT_EQ(FindTip(""), nullptr);
}

// The window shows a tip as text, so markup in a row would show as its
// tags. A placeholder such as "--model <name>" is text, not markup.
TEST(TipsCatalogue, EveryRowIsPlainText) {
  // A tag matches only when its name is in the list and is followed by white space, a slash or the
  // closing bracket. "<b>" and "<BR/>" are therefore caught while "<name>" is not. The other
  // branches catch character entities such as "&amp;", doubled asterisks or underscores, and
  // backquotes.
  const std::regex markup(R"(</?(a|b|i|u|s|em|strong|code|kbd|br|p|span|div)(\s[^>]*)?/?>|&[#a-zA-Z0-9]+;|\*\*|__|`)",
                          std::regex::icase);
  for (const Tip& t : Tips()) {
    const std::string content(t.Content);
    EXPECT_FALSE(std::regex_search(content, markup)) << t.ID << ": " << content;
  }
}

TEST(TipsCatalogue, TellingRowsVerbatim) {
  // Expected values for one row. The internal flag is left out because the catalogue test above
  // checks it for the whole list.
  struct Row {
    const char* id;
    const char* category;
    const char* content;
    std::vector<std::string_view> signals;
  };
  const Row rows[] = {
      {"nav-quit", "nav", "Press Ctrl+C twice to quit vor.", {"quit", "exit", "close"}},
      {"mode-cycle",
       "mode",
       "Press Shift+Tab to cycle between modes: Manual → Auto → Plan → Swarm.",
       {"mode", "switch", "manual", "auto", "plan", "swarm"}},
      {"cmd-compact",
       "cmd",
       "Use /compact to compress the context window when the conversation gets long. This summarises older messages "
       "to free up space.",
       {"compact", "compress", "context", "token", "long", "summarise"}},
      {"cmd-orvik",
       "cmd",
       "Use /orvik to enable Orvik mode — an always-on background daemon that can process tasks even when you're "
       "away. Use /orvik off to disable it.",
       {"orvik", "daemon", "background", "always-on"}},
      {"tool-code-edit",
       "tool",
       "The code_edit tool shows a diff preview before applying changes. In Manual mode, you can review every edit "
       "before it's applied.",
       {"code_edit", "diff", "edit", "preview", "change"}},
      {"skill-discovery",
       "skill",
       "Skills are discovered from .agents/skills directories in your repo, the repo's legacy .vorlan/skills "
       "directory, and ~/.vorlan/skills globally.",
       {"skill", "discover", "path", "global", "local"}},
      {"config-vorlan-toml",
       "config",
       "Use vorlan.toml in your repo root for project-specific configuration like MCP servers and linked projects.",
       {"vorlan.toml", "config", "project", "configuration"}},
      {"internal-feedback",
       "feedback",
       "Use /feedback to rate your experience.",
       {"feedback", "rating", "thumbs", "experience", "helpful"}},
  };
  for (const Row& r : rows) {
    const Tip* t = FindTip(r.id);
    // Stops before the pointer is read if the id is gone from the catalogue.
    ASSERT_NE(t, nullptr) << r.id;
    EXPECT_EQ(t->Category, r.category);
    EXPECT_EQ(t->Content, r.content);
    // Vector equality covers order as well as content, so reordering the signals of a row listed
    // here fails.
    EXPECT_EQ(t->Signals, r.signals) << r.id;
  }
}

}  // namespace
}  // namespace vorlan::tips
