// The main system prompt: its defaults, its composition from the partials
// and the rules and numbers each partial must carry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jinja/jinja.h"
#include "prompts/entries.h"
#include "prompts/prompts.h"

namespace vorlan::prompts {
namespace {

using base::OrderedJson;

// The returned view refers to the entry's own text and copies nothing. An unknown name records a
// failure and gives an empty view, in which no phrase of the table further down can be found.
std::string_view PartialText(std::string_view name) {
  for (const Partial& p : vexil::TheEntry().partials) {
    if (p.name == name) return p.text;
  }
  ADD_FAILURE() << "no partial " << name;
  return {};
}

// Rebuilds the variable set a render should see: the defaults, overwritten key by key. A null
// passed by the caller replaces the default rather than being skipped, so `{"includeMemoryTools":
// null}` turns a switch off whose default is true.
OrderedJson Merged(const OrderedJson& vars) {
  OrderedJson merged = *base::ParseOrderedJSON(vexil::TheEntry().defaults);
  for (const auto& [k, v] : vars.items()) merged[k] = v;
  return merged;
}

// Renders one partial outside the main template, with the same variables it would see when
// included. Parse and render errors come back as text in angle brackets, so the later comparison
// fails with the message in view instead of dereferencing a failed result.
std::string RenderAlone(std::string_view text, const OrderedJson& merged) {
  auto t = jinja::Template::Parse(text);
  if (!t) return "<" + t.error().Message() + ">";
  auto out = t->Render(merged);
  return out ? *out : "<" + out.error().Message() + ">";
}

// The persona is the template's first line; the closing paragraph is the
// one literal line that follows the tool guides.
std::string Persona() {
  std::string_view t = vexil::TheEntry().template_text;
  // The `+ 1` keeps the line's newline. The text is taken from the raw template and compared with
  // rendered output, so this first line has to stay free of template tags.
  return std::string(t.substr(0, t.find('\n') + 1));
}
// Like the persona, this is cut from the unrendered template, so the paragraph must remain a
// single literal line.
std::string Closing() {
  std::string_view t = vexil::TheEntry().template_text;
  // The newline in front of the phrase restricts the match to the start of a line, so the same
  // words in the middle of another line are not picked up.
  size_t at = t.find("\nYou must always attempt");
  // `at` is the newline before the paragraph. If it is 100 and the next newline is at 150, the
  // result starts at 101 and is 50 characters long, which takes in the newline at 150.
  return std::string(t.substr(at + 1, t.find('\n', at + 1) - at));
}

// The section order, written out independently of the template.
std::vector<std::string> Sections(const OrderedJson& v) {
  // Null and false count as off, any other value as on. That is enough for the switches used in
  // these tests, which get booleans or null. Pass the result of `Merged`: the keys read in this
  // function all have defaults, so the lookups on the const object find them.
  auto on = [&](const char* key) {
    const auto& x = v[key];
    return !(x.is_null() || (x.is_boolean() && !x.get<bool>()));
  };
  // A mode that is not a string becomes the empty string and so ends up in the coding branch, like
  // any unknown mode.
  std::string mode = v["mode"].is_string() ? v["mode"].get<std::string>() : "";
  bool workflow = v["experienceMode"] == "workflow";
  std::vector<std::string> s;
  // The intro precedes the identity section, and "daemon_orchestrator" does not get it even though
  // it shares the other orchestrator sections below.
  if (mode == "orchestrator") s.push_back("modes/orchestrator_intro.njk");
  s.push_back("core/identity.njk");
  if (workflow) s.push_back("core/workflow_experience.njk");
  // For OpenAI models a single partial with XML-style tags takes the place of thirteen separate
  // ones. A rule changed in one form usually needs the same look at the other, since no render
  // contains both.
  if (on("isOpenAIModel")) {
    s.push_back("per_model/openai_xml_tags.njk");
  } else {
    for (const char* p : {"output_contract", "verbosity_controls", "follow_through_policy", "instruction_priority",
                          "tool_persistence", "dependency_checks", "parallel_tool_calling", "completeness_contract",
                          "empty_result_recovery", "verification_loop", "missing_context_gating", "action_safety",
                          "terminal_tool_hygiene"}) {
      s.push_back(std::string("core/") + p + ".njk");
    }
  }
  for (const char* p : {"core/vibe.njk", "core/anti_slop.njk", "core/retrieval_discipline.njk"}) s.push_back(p);
  // Computed apart from the answer-style choice at the end: a render with both the OpenAI and the
  // Kimi flag gets these examples once, and OpenAI's closing sections rather than Kimi's.
  bool examples = on("isOpenAIModel") || on("isKimiModel");
  // Three-way choice of the working block: planning, orchestration, or coding. Coding is the final
  // else, so "default", "review" and an empty mode all receive the same six partials.
  if (mode == "plan") {
    s.push_back("modes/plan_mode.njk");
    s.push_back("modes/ask_user_question.njk");
    if (examples) s.push_back("per_model/plan_explore_examples.njk");
  } else if (mode == "orchestrator" || mode == "daemon_orchestrator") {
    s.push_back("modes/orchestrator_mode.njk");
    s.push_back("modes/orchestrator_examples.njk");
    s.push_back("modes/orchestrator_qa.njk");
    // The Kimi and OpenAI extras differ by mode: exploration examples when planning, delegation
    // examples when orchestrating, and none in the coding branch.
    if (examples) s.push_back("per_model/swarm_delegation_examples.njk");
  } else {
    for (const char* p : {"editing_guide", "code_writing", "engineering_standards", "scope_discipline",
                          "implementation_quality", "frontend_completeness"}) {
      s.push_back(std::string("core/") + p + ".njk");
    }
  }
  // Present in every composition; `includeSubagentTools` is not consulted here.
  s.push_back("core/subagent_framework.njk");
  if (on("includeMemoryTools")) s.push_back("core/memory_tools.njk");
  if (on("includeTodoTools")) s.push_back("core/todo_tools.njk");
  // The general guide comes first and exactly one variant follows it. Any `experienceMode` other
  // than "workflow" selects the developer variant, and the artifact guide below works the same
  // way.
  if (on("includeVisualizerTool")) {
    s.push_back("core/visualizer_guide.njk");
    s.push_back(workflow ? "core/visualizer_guide_workflow.njk" : "core/visualizer_guide_developer.njk");
  }
  if (on("includeArtifactTool")) {
    s.push_back("core/artifact_guide.njk");
    s.push_back(workflow ? "core/artifact_guide_workflow.njk" : "core/artifact_guide_developer.njk");
  }
  // A marker, not the name of a partial. `Expected` replaces it with the paragraph from the
  // template, and looking it up as a partial would record a failure.
  s.push_back("closing");
  // The first flag that is on wins: OpenAI, then Anthropic, then Kimi. With none of them on, the
  // closing paragraph is the end of the prompt.
  if (on("isOpenAIModel")) {
    s.push_back("per_model/openai_narration.njk");
    s.push_back("per_model/openai_working_rules.njk");
    // Nested under the OpenAI branch, so plan mode on another model ends without the quality rules
    // and the sample plan.
    if (mode == "plan") {
      s.push_back("modes/plan_quality.njk");
      s.push_back("modes/plan_example.njk");
    }
  } else if (on("isAnthropicModel")) {
    s.push_back("per_model/claude_answer_style.njk");
  } else if (on("isKimiModel")) {
    s.push_back("per_model/kimi_answer_style.njk");
  }
  return s;
}

// Builds the complete prompt from the section list, independently of the template's includes and
// conditions. Template and list therefore have to be changed together whenever a section is added,
// moved or made conditional.
std::string Expected(const OrderedJson& vars) {
  OrderedJson merged = Merged(vars);
  std::string out = Persona();
  for (const std::string& name : Sections(merged)) {
    // The persona already ends in a newline, so this one produces the blank line before the first
    // section. Partials that end in a newline are separated in the same way.
    out += "\n";
    out += name == "closing" ? Closing() : RenderAlone(PartialText(name), merged);
  }
  return out;
}

TEST(Vexil, DefaultsHoldExactlyTheSixteenVariables) {
  auto d = base::ParseOrderedJSON(vexil::TheEntry().defaults);
  // Fatal, since the parsed value is dereferenced further down. `Merged` does that without a check
  // of its own and so relies on what is established here.
  ASSERT_TRUE(d);
  OrderedJson want = OrderedJson::parse(R"({
    "mode": "default", "experienceMode": "developer", "allowExternalAccess": false, "currentDate": null,
    "isOpenAIModel": false, "isAnthropicModel": false, "isKimiModel": false, "includeMemoryTools": true,
    "includeTodoTools": true, "includeVisualizerTool": false, "includeArtifactTool": false,
    "includeExecutionTools": true, "includeBrowserTools": true, "includeResearchTools": true,
    "includeSubagentTools": false, "useEdit": true})");
  EXPECT_EQ(*d, want);
  // A new partial changes this number, needs a row in the contents table below, and needs a place
  // in `Sections` if the template includes it.
  EXPECT_EQ(vexil::TheEntry().partials.size(), 48u);
}

// Compares complete texts, so a stray blank line or a swapped section fails as well as a missing
// one. The cases are combinations chosen to reach the branches of `Sections`, including those
// where two model flags are on together.
TEST(Vexil, ComposesThePartialsInOrderForEachMode) {
  struct Case {
    std::string_view what;
    const char* vars;
  } cases[] = {
      {"defaults alone", "{}"},
      {"OpenAI plan mode", R"({"mode": "plan", "isOpenAIModel": true, "currentDate": "2026-12-15"})"},
      {"OpenAI and Kimi in plan mode", R"({"mode": "plan", "isOpenAIModel": true, "isKimiModel": true})"},
      {"OpenAI and Kimi as orchestrator", R"({"mode": "orchestrator", "isOpenAIModel": true, "isKimiModel": true})"},
      {"orchestrator", R"({"mode": "orchestrator", "allowExternalAccess": true})"},
      {"daemon orchestrator", R"({"mode": "daemon_orchestrator", "isKimiModel": true})"},
      {"workflow with tools", R"({"experienceMode": "workflow", "includeVisualizerTool": true, "includeArtifactTool": true, "isAnthropicModel": true})"},
      {"workflow without tools", R"({"experienceMode": "workflow"})"},
      {"developer with tools", R"({"includeVisualizerTool": true, "includeArtifactTool": true, "isKimiModel": true})"},
      {"plan without execution tools", R"({"mode": "plan", "includeExecutionTools": false, "allowExternalAccess": true})"},
      {"no todo, null memory", R"({"includeTodoTools": false, "includeMemoryTools": null})"},
      {"unknown mode gets the coding block", R"({"mode": "review", "isOpenAIModel": true})"},
  };
  for (const Case& c : cases) {
    OrderedJson vars = OrderedJson::parse(c.vars);
    // `Render` receives the overrides alone, while `Expected` merges the defaults for itself.
    // Equality thus also shows that rendering by id fills in the defaults.
    auto got = Render("vexil", vars);
    // Fatal because the next line dereferences the result; the label and the error message
    // identify the case.
    ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
    EXPECT_EQ(*got, Expected(vars)) << c.what;
  }
}

TEST(Vexil, SwitchesDropOrAddTheirSections) {
  auto defaults = *Render("vexil");
  EXPECT_NE(defaults.find("# Todo list"), std::string::npos);
  EXPECT_NE(defaults.find("# Project memory"), std::string::npos);
  EXPECT_EQ(defaults.find("<narration>"), std::string::npos);
  EXPECT_EQ(defaults.find("# Additional guidance"), std::string::npos);
  EXPECT_EQ(defaults.find("# Corrections to keep in mind"), std::string::npos);
  EXPECT_EQ(defaults.find("Today's date"), std::string::npos);
  EXPECT_TRUE(defaults.starts_with("You are Vorlan, "));
  // Holds because the defaults leave all three model flags off; with one of them on,
  // model-specific sections follow the closing paragraph.
  EXPECT_TRUE(defaults.ends_with(Closing()));

  auto no_todo = *Render("vexil", OrderedJson{{"includeTodoTools", false}});
  EXPECT_EQ(no_todo.find("# Todo list"), std::string::npos);
  // The default is true, so this passes only if an explicit null overrides it and then counts as
  // off.
  auto no_memory = *Render("vexil", OrderedJson{{"includeMemoryTools", nullptr}});
  EXPECT_EQ(no_memory.find("# Project memory"), std::string::npos);

  auto plan = *Render("vexil", OrderedJson{{"mode", "plan"}});
  // Execution tools are on by default, so the plain plan render has the shell section and turning
  // the flag off must remove it.
  auto plan_no_exec = *Render("vexil", OrderedJson{{"mode", "plan"}, {"includeExecutionTools", false}});
  EXPECT_NE(plan.find("## Shell use in plan mode"), std::string::npos);
  EXPECT_EQ(plan_no_exec.find("## Shell use in plan mode"), std::string::npos);

  auto dated = *Render("vexil", OrderedJson{{"currentDate", "2026-12-15"}});
  EXPECT_NE(dated.find("Today's date is 2026-12-15."), std::string::npos);

  // `useEdit` keeps its default of true here, yet the OpenAI flag alone must replace the `edit`
  // instruction with `apply_patch`.
  auto openai = *Render("vexil", OrderedJson{{"isOpenAIModel", true}});
  EXPECT_NE(openai.find("`apply_patch`"), std::string::npos);
  EXPECT_EQ(openai.find("Make code changes with `edit`"), std::string::npos);
  // Shows that the phrase does occur when the flag is off, so its absence from the OpenAI text
  // means something.
  EXPECT_NE(defaults.find("Make code changes with `edit`"), std::string::npos);
}

// An unknown mode gets the same coding sections as "default", but this one line is guarded by an
// exact comparison with "default". "review" therefore shows the difference between the two: same
// block, without the sentence.
TEST(Vexil, ModeDefaultAloneAddsTheEditToolLineToTerminalHygiene) {
  std::string_view line = "edit files with the edit tool instead of shell edits";
  EXPECT_NE(Render("vexil")->find(line), std::string::npos);
  EXPECT_EQ(Render("vexil", OrderedJson{{"mode", "review"}})->find(line), std::string::npos);
}

// Checks that the flag leaves no trace when it is off, and then counts the sentences it adds when
// it is on.
TEST(Vexil, ExternalAccessAddsTheOutsideWorkspaceSentences) {
  for (const char* mode : {"default", "plan", "orchestrator"}) {
    auto closed = *Render("vexil", OrderedJson{{"mode", mode}});
    auto open = *Render("vexil", OrderedJson{{"mode", mode}, {"allowExternalAccess", true}});
    EXPECT_EQ(closed.find("outside the workspace"), std::string::npos) << mode;
    size_t n = 0;
    // Moving on by one character is enough to get past the current match. The phrase cannot
    // overlap itself, so `n` is the plain number of occurrences.
    for (size_t at = open.find("outside the workspace"); at != std::string::npos;
         at = open.find("outside the workspace", at + 1)) {
      n++;
    }
    // The plan and orchestrator modes must show the phrase twice, the coding mode once; the table
    // below also requires an `allowExternalAccess` condition inside both of those mode partials.
    // The string_view makes this a comparison of text, where `==` on two `const char*` would
    // compare addresses.
    EXPECT_EQ(n, std::string_view(mode) == "default" ? 1u : 2u) << mode;
  }
}

// The names and numbers each partial must carry.
TEST(Vexil, PartialsCarryTheirBindingContents) {
  // One row for one partial. The phrases are sought in the unrendered source, which is why some of
  // them are template conditions such as `{% if currentDate %}`: the row then pins the switch as
  // well as the wording.
  struct Row {
    const char* partial;
    // Order plays no part here, as every search starts at the beginning. A phrase has to stand on
    // one line in the partial, because a line break inside it would defeat the search.
    std::vector<std::string_view> phrases;
  } rows[] = {
      {"core/identity.njk", {"{% if currentDate %}", "end to end", "spreadsheets", "PDFs", "browser", "relevant tests", "relative to the workspace root", "POSIX-portable", "`cat`", "`grep`", "the web for current information"}},
      {"core/workflow_experience.njk", {"plain language", "outcome", "goals and deliverables", "reports, visuals, CSV files", "full engineering ability", "Never hide safety or approval information"}},
      {"per_model/openai_xml_tags.njk", {"<output_contract>", "<math_and_latex_output>", "<verbosity_controls>", "<default_follow_through_policy>", "<instruction_priority>", "<tool_persistence_rules>", "<dependency_checks>", "<parallel_tool_calling>", "<completeness_contract>", "<empty_result_recovery>", "<verification_loop>", "<missing_context_gating>", "<action_safety>", "<terminal_tool_hygiene>", "{% if mode == \"default\" %}"}},
      {"core/output_contract.njk", {"exactly the sections", "Progress messages are not answers", "KaTeX only", "`$…$`", "`$$…$$`", "document-level LaTeX", "fenced code block marked `latex`"}},
      {"core/verbosity_controls.njk", {"concisely", "restate the user's request", "evidence"}},
      {"core/follow_through_policy.njk", {"clear, reversible and low-risk", "irreversible or externally visible", "dev branch"}},
      {"core/instruction_priority.njk", {"override your style defaults", "Safety, honesty, privacy and permission", "the newer one wins"}},
      {"core/tool_persistence.njk", {"complete and verified", "retry another way"}},
      {"core/dependency_checks.njk", {"prerequisite lookups"}},
      {"core/parallel_tool_calling.njk", {"independent retrieval", "synthesise"}},
      {"core/completeness_contract.njk", {"every deliverable", "blocked", "what is missing"}},
      {"core/empty_result_recovery.njk", {"one or two fallback strategies"}},
      {"core/verification_loop.njk", {"Correctness", "Grounding", "Format", "Permission", "build, a test run or a lint"}},
      {"core/missing_context_gating.njk", {"Do not guess", "minimal, specific question", "label the assumption", "reversible action"}},
      {"core/action_safety.njk", {"before you do it", "proper tool", "confirm the outcome"}},
      {"core/terminal_tool_hygiene.njk", {"only through the terminal tool", "Never run tool names as shell commands", "{% if mode == \"default\" %}", "edit tool instead of shell edits", "lightweight verification"}},
      {"core/vibe.njk", {"every phase transition", "1 to 3 tool calls", "5 consecutive tool calls", "1 to 2 sentences", "Good updates", "Bad updates", "No emojis", "No flattery", "No casual acknowledgements", "No theatrics", "Honesty", "words match your actions", "A typecheck or a lint is not proof"}},
      {"core/anti_slop.njk", {"intent-revealing names", "explain why", "No banner comments", "dead code", "No commented-out code", "existing helpers", "Acceptable repetition", "existing patterns", "lock files", "design system's tokens", "named constants", "new dependency"}},
      {"core/retrieval_discipline.njk", {"fewest files", "Search before reading", "`grep` and `filename_search`", "Read each file once", "explore sub-agent", "ignore file"}},
      {"modes/plan_mode.njk", {"read-only", "temporary files", "redirects", "{% if includeExecutionTools %}", "{% if allowExternalAccess %}", "`edit_plan`", "minimal old content", "`exit_plan_mode`", "Overview", "Files to Modify", "Files to Create", "Implementation Steps", "Testing Strategy", "Critical Files for Implementation", "3 to 5 files"}},
      {"modes/ask_user_question.njk", {"`ask_user_question`", "1 to 4 questions", "2 to 4 options", "Other option", "1 to 5 words", "\"(Recommended)\"", "time estimates", "When not to ask"}},
      {"per_model/plan_explore_examples.njk", {"Example 1", "Example 5", "2 to 3 parallel explores", "one-sentence preamble", "structured task descriptions", "breadth first, then depth", "Synthesise between rounds", "one explore per architectural layer", "web sub-agents for external information"}},
      {"modes/orchestrator_intro.njk", {"root of a tree of agents", "decomposition", "sequencing", "final acceptance", "may not spawn subplanners", "`general`", "`explore`", "`web`", "`browser`", "`qa`", "several `start_subagent` calls in one response", "`query_subagent`", "integrated result is verified"}},
      {"modes/orchestrator_mode.njk", {"break problems down and delegate", "coordination mechanism", "`[GOAL-LABEL]`", "one item per wave and task owner", "Status rules per item", "1 to 5 files", "{% if allowExternalAccess %}"}},
      {"modes/orchestrator_examples.njk", {"Example 1: a large project", "Example 2: a simple task done directly", "Example 3: a bug fix"}},
      {"modes/orchestrator_qa.njk", {"end-to-end smoke test on real data", "100% of unit tests", "until everything is green", "mandatory final integration phase", "`DEFERRED_UPDATE:`", "documentation", "placeholders", "fewer than 3 phases"}},
      {"per_model/swarm_delegation_examples.njk", {"Example 1", "Example 3", "zero overlap", "todo list before spawning", "Objective, Context, Issues/Requirements, File Scope, Acceptance Criteria, Build Commands", "10."}},
      {"core/editing_guide.njk", {"{% if isOpenAIModel %}", "`apply_patch`", "`edit`", "`move_file`", "`delete_file`", "placeholder comments", "language and conventions of the folder", "markdown snippet", "offer to integrate", "make the edits directly"}},
      {"core/code_writing.njk", {"comment style", "quote style", "indentation", "final newline", "package manager", "lock files", "Look at a folder's existing files", "Read a file before you edit it", "binary content, SVG markup or base64", "existing helpers", "migrations", "test conventions", "latest version"}},
      {"core/engineering_standards.njk", {"minimal code", "Let errors surface", "No compatibility layers", "one thing at a time", "should address the issue", "fix the failure instead of reverting"}},
      {"core/scope_discipline.njk", {"5 or more files", "public APIs", "schemas", "architecture", "Implement what was asked", "abstractions minimal", "Fix forward", "plan mode"}},
      {"core/implementation_quality.njk", {"edge cases and error states", "every layer", "dead code", "Build and test incrementally", "Read enough before the first edit", "explain why"}},
      {"core/frontend_completeness.njk", {"Accessibility", "loaded, empty and error states", "design system's tokens", "minimum widths", "per-frame rendering cheap"}},
      {"core/subagent_framework.njk", {"know the file path", "concrete definition", "2 to 3 files", "needle query", "open-ended", "do not know where", "patterns", "broad context", "5 to 10 search iterations", "in parallel", "1 to 2 sentences"}},
      {"core/memory_tools.njk", {"`save_memory`", "`update_memory`", "`delete_memory`", "`AGENTS.md`", "preferences", "recurring problems", "conventions", "standing instructions", "temporary notes", "speculation", "secrets", "update the existing memory instead of adding a duplicate"}},
      {"core/todo_tools.njk", {"`create_todo_list`", "`update_todo_list_task`", "`add_to_todo_list`", "`delete_todo_list_item`", "3 or more steps", "exactly one item in progress", "first item in progress as soon as", "completed immediately", "only when it is fully done"}},
      {"core/visualizer_guide.njk", {"`show_widget`", "outside the widget", "`<html>`, `<head>` or `<body>`", "No comments", "No fixed positioning", "nested scrolling", "smaller than 11 px", "weights 400 and 500 only", "Sentence case", "after the widget has finished streaming", "760 px", "Inter at 15 px", "1.625", "near-black", "4, 8, 12 and 16 px", "Flat style", "#EE68F5", "#CCC2FF", "#C0DEFF", "--color-text-primary", "--color-background-primary", "--color-border-primary", "--color-success", "(8 px)", "(12 px)", "(16 px)", "lilac #7E68F5", "teal #10B981", "pink #E158EA", "blue #529CFF", "amber #F79009", "red #F43F5E", "gray #71717A", "tint", "Card", "Legend", "Chart rules", "`sendPrompt(text)`", "`openLink(url)`", "four CDN origins"}},
      {"core/visualizer_guide_developer.njk", {"architecture", "dependency graphs", "API and request flows", "benchmark", "schemas", "state machines", "SVG", "chart library", "2 to 3 colours"}},
      {"core/visualizer_guide_workflow.njk", {"finances", "comparisons", "timelines", "data", "process", "plain labels", "familiar chart types"}},
      {"core/artifact_guide.njk", {"`show_artifact`", "side panel", "self-contained React source file", "`.jsx` or `.tsx`", "default export", "no required props", "mounting function", "session-scoped artifact folder", "outside the codebase", "twelve preinstalled packages", "`react`, `recharts`, `d3`, `lodash`, `mathjs`, `lucide-react`, `three`, `plotly`, `plotly.js-dist-min`, `papaparse`, `xlsx`, `sheetjs`", "utility classes", "without a build step", "app-like results", "quick visual"}},
      {"core/artifact_guide_developer.njk", {"dashboards", "explorers", "inspectors", "walkthroughs", "small utilities"}},
      {"core/artifact_guide_workflow.njk", {"calculators", "comparisons", "plans", "report pages", "simple data explorers"}},
      {"per_model/openai_narration.njk", {"one-sentence acknowledgement", "1 to 2 sentence plan", "every 1 to 3 steps", "6 steps or 10 tool calls", "phase channel"}},
      {"per_model/openai_working_rules.njk", {"1. Keep the user in the loop", "Scope your searches", "about 2 files for every significant edit", "Verify after each group of edits", "5 or more files", "Fix forward", "Stay within the request", "Clean up", "all UI states", "10. End with a short technical summary"}},
      {"modes/plan_quality.njk", {"Root cause analysis", "File-level specificity", "before and after snippets", "Risk assessment", "testing strategy", "Ordered implementation steps", "80 to 250 lines"}},
      {"modes/plan_example.njk", {"## Overview", "## Root cause", "## Files to Modify", "## Implementation Steps", "## Testing Strategy", "rendering"}},
      {"per_model/claude_answer_style.njk", {"concise", "level of detail to the question", "Do not over-plan", "needless hedging"}},
      {"per_model/kimi_answer_style.njk", {"think aloud", "\"Let me\" should be rare", "targeted edits", "whole files", "1 to 2 sentences", "same file repeatedly", "narrow"}},
  };
  // Counts the rows so that they can be compared with the entry's list. A partial added without a
  // row leaves this one short, for instance 48 rows against 49 partials.
  size_t covered = 0;
  for (const Row& row : rows) {
    std::string_view text = PartialText(row.partial);
    for (std::string_view phrase : row.phrases) {
      // Not fatal, so one run reports all the phrases that are missing across the table.
      EXPECT_NE(text.find(phrase), std::string_view::npos) << row.partial << " lacks: " << phrase;
    }
    covered++;
  }
  EXPECT_EQ(covered, vexil::TheEntry().partials.size()) << "every partial has a row";
  // The persona and the closing paragraph are written in the template itself and not in a partial,
  // so no row above can cover them; their wording is checked separately here.
  EXPECT_NE(Persona().find("Vorlan"), std::string::npos);
  EXPECT_NE(Persona().find("terminal-based environment"), std::string::npos);
  EXPECT_NE(Persona().find("intelligent, kind colleague"), std::string::npos);
  EXPECT_NE(Persona().find("rather than a mere tool"), std::string::npos);
  EXPECT_NE(Closing().find("too hard"), std::string::npos);
  EXPECT_NE(Closing().find("infeasible"), std::string::npos);
  EXPECT_NE(Closing().find("keep making progress with the tools you have"), std::string::npos);
}

}  // namespace
}  // namespace vorlan::prompts
