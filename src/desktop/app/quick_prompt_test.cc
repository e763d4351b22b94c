// The quick-prompt shortcut rules and its traced reload.
#include <gtest/gtest.h>

#include "desktop/app/settings_test_support.h"
#include "desktop/records/records.h"

namespace vorlan::desktop::app {
namespace {

// A text that parses keeps its own spelling when normalised and loses only the spaces at its ends:
// " Ctrl + K " becomes "Ctrl + K", though its parts are "Ctrl" and "K". One that does not parse is
// replaced by "Ctrl+Shift+[".
TEST(QuickPromptShortcut, ParseAndNormalise) {
  struct Case {
    std::string text;
    std::vector<std::string> parts;  // empty: does not parse
    std::string normal;
  };
  // Empty pieces between plus signs do not count as parts: "Alt++Space" still has two, while " + K
  // + " has one and fails.
  for (const auto& c : std::vector<Case>{
           {" Ctrl + K ", {"Ctrl", "K"}, "Ctrl + K"},
           {"Cmd+Shift+[", {"Cmd", "Shift", "["}, "Cmd+Shift+["},
           {"Alt++Space", {"Alt", "Space"}, "Alt++Space"},
           {"K", {}, "Ctrl+Shift+["},
           {"+", {}, "Ctrl+Shift+["},
           {" + K + ", {}, "Ctrl+Shift+["},
           {"", {}, "Ctrl+Shift+["},
       }) {
    auto parsed = parseQuickPromptShortcut(c.text);
    if (c.parts.empty()) {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().Message(), "shortcut must include modifiers and a key");
    } else {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(*parsed, c.parts);
    }
    EXPECT_EQ(normalizeQuickPromptShortcut(c.text), c.normal) << c.text;
  }
}

TEST_F(SettingsRig, TheQuickPromptReloadIsTraced) {
  std::vector<std::string> steps;
  app_->Lifecycle().lifecycleTrace = [&](std::string_view s) { steps.emplace_back(s); };
  ASSERT_TRUE(app_->Lifecycle().reloadQuickPromptHotkey());
  // The whole list is compared, so a repeated or extra step fails too.
  EXPECT_EQ(steps, std::vector<std::string>{"reloadQuickPromptHotkey"});
}

}  // namespace
}  // namespace vorlan::desktop::app
