// The tip observer's prompt names tips as examples; each must be a row of
// the catalogue, or the model is taught an id the observer cannot show.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "prompts/prompts.h"
#include "tips/tips.h"

namespace vorlan::tips {
namespace {

// Every `word-word...` in backquotes: the text's way of naming a tip id.
std::set<std::string> QuotedHyphenatedNames(const std::string& text) {
  std::set<std::string> out;
  size_t at = 0;
  while ((at = text.find('`', at)) != std::string::npos) {
    size_t end = text.find('`', at + 1);
    if (end == std::string::npos) break;
    std::string name = text.substr(at + 1, end - at - 1);
    bool shaped = !name.empty() && name.find('-') != std::string::npos && name.front() != '-' && name.back() != '-';
    for (char c : name) shaped = shaped && ((c >= 'a' && c <= 'z') || c == '-');
    if (shaped) out.insert(name);
    at = end + 1;
  }
  return out;
}

TEST(TipObserverPrompt, EveryTipItNamesIsInTheCatalogue) {
  auto text = prompts::Render("tipObserver");
  ASSERT_TRUE(text) << text.error().Message();
  std::set<std::string> named = QuotedHyphenatedNames(*text);
  EXPECT_EQ(named, (std::set<std::string>{"mode-auto", "cmd-link-project", "cmd-compact", "workflow-changes-tab",
                                          "mode-plan"}));
  for (const std::string& id : named) {
    const Tip* t = FindTip(id);
    ASSERT_NE(t, nullptr) << id;
    EXPECT_FALSE(t->InternalOnly) << id;
  }
  // The tool names the prompt teaches are the tool's own.
  TipTool tool;
  for (const auto& def : tool.Definitions()) EXPECT_NE(text->find("`" + def.name + "`"), std::string::npos) << def.name;
}

}  // namespace
}  // namespace vorlan::tips
