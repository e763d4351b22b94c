/*
 * Checks the tool guard as a plain function: a JSON definition becomes a guard, the guard is
 * called with a tool name, arguments and declared effects, and its verdict and exact reason are
 * compared. The table gives each case a fresh guard, and some cases break two rules at once to pin
 * which one answers first. A second test covers the guard's lifetime: none is built without a
 * definition, and a built one ignores later edits to its source.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "desktop/orchestration/orchestration.h"

namespace vorlan::desktop::app {
namespace {

// Keys missing from the JSON keep the definition's defaults. That matters for the network rule:
// "{}" leaves external access denied, so a case about blocked domains must set allowExternal to
// reach that check.
OrchAgentDefinition GuardDef(const char* json) {
  OrchAgentDefinition d;
  EXPECT_TRUE(FromJSON(base::Json::parse(json), &d).has_value());
  return d;
}

TEST(OrchGuard, RulesApplyInOrderWithTheirReasons) {
  // Two results in the table are easy to misread. For from_path "ab" and to_path "bb" with "b"
  // blocked, the reason names "ab" although to_path is written first, because the guard walks its
  // own fixed key list. An empty blocked path or domain matches any text, since searching for an
  // empty string succeeds at position 0.
  struct Case {
    const char* name;
    const char* def;
    const char* tool;
    // Parsed as JSON; values that are not strings are passed over by the path and domain checks.
    const char* args;
    // Compared whole, quotes included, so a change to the guard's wording must be made here too.
    const char* reason;  // "" when allowed
    // What the tool answering the name declares it does.
    tools::ToolEffects effects = tools::ToolEffects::None();
  } cases[] = {
      {"empty allowlist refuses all", R"({"tools":{"mode":"allowlist"},"guardrails":{"networkPolicy":{"allowExternal":true}}})",
       "read_file", "{}", R"(Tool "read_file" not in agent allowlist)"},
      {"allowlist ignores the denied set", R"({"tools":{"mode":"allowlist","allowed":["grep"],"denied":["grep"]}})",
       "grep", "{}", ""},
      {"names compare exactly", R"({"tools":{"mode":"allowlist","allowed":["Grep"]}})", "grep", "{}",
       R"(Tool "grep" not in agent allowlist)"},
      {"denylist", R"({"tools":{"mode":"denylist","denied":["shell"]}})", "shell", "{}",
       R"(Tool "shell" is denied by agent policy)"},
      {"another mode checks no list", R"({"tools":{"mode":"other","allowed":[],"denied":["grep"]}})", "grep", "{}", ""},
      {"read-only refuses a file change", R"({"guardrails":{"readOnly":true}})", "apply_patch", "{}",
       R"(Tool "apply_patch" blocked: agent is in read-only mode)", tools::ToolEffects::Files()},
      {"read-only goes by the declaration, not the name", R"({"guardrails":{"readOnly":true}})", "added_later", "{}",
       R"(Tool "added_later" blocked: agent is in read-only mode)", tools::ToolEffects::Files()},
      {"read-only refuses commands as shell access", R"({"guardrails":{"readOnly":true}})", "shell", "{}",
       "Shell access blocked: agent is in read-only mode", tools::ToolEffects::Commands()},
      {"read-only refuses typing into a terminal", R"({"guardrails":{"readOnly":true}})", "shell_input", "{}",
       "Shell access blocked: agent is in read-only mode", tools::ToolEffects::Terminals()},
      {"a file change is named before shell access", R"({"guardrails":{"readOnly":true}})", "both", "{}",
       R"(Tool "both" blocked: agent is in read-only mode)",
       tools::ToolEffects{.changesFiles = true, .runsCommands = true}},
      {"without read-only a change passes", R"({"guardrails":{}})", "apply_patch", "{}", "",
       tools::ToolEffects::Files()},
      {"allowlist comes before read-only", R"({"tools":{"mode":"allowlist"},"guardrails":{"readOnly":true}})",
       "shell", "{}", R"(Tool "shell" not in agent allowlist)", tools::ToolEffects::Commands()},
      {"read-only lets reads through", R"({"guardrails":{"readOnly":true}})", "read_file", R"({"path":"a"})", ""},
      {"blocked path contained", R"({"guardrails":{"blockedPaths":["secrets/"]}})", "read_file",
       R"({"path":"config/secrets/keys.txt"})", R"(Path "config/secrets/keys.txt" is blocked by agent policy)"},
      {"blocked path in query", R"({"guardrails":{"blockedPaths":["secrets/"]}})", "grep", R"({"query":"x secrets/ y"})",
       R"(Path "x secrets/ y" is blocked by agent policy)"},
      {"blocked path case exact", R"({"guardrails":{"blockedPaths":["secrets/"]}})", "read_file",
       R"({"path":"SECRETS/a"})", ""},
      {"blocked path skips non-text", R"({"guardrails":{"blockedPaths":["secrets/"]}})", "read_file",
       R"({"path":["secrets/a"],"file_path":3})", ""},
      {"blocked path order of arguments", R"({"guardrails":{"blockedPaths":["b"]}})", "move_file",
       R"({"to_path":"bb","from_path":"ab"})", R"(Path "ab" is blocked by agent policy)"},
      {"empty blocked path refuses any text", R"({"guardrails":{"blockedPaths":[""]}})", "read_file",
       R"({"file_path":"anything"})", R"(Path "anything" is blocked by agent policy)"},
      {"external denied wins over domain", R"({"guardrails":{"networkPolicy":{"blockedDomains":["evil.com"]}}})",
       "search_web", R"({"query":"evil.com"})", R"(Tool "search_web" blocked: agent network policy denies external access)"},
      {"external denied covers browser-view tools", "{}", "safari_navigate", R"({"url":"https://a.b"})",
       R"(Tool "safari_navigate" blocked: agent network policy denies external access)"},
      {"external allowed", R"({"guardrails":{"networkPolicy":{"allowExternal":true}}})", "search_web",
       R"({"query":"x"})", ""},
      {"blocked domain in capitals quoted as written",
       R"({"guardrails":{"networkPolicy":{"allowExternal":true,"blockedDomains":["Example.COM"]}}})",
       "read_url_contents", R"({"url":"https://docs.example.com/x"})",
       R"(Domain "Example.COM" is blocked by agent network policy)"},
      {"blocked domain only for web tools",
       R"({"guardrails":{"networkPolicy":{"allowExternal":true,"blockedDomains":["example.com"]}}})", "grep",
       R"({"query":"example.com"})", ""},
      {"empty blocked domain refuses web text",
       R"({"guardrails":{"networkPolicy":{"allowExternal":true,"blockedDomains":[""]}}})", "browser_action",
       R"({"url":"x"})", R"(Domain "" is blocked by agent network policy)"},
      {"non-web tools pass the network rules", "{}", "read_file", R"({"path":"a"})", ""},
  };
  for (const auto& c : cases) {
    // Adds the case name to each failure below, since all cases share the same lines.
    SCOPED_TRACE(c.name);
    const OrchAgentDefinition def = GuardDef(c.def);
    auto guard = orchBuildGuardrailsCallback(def);
    // Stops the test here, because the next step calls the guard.
    ASSERT_TRUE(guard);
    auto [allowed, reason] = guard(c.tool, base::Json::parse(c.args), c.effects);
    EXPECT_EQ(reason, c.reason);
    // Verdict and reason must agree: a refusal carries a reason and a permission carries none. An
    // empty expected reason therefore stands for "allowed".
    EXPECT_EQ(allowed, std::string(c.reason).empty());
  }
}

TEST(OrchGuard, NoDefinitionNoGuardAndLaterEditsDoNotReachABuiltGuard) {
  EXPECT_FALSE(orchBuildGuardrailsCallback(nullptr));
  OrchAgentDefinition def = GuardDef(R"({"guardrails":{"readOnly":true}})");
  auto guard = orchBuildGuardrailsCallback(def);
  // A guard that pointed at the definition instead of copying it would now see read-only switched
  // off and let the file change through.
  def.guardrails.read_only = false;
  // The first half of the pair is the verdict, and false means the call is still refused.
  EXPECT_FALSE(guard("apply_patch", base::Json::object(), tools::ToolEffects::Files()).first);
}

}  // namespace
}  // namespace vorlan::desktop::app
