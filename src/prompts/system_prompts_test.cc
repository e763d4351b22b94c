// The agent system prompts besides vexil: their defaults and partials, the
// switches each one reads, and the contents each text must carry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "prompts/entries.h"
#include "prompts/prompts.h"

namespace vorlan::prompts {
namespace {

using base::OrderedJson;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// A failed render is recorded without stopping the test, and the caller then gets an empty string.
// Checks of the form `Not(HasSubstr(...))` would pass on that empty string, so the EXPECT_TRUE in
// here is what makes such a run fail. Variables left out of `vars` take the entry's defaults,
// which is why many tests below pass a single key.
std::string RenderOf(std::string_view id, const OrderedJson& vars = OrderedJson::object()) {
  auto text = Render(id, vars);
  EXPECT_TRUE(text) << id << ": " << text.error().Message();
  return text ? *text : std::string();
}

// Returns the partial's source text as stored, without rendering it. Tests look for that text
// verbatim inside a rendered prompt, which works as long as the partial holds no template tags of
// its own.
std::string PartialOf(const Entry& e, std::string_view name) {
  for (const Partial& p : e.partials) {
    if (p.name == name) return std::string(p.text);
  }
  ADD_FAILURE() << e.id << " has no partial " << name;
  // The fallback must not be empty: searching for an empty string succeeds at position 0 of any
  // text, so a misspelt partial name would look present everywhere. The leading control character
  // keeps the fallback from matching ordinary prose. The escape ends before `m`, which is not a
  // hex digit.
  return "\x01missing";
}

// Pins the variables and partials of the listed entries, so a new default or a new partial has to
// be entered in this table as well.
TEST(SystemPrompts, DefaultsAndPartialsAreExactlyTheEntriesOwn) {
  struct Case {
    const Entry& entry;
    // JSON text that is parsed before it is compared, so spacing and line breaks in the literal do
    // not matter. A null value stands for a variable that is declared but unset by default.
    const char* defaults;
    std::vector<std::string> partials;  // sorted
  } cases[] = {
      {agent_gpt5_4::TheEntry(), R"({"currentDate": null, "experienceMode": "developer", "includeTodoTools": true})", {}},
      {code2::TheEntry(), R"({"includeTodoTools": true, "isOpenAIModel": true, "useEdit": true})", {}},
      {vexilLegacy::TheEntry(), R"({"customInstruction": null, "prefix": null})", {}},
      {vexilEnterprise::TheEntry(), R"({"customInstruction": null, "prefix": null})", {}},
      {vexilPlan::TheEntry(),
       R"({"allowExternalAccess": true, "includeBrowserTools": true, "includeExecutionTools": true,
           "includeResearchTools": true, "isOpenAIModel": false})",
       {"openai_narration.njk", "openai_plan_example.njk", "openai_plan_key_reminders.njk",
        "openai_plan_quality.njk"}},
      {vexilEnterpriseMistral::TheEntry(), R"({"reasoning_level": "medium", "useCodeEdits": false})",
       {"code_edit_tool.njk", "code_editing_with_artefact.njk", "code_editing_with_tool.njk",
        "reasoning_high_example.njk", "reasoning_low_example.njk", "reasoning_medium_example.njk"}},
      {vexilEnterpriseDevstral::TheEntry(), "{}", {}},
      {vexilEnterpriseDelvestral::TheEntry(), "{}", {}},
      {vexilDelvestral::TheEntry(), "{}", {}},
  };
  for (const auto& c : cases) {
    auto got = base::ParseOrderedJSON(c.entry.defaults);
    // Must be fatal, because the next statement dereferences `got`.
    ASSERT_TRUE(got) << c.entry.id;
    // Whole objects are compared, so an extra key in the entry fails just as a missing one does.
    EXPECT_EQ(*got, *base::ParseOrderedJSON(c.defaults)) << c.entry.id;
    std::vector<std::string> names;
    for (const Partial& p : c.entry.partials) names.emplace_back(p.name);
    // Vectors compare element by element, so the entry has to list its partials in the same sorted
    // order as the table, not merely hold the same set.
    EXPECT_EQ(names, c.partials) << c.entry.id;
    // Every partial is reached by the template.
    for (const std::string& n : names) {
      // The tag is matched character for character, with double quotes and single spaces. An
      // include written with whitespace control, or one placed inside another partial instead of
      // the main template, does not satisfy this.
      EXPECT_THAT(std::string(c.entry.template_text), HasSubstr("{% include \"" + n + "\" %}")) << c.entry.id;
    }
  }
}

// Both ids must give identical text for the defaults, for each of two switches turned off, and for
// external access turned on. A change to one prompt that does not reach the other fails here.
TEST(SystemPrompts, Gpt5RftIsCode2) {
  for (const OrderedJson& vars :
       {OrderedJson::object(), OrderedJson{{"isOpenAIModel", false}}, OrderedJson{{"includeTodoTools", false}},
        OrderedJson{{"allowExternalAccess", true}, {"isOpenAIModel", true}}}) {
    EXPECT_EQ(RenderOf("gpt5Rft", vars), RenderOf("code2", vars)) << vars.dump();
  }
  // Also ties the two ways of rendering together: by id without variables, and through the entry's
  // own function with a null map. Both must end up with the defaults.
  EXPECT_EQ(*Render("gpt5Rft"), *code2::RenderMap(nullptr));
}

// `isOpenAIModel` defaults to true for this entry, so the plain render is the `apply_patch`
// variant and the flag has to be switched off to see the other one.
TEST(SystemPrompts, Code2NamesItsEditToolByModelFamily) {
  const std::string defaults = RenderOf("code2");
  EXPECT_THAT(defaults, HasSubstr("Edit files with `apply_patch`."));
  // The backticks are part of the search, so the ordinary word "edit" may appear in the prose
  // while the tool name may not. The opposite check below leaves them out and thus rejects any
  // mention of apply_patch.
  EXPECT_THAT(defaults, Not(HasSubstr("`edit`")));
  const std::string other = RenderOf("code2", {{"isOpenAIModel", false}});
  EXPECT_THAT(other, HasSubstr("Edit files with `edit`."));
  EXPECT_THAT(other, Not(HasSubstr("apply_patch")));

  // The todo section goes with includeTodoTools false, the rest stays.
  const std::string noTodo = RenderOf("code2", {{"includeTodoTools", false}});
  // Finding the heading in the default text gives the next check its meaning: were the heading
  // reworded, this line would fail, whereas its absence from `noTodo` would prove nothing.
  EXPECT_THAT(defaults, HasSubstr("# Todo list"));
  EXPECT_THAT(noTodo, Not(HasSubstr("# Todo list")));
  // Dropping the section is not enough; no other paragraph may still tell the model to call a tool
  // it has not been given.
  EXPECT_THAT(noTodo, Not(HasSubstr("create_todo_list")));
  EXPECT_THAT(noTodo, HasSubstr("# Snippet or edit"));

  // `allowExternalAccess` is missing from this entry's defaults although the template reads it. An
  // undefined variable has to act as false, so the sentence appears when a caller passes true and
  // not otherwise.
  const std::string external = "absolute paths outside the workspace";
  EXPECT_THAT(defaults, Not(HasSubstr(external)));
  EXPECT_THAT(RenderOf("code2", {{"allowExternalAccess", true}}), HasSubstr(external));
}

// Relies on the partials being plain text: their stored source must turn up unchanged in the
// rendered prompt. Each example is expected by at least one case, so a partial that rendered
// differently from its source would be noticed.
TEST(SystemPrompts, MistralPicksItsExampleAndEditSection) {
  const Entry& e = vexilEnterpriseMistral::TheEntry();
  const std::string low = PartialOf(e, "reasoning_low_example.njk");
  const std::string medium = PartialOf(e, "reasoning_medium_example.njk");
  const std::string high = PartialOf(e, "reasoning_high_example.njk");
  struct Case {
    OrderedJson level;
    // Points at one of the three strings above. The loop compares addresses, not contents, to
    // decide which example is the expected one.
    const std::string* want;
  } cases[] = {{"low", &low}, {"medium", &medium}, {"", &medium}, {"x", &medium}, {"high", &high},
               {nullptr, &medium}, {"LOW", &medium}};
  // Just the exact strings "low" and "high" leave the medium example. Empty, unknown and null
  // levels fall back to medium, and so does "LOW", since the comparison is case-sensitive.
  for (const auto& c : cases) {
    const std::string text = RenderOf("vexilEnterpriseMistral", {{"reasoning_level", c.level}});
    for (const std::string* example : {&low, &medium, &high}) {
      // Requires the wanted example to be present and the other two to be absent. For "LOW",
      // `want` is `&medium`, so the three passes expect false for low, true for medium and false
      // for high.
      EXPECT_EQ(text.find(*example) != std::string::npos, example == c.want) << c.level.dump();
    }
  }
  EXPECT_NE(RenderOf("vexilEnterpriseMistral").find(medium), std::string::npos) << "defaults";

  const std::string toolLine = PartialOf(e, "code_edit_tool.njk");
  const std::string withTool = PartialOf(e, "code_editing_with_tool.njk");
  const std::string withArtefact = PartialOf(e, "code_editing_with_artefact.njk");
  // The switch swaps one editing section for the other, so exactly one of them is in the text. The
  // extra line in the tool list follows the tool section: with `useCodeEdits` true both are
  // present, with false neither is.
  for (bool codeEdits : {false, true}) {
    const std::string text = RenderOf("vexilEnterpriseMistral", {{"useCodeEdits", codeEdits}});
    EXPECT_EQ(text.find(toolLine) != std::string::npos, codeEdits);
    EXPECT_EQ(text.find(withTool) != std::string::npos, codeEdits);
    EXPECT_EQ(text.find(withArtefact) != std::string::npos, !codeEdits);
    // The tool line sits in the tool list, right after the last fixed tool.
    if (codeEdits) EXPECT_THAT(text, HasSubstr("- `move_file`: move or rename a file.\n" + toolLine));
  }
  // Comparing the complete texts shows that leaving the switch out equals false, and that nothing
  // else in the prompt depends on whether it was passed.
  EXPECT_EQ(RenderOf("vexilEnterpriseMistral"), RenderOf("vexilEnterpriseMistral", {{"useCodeEdits", false}}));
}

TEST(SystemPrompts, VexilPlanOpenAITail) {
  const Entry& e = vexilPlan::TheEntry();
  // Listed in the order in which the template must place them, which differs from the sorted order
  // in the entry. The loop below depends on this order.
  const char* names[] = {"openai_narration.njk", "openai_plan_quality.njk", "openai_plan_example.njk",
                         "openai_plan_key_reminders.njk"};
  const std::string closing = "Remember: nothing in the codebase may be changed before the user approves the plan.\n";

  // `isOpenAIModel` defaults to false here, so none of the four partials may appear and the
  // closing reminder is the very last line.
  const std::string plain = RenderOf("vexilPlan");
  for (const char* n : names) EXPECT_EQ(plain.find(PartialOf(e, n)), std::string::npos) << n;
  EXPECT_THAT(plain, EndsWith(closing));

  const std::string openai = RenderOf("vexilPlan", {{"isOpenAIModel", true}});
  const std::string reminders = PartialOf(e, "openai_plan_key_reminders.njk");
  // `closing` already ends in a newline, so the added one makes a blank line between it and the
  // reminders. The check also fixes the reminders as the end of the prompt, with nothing after
  // them.
  EXPECT_THAT(openai, EndsWith(closing + "\n" + reminders));
  // Each search starts where the previous partial began, so a partial that moved ahead of its
  // predecessor is not found. The assertion is fatal because a failed search leaves no usable
  // start for the next one.
  size_t at = 0;
  for (const char* n : names) {
    size_t found = openai.find(PartialOf(e, n), at);
    ASSERT_NE(found, std::string::npos) << n << " missing or out of order";
    at = found;
  }
  // Together with the loop this puts narration, quality and example ahead of the closing line,
  // leaving the reminders as the one partial behind it.
  EXPECT_LT(openai.find(PartialOf(e, "openai_plan_example.njk")), openai.find(closing));
}

// All four flags default to true for this entry, unlike `allowExternalAccess` in code2, so the
// test turns them off one at a time.
TEST(SystemPrompts, VexilPlanSwitches) {
  struct Case {
    const char* flag;
    const char* section;
  } cases[] = {
      {"allowExternalAccess", "absolute paths outside the workspace"},
      {"includeExecutionTools", "read-only shell commands"},
      {"includeResearchTools", "## Web research"},
      {"includeBrowserTools", "## Browser investigation"},
  };
  const std::string defaults = RenderOf("vexilPlan");
  for (const auto& c : cases) {
    EXPECT_THAT(defaults, HasSubstr(c.section)) << c.flag;
    const std::string off = RenderOf("vexilPlan", {{c.flag, false}});
    EXPECT_THAT(off, Not(HasSubstr(c.section))) << c.flag;
    // Guards against a condition that encloses too much: the central planning section must survive
    // whichever flag is off.
    EXPECT_THAT(off, HasSubstr("## Build the plan")) << c.flag;
  }
}

TEST(SystemPrompts, VexilLegacyPrintsTheDoubleBraceExampleLiterally) {
  // A real `user.name` is supplied on purpose. If the template evaluated the braces instead of
  // printing them, "Ada" would replace the example, and the next two checks would fail.
  const std::string text = RenderOf("vexilLegacy", {{"user", {{"name", "Ada"}}}});
  EXPECT_THAT(text, HasSubstr("`{{ user.name }}`"));
  EXPECT_THAT(text, Not(HasSubstr("Ada")));
  // Both the opening and the closing tag of a Jinja raw block end in these characters, so one
  // search catches either tag leaking into the output.
  EXPECT_THAT(text, Not(HasSubstr("raw %}")));
  // Its defaults are read by nothing.
  EXPECT_EQ(text, RenderOf("vexilLegacy", {{"customInstruction", "x"}, {"prefix", "y"}}));
  // The enterprise prompt declares the same two variables and ignores them in the same way.
  EXPECT_EQ(RenderOf("vexilEnterprise"), RenderOf("vexilEnterprise", {{"customInstruction", "x"}, {"prefix", "y"}}));
}

TEST(SystemPrompts, AgentGpt54Switches) {
  const std::string defaults = RenderOf("agent_gpt5_4");
  // With `currentDate` null the whole date sentence has to vanish, not print an empty or "null"
  // date.
  EXPECT_THAT(defaults, Not(HasSubstr("Today's date")));
  EXPECT_THAT(defaults, Not(HasSubstr("# Workflow experience")));
  EXPECT_THAT(defaults, Not(HasSubstr("absolute paths outside the workspace")));
  EXPECT_THAT(defaults, HasSubstr("## Todo list"));

  const std::string dated = RenderOf("agent_gpt5_4", {{"currentDate", "2026-12-15"}});
  EXPECT_THAT(dated, HasSubstr("Today's date is 2026-12-15."));
  EXPECT_THAT(dated, HasSubstr("verify that the information you rely on is still current"));
  EXPECT_THAT(RenderOf("agent_gpt5_4", {{"experienceMode", "workflow"}}), HasSubstr("# Workflow experience"));
  // As in code2, this switch is read by the template but is not among the entry's defaults, so the
  // plain render behaves as if it were false.
  EXPECT_THAT(RenderOf("agent_gpt5_4", {{"allowExternalAccess", true}}),
              HasSubstr("absolute paths outside the workspace"));
  const std::string noTodo = RenderOf("agent_gpt5_4", {{"includeTodoTools", false}});
  EXPECT_THAT(noTodo, Not(HasSubstr("## Todo list")));
  EXPECT_THAT(noTodo, Not(HasSubstr("update_todo_list_task")));

  // The workflow section comes after the responsibility paragraph and before
  // the tool rules.
  const std::string workflow = RenderOf("agent_gpt5_4", {{"experienceMode", "workflow"}});
  // The two comparisons work as a pair. If the workflow heading were missing, `find` would return
  // npos, the largest size_t: the first comparison would still hold, but the second would then
  // fail.
  EXPECT_LT(workflow.find("You are responsible for the user's task end to end"), workflow.find("# Workflow experience"));
  EXPECT_LT(workflow.find("# Workflow experience"), workflow.find("<tool_persistence_rules>"));
}

// What each text must carry, in this order.
TEST(SystemPrompts, BindingContents) {
  // One id may have several rows with different variables. The Mistral entry has two, because its
  // two editing sections never occur in the same render.
  struct Case {
    const char* id;
    OrderedJson vars;
    // Phrases are consumed from left to right, so one listed twice must occur twice, and an
    // insertion here has to respect the position in the prompt. In the vexilLegacy row, "exactly"
    // has to be found before a separate, later "exactly once".
    std::vector<std::string> inOrder;
  } cases[] = {
      {"agent_gpt5_4",
       OrderedJson::object(),
       {"You are Vorlan", "<output_contract>", "KaTeX", "<verbosity_controls>", "<default_follow_through_policy>",
        "dev branch", "<instruction_priority>", "end to end", "<tool_persistence_rules>", "<dependency_checks>",
        "<parallel_tool_calling>", "<completeness_contract>", "<empty_result_recovery>", "<verification_loop>",
        "<missing_context_gating>", "<action_safety>", "<terminal_tool_hygiene>", "`apply_patch`", "# Guidelines",
        "## Minimal retrieval", "## Preambles", "1 to 2 sentences", "phase", "not mistaken for your final answer",
        "## Sub-agents", "5 to 10 search iterations", "## Project memory", "`save_memory`", "`AGENTS.md`",
        "## Todo list", "`create_todo_list`", "exactly one item in progress", "# Editing", "`apply_patch`",
        "`move_file`", "`delete_file`", "# Code writing", "# Engineering standards", "# Communication",
        "No emojis", "Never claim success before you have verified it", "flat lists", "# Scope discipline",
        "5 or more files", "# Implementation thoroughness", "# Front-end completeness", "# Coding autonomy",
        "within the turn", "# Final response", "what changed and why, any caveats, the commands you ran"}},
      {"code2",
       OrderedJson::object(),
       {"You are Vorlan", "# Responsibility", "non-trivial command", "build the project", "run the tests", "demo", "relative to the workspace root",
        "# Guidelines", "# Minimal retrieval", "# Sub-agents", "explore sub-agent", "# Project memory", "`AGENTS.md`",
        "# Todo list", "3 or more steps", "exactly one item in progress", "real time", "A worked sequence",
        "# Snippet or edit", "markdown code snippet", "# Editing", "`apply_patch`", "# Code writing",
        "# Approaches to different tasks", "# Debugging and testing", "# Engineering standards", "Do:", "Don't:",
        "# Communication standards", "Do:", "Don't:", "# Naming", "# Key reminders", "1. Retrieve minimally",
        "Never refuse", "editing the code", "latest version", "HTML entities", "20. ",
        "You must always attempt the user's problem", "too hard or infeasible"}},
      {"vexilLegacy",
       OrderedJson::object(),
       {"You are Vexil", "built by Vorlan", "terminal-based environment", "relative to the workspace root",
        "# Tools overview", "`keyword_search`", "`read_tool_result`", "tool call's id and a character offset",
        "Research tools", "`read_url`", "Browser tools", "`start_browser_session`", "Execution tools",
        "`use_terminal`", "# Code output formats", "Markdown snippets", "one edit per file", "\"added\"",
        "\"modified\"", "\"renamed\"", "\"removed\"", "scratchpad flag", "# Edit format", "`file`, `status`, `old_code` and `new_code`",
        "One old and new pair per edit", "exactly", "exactly once", "Never include line numbers",
        "# Presentation flow", "# Code-writing guidelines", "# Approaches", "# Debugging", "# Engineering standards",
        "# Communication standards", "{{ user.name }}", "# Key reminders"}},
      {"vexilPlan",
       OrderedJson{{"isOpenAIModel", true}},
       {"You are Vexil", "plan mode", "read-only", "temporary files", "redirects", "no edit tool", "## Understand",
        "## Explore minimally", "targeted searches", "absolute paths outside the workspace", "read-only shell commands",
        "Allowed:", "Forbidden:", "| Situation | Use |", "explore agent", "## Memory", "unless the user asks",
        "saved after approval", "## Web research", "## Browser investigation", "`edit_plan`", "minimal old content",
        "- Overview", "- Files to Modify", "- Files to Create", "- Implementation Steps", "- Testing Strategy",
        "- Critical Files for Implementation (3 to 5 files)", "`exit_plan_mode`", "begin implementing",
        "`ask_user_question`", "1 to 4 questions", "2 to 4 options", "\"Other\"", "1 to 5 words", "(Recommended)",
        "time estimates", "approval of the plan", "1. ", "2. ", "3. ", "4. ", "(multi-select)", "5. ", "6. ",
        "Do not ask:", "# Research discipline", "<narration>", "<plan_quality>", "80 to 250 lines",
        "<plan_example>", "Remember: nothing in the codebase may be changed", "<key_reminders>", "never be empty",
        "root cause", "file level", "risks", "testing strategy", "80 and 250 lines", "Scope your searches",
        "in the loop"}},
      {"vexilEnterprise",
       OrderedJson::object(),
       {"You are Zarbo", "built by Vorlan", "on premises", "air-gapped", "no internet access and no terminal",
        "right the first time", "Continuous-integration runs", "comes back to you", "`read_file`", "`filename_search`",
        "`keyword_search`", "`directory_tree`", "`move_file`", "`code_artefact`", "`format` (always \"find_replace\")",
        "`file_path`", "`type` (\"modified\"", "`old_code`", "`new_code`",
        "<code_artefact format=\"find_replace\" file_path=", "type=\"modified\">", "<old_code>", "<new_code>",
        "One old and new pair per block", "exactly once", "leave `old_code` empty", "Never include line numbers",
        "# Engineering standards", "Do:", "Don't:", "# Communication standards", "Do:", "Don't:", "# Key reminders"}},
      {"vexilEnterpriseDevstral",
       OrderedJson::object(),
       {"You are Vexil", "built by Vorlan", "air-gapped", "no internet access and no terminal", "`keyword_search`",
        "`move_file`", "`code_edit`", "# Code output formats", "Markdown snippets", "\"added\"", "\"modified\"",
        "\"renamed\"", "\"removed\"", "scratchpad flag", "# Editing code", "`code_artefact`", "`format`",
        "`file_path`", "`type`", "<old_code>", "<new_code>", "exactly once", "Never include line numbers",
        "# Engineering standards", "Do:", "Don't:", "# Communication standards", "# Key reminders"}},
      {"vexilEnterpriseMistral",
       OrderedJson{{"useCodeEdits", true}},
       {"You are Vexil", "air-gapped", "<think> and </think>", "<answer> and </answer>", "only when your answer is ready",
        "# Example", "<think>", "</think>", "<answer>", "</answer>", "# Tools", "`code_edit`: apply code edits",
        "# Editing code", "`code_edit` tool", "`file`, `status`, `old_code` and `new_code`", "\"added\"", "\"modified\"",
        "\"removed\"", "# Engineering standards", "# Communication standards", "# Key reminders",
        "Every response must start with <think> tags"}},
      {"vexilEnterpriseMistral",
       OrderedJson::object(),
       {"`code_artefact`", "`format` (always \"find_replace\")", "`file_path`", "`type`", "<old_code>", "<new_code>",
        "Every response must start with <think> tags"}},
      {"vexilDelvestral",
       OrderedJson::object(),
       {"You are Vexil", "document producer", "software engineering", "explore", "research", "single document",
        "ask the user instead of assuming", "internet access", "Retrieval tools", "`read_file`", "Web research tools",
        "`search_web`", "`read_url`", "Browser tools", "`start_browser_session`", "`generate_doc`",
        "selected this mode", "`generate_doc` tool", "markdown", "`old_text`", "`new_text`", "leave `old_text` empty",
        "roadmaps or phased timelines", "pros and cons", "this repository", "Do not assume the user's criteria",
        "no open questions inside the document", "in the chat", "never into your answer", "never restates",
        "markdown snippets", "# Communication standards", "# Key reminders", "calling `generate_doc`"}},
      {"vexilEnterpriseDelvestral",
       OrderedJson::object(),
       {"You are Vexil", "document producer", "single document", "air-gapped", "no internet access",
        "Retrieval tools", "`keyword_search`", "`generate_doc`", "`old_text`", "`new_text`",
        "roadmaps or phased timelines", "pros and cons", "no open questions inside the document",
        "never into your answer", "markdown snippets", "# Key reminders", "calling `generate_doc`"}},
  };
  for (const auto& c : cases) {
    const std::string text = RenderOf(c.id, c.vars);
    size_t at = 0;
    for (const std::string& n : c.inOrder) {
      size_t found = text.find(n, at);
      EXPECT_NE(found, std::string::npos) << c.id << " " << c.vars.dump() << ": \"" << n << "\" missing or out of order";
      // Leaves this row at its first missing phrase. Going on would add a length to npos, which
      // wraps round to a small offset and makes the later results meaningless. The remaining rows
      // still run.
      if (found == std::string::npos) break;
      // Continues behind the match rather than at its start, so that no stretch of text can
      // satisfy two phrases.
      at = found + n.size();
    }
  }
  // The air-gapped variants offer no web or browser tool.
  for (const char* id : {"vexilEnterprise", "vexilEnterpriseDevstral", "vexilEnterpriseMistral", "vexilEnterpriseDelvestral"}) {
    const std::string text = RenderOf(id);
    // Tool names are searched with their backticks, as the prompts write them, and against the
    // default render of each variant.
    for (const char* tool : {"`search_web`", "`read_url`", "`start_browser_session`", "`use_terminal`"}) {
      EXPECT_THAT(text, Not(HasSubstr(tool))) << id;
    }
  }
  // Vexil, not Zarbo, outside the enterprise text.
  for (const char* id : {"vexilLegacy", "vexilPlan", "vexilEnterpriseDevstral", "vexilEnterpriseMistral",
                         "vexilEnterpriseDelvestral", "vexilDelvestral"}) {
    EXPECT_THAT(RenderOf(id), Not(HasSubstr("Zarbo"))) << id;
  }
}

}  // namespace
}  // namespace vorlan::prompts
