/*
 * Pins down the finer rules of the verdict tools: which arguments are usable, what Reset does, and
 * the schemas offered to the model. The first test walks one tool through a sequence in which
 * later steps depend on the verdict left by earlier ones. The second compares the definitions, in
 * order, with a table of expected names and texts.
 */
#include <gtest/gtest.h>

#include <string>

#include "tools/observer/observer.h"

namespace vorlan::tools::observer {
namespace {

TEST(VerdictRulesTest, TheLastSuccessfulCallCountsAndResetForgetsIt) {
  VerdictTool tool;
  EXPECT_FALSE(tool.Result().has_value());
  ASSERT_TRUE(tool.Exec("mark_ok", Json::object()).has_value());
  ASSERT_TRUE(tool.Exec("kill", {{"reason", "tight loop"}}).has_value());
  ASSERT_TRUE(tool.Result().has_value());
  EXPECT_EQ(tool.Result()->Action, "kill");
  EXPECT_EQ(tool.Result()->Message, "tight loop");

  // Failed calls: missing, non-text and null arguments keep "kill".
  for (const Json& args : {Json::object(), Json{{"summary", 3}}, Json{{"summary", nullptr}}}) {
    // The arguments are printed on failure because the three cases share one tool name.
    EXPECT_FALSE(tool.Exec("ready_for_qa", args).has_value()) << args.dump();
  }
  // The number 3 is not converted to "3"; a wrong type has its own error text, distinct from the
  // one for empty text.
  auto notText = tool.Exec("intervene", {{"message", 3}});
  ASSERT_FALSE(notText.has_value());
  EXPECT_EQ(notText.error().Message(), "message must be a string");
  EXPECT_EQ(tool.Result()->Action, "kill");

  // A blank message is recorded as it came; acting on it is the observer's call.
  auto blank = tool.Exec("intervene", {{"message", "   "}});
  // Three spaces are not empty, so they pass where "" would fail, and they replace "kill"
  // untrimmed.
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ((*blank)["message"], "   ");
  EXPECT_EQ(tool.Result()->Action, "intervene");
  EXPECT_EQ(tool.Result()->Message, "   ");

  tool.Reset();
  EXPECT_FALSE(tool.Result().has_value());
  // Resetting again with nothing recorded must leave the verdict empty.
  tool.Reset();
  EXPECT_FALSE(tool.LastVerdict().has_value());
}

TEST(VerdictRulesTest, DefinitionsAreStrictWithTheirParameterTexts) {
  struct Want {
    const char* name;
    const char* param;  // "" for none
    const char* paramDescription;
    // A fragment to look for, not the whole description, so the text around it can be reworded
    // without breaking the test.
    const char* descriptionHolds;
  };
  const Want wants[] = {
      {"mark_ok", "", "", "default action"},
      {"intervene", "message", "The message to inject into the agent's conversation. Write it as a direct instruction.",
       "user-role prompt"},
      {"kill", "reason", "Explanation of why the agent is being terminated.", "20 or more identical tool calls"},
      {"ready_for_qa", "summary", "Brief summary of what the agent built and what QA should verify.",
       "what to verify"},
  };
  VerdictTool tool;
  auto defs = tool.Definitions();
  // Has to stop the test on a mismatch, since the loop uses positions in defs to index wants.
  ASSERT_EQ(defs.size(), std::size(wants));
  for (size_t i = 0; i < defs.size(); ++i) {
    const Want& w = wants[i];
    const ToolDefinition& d = defs[i];
    EXPECT_EQ(d.name, w.name);
    EXPECT_EQ(d.strict, std::optional<bool>(true)) << w.name;
    EXPECT_NE(d.description.find(w.descriptionHolds), std::string::npos) << w.name;
    EXPECT_EQ(d.parameters["type"], "object");
    EXPECT_EQ(d.parameters["additionalProperties"], false) << w.name;
    if (*w.param) {
      EXPECT_EQ(d.parameters["required"], Json::array({w.param})) << w.name;
      EXPECT_EQ(d.parameters["properties"][w.param]["type"], "string");
      EXPECT_EQ(d.parameters["properties"][w.param]["description"], w.paramDescription);
    } else {
      // For mark_ok both keys must hold empty containers, an object and an array, rather than
      // null.
      EXPECT_EQ(d.parameters["properties"], Json::object());
      EXPECT_EQ(d.parameters["required"], Json::array());
    }
  }
}

}  // namespace
}  // namespace vorlan::tools::observer
