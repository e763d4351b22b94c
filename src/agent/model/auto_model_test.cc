/*
 * Pins the router's pure helpers to exact values: the route table, answer decoding, the schema's
 * text, both prompts, the effort clamp and the window text. Most tests compare whole strings or
 * tables, so a reworded prompt line, a reordered route or a changed error message fails here and
 * has to be updated on purpose. No router is called; the inputs are literals and small windows
 * built from JSON.
 */
#include "agent/model/auto_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace vorlan::agent {
namespace {

using ::testing::HasSubstr;

TEST(AutoModelRoutes, NineRoutesEachOnItsOwnSelection) {
  const std::vector<autoModelRoute> want = {
      {"gpt-5.5", "gpt-5.5", "vorlan:gpt-5.5"},
      {"gpt-5.4", "gpt-5.4", "vorlan:gpt-5.4"},
      {"kimi", "kimi-k2.5", "vorlan:kimi-k2.5"},
      {"glm", "glm-5.1", "vorlan:glm-5.1"},
      {"sonnet", "claude-sonnet-4-6-1m", "vorlan:claude-sonnet-4-6-1m"},
      {"gemini-3.1-pro", "gemini-3.1-pro", "vorlan:gemini-3.1-pro"},
      {"gpt-5.4-mini", "gpt-5.4-mini", "vorlan:gpt-5.4-mini"},
      {"gemini-3-flash-preview", "gemini-3-flash-preview", "vorlan:gemini-3-flash-preview"},
      {"bastion", "vexil-bastion", "vorlan:vexil-bastion"},
  };
  // The comparison covers order as well as content, and the schema test below relies on the same
  // order for its model enum.
  EXPECT_EQ(autoModelRoutes(), want);

  // Spaces, the newline and the capital are removed before the lookup, so this finds "sonnet", the
  // fifth row.
  EXPECT_EQ(resolveAutoModelRoute("  Sonnet \n"), want[4]);
  EXPECT_EQ(resolveAutoModelRoute("GPT-5.5"), want[0]);
  EXPECT_EQ(resolveAutoModelRoute("claude-sonnet-4-6-1m"), std::nullopt) << "models are not route names";
  EXPECT_EQ(resolveAutoModelRoute(""), std::nullopt);
}

TEST(AutoModelDecision, DecodesTheRoutersAnswer) {
  struct Case {
    std::string text;
    autoModelDecision want;
  };
  // The third case mixes an unknown key holding a nested object with a null action: the first is
  // ignored and the second leaves Action empty. The last shows that a missing action is not a
  // decoding error, although the schema requires it.
  const std::vector<Case> ok = {
      {R"({"action":"keep"})", {"keep", "", ""}},
      {R"({"action":"switch","model":"gpt-5.5","reasoning_effort":"high"})", {"switch", "gpt-5.5", "high"}},
      {R"({"model":"kimi","why":{"nested":[1,2]},"action":null})", {"", "kimi", ""}},
      {"{}", {"", "", ""}},
  };
  for (const Case& c : ok) {
    auto got = decodeAutoModelDecision(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }

  struct Bad {
    std::string text;
    std::string want;  // the whole message, or "" for any parse failure
  };
  // The first four are valid JSON of the wrong type, so their messages are fixed in full, field
  // name included. The last three do not parse, and an empty want stands for the parser's own
  // wording.
  const std::vector<Bad> bad = {
      {R"({"action":1})",
       "decode auto-model router output: json: cannot unmarshal number into Go struct field "
       "autoModelDecision.action of type string"},
      {R"({"action":"switch","model":["gpt-5.5"]})",
       "decode auto-model router output: json: cannot unmarshal array into Go struct field "
       "autoModelDecision.model of type string"},
      {R"({"reasoning_effort":true})",
       "decode auto-model router output: json: cannot unmarshal bool into Go struct field "
       "autoModelDecision.reasoning_effort of type string"},
      {R"(["keep"])",
       "decode auto-model router output: json: cannot unmarshal array into Go value of type agent.autoModelDecision"},
      {"keep", ""},
      {"", ""},
      {R"({"action":"keep")", ""},
  };
  for (const Bad& b : bad) {
    auto got = decodeAutoModelDecision(b.text);
    // Stops the test on an unexpected success, since error() below is only meaningful on a failed
    // result.
    ASSERT_FALSE(got) << b.text;
    if (b.want.empty()) {
      // Only the prefix is checked, so the parser may word its cause freely while callers still
      // see where the failure came from.
      EXPECT_THAT(got.error().Message(), ::testing::StartsWith("decode auto-model router output: ")) << b.text;
    } else {
      EXPECT_EQ(got.error().Message(), b.want);
    }
  }
}

TEST(AutoModelSchema, StrictObjectWithTheRouteEnum) {
  // The dump is compared as text, which fixes the order of the keys too; a comparison of parsed
  // values could let a reordering pass.
  EXPECT_EQ(autoModelRouterSchema().dump(),
            R"({"type":"object","properties":{)"
            R"("action":{"type":"string","enum":["keep","switch"],)"
            R"("description":"keep = current model is already optimal; switch = change to the specified model."},)"
            R"("model":{"type":"string","enum":["gpt-5.5","gpt-5.4","kimi","glm","sonnet","gemini-3.1-pro",)"
            R"("gpt-5.4-mini","gemini-3-flash-preview","bastion"],)"
            R"("description":"Target route name. Required when action=switch."},)"
            R"("reasoning_effort":{"type":"string","enum":["none","adaptive","low","medium","high","xhigh"],)"
            R"("description":"Reasoning effort to apply. Required when action=switch. When model=sonnet, always use )"
            R"(adaptive."}},"required":["action"],"additionalProperties":false})");
  // Equal addresses show that both calls return the same static object and not a rebuilt copy.
  EXPECT_EQ(&autoModelRouterSchema(), &autoModelRouterSchema()) << "built once";
}

// Every field differs from its default, so a value that is dropped or put in the wrong placeholder
// changes the expected prompt.
autoModelRouterInput RouterInput() {
  autoModelRouterInput in;
  in.Trigger = "tool-call-interval";
  in.CurrentModel = "gemini-3-flash-preview";
  in.CurrentReasoning = "medium";
  in.ToolCallsSinceUser = 40;
  in.ConsecutiveErrors = 2;
  in.ConversationWindow = "## User\n\nfix the build\n\n## Assistant\n\nOn it.";
  return in;
}

TEST(AutoModelPrompts, UserMessageCarriesTheContextAndTheWindow) {
  EXPECT_EQ(autoModelRouterUserPrompt(RouterInput()),
            "## Context\n\ncurrent_model: gemini-3-flash-preview\ncurrent_reasoning: medium\n"
            "tool_calls_since_user: 40\nconsecutive_errors: 2\ntrigger: tool-call-interval\n\n---\n\n"
            "## User\n\nfix the build\n\n## Assistant\n\nOn it.");
  autoModelRouterInput blank = RouterInput();
  blank.ConversationWindow = "";
  // An empty window leaves the template ending in the rule and blank lines; the trim removes the
  // blank lines, so the last three characters are the dashes.
  EXPECT_EQ(autoModelRouterUserPrompt(blank).substr(autoModelRouterUserPrompt(blank).size() - 3), "---")
      << "trimmed at the end";
}

TEST(AutoModelPrompts, SystemMessageHoldsTheRoleRoutesAndPolicyInOrder) {
  const std::string text = autoModelRouterSystemPrompt(RouterInput());
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.front(), '\n');
  EXPECT_NE(text.back(), '\n');
  // fmt replaces each pair it fills, so a pair left in the text would mean a placeholder had been
  // escaped or passed over.
  EXPECT_EQ(text.find("{}"), std::string::npos) << "both placeholders filled";
  EXPECT_THAT(text, HasSubstr("gemini-3-flash-preview with reasoning medium"));

  // In this order: role, input, job, the routes cheapest first, the policy,
  // the closing instruction.
  const std::vector<std::string> ordered = {
      "You are AutoModel, a lightweight routing controller for a coding agent.",
      "the user's messages, the assistant's replies and the assistant's thinking. Tool calls",
      "keeps its current model",
      "| gemini-3-flash-preview | fast / light | 0.25x |",
      "| glm | fast / light | 0.25x |",
      "| bastion | fast / light | 0.5x |",
      "| gpt-5.4-mini | mid | 0.5x |",
      "| kimi | mid | 0.5x |",
      "| gemini-3.1-pro | frontier | 1x |",
      "| gpt-5.4 | frontier | 1x |",
      "| sonnet | frontier / UI | 2x |",
      "| gpt-5.5 | strongest | 2x |",
      "(gemini-3-flash-preview, glm, bastion) for simple retrieval, narrow questions and obvious next steps",
      "gpt-5.4-mini or kimi for moderate reasoning or multi-step planning",
      "gpt-5.4 for strong reasoning that does not justify the premium tier",
      "gpt-5.5 for long-horizon work, sustained multi-file implementation, complex refactors, ambiguity, tricky "
      "debugging, architectural choices and unclear next steps",
      "sonnet for frontend UI and visual design work, always with reasoning_effort adaptive",
      "gemini-3.1-pro as an alternative frontier model when the current model seems stuck or a second perspective",
      "from gpt-5.5 first to gemini-3.1-pro, or to sonnet for design-heavy work",
      "Raise reasoning_effort from medium to high to xhigh as ambiguity or the error rate grows; keep it low for "
      "simple lookups",
      "Prefer keep when the current model fits the work, to avoid thrashing",
      "Answer with action keep when no change is needed; otherwise answer with action switch, the target model and "
      "its reasoning_effort.",
  };
  // The search for each fragment begins where the last one ended. A fragment that exists only
  // earlier in the text is therefore not found, which makes this a check of order as well as
  // presence.
  size_t at = 0;
  for (const std::string& part : ordered) {
    const size_t found = text.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << part;
    at = found + part.size();
  }
  // The cursor now stands just past the last fragment, so equality with the size means that no
  // text follows it.
  EXPECT_EQ(at, text.size()) << "the closing instruction ends the prompt";
}

TEST(AutoModelReasoning, ClampAndSonnet) {
  struct Case {
    std::string model, effort, want;
  };
  // "minimal", "High" and the empty string are all unknown efforts and fall to "medium", while
  // "adaptive" and "xhigh" are known and fall to "high" only where the model lacks them. The
  // sonnet rows show that a supported effort is left as it is.
  const std::vector<Case> cases = {
      {"gpt-5.5", "adaptive", "high"},
      {"gpt-5.5", "minimal", "medium"},
      {"gpt-5.5", "High", "medium"},
      {"gpt-5.5", "", "medium"},
      {"gpt-5.5", "none", "none"},
      {"gpt-5.5", "low", "low"},
      {"gpt-5.5", "xhigh", "xhigh"},
      {"gemini-3-flash-preview", "xhigh", "high"},
      {"claude-sonnet-4-6-1m", "adaptive", "adaptive"},
      {"claude-sonnet-4-6-1m", "medium", "medium"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clampAutoModelReasoning(c.model, c.effort), c.want) << c.model << " " << c.effort;
  }
  // The match is a substring of the trimmed, lower-cased model, so a provider prefix does no harm.
  // The bare route name "sonnet" lacks the "claude-" part and is refused.
  EXPECT_TRUE(isAutoModelSonnetModel(" Claude-Sonnet-4-6-1m "));
  EXPECT_TRUE(isAutoModelSonnetModel("anthropic/claude-sonnet-4-6"));
  EXPECT_FALSE(isAutoModelSonnetModel("sonnet"));
  EXPECT_FALSE(isAutoModelSonnetModel("claude-opus-4-7"));
}

TEST(AutoModelWindow, WordsAndThinkingWithoutToolTraffic) {
  using base::Json;
  // Each item is built from its JSON text, so the formatter has to parse it as it would a stored
  // one.
  auto item = [](const Json& j) { return WindowItem::Verbatim(j.dump()); };
  // Only the third, fourth and seventh items should leave text. The others cover one reason each
  // for being dropped: system or developer role, tool call, tool output, a role that has no
  // section, an unlisted type, and content that is blank once trimmed.
  const Window window = {
      item({{"role", "system"}, {"content", "system prompt"}}),
      item({{"type", "message"}, {"role", "developer"}, {"content", "dev"}}),
      item({{"role", "user"}, {"content", "  fix the build  "}}),
      item({{"type", "reasoning"}, {"summary", {{{"type", "summary_text"}, {"text", "look at CMake"}}}}}),
      item({{"type", "function_call"}, {"call_id", "c1"}, {"name", "shell"}, {"arguments", "{}"}}),
      item({{"type", "function_call_output"}, {"call_id", "c1"}, {"output", "ok"}}),
      item({{"type", "message"},
            {"role", "assistant"},
            {"content", {{{"type", "output_text"}, {"text", "Fixed."}}, {{"type", "output_text"}, {"text", "Done."}}}}}),
      item({{"type", "message"}, {"role", "tool"}, {"content", "other role"}}),
      item({{"type", "web_search_call"}, {"id", "ws"}}),
      item({{"type", "message"}, {"role", "user"}, {"content", "   "}}),
  };
  // The two output_text parts of the assistant's message come out joined by one newline under a
  // single heading, and the user's text has lost its outer spaces.
  EXPECT_EQ(formatAutoModelWindow(window),
            "## User\n\nfix the build\n\n## Thinking\n\nlook at CMake\n\n## Assistant\n\nFixed.\nDone.");
  // These four are the system, developer, call and output items, so nothing is left and the result
  // is empty, without a stray heading.
  EXPECT_EQ(formatAutoModelWindow({window[0], window[1], window[4], window[5]}), "");
}

}  // namespace
}  // namespace vorlan::agent
