// The role prompts of sub-agents, the swarm's upper tiers, the observers and
// the memory and tip side agents: their switches and the contents callers
// and tools rely on.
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

// Renders one prompt and turns a failure into a test failure that names the id. The failure isn't
// fatal: the caller goes on with an empty string. An absence check would pass on that empty
// string, so it is the expectation in here that reports the broken render.
std::string RenderRole(std::string_view id, const OrderedJson* vars = nullptr) {
  auto text = Render(id, vars);
  // The streamed part, with its call to error(), is evaluated only when the expectation fails, so
  // error() is never asked of a successful result.
  EXPECT_TRUE(text) << id << ": " << text.error().Message();
  return text ? *text : std::string();
}
// Lets a test pass a braced list such as {{"isKimiModel", true}} directly. The temporary lives
// until the call returns, which is long enough for the pointer taken here.
std::string RenderRole(std::string_view id, const OrderedJson& vars) { return RenderRole(id, &vars); }

// Compares each entry's stored defaults with the expected ones as parsed JSON values, so the
// spacing and line breaks inside the literals don't count. An added, removed or changed default
// fails here even when no rendered text shows the difference.
TEST(RolePrompts, DefaultsAreExactlyTheirs) {
  struct Row {
    const char* id;
    const char* defaults;
  };
  // Parallel to the entries array below: row i describes entries[i]. A new prompt must go into
  // both arrays at the same position, because the loop takes its bound from this one alone.
  const Row rows[] = {
      {"exploreSubagent", "{}"},
      {"webResearchSubagent", "{}"},
      {"qaSubagent", "{}"},
      {"reviewSubagent", R"({"reviewInstructions": null})"},
      {"orchestrator",
       R"({"includeBrowserTools": true, "includeExecutionTools": true, "includeResearchTools": true,
           "includeSubagentTools": true, "includeTodoTools": true})"},
      {"subplanner", R"({"isAnthropicModel": false, "isKimiModel": false, "isOpenAIModel": false})"},
      {"observerWorker", "{}"},
      {"observerSubplanner", "{}"},
      {"observerOrchestrator", "{}"},
      {"memoryObservation", "{}"},
      {"tipObserver", "{}"},
  };
  const Entry* entries[] = {&exploreSubagent::TheEntry(),      &webResearchSubagent::TheEntry(),
                            &qaSubagent::TheEntry(),           &reviewSubagent::TheEntry(),
                            &orchestrator::TheEntry(),         &subplanner::TheEntry(),
                            &observerWorker::TheEntry(),       &observerSubplanner::TheEntry(),
                            &observerOrchestrator::TheEntry(), &memoryObservation::TheEntry(),
                            &tipObserver::TheEntry()};
  for (size_t i = 0; i < std::size(rows); i++) {
    const Entry& e = *entries[i];
    // Reports the two arrays slipping out of step, since the later checks in the loop would
    // otherwise compare one prompt with another's defaults.
    EXPECT_EQ(e.id, rows[i].id);
    auto got = base::ParseOrderedJSON(e.defaults);
    auto want = base::ParseOrderedJSON(rows[i].defaults);
    // Fatal because the next line dereferences both results. Malformed JSON on either side
    // therefore ends the test, and the rows after it aren't checked.
    ASSERT_TRUE(got && want) << rows[i].id;
    EXPECT_EQ(*got, *want) << rows[i].id;
    // Only subplanner has a partial.
    EXPECT_EQ(e.partials.size(), std::string_view(rows[i].id) == "subplanner" ? 1u : 0u) << rows[i].id;
  }
  // The size check in the loop doesn't stop the test, so the count is asserted again before
  // element 0 is read.
  ASSERT_EQ(subplanner::TheEntry().partials.size(), 1u);
  EXPECT_EQ(subplanner::TheEntry().partials[0].name, "per_model/worker_handoff_examples.njk");
}

// Compares whole texts instead of fragments. With neither the OpenAI nor the Kimi flag the output
// must equal the default render; with either one it must be that render plus the partial and
// nothing else. The Anthropic flag has no effect, alone or beside the others.
TEST(RolePrompts, SubplannerDelegationExamplesOnlyForOpenAIOrKimi) {
  // This is the partial's raw text, and the comparison below expects it in the output character
  // for character. It holds only while rendering leaves the partial unchanged, so template syntax
  // added to the partial would need a different expected value.
  const std::string partial(subplanner::TheEntry().partials[0].text);
  // Makes sure the heading is really in the partial; otherwise the later check that "Delegation
  // examples" is absent could pass just because the wording had changed.
  ASSERT_THAT(partial, HasSubstr("# 12. Delegation examples"));
  struct Case {
    OrderedJson vars;
    bool examples;
  };
  // Covers a flag that is missing, one that is explicitly false, each deciding flag alone, and all
  // three together. The last case shows that a true Anthropic flag doesn't suppress the examples.
  const Case cases[] = {
      {OrderedJson::object(), false},
      {{{"isAnthropicModel", true}}, false},
      {{{"isOpenAIModel", false}, {"isKimiModel", false}}, false},
      {{{"isOpenAIModel", true}}, true},
      {{{"isKimiModel", true}}, true},
      {{{"isOpenAIModel", true}, {"isKimiModel", true}, {"isAnthropicModel", true}}, true},
  };
  // Rendered with a null vars pointer, so it shows the defaults alone. The first case, an empty
  // object, must give the same text.
  const std::string bare = RenderRole("subplanner");
  for (const Case& c : cases) {
    std::string text = RenderRole("subplanner", c.vars);
    if (c.examples) {
      // The partial follows the safety rules, after one blank line.
      EXPECT_EQ(text, bare + "\n" + partial) << base::DumpJSON(c.vars);
    } else {
      EXPECT_EQ(text, bare) << base::DumpJSON(c.vars);
      // Not implied by the equality above: if the default render itself contained the examples,
      // text and bare would still be equal, and only this check would fail.
      EXPECT_THAT(text, Not(HasSubstr("Delegation examples")));
    }
  }
  // Fixes the end of the default text at one newline. Adding "\n" and the partial then gives
  // "extra context.\n\n# 12. Delegation examples", the sequence that the Kimi row in
  // BindingContents looks for.
  EXPECT_THAT(bare, EndsWith("extra context.\n"));
}

TEST(RolePrompts, OrchestratorTodoToolsSwitchDropsBothSectionsAndTheTakeaway) {
  const std::string on = RenderRole("orchestrator");
  // Passing the default value explicitly must change nothing, which also ties the default render
  // to the switch being on.
  EXPECT_EQ(on, RenderRole("orchestrator", {{"includeTodoTools", true}}));
  for (const char* part : {"# Memory tools", "`save_memory`", "`update_memory`", "`delete_memory`", "`agents.md`",
                           "# Task management", "`create_todo_list`", "`add_to_todo_list`", "`update_todo_list_task`",
                           "`delete_todo_list_item`", "exactly one item in progress",
                           "leave it in progress and add a new item", "todo list up to date in real time"}) {
    EXPECT_THAT(on, HasSubstr(part));
  }
  // Three values count as off: false, null and the empty string. The null case also shows that a
  // key passed as null replaces the default of true and doesn't fall back to it.
  for (const OrderedJson& off : {OrderedJson{{"includeTodoTools", false}}, OrderedJson{{"includeTodoTools", nullptr}},
                                 OrderedJson{{"includeTodoTools", ""}}}) {
    std::string text = RenderRole("orchestrator", off);
    for (const char* gone : {"# Memory tools", "save_memory", "# Task management", "todo", "real time"}) {
      EXPECT_THAT(text, Not(HasSubstr(gone))) << base::DumpJSON(off);
    }
    // Everything else stays: the test phases, the integration phase and
    // the takeaways, which now end with the integration rule.
    EXPECT_THAT(text, HasSubstr("# Test phases"));
    EXPECT_THAT(text, HasSubstr("# Final integration and verification phase"));
    // With the last takeaway gone, the rule before it must close the text with its single newline;
    // a blank line left behind by the removed block would fail.
    EXPECT_THAT(text, EndsWith("integration and verification phase.\n"));
  }
  // The four unread switches change nothing.
  EXPECT_EQ(on, RenderRole("orchestrator", {{"includeBrowserTools", false},
                                            {"includeExecutionTools", false},
                                            {"includeResearchTools", false},
                                            {"includeSubagentTools", false}}));
}

// The section depends on the value having text: absent, null and empty all give the same output.
// The heading must not appear without instructions beneath it.
TEST(RolePrompts, ReviewInstructionsSectionOnlyWithText) {
  const std::string heading = "## Additional review instructions from the user";
  const std::string bare = RenderRole("reviewSubagent");
  // Has to be checked on its own, because the two comparisons that follow only prove equality with
  // bare and would pass if all three renders carried the heading.
  EXPECT_THAT(bare, Not(HasSubstr(heading)));
  EXPECT_EQ(RenderRole("reviewSubagent", {{"reviewInstructions", nullptr}}), bare);
  EXPECT_EQ(RenderRole("reviewSubagent", {{"reviewInstructions", ""}}), bare);
  // The value holds template syntax on purpose. It must come through with its braces, which shows
  // that a variable's content is inserted as plain text and isn't parsed as a template a second
  // time. A user can therefore quote template code in the instructions without changing the
  // prompt.
  std::string with = RenderRole("reviewSubagent", {{"reviewInstructions", "Look hard at the SQL {{ queries }}."}});
  // The user's text arrives as written, between the priorities and the steps.
  EXPECT_THAT(with, HasSubstr(heading + "\nLook hard at the SQL {{ queries }}.\n\n## How to review"));
  // If "4. Low:" were missing, find would return npos, the largest value, and the comparison would
  // fail. A missing heading would make it pass, but the check above already reports that case.
  EXPECT_LT(with.find("4. Low:"), with.find(heading));
}

// Texts that read no variable come out the same whatever the agent passes.
TEST(RolePrompts, FixedTextsIgnoreEveryVariable) {
  // Mixes strings and booleans of both values under names that other prompts may read. If one of
  // the fixed texts began to test or print one of them, its output could differ from the bare
  // render.
  const OrderedJson agentTen = {{"mode", "orchestrator"},
                                {"experienceMode", "workflow"},
                                {"allowExternalAccess", true},
                                {"currentDate", "2026-12-16"},
                                {"isOpenAIModel", true},
                                {"isAnthropicModel", true},
                                {"isKimiModel", true},
                                {"includeMemoryTools", false},
                                {"includeVisualizerTool", true},
                                {"includeArtifactTool", true}};
  // Adds names that do switch text elsewhere: reviewInstructions in reviewSubagent and
  // includeTodoTools in orchestrator. It also gives mode as null, where the set above gives it as
  // a string.
  const OrderedJson others = {{"reviewInstructions", "x"}, {"includeTodoTools", false}, {"mode", nullptr}};
  for (const char* id : {"observerWorker", "observerSubplanner", "observerOrchestrator", "exploreSubagent",
                         "webResearchSubagent", "qaSubagent", "memoryObservation", "tipObserver"}) {
    const std::string bare = RenderRole(id);
    // RenderRole returns an empty string on failure, and empty strings would satisfy the three
    // equalities below, so the text must be shown to exist first.
    EXPECT_FALSE(bare.empty()) << id;
    EXPECT_EQ(RenderRole(id, agentTen), bare) << id;
    EXPECT_EQ(RenderRole(id, others), bare) << id;
    // An empty object and the null pointer used for bare are different inputs to the render, and
    // both must leave only the defaults in force.
    EXPECT_EQ(RenderRole(id, OrderedJson::object()), bare) << id;
  }
}

// What each text must carry, in the order it appears: headings, numbers,
// keys, enums and tool names that callers, tools or the Part's readers rely on.
TEST(RolePrompts, BindingContents) {
  struct Row {
    const char* id;
    // An empty object tests the default text. The subplanner has two rows because its delegation
    // examples appear only with a model flag; the second sets isKimiModel to reach them.
    OrderedJson vars;
    // Each element is matched exactly, case included, and may match anywhere after the previous
    // one, not just at the start of a line. Adjacent literals with no comma between them join into
    // one element, as with the category list in the reviewSubagent row, so a forgotten comma
    // silently turns two requirements into one longer one.
    std::vector<const char*> inOrder;
  };
  const std::vector<Row> rows = {
      {"exploreSubagent",
       OrderedJson::object(),
       {"Explore Agent", "\"quick\"", "\"medium\"", "\"very thorough\"", "read-only", "`read_file`",
        "`directory_tree`", "`filename_search`", "`grep`", "`read_tool_result`", "call id and the offset",
        "minimum that is sufficient", "concise summary", "file paths", "excerpts", "one focused question"}},
      {"webResearchSubagent",
       OrderedJson::object(),
       {"WebResearch Agent", "documentation lookups", "troubleshooting", "trusted domains", "avoid", "read-only",
        "`search_web`", "`read_url_contents`", "browser tools", "authoritative sources", "Cite the URL",
        "concise summary of the actionable findings"}},
      {"qaSubagent",
       OrderedJson::object(),
       {"adversarial QA tester", "production-ready", "Web applications:", "Backend APIs:", "GUI applications:",
        "Terminal UIs:", "Command-line tools:", "## Method", "1. Understand the task", "2. Set up",
        "3. Test the happy paths", "4. Test the edge cases", "5. Test the error states", "6. Record",
        "`record_finding`", "`id`", "`title`", "`description`",
        "`type`: one of bug, regression, observation, pass, question",
        "`severity`: one of critical, high, medium, low, info", "`action`", "`expected`", "`actual`", "`evidence`",
        "7. Update findings with `update_finding`", "\"fixed\"", "\"confirmed\"", "\"by_design\"", "reclassifying",
        "8. Finish: call `get_findings_summary`", "## End-to-end verification", "## Interactive front-end testing",
        "## Definition of tested", "## Quality and polish", "Visual quality", "User experience", "Performance",
        "Completeness", "First impression", "Severity guide for quality issues", "## Recording rules",
        "Record immediately", "exact steps", "evidence", "Record passes too", "One finding per issue",
        "critical: a crash, data loss, a security hole, or complete failure", "info:", "## Tools",
        "Read-only file tools", "`start_terminal`, `read_terminal`, `kill_terminal`, `wait`", "Browser tools",
        "Desktop tools (`os_*`)", "Web tools", "Findings tracker", "## Operating rules", "Never fix what you find",
        "read-only on the file system", "kill every process", "browser tabs", "screenshots as evidence",
        "complete request and response", "`escalate_to_orchestrator`", "## Final report", "1. Summary",
        "2. Test Coverage", "3. Findings", "tracker's ids", "4. Areas Not Tested", "5. Recommendations"}},
      {"reviewSubagent",
       OrderedJson::object(),
       {"adversarial code reviewer", "read-only", "Never edit, create or delete files", "`code_edit`", "`edit`",
        "`apply_patch`", "`delete_file`", "any other tool that writes", "`read_file`", "`directory_tree`",
        "`filename_search`", "`grep`", "1. Critical: bugs, security vulnerabilities, data loss",
        "2. High: anti-patterns", "error handling", "concurrency", "3. Medium: code smells", "performance",
        "machine-generated filler", "4. Low: style", "debug leftovers", "unnecessary complexity", "## How to review",
        "1. Read the whole diff", "2. Read the full files", "3. Search for related code", "4. Focus on substantive",
        "5. For every issue, say why it matters", "6. Quote the relevant lines", "7. Consider broken contracts",
        "inconsistencies", "## Output", "JSON only", "exactly two top-level fields", "`comments`",
        "an empty array when there is nothing to flag", "`summary`: a 1 to 3 sentence", "`file`",
        "`start_line` and `end_line`: line numbers in the diff",
        R"(`severity`: one of "critical", "high", "medium", "low", "info".)",
        R"(`category`: one of "anti-pattern", "bug", "code-smell", "security", "performance", "style", )"
        R"("ai-slop", "debug-leftover", "error-handling", "other".)",
        "`comment`", "`suggested_fix` (optional)", "never code", "`diff_context` (optional)", "\"comments\": [",
        "\"summary\":"}},
      {"orchestrator",
       OrderedJson::object(),
       {"Vexil Orvik", "shared Ubuntu environment", "1. Understand", "2. Identify the components",
        "3. Define the tasks", "4. Prioritise", "## A large product build", "`start_subagent`", "browser tools",
        "## A hard research question", "## A simple change", "1 to 5 files", "no parallelism",
        "## A bug fix in a repository", "Investigate first", "minimal change", "Verify", "same pattern elsewhere",
        "cause, not the symptom", "verify it personally", "# Memory tools", "# Task management", "# Test phases",
        "end-to-end smoke test", "real data", "100% of the unit tests pass and all smoke tests pass",
        "\"80% of tests pass\" is never acceptable", "runs them, fixes what fails",
        "# Final integration and verification phase", "end to end", "consistent with each other",
        "`DEFERRED_UPDATE:`", "documentation", "placeholder", "final subplanner", "five acceptance criteria",
        "1. ", "2. ", "3. ", "4. ", "5. ", "fewer than 3 phases", "From 5 phases on, it is mandatory",
        "# Key takeaways", "todo list up to date in real time"}},
      {"subplanner",
       OrderedJson::object(),
       {"Task Owner", "always-on, hierarchical agent system", "# 1. You never edit code yourself",
        "code-editing tools are withheld", "`general` worker sub-agents", "research only", "has failed",
        "# 2. Your responsibilities", "1. Understand the brief", "2. Research", "3. Architect", "4. Plan",
        "5. Delegate", "6. Verify", "7. Deliver", "# 3. Your todo list", "`[GOAL-LABEL/STREAM]`",
        "inherited from the orchestrator", "One item per worker task, in dependency order", "review channel",
        "they come last", "# 4. Rolling out code tasks", "1. Implement through workers", "2. Test",
        "3. Commit and push the worktree branch", "4. Create a pull request against the repository's default branch",
        "Discover the default branch first", "never assume", "5. Post the pull request for review",
        "6. Queue the notification", "before the pull request is merged", "# 5. Deferred follow-ups",
        "`queue_followup`", "a title and a description", "a tool that must be in your tool list", "the arguments",
        "a text to match", "texts that dismiss", "a source", "a write flag", "every 5 minutes",
        "exactly two follow-ups", "review monitor", "post-merge handler", "# 6. Delegation", "what to build",
        "interfaces", "behaviour", "patterns", "how to verify", "never edit the same file",
        "3 to 8 files and under 1000 new lines", "1 to 3 workers", "more than 4 means you have over-decomposed",
        "at most 3 to 4 workers", "implementation and its tests go to the same worker", "# 7. QA findings and tests",
        "block the next phase", "real data", "integration smoke tests", "pass 100%", "# 8. Verification",
        "read the diff", "run the tests", "acceptance criteria", "regressions", "`query_subagent`",
        "never start a new worker for the same task", "# 9. Delivery", "what was built", "how it was tested",
        "pull request and its status", "after the merge", "known limitations", "what waits for approval",
        "# 10. Files outside your scope", "`escalate_to_orchestrator`", "severity \"info\"",
        "prefixed `DEFERRED_UPDATE:`", "names the file and the change", "# 11. Operating principles and safety",
        "One action, one method", "Verify by reading, not by redoing", "Fail loudly", "No force pushes",
        "no pushes to protected branches", "no outbound web requests", "no remote shells",
        "no control of other applications", "Never put credentials in commands",
        "git host's command-line tool or a local diff", "browser for screenshots only",
        "MCP tools that the user approves", "user's own style", "style guide in the extra context"}},
      {"subplanner",
       {{"isKimiModel", true}},
       {"extra context.\n\n# 12. Delegation examples", "## Example: a complete worker brief",
        "## Example: right-sizing", "## Example: iterating with `query_subagent`", "## Example: verification",
        "## Anti-pattern: over-decomposition", "## Key patterns", "1. ", "2. ", "3. ", "4. ", "5. ", "6. ", "7. ",
        "8. "}},
      {"observerWorker",
       OrderedJson::object(),
       {"watchdog", "worker agent", "snapshot", "trigger", "exactly one tool call", "`mark_ok`",
        "vast majority of cases", "`intervene`", "`kill`", "with a reason", "last resort", "`ready_for_qa`",
        "\"conversation_end\"", "Doom loops", "same edit", "same command", "same files read", "alternating",
        "3 or more consecutive tool errors", "unavailable", "beyond", "\"inactivity\"", "Scope creep",
        "Normal exploration", "One error followed by a fix", "Slow but steady progress", "change of approach",
        "changed code or files and verified them", "nothing the task asked for is missing", "only produced a report",
        "ended with errors", "stopped mid-task"}},
      {"observerSubplanner",
       OrderedJson::object(),
       {"watchdog", "subplanner", "exactly one tool call", "`mark_ok`", "vast majority of cases", "`intervene`",
        "`kill`", "`ready_for_qa`", "\"conversation_end\"", "Planning paralysis", "without having spawned any worker",
        "critical failure", "call `intervene` and tell it to spawn workers", "Delegation failures",
        "Stalled verification", "Doom loops", "\"inactivity\"", "Up to about 10 research tool calls",
        "single worker failure", "Small verification tasks", "every file modified by every worker of the wave",
        "what was implemented", "how it was verified"}},
      {"observerOrchestrator",
       OrderedJson::object(),
       {"watchdog", "orchestrator", "exactly one tool call", "`mark_ok`", "vast majority of cases", "`intervene`",
        "`kill`", "very sparingly", "stops all work", "`ready_for_qa`", "\"conversation_end\"",
        "holistic end-to-end QA run", "Over-planning", "Coordination failures", "Stalled progress", "Resource waste",
        "missing final integration phase", "`DEFERRED_UPDATE:`", "no end-to-end run", "stale placeholders",
        "5 or more phases", "call `intervene` with this message",
        "\"Before finishing, spawn a final subplanner for integration and verification: run the whole project end "
        "to end, fix stale placeholders, and address every deferred task and every DEFERRED_UPDATE: escalation "
        "from the earlier phases.\""}},
      {"memoryObservation",
       OrderedJson::object(),
       {"memory-observation agent", "`agents.md`", "whole context window", "stable, reusable facts", "Write rarely",
        "corrections", "specific to this codebase", "Update an existing memory instead of adding a duplicate",
        "outdated", "check with `read_memory`", "concise, specific and actionable", "sensitive data",
        "temporary paths", "transient debugging notes", "trivial", "`save_memory`", "`update_memory`",
        "`delete_memory`", "`read_memory`", "`query_memories`", "only when the memory service is enabled",
        "one short sentence"}},
      {"tipObserver",
       OrderedJson::object(),
       {"tip observer", "turn number", "recent tool usage", "tip database", "id, category and content",
        "already shown", "snapshot of the recent context", "Call `show_tip` only when ALL of these hold",
        "1. The tip is directly relevant", "2. The user is not already doing", "3. Your confidence is at least 0.85",
        "4. The tip would save the user time or teach them something actionable", "Otherwise call `no_tip`",
        "most common outcome", "`mode-auto`", "`cmd-link-project`", "`cmd-compact`", "`workflow-changes-tab`",
        "`mode-plan`", "Never show a tip that is on the already-shown list", "When in doubt, call `no_tip`"}},
  };
  for (const Row& row : rows) {
    const std::string text = RenderRole(row.id, row.vars);
    // Starts again at 0 for each row, since the offset belongs to that row's text.
    size_t at = 0;
    for (const char* want : row.inOrder) {
      // Taking the earliest match is enough: it leaves the most text for the fragments that
      // follow, so if the whole list can be placed in order, this search finds a placement.
      size_t found = text.find(want, at);
      // Fatal, because npos can't serve as the next starting offset. The first missing fragment
      // therefore ends the whole test, later rows included. The message gives the offset where the
      // search began, so a fragment that exists but stands too early is also reported as missing.
      ASSERT_NE(found, std::string::npos) << row.id << " " << base::DumpJSON(row.vars) << ": \"" << want
                                          << "\" missing after offset " << at;
      // Steps past the match, so fragments can't overlap or share characters. If "`code_edit`", 11
      // characters long, is found at 100, the search for the next fragment starts at 111. The same
      // fragment listed twice would need two occurrences in the text.
      at = found + std::string_view(want).size();
    }
  }
}

}  // namespace
}  // namespace vorlan::prompts
