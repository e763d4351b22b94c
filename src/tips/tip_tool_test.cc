/*
 * Checks the tip tool from both ends: the definitions sent to the model against stored files, and
 * the decision left behind by calls to Exec. The Exec behaviour is a table of cases, run on a new
 * tool per case so that no decision leaks from one to the next. The last test sends JSON text
 * through the argument parser first, so the number takes the same path as one written by the
 * model.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "tips/tips.h"
#include "tools/args.h"

namespace vorlan::tips {
namespace {

using tools::Json;

// The definition as the model receives it, indented for reading;
// VORLAN_UPDATE_GOLDEN=1 rewrites the file instead of comparing.
void ExpectGoldenDefinition(const tools::ToolDefinition& def, const std::string& file) {
  // An assertion that fails in this helper returns from the helper alone, so the calling test
  // still goes on to its next definition.
  auto text = base::MarshalGo(def.ToJson(), {.indent = "  "});
  ASSERT_TRUE(text) << text.error().Message();
  // The stored files end in a line feed, which the serialised text is given here before it is
  // compared or written.
  std::string got = *text + "\n";
  std::string path = std::string(VORLAN_TEST_SOURCE_DIR) + "/testdata/" + file;
  // Only the exact value "1" rewrites; "0" or an empty value still compares. The null test has to
  // come first, because a string cannot be built from a null pointer.
  if (const char* update = std::getenv("VORLAN_UPDATE_GOLDEN"); update != nullptr && std::string(update) == "1") {
    // Binary mode keeps line feeds as they are on every platform. The unnamed stream closes at the
    // end of the statement, which flushes the file. An update run compares nothing.
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << file;
}

TEST(TipTool, DefinitionsMatchTheirGoldenFiles) {
  TipTool tool;
  auto defs = tool.Definitions();
  // Guards the two index accesses below.
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].name, "show_tip");
  EXPECT_EQ(defs[1].name, "no_tip");
  ExpectGoldenDefinition(defs[0], "show_tip.json");
  ExpectGoldenDefinition(defs[1], "no_tip.json");
}

TEST(TipTool, HasOnlyItsTwoNames) {
  TipTool tool;
  EXPECT_TRUE(tool.Has("show_tip"));
  EXPECT_TRUE(tool.Has("no_tip"));
  // These near misses show that names match exactly: the empty name, a capital, a trailing space,
  // a shorter part and an unrelated name.
  for (const char* other : {"", "Show_tip", "show_tip ", "tip", "mark_ok"}) EXPECT_FALSE(tool.Has(other)) << other;
}

TEST(TipTool, StartsWithNoDecision) {
  TipTool tool;
  EXPECT_FALSE(tool.Decision().has_value());
}

// Each case runs one call on a tool that first stored `earlier` (when set)
// and checks the result or error and the decision left behind.
struct ExecCase {
  const char* label;
  std::optional<Json> earlier;  // show_tip arguments run first
  const char* name;
  Json args;
  // This field picks the branch taken in the loop: text means the call must fail with exactly that
  // message, null means it must succeed.
  const char* error;            // expected error text, or null
  // Must be set whenever error is null, since the loop then reads it without a check.
  std::optional<Json> result;   // expected result when no error
  // Left empty when the tool should hold no decision after the call, as when the first call ever
  // made fails.
  std::optional<TipDecision> decision;
};

TEST(TipTool, ExecCases) {
  // Used as the first call where a case must show whether an old decision survives or is replaced.
  // Its id and confidence differ from those in the calls that follow, so a leftover value would be
  // noticed.
  const Json earlierShow = {{"tip_id", "mode-auto"}, {"confidence", 0.9}, {"user_already_doing", false}};
  // The values follow the field order of TipDecision: id, confidence, already doing, decided.
  const TipDecision earlierDecision{"mode-auto", 0.9, false, true};
  // The cases fall into three groups: failures that must leave the stored decision as it was, odd
  // or missing optional arguments that fall back to 0 and false, and successes that replace the
  // earlier decision entirely.
  const ExecCase cases[] = {
      {"missing tip_id keeps the earlier decision", earlierShow, "show_tip", Json{{"confidence", 0.95}},
       "tip_id is required", std::nullopt, earlierDecision},
      {"empty tip_id keeps the earlier decision", earlierShow, "show_tip", Json{{"tip_id", ""}},
       "tip_id cannot be empty", std::nullopt, earlierDecision},
      {"non-text tip_id", std::nullopt, "show_tip", Json{{"tip_id", 7}}, "tip_id must be a string", std::nullopt,
       std::nullopt},
      {"arguments not an object", std::nullopt, "show_tip", Json::array(), "tip_id is required", std::nullopt,
       std::nullopt},
      {"confidence as text reads 0", std::nullopt, "show_tip",
       Json{{"tip_id", "cmd-compact"}, {"confidence", "0.99"}, {"user_already_doing", false}}, nullptr,
       Json{{"status", "tip_selected"}, {"tip_id", "cmd-compact"}}, TipDecision{"cmd-compact", 0, false, true}},
      {"integer confidence reads as its value", std::nullopt, "show_tip",
       Json{{"tip_id", "cmd-compact"}, {"confidence", 1}}, nullptr,
       Json{{"status", "tip_selected"}, {"tip_id", "cmd-compact"}}, TipDecision{"cmd-compact", 1.0, false, true}},
      {"double confidence and already doing", std::nullopt, "show_tip",
       Json{{"tip_id", "mode-plan"}, {"confidence", 0.87}, {"user_already_doing", true}}, nullptr,
       Json{{"status", "tip_selected"}, {"tip_id", "mode-plan"}}, TipDecision{"mode-plan", 0.87, true, true}},
      {"already doing only for boolean true", std::nullopt, "show_tip",
       Json{{"tip_id", "mode-plan"}, {"confidence", 0.9}, {"user_already_doing", "true"}}, nullptr,
       Json{{"status", "tip_selected"}, {"tip_id", "mode-plan"}}, TipDecision{"mode-plan", 0.9, false, true}},
      {"missing confidence and flag", std::nullopt, "show_tip", Json{{"tip_id", "mode-plan"}}, nullptr,
       Json{{"status", "tip_selected"}, {"tip_id", "mode-plan"}}, TipDecision{"mode-plan", 0, false, true}},
      {"unknown tip id is accepted", std::nullopt, "show_tip",
       Json{{"tip_id", "no-such-tip"}, {"confidence", 0.99}, {"user_already_doing", false}}, nullptr,
       Json{{"status", "tip_selected"}, {"tip_id", "no-such-tip"}}, TipDecision{"no-such-tip", 0.99, false, true}},
      {"no_tip after show_tip replaces it", earlierShow, "no_tip", Json::object(), nullptr, Json{{"status", "no_tip"}},
       TipDecision{"", 0, false, true}},
      {"a later show_tip replaces the earlier one", earlierShow, "show_tip",
       Json{{"tip_id", "cmd-task"}, {"confidence", 0.86}, {"user_already_doing", false}}, nullptr,
       Json{{"status", "tip_selected"}, {"tip_id", "cmd-task"}}, TipDecision{"cmd-task", 0.86, false, true}},
      {"unknown name keeps the earlier decision", earlierShow, "show_tips", Json::object(), "unknown tip tool",
       std::nullopt, earlierDecision},
  };
  for (const ExecCase& c : cases) {
    // Adds the label to any failure reported within this pass of the loop, which would otherwise
    // show only the shared line.
    SCOPED_TRACE(c.label);
    TipTool tool;
    // The setup call must itself succeed, or a case about keeping the earlier decision would prove
    // nothing.
    if (c.earlier) ASSERT_TRUE(tool.Exec("show_tip", *c.earlier));
    auto got = tool.Exec(c.name, c.args);
    if (c.error != nullptr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.result);
    }
    // Compares presence first and stops on a difference, so that both optionals can be read below.
    ASSERT_EQ(tool.Decision().has_value(), c.decision.has_value());
    if (c.decision) {
      const TipDecision& d = *tool.Decision();
      EXPECT_EQ(d.TipID, c.decision->TipID);
      // Allows for the last few bits of rounding, while the result JSON above is compared exactly.
      EXPECT_DOUBLE_EQ(d.Confidence, c.decision->Confidence);
      EXPECT_EQ(d.UserAlreadyDoing, c.decision->UserAlreadyDoing);
      EXPECT_EQ(d.Decided, c.decision->Decided);
    }
  }
}

// Arguments the engine decodes from the model's text carry numbers as
// doubles; an integer written by the model still reads as its value.
TEST(TipTool, ConfidenceFromTheModelsArgumentText) {
  TipTool tool;
  // The text holds the integer 1, without a decimal point, which is the form that has to end up as
  // the double 1.0.
  auto args = tools::ParseArguments(R"({"tip_id":"cmd-compact","confidence":1,"user_already_doing":false})");
  ASSERT_TRUE(args) << args.error().Message();
  ASSERT_TRUE(tool.Exec("show_tip", *args));
  // Stops before the decision is read if none was stored.
  ASSERT_TRUE(tool.Decision());
  EXPECT_DOUBLE_EQ(tool.Decision()->Confidence, 1.0);
}

}  // namespace
}  // namespace vorlan::tips
