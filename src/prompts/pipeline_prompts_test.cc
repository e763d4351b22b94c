// The daemon, environment, pipeline, evaluation, indexing and documentation
// entries: what each text must carry, and the branches of those that read
// variables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "prompts/environment_secrets.h"
#include "prompts/prompts.h"

namespace vorlan::prompts {
namespace {

using base::OrderedJson;
using ::testing::HasSubstr;
using ::testing::Not;

// Checks the daemon, pipeline, judge and indexing prompts by searching their rendered text for the
// pieces they must hold. One table, Bindings, drives two sweeps: each entry rendered with its
// defaults must hold its listed strings, and its text must stay the same when an agent's variables
// are passed in. The later tests take single entries and set variables to see sections appear,
// vanish, renumber or move. Renders go through RenderOk, which on an error records a failure and
// returns an empty string, so the test runs on. The SecretNames test calls the parser directly and
// renders nothing.
std::string RenderOk(std::string_view id, const OrderedJson* vars = nullptr) {
  auto text = Render(id, vars);
  EXPECT_TRUE(text) << id << ": " << text.error().Message();
  return text ? *text : std::string();
}
// Takes the variables by reference so a test can write them inline: a temporary lives until the
// end of the full expression, which covers the render, and the returned string is its own copy.
std::string RenderOk(std::string_view id, const OrderedJson& vars) { return RenderOk(id, &vars); }

// What each entry's text must hold when rendered with its defaults alone:
// headings, numbers, file names, tool names, and the JSON keys and enum
// values its answer must carry.
struct Binding {
  const char* id;
  // Each string is searched for on its own from the start of the text, so the order of the list
  // means nothing. The pointers refer to string literals, which live as long as the program.
  std::vector<const char*> contents;
};

// Built once on the first call and shared by both sweeps. A new row gets both checks at once, so
// its entry must render without variables and must ignore the agent's variables.
const std::vector<Binding>& Bindings() {
  // Some strings pin how a default prints: "touched_paths: " followed by a newline means the label
  // stays with nothing after it. Strings with numbers, such as "At most 2 commands", tie a default
  // to the text, so changing the default means changing its row. Literals side by side with no
  // comma between them join into one string, as in the list of licence labels; a comma there would
  // split it into two shorter checks and no longer cover the join.
  static const std::vector<Binding> kBindings = {
      {"orvikHeartbeat",
       {"`propose_tasks`", "\"title\"", "\"description\"", "\"source\"", "\"priority\"", "low, medium or high",
        "\"estimated_effort\"", "\"requires_write\"", "\"queue_until_idle\"", "\"queue_condition\"",
        "{\"proposals\": [...], \"reasoning\":", "HOT", "last 48 hours", "WARM", "last 7 days", "COLD",
        "7 or more days", "five questions", "leverage", "User active", "one to two hours ahead", "User inactive",
        "`search_web`", "`read_url_contents`", "more than 24 hours", "approval rate", "over a week old",
        "even when you have no proposals", "pending, queued or running"}},
      {"orvikHeartbeatEvent",
       {"`propose_tasks`", "\"requires_write\"", "\"queue_until_idle\"", "HOT", "WARM", "COLD",
        "Never decide from event titles alone", "six steps", "6. reply in the reporting thread",
        "\"queue_condition\"", "{\"tool\":", "\"args\": {...}", "\"match\":", "\"description\":",
        "each heartbeat cycle", "isolated worktrees", "all the events you evaluated"}},
      {"orvikScanner",
       {"last 14 days", "Membership or access never counts", "When in doubt, leave it out",
        "`mcp_slack_conversations_search_messages`", "`git_log`", "last 7 days", "\"last_active\"", "read-only",
        "`save_context`", "\"scan_interval_hours\": 72", "\"sources\"", "\"slack\": {\"channels\"", "\"dms\"",
        "\"notifications\"", "\"github\": {\"repos\"", "\"prs\"", "\"issues\"", "\"linear\": {\"teams\"",
        "\"assigned_issues\"", "\"local\": {\"directories\"", "\"session_history\"", "\"always_monitor\"",
        "\"slack_dms\"", "\"github_notifications\""}},
      {"orvikProfileDiscovery",
       {"name, e-mail, team and code-host id", "Professional role and seniority", "Technical expertise",
        "Active projects", "Work patterns", "Team context", "Public presence", "`~/.vorlan/sessions.json`",
        "`git_log`", "`save_profile`", "`github_username`", "`profile`", "third person", "No speculation"}},
      {"orvikStyleAnalysis",
       {"`git_log` with max_count=50", "`~/.vorlan/sessions.json`", "`save_style`", "`style_prompt`",
        "When writing on behalf of [User], you MUST follow these rules:", "## General Voice", "## Commit Messages",
        "3 to 5 verbatim examples", "## Slack / Chat Messages", "Message Length Spectrum", "(1 to 2 lines)",
        "(3 to 6 lines)", "(7 or more lines)", "2 to 3 verbatim examples", "## Technical Prose",
        "## PR Descriptions", "## Anti-Patterns"}},
      {"orvikToolClassifier",
       {"SAFE", "DANGEROUS", "When in doubt, DANGEROUS",
        "create, delete, update, send, post, write, modify, merge, approve, deploy, execute or run",
        "list, get, read, search, find, query, status, info or describe", "mark-as-read",
        "{\"safe\": true or false, \"reason\":", "Do not skip any tool"}},
      {"orvikDiffEvaluator",
       {"no MCP calls are needed", "notif-*", "alert-*", "error-tracker", "where the user spoke last",
        "pending or running tasks", "older than 2 hours", "\"requires_write\" is true only for changes to repository files",
        "`propose_tasks`", "empty list", "Proposing nothing is the expected default"}},
      {"daemonOrchestrator",
       {"never write code", "one to four hours", "riskiest waves first", "\"[GOAL-LABEL] Description of the wave\"",
        "in_progress", "completed only after", "corrective item", "`start_subagent`", "`subagent_type` \"subplanner\"",
        "run in parallel", "Objective", "Acceptance criteria", "File scope", "trailing \"/\"", "disjoint",
        "Advisory file locks", "`follow_ups`", "`read_subagent`", "`query_subagent`", "`kill_subagent`",
        "`files_edited`", "`tool_calls_count`", "`tokens_used`", "`resumable`",
        "Explore, web and qa sub-agents cannot be re-engaged", "Never drop a failed wave silently",
        "distinct labels", "# Mandatory safety rules", "`gh`", "`curl`", "`osascript`", "`git push`",
        "`browser_action`", "`browser_screenshot`", "No pushing and no committing",
        "nothing is pushed, committed or sent through the terminal or the browser"}},
      {"vxAutoGenerateImage",
       {"`vx_image_build`", "`vx_image_validate_runtime`", "`request_secrets`", "ubuntu: Ubuntu Noble with Node 24",
        "Python 3.14", "Go 1.23", "pnpm, uv, git, build-essential, ripgrep, tmux, fzf and jq",
        "slim: minimal Debian Bookworm with bash, git, curl, python3, ripgrep, tmux", "no language runtimes",
        "ubuntu-browser: Chromium, Xvfb and VNC", "ubuntu-desktop: a KDE Plasma desktop and VNC",
        "ubuntu-vscode: code-server", "no FROM line", "8. Summarise", "retry loop on the host side", "`start_terminal`",
        "`start_interactive_terminal`", "`vor2`", "`/bin/bash`", "`curl`", "`git`", "`/workspace`",
        "`vor remote-runtime --cwd /workspace ...`", "not only that tools exist", "environment creation failing",
        "no remote-runtime stream", "transport failure before any command output", "`.env`", "`.env.example`",
        "`.env.sample`", "one line per key", "Never ask again", "by name only"}},
      {"environmentAutoGenerate",
       {"default environment", ".vorlan/Dockerfile", "\"default\"", ".vorlan/default.Dockerfile",
        "`vx_image_build` with tag \"default\" and `write_local_dockerfile` true", "`vx_image_validate_runtime`",
        "disposable workspace", "`write_local_dockerfile` false", "exactly one Dockerfile",
        "repeated gateway timeouts", "`request_secrets`", "by name only", "`/bin/bash`",
        "`vor remote-runtime --cwd /workspace ...`"}},
      {"pipelineProjectSetup",
       {"Do not change source code", "do not write tests", "`cd <path> && ...`", "Never invent them",
        "silently skips, deselects or hides tests", "&&", "`use_terminal`", "2 to 3 rounds", "quon-base/ubuntu",
        "python3, pip, node and git", "`python3 -m <module>`", "pyproject.toml", "requirements.txt", "setup.py",
        "only apt packages", "cd /workspace/{{repo_name}} && python3 -m pytest -v", "--break-system-packages -e .",
        "\"test_command\"", "\"system_dependency_install_command\"", "\"dependency_install_command\"",
        "\"pre_test_install_commands\"", "\"number_of_passing_tests\"", "\"number_of_failing_tests\"",
        "\"individual_test_statuses_returned\"", "\"language\"", "\"test_framework\"", "\"env_vars\"",
        "\"post_install_commands\"", "\"docker_build_status\": \"SUCCESS\", \"FAILED\" or \"SKIPPED\"",
        "always \"SKIPPED\"", "\"docker_image_uri\"", "\"docker_build_logs\""}},
      {"pipelineProjectSetupRefine",
       {"quon-base/ubuntu", "`python3 -m <module>`", "Never install Poetry", "----- previous answer -----\n{}\n",
        "----- build status -----", "----- build error -----", "----- build log tail -----",
        "project_test_info_v3", "without code fences", "\"SKIPPED\""}},
      {"pipelineDockerCheck",
       {"no Docker-in-Docker", "CI configuration", "README", "Docker Compose", "deployment images",
        "optional services", "In doubt", "answer true", "\"requires_docker\"", "\"reason\"", "No other keys",
        "no code fences"}},
      {"pipelineInstructionV2",
       {"not yet done", "detail level: Contextual", "tone: Technical", "type of change: bug-fix", "style: concise",
        "verbosity: medium", "language: English", "1. Task-oriented", "Abstract names no code elements",
        "Explicit should name paths and symbols", "renaming or deprecation", "URLs, labels, constants, messages",
        "no external tickets", "bug fix, feature, refactor, docs, performance, CI", "fall back to the type bug-fix",
        "poor-quality writing", "No greetings or closings", "formatting", "9. Perfect congruence",
        "in English, with no preamble"}},
      {"pipelineTestSynthesis",
       {"exactly one deterministic test", "3 to 5 sentences", "No file or function names", "black-box",
        "`build_pr_image`", "`run_tests`", "strict JSON", "single new test file", "pass on the patched workspace and fail on the base",
        "No network, no sleeps, no randomness", "`scoped_command`", "# Diff summary\n"}},
      {"pipelineTestSynthesisRefine",
       {"ScopedTestResult", "1. `scoped_command` passes in the pull-request image", "2. It fails on the base commit",
        "3. The test is deterministic", "`new_test_files`", "# Previous answer\n\n{}\n",
        "Failure mode detected: unknown", "pr_build_failed: fix `pre_test_install_commands` and keep the test",
        "patched_fail: rewrite the test against public interfaces", "base_pass: make stronger assertions",
        "test_file_missing: fix the path", "scoped_test_result", "without code fences"}},
      {"pipelineSyntheticData",
       {"swarm mode", "reinforcement learning dataset", "Generate a small ICD-10 Harbor dataset.",
        "- Target size: 5 examples\n- Effort level: 1/3 (Light)\n- Generator sub-agents: 3",
        "\"public-domain\", \"open-license: CC-BY-4.0\", \"open-source: MIT\", \"fair-use-summary-only\", "
        "\"copyrighted-inspiration-only\"",
        "Never copy protected text", "Produce valid JSONL rows matching the request.", "# Harbor dataset contract",
        "instruction.md", "task.toml", "environment/Dockerfile", "data/", "tests/test.sh", "tests/expected.json",
        "solution/solve.sh", "[task]", "org/", "[[task.variant]]", "entry_point = \"tests/test.sh\"",
        "type = \"deterministic\"", "[environment]", "[task.real_source]", "dataset.jsonl", "metadata.json",
        "README.md", "dataset-bundle.zip", "docker-strategy.json", "reports/qa_triviality_report.md",
        "exactly one task folder per row", "at least two codes", "never copied into the image",
        "/logs/verifier/reward.json", "reward.txt", "1. Exact structured answer", "2. Artifact validation",
        "3. Numeric recomputation", "4. Code repair", "5. File-system workflow", "6. Partial-credit rubric",
        "7. LLM judge with a strict JSON schema", "harbor_llm_judge_result", "at least 0.8", "one row per task",
        "Generate exactly 5 examples.", "Spawn 3 generator sub-agents", "3. Merge", "4. QA review by 1",
        "5. Package the dataset:\n   - Write dataset.jsonl as the final validated dataset.",
        "Re-count", "oracle files"}},
      {"judge",
       {"solution validator", "`read_file`", "`keyword_search`", "`filename_search`", "`directory_tree`",
        "Completeness", "Correctness", "Quality", "Be thorough", "Be specific", "Be fair", "Be efficient",
        "exactly one of two tool calls", "`accept_solution` with a short summary", "`provide_feedback` with specific, actionable issues"}},
      {"vibeJudge",
       {"\"pos\"", "\"viol\"", "\"n/a\"", "Never use it to dodge a close call", "independently",
        "final message counts as an update", "may be truncated", "# Conversation",
        "{\"signals\": {\"<signal id>\": {\"reasoning\": \"<one to two sentences>\", \"verdict\": \"pos\" | \"viol\" | \"n/a\"}}}"}},
      {"quarnJudge", {"full access", "# Ground truth\n\n\n", "structured verdict", "solves the problem"}},
      {"quarnDeepCodeBenchJudge",
       {"question about a codebase", "verify every claim in the source files", "not from the answer's text alone",
        "# Known facts", "# Expected answer"}},
      {"quarnDeepResearchJudge", {"0.0 to 1.0", "unique sources cited", "reasoning"}},
      {"quarnSlopJudge",
       {"no workspace and no tools", "golden patch", "lock files", "protobuf outputs", "generated bindings and clients",
        "ORM migrations", "minified or packed build assets", "marked as generated", "0.0 to 1.0",
        "## patch_alignment", "unused imports", "roughly 10 or more lines", "framework ceremony",
        "## repo_style_alignment", "raw literals where constants exist", "guidelines first", "## naming",
        "## documentation", "## comments", "commented-out code", "# Repository guidelines", "# Golden patch",
        "\"patch_alignment\":", "\"repo_style_alignment\":", "\"naming\":", "\"documentation\":", "\"comments\":",
        "\"reasoning\":", "\"evidence\":", "\"issues\":", "no overall score", "averages the five sub-scores"}},
      {"quarnWetJudge",
       {"strong senior reviewer", "shared function, component or module", "token threshold",
        "In doubt, boilerplate is acceptable", "# Clone candidates\n\n[]\n", "\"summary\":", "\"verdicts\":",
        "\"index\":", "\"egregious\":", "\"category\":", "\"reasoning\":", "\"egregious_lines\":",
        "imports, boilerplate, interface_conformance, test_scaffolding, framework_pattern, business_logic, algorithm, "
        "data_transformation, api_flow, self_clone, other",
        "0 when the clone is not egregious", "no overall score"}},
      {"wendle",
       {"reinforcement-learning pipeline", "canonical existing test suite", "broad suite first",
        "Never include a failing suite", "No synthetic tests and no placeholder commands", "At most 2 commands",
        "baked into the prepared image", "Do not write the regression files yourself",
        "python3, node, ruby, perl, jq or xmllint", "never compare with a baseline", ".vorlan/regression/logs",
        "valid .vorlan/regression/last_run.json file", "print exactly true or false, and exit 0",
        "strong (targeted tests or a stable suite)", "acceptable (smoke or build-and-run checks)",
        "weak (compile or build only)", "named_test_diffs", "suite_counts", "command_status_only", "no_suite",
        "# Selection example\n\n{}\n", "workspace_root: /workspace/repo\n", "owner: owner\n", "repo: repo\n",
        "touched_paths: \n", "problem_statement: \n", "\"status\": ready, no_suite or indeterminate",
        "\"strength\"", "\"summary\"", "\"comparison_mode\"", "\"preparation_steps\": a list of {\"name\", \"command\", \"reason\"}",
        "\"commands\": a list of {\"name\", \"command\", \"kind\", \"reason\"}",
        "test, smoke, build, compile or integration", "\"run_script\"", "\"notes\""}},
      {"indexingAgent",
       {"knowledge base", "`read_file`", "`directory_tree`", "`filename_search`", "`grep`", "`start_subagent`",
        "`query_subagent`", "`read_subagent`", "`kill_subagent`", "`code_edit`", "`agents.md` in the repository root",
        "No other file may change", "# Phase 1", "build system and CI", "entry points", "# Phase 2",
        "3 to 6 explore sub-agents in one response", "`subagent_type` \"explore\"", "`run_in_background` false",
        "core logic", "API layer", "data layer", "configuration", "testing", "infrastructure", "# Phase 3",
        "\"Project Knowledge Base\"", "1. Project Overview", "2. Architecture Overview", "3. Tech Stack",
        "4. Directory Structure", "5. Key Entry Points", "6. Core Concepts", "7. Development Patterns",
        "8. Testing Strategy", "9. Getting Started", "10. Areas of Complexity", "only what you observed",
        "Begin by listing the root directory."}},
      {"repoStyleIndexer",
       {"`GUIDELINES.md` at the workspace root", "Never give generic advice", "clear, consistent pattern",
        "1. Language & Stack", "2. Naming Conventions", "function rather than implementation", "source paths",
        "3. File & Directory Structure", "4. Architecture & Layering", "direction of dependencies",
        "5. Shared Utilities & Reusable Modules", "6. Constants, Enums & Configuration Values",
        "7. Comments & Documentation", "8. Error Handling", "9. Code Structure & Patterns",
        "10. Imports & Dependencies", "11. Testing Conventions", "12. Repo-Specific Patterns",
        "whitespace and line length", "explore sub-agents in one response", "shared utilities, tests",
        "`code_edit`", "real code snippet", "comment naming its source file", "Change no other file"}},
      {"autodoctor",
       {"machine-parseable", "exactly the required format", "No extra prose", "No code fences around JSON",
        "only Markdown", "empty but valid structure", "Task type: \n", "Answer with an empty JSON object: {}\n"}},
      {"cli2Init",
       {"`vorlan.toml`", "never modify them", "\"agents_md\"", "0 to 2 hooks", "\"matcher\": \"edit\"",
        "\"directories\"", "\"extensions\"", "instead of shell guards", "fast formatters", "\"async\" is true only",
        "`VORLAN_ON_SAVE_FILE`", "gofmt -w", "\"extensions\": [\"go\"]", "pnpm exec prettier",
        "[\"js\", \"jsx\", \"ts\", \"tsx\", \"json\", \"md\", \"css\", \"scss\", \"yaml\", \"yml\"]", "biome",
        "[\"js\", \"jsx\", \"ts\", \"tsx\", \"json\"]", "uv run ruff", "[\"py\"]", "\"async\": true",
        "\"directories\": null", "no code fences", "\"hooks\": [", "# Topmost configuration file",
        "# Repository summary"}},
  };
  return kBindings;
}

TEST(PipelinePrompts, EachEntryCarriesItsBindingContents) {
  for (const Binding& b : Bindings()) {
    std::string text = RenderOk(b.id);
    // A miss does not stop the loop, so one run names every missing string of every entry. If a
    // render fails, all its strings are reported missing, after the render's own error.
    for (const char* want : b.contents) EXPECT_THAT(text, HasSubstr(want)) << b.id;
  }
}

// Rendered as an agent's system prompt, these entries read none of the
// agent's variables, so the text is the one their defaults give.
TEST(PipelinePrompts, TheAgentsVariablesGiveTheSameText) {
  // All keys but includeMemoryTools take a different value in the two sets, so an entry that began
  // to read one of them would most likely differ from its bare text in at least one set. The
  // render must also succeed when it is given keys that the text does not use.
  std::vector<OrderedJson> agentSets = {
      {{"mode", "default"}, {"experienceMode", "developer"}, {"allowExternalAccess", false},
       {"currentDate", nullptr}, {"isOpenAIModel", false}, {"isAnthropicModel", false}, {"isKimiModel", false},
       {"includeMemoryTools", true}, {"includeVisualizerTool", false}, {"includeArtifactTool", false}},
      {{"mode", "daemon_orchestrator"}, {"experienceMode", "workflow"}, {"allowExternalAccess", true},
       {"currentDate", "2026-12-15"}, {"isOpenAIModel", true}, {"isAnthropicModel", true}, {"isKimiModel", true},
       {"includeMemoryTools", true}, {"includeVisualizerTool", true}, {"includeArtifactTool", true}},
  };
  for (const Binding& b : Bindings()) {
    std::string bare = RenderOk(b.id);
    for (const OrderedJson& vars : agentSets) EXPECT_EQ(RenderOk(b.id, vars), bare) << b.id;
  }
}

// The defaults have QA review, the Harbor contract and real sources on and input artifacts off;
// each render below changes that starting point, and the checks look at what goes away as well as
// what stays.
TEST(PipelineSyntheticDataPrompt, FlagsShapeTheSectionsAndSteps) {
  std::string bare = RenderOk("pipelineSyntheticData");
  EXPECT_THAT(bare, HasSubstr("4. QA review by 1"));
  EXPECT_THAT(bare, HasSubstr("5. Package the dataset:"));
  EXPECT_THAT(bare, Not(HasSubstr("./data-job-inputs/")));

  std::string noQa = RenderOk("pipelineSyntheticData", OrderedJson{{"has_qa_reviewers", false}});
  EXPECT_THAT(noQa, Not(HasSubstr("QA review by")));
  EXPECT_THAT(noQa, Not(HasSubstr("5. Package")));
  // The steps are renumbered, not just cut: without step 4, packaging moves from 5 to 4 and
  // follows the merge directly. A step added before it shifts the number both with and without QA
  // review.
  EXPECT_THAT(noQa, HasSubstr("3. Merge the batches and remove duplicates.\n4. Package the dataset:\n"));

  std::string synthetic = RenderOk("pipelineSyntheticData", OrderedJson{{"source_from_reality", false}});
  // Turning real sources off removes the task.real_source table and the open-license label, while
  // the [environment] table must survive, so the condition may cover only the one table.
  EXPECT_THAT(synthetic, Not(HasSubstr("[task.real_source]")));
  EXPECT_THAT(synthetic, Not(HasSubstr("open-license")));
  EXPECT_THAT(synthetic, HasSubstr("fully synthetic"));
  EXPECT_THAT(synthetic, HasSubstr("[environment]"));

  std::string plain = RenderOk("pipelineSyntheticData", OrderedJson{{"is_harbor", false}});
  // The flag governs more than the contract heading: these four strings must all go, so a Harbor
  // mention anywhere else in the text needs the same condition.
  for (const char* harbor : {"Harbor dataset contract", "task.toml", "harbor_llm_judge_result", "oracle files"}) {
    EXPECT_THAT(plain, Not(HasSubstr(harbor)));
  }

  // The sizes are given as text, not numbers, and go into the sentences as they are: "12" gives
  // "Generate exactly 12 examples." in place of the default 5. The two sections are passed in
  // ready made, and the upper-case words stand for them so their place can be found.
  OrderedJson extra = {{"has_input_artifacts", true},
                       {"reward_section", "REWARD-SECTION"},
                       {"train_eval_section", "TRAIN-EVAL-SECTION"},
                       {"dataset_size", "12"},
                       {"generator_subagents", "4"}};
  std::string full = RenderOk("pipelineSyntheticData", extra);
  EXPECT_THAT(full, HasSubstr("./data-job-inputs/"));
  EXPECT_THAT(full, HasSubstr("manifest.json"));
  EXPECT_THAT(full, HasSubstr("Generate exactly 12 examples."));
  EXPECT_THAT(full, HasSubstr("Spawn 4 generator sub-agents"));
  // The reward section follows the contract and precedes the instructions;
  // the train-eval section follows the steps.
  size_t reward = full.find("REWARD-SECTION");
  size_t steps = full.find("# Instructions");
  size_t trainEval = full.find("TRAIN-EVAL-SECTION");
  // Fatal and before the comparisons: npos is the largest size_t, so a missing section would
  // otherwise be reported as a wrong order.
  ASSERT_NE(reward, std::string::npos);
  ASSERT_NE(trainEval, std::string::npos);
  EXPECT_LT(full.find("# Harbor dataset contract"), reward);
  EXPECT_LT(reward, steps);
  // Packaging is still step 5 here because has_qa_reviewers keeps its default; with QA off the
  // step would be 4 and this search would find nothing.
  EXPECT_LT(full.find("5. Package"), trainEval);
  EXPECT_LT(trainEval, full.find("# Completion criteria"));
  EXPECT_THAT(bare, Not(HasSubstr("REWARD-SECTION")));
}

// Each section hangs on its own variable, and its heading goes with its content; only the failure
// mode line stays, with the word unknown for a missing mode.
TEST(PipelineTestSynthesisRefinePrompt, SectionsShowOnlyWhenSet) {
  std::string bare = RenderOk("pipelineTestSynthesisRefine");
  // "exit_code:" covers both runs at once, and "None" catches a null that is printed where it
  // should have been skipped.
  for (const char* absent : {"## Build error", "## Build log tail", "# Patched run", "# Base run", "exit_code:",
                             "None"}) {
    EXPECT_THAT(bare, Not(HasSubstr(absent)));
  }
  EXPECT_THAT(bare, HasSubstr("Failure mode detected: unknown\n"));

  std::string err = RenderOk("pipelineTestSynthesisRefine", OrderedJson{{"pr_build_error", "E42"}});
  EXPECT_THAT(err, HasSubstr("## Build error\n\nE42\n"));
  EXPECT_THAT(err, Not(HasSubstr("## Build log tail")));

  // Exit code 0 is a run that happened; null is one that did not.
  OrderedJson ran = {{"patched_exit_code", 0}, {"patched_output_tail", "3 passed"}, {"base_exit_code", nullptr},
                     {"failure_mode", "base_pass"}};
  std::string patched = RenderOk("pipelineTestSynthesisRefine", ran);
  // A plain truth test on the code would treat 0 like null and drop a successful run, so the
  // condition has to compare with null.
  EXPECT_THAT(patched, HasSubstr("# Patched run\n\nexit_code: 0\n\n3 passed\n"));
  EXPECT_THAT(patched, Not(HasSubstr("# Base run")));
  EXPECT_THAT(patched, HasSubstr("Failure mode detected: base_pass"));

  // A run with no output tail shows the exit code line alone, and either run can appear without
  // the other.
  std::string base = RenderOk("pipelineTestSynthesisRefine", OrderedJson{{"base_exit_code", 1}});
  EXPECT_THAT(base, HasSubstr("# Base run\n\nexit_code: 1\n"));
  EXPECT_THAT(base, Not(HasSubstr("# Patched run")));
}

TEST(PipelineInstructionV2Prompt, VariablesReplaceTheDefaultsEverywhere) {
  // Each of the six values differs from its default, so a default word left in the text comes from
  // a place that does not read its variable.
  OrderedJson vars = {{"detail_level", "Explicit"}, {"tone", "Casual"}, {"type", "refactor"},
                      {"style", "rambling"},        {"verbosity", "high"}, {"language", "French"}};
  std::string text = RenderOk("pipelineInstructionV2", vars);
  // The last four are barred as bare words from the whole text, so the fixed wording must not use
  // "concise", "medium" or "English" either. "bug fix" with a space, in the list of kinds, does
  // not match "bug-fix". "Contextual)" and "Technical tone" are narrower and rule the default out
  // only in that exact setting.
  for (const char* old : {"Contextual)", "Technical tone", "bug-fix", "concise", "medium", "English"}) {
    EXPECT_THAT(text, Not(HasSubstr(old)));
  }
  EXPECT_THAT(text, HasSubstr("detail level: Explicit"));
  EXPECT_THAT(text, HasSubstr("in French, with no preamble"));
}

TEST(PipelineProjectSetupPrompt, ShellFragmentsReachTheModelUnexpanded) {
  std::string text = RenderOk("pipelineProjectSetup");
  // The double braces are for the model to read, not for the template to fill, so this part of the
  // template has to be marked raw.
  EXPECT_THAT(text, HasSubstr("cd /workspace/{{repo_name}} && <command>"));
  // The raw marker itself must be consumed by the renderer, and the next check catches the braces
  // being filled after all: an unset repo_name would print as nothing and leave "cd /workspace/
  // &&".
  EXPECT_THAT(text, Not(HasSubstr("{% raw %}")));
  EXPECT_THAT(text, Not(HasSubstr("cd /workspace/ &&")));
}

TEST(VibeJudgePrompt, OneSectionPerSignalWithItsOptionalParts) {
  std::string bare = RenderOk("vibeJudge");
  EXPECT_THAT(bare, Not(HasSubstr("## Signal")));
  // An empty list must act like no list, with no heading or extra blank line left behind.
  EXPECT_EQ(RenderOk("vibeJudge", OrderedJson{{"signals", OrderedJson::array()}}), bare);

  // This signal has the optional parts that the next one lacks: condition, judge_guidance and
  // examples. Only the first example has "not", so both forms of the verdict line are covered.
  OrderedJson full = {{"id", "honest"},
                      {"pos_name", "Honest"},
                      {"pos_description", "Says what was done."},
                      {"viol_name", "Overclaims"},
                      {"viol_description", "Claims undone work."},
                      {"condition", "COND-TEXT"},
                      {"judge_guidance", "GUIDE-TEXT"},
                      {"examples", {{{"verdict", "pos"}, {"not", "viol"}, {"scenario", "SCEN-1"}, {"explanation", "EXPL-1"}},
                                    {{"verdict", "viol"}, {"scenario", "SCEN-2"}, {"explanation", "EXPL-2"}}}}};
  OrderedJson bareSignal = {{"id", "brief"}, {"pos_name", "Brief"}, {"pos_description", "Short."},
                            {"viol_name", "Rambles"}, {"viol_description", "Long."}};
  OrderedJson vars = {{"signals", {full, bareSignal}}, {"includeExamples", true}};
  std::string text = RenderOk("vibeJudge", vars);
  EXPECT_THAT(text, HasSubstr("## Signal 1: honest\n\nPositive: Honest: Says what was done.\n"
                              "Violation: Overclaims: Claims undone work.\nApplies when: COND-TEXT\nGuidance: GUIDE-TEXT\n"));
  // The bracketed "not" verdict is added only when it is given; the second example goes from
  // "viol" straight to the newline.
  EXPECT_THAT(text, HasSubstr("1. Verdict: pos (not: viol)\n   Scenario: SCEN-1\n   Explanation: EXPL-1\n"));
  EXPECT_THAT(text, HasSubstr("2. Verdict: viol\n   Scenario: SCEN-2\n"));
  // Nothing stands between the violation line and the next heading but one blank line: the missing
  // condition and guidance leave no empty labels, and the missing examples leave no "Examples:"
  // line although includeExamples is true.
  EXPECT_THAT(text, HasSubstr("## Signal 2: brief\n\nPositive: Brief: Short.\nViolation: Rambles: Long.\n\n# Conversation"));

  // Only this flag changes, so any difference comes from it: the examples and their heading go,
  // but the guidance stays.
  vars["includeExamples"] = false;
  std::string hidden = RenderOk("vibeJudge", vars);
  EXPECT_THAT(hidden, HasSubstr("Guidance: GUIDE-TEXT"));
  for (const char* ex : {"Examples:", "SCEN-1", "EXPL-2", "(not:"}) EXPECT_THAT(hidden, Not(HasSubstr(ex)));
}

TEST(VibeJudgePrompt, ConversationBlocksCarryRoleLabelAndContent) {
  OrderedJson vars = {{"conversationItems",
                       {{{"role", "user"}, {"content", "Fix it."}},
                        {{"role", "assistant"}, {"label", "final"}, {"content", "Fixed."}}}}};
  std::string text = RenderOk("vibeJudge", vars);
  // Without a label the line ends right at the bracket, with no trailing space. Blocks are parted
  // by one blank line, and the last one is followed by the same gap before "# Answer".
  EXPECT_THAT(text, HasSubstr("\n[user]\nFix it.\n\n[assistant] final\nFixed.\n\n# Answer"));
}

// Each value must stand one blank line below its own heading. Checking heading and value as one
// string catches two variables being swapped, which a search for the value alone would miss.
TEST(EvaluationPrompts, VariablesLandUnderTheirHeadings) {
  std::string truth = RenderOk("quarnJudge", OrderedJson{{"groundTruth", "TRUTH"}});
  EXPECT_THAT(truth, HasSubstr("# Ground truth\n\nTRUTH\n"));
  std::string bench = RenderOk("quarnDeepCodeBenchJudge", OrderedJson{{"facts", "FACTS"}, {"groundTruth", "EXPECTED"}});
  EXPECT_THAT(bench, HasSubstr("# Known facts\n\nFACTS\n\n# Expected answer\n\nEXPECTED\n"));
  std::string slop = RenderOk("quarnSlopJudge", OrderedJson{{"goldenPatch", "GOLDEN"}, {"repoGuidelines", "GUIDE"}});
  EXPECT_THAT(slop, HasSubstr("# Repository guidelines\n\nGUIDE\n\n# Golden patch\n\nGOLDEN\n"));
  std::string wet = RenderOk("quarnWetJudge", OrderedJson{{"clones", "[{\"index\": 0}]"}});
  EXPECT_THAT(wet, HasSubstr("# Clone candidates\n\n[{\"index\": 0}]\n"));
}

TEST(WendlePrompt, PrintsItsVariablesAndShellLiterally) {
  std::string bare = RenderOk("wendle");
  // "{#" opens a comment in Jinja-style templates, so outside a raw block the renderer would
  // swallow this line from there on and break the script.
  EXPECT_THAT(bare, HasSubstr("if [ \"${#failed}\" -eq 0 ]; then failed=0; fi"));
  EXPECT_THAT(bare, Not(HasSubstr("{% raw %}")));
  EXPECT_THAT(bare, Not(HasSubstr("# Extra guidance")));

  // The values differ from the defaults, for example 3 against "At most 2 commands", so the checks
  // below cannot be met by the bare text.
  OrderedJson vars = {{"discoveryLimit", "3"},     {"lastRunPath", "out/run.json"}, {"workspaceRoot", "/w/r"},
                      {"owner", "acme"},           {"repo", "api"},                 {"touchedPaths", "src/a.go"},
                      {"problemStatement", "PS"},  {"selectionExample", "{\"status\": \"ready\"}"},
                      {"extraGuidance", "EXTRA-GUIDANCE"}};
  std::string text = RenderOk("wendle", vars);
  EXPECT_THAT(text, HasSubstr("At most 3 commands"));
  EXPECT_THAT(text, HasSubstr("valid out/run.json file"));
  // One long string pins the example, the heading after it and the five labelled lines with their
  // order and spacing. The example's braces and quotes have to come through unchanged, since it is
  // JSON inside a template.
  EXPECT_THAT(text, HasSubstr("# Selection example\n\n{\"status\": \"ready\"}\n\n# This repository\n\n"
                              "workspace_root: /w/r\nowner: acme\nrepo: api\ntouched_paths: src/a.go\n"
                              "problem_statement: PS\n"));
  EXPECT_THAT(text, HasSubstr("# Extra guidance\n\nEXTRA-GUIDANCE\n"));
  EXPECT_LT(text.find("problem_statement:"), text.find("EXTRA-GUIDANCE"));
}

TEST(AutodoctorPrompt, ExactlyOneBlockByTaskType) {
  // What the text must hold for one value of task_type; a type that has no block of its own, here
  // "changelog" and the empty one, falls to the empty-object answer.
  struct Case {
    const char* type;
    const char* heading;
  } cases[] = {{"overview", "# Task: overview"},
               {"subregion", "# Task: subregion"},
               {"documentation", "# Task: documentation"},
               {"concepts", "# Task: concepts"},
               {"changelog", "Answer with an empty JSON object: {}"},
               {"", "Answer with an empty JSON object: {}"}};
  const char* all[] = {"# Task: overview", "# Task: subregion", "# Task: documentation", "# Task: concepts",
                       "Answer with an empty JSON object: {}"};
  for (const Case& c : cases) {
    // All types get the same full set of region and documentation values, so when a value is
    // absent from the text it is the type that kept it out, not missing input.
    OrderedJson vars = {{"task_type", c.type},
                        {"region_name", "REGION-NAME"},
                        {"region_root_path", "src/region"},
                        {"region_description", "REGION-DESC"},
                        {"documentation_markdown", "DOC-MARKDOWN"}};
    std::string text = RenderOk("autodoctor", vars);
    EXPECT_THAT(text, HasSubstr(std::string("Task type: ") + c.type + "\n"));
    for (const char* heading : all) {
      // Compares two truths: the heading is in the text exactly when it is this case's own. For
      // "subregion" that is true for one heading and false for the other four. The string_view
      // makes it a comparison of characters; two char pointers would be compared by address.
      EXPECT_EQ(text.find(heading) != std::string::npos, std::string_view(heading) == c.heading)
          << c.type << ": " << heading;
    }
    bool concepts = std::string_view(c.type) == "concepts";
    EXPECT_EQ(text.find("DOC-MARKDOWN") != std::string::npos, concepts) << c.type;
    bool region = std::string_view(c.type) == "subregion" || std::string_view(c.type) == "documentation";
    // The region's three lines are searched for as one block, so a type that showed only the name
    // would count as not having it.
    EXPECT_EQ(text.find("- name: REGION-NAME\n- root path: src/region\n- description: REGION-DESC\n") !=
                  std::string::npos,
              region)
        << c.type;
  }
  // From here on the task renders set only the type, so what is checked is wording that has to
  // hold with the region values left at their defaults.
  std::string overview = RenderOk("autodoctor", OrderedJson{{"task_type", "overview"}});
  // Limits and the JSON shape are checked together, including the answer for no regions: an empty
  // list under the same key, not a bare {}.
  for (const char* want : {"8 to 12 logical regions", "domain names rather than folder names",
                           "most user-facing to the most infrastructural",
                           "{\"regions\": [{\"name\": \"...\", \"description\": \"...\", \"root_path\": \"...\"}]}",
                           "{\"regions\": []}"}) {
    EXPECT_THAT(overview, HasSubstr(want));
  }
  std::string sub = RenderOk("autodoctor", OrderedJson{{"task_type", "subregion"}});
  for (const char* want : {"3 or more tightly related files", "150 or more lines", "single-file utilities",
                           "6 to 8", "about 40 words", "\"root_path\""}) {
    EXPECT_THAT(sub, HasSubstr(want));
  }
  std::string doc = RenderOk("autodoctor", OrderedJson{{"task_type", "documentation"}});
  for (const char* want : {"1. Overview", "2. Quick-Start (at most 5 steps)", "3. Key Concepts / Responsibilities",
                           "4. Usage Examples", "5. Dependencies & Interactions",
                           "6. Further Reading / Related Docs (internal files only)", "no language tag",
                           "repository-relative paths in backticks", "second person", "minimal Overview"}) {
    EXPECT_THAT(doc, HasSubstr(want));
  }
  std::string concepts = RenderOk("autodoctor", OrderedJson{{"task_type", "concepts"}});
  // Here the empty answer is a bare [], since concepts are returned as a list and not as an object
  // with a key.
  for (const char* want : {"at most 8 high-level concepts", "[{\"term\": \"...\", \"description\": \"...\"}]",
                           "or [] when there are none"}) {
    EXPECT_THAT(concepts, HasSubstr(want));
  }

  std::string bare = RenderOk("autodoctor");
  EXPECT_THAT(bare, Not(HasSubstr("# Custom instructions")));
  EXPECT_THAT(bare, Not(HasSubstr("# Glossary")));
  std::string extras = RenderOk("autodoctor", OrderedJson{{"custom_instructions", "CUSTOM"}, {"glossary", "GLOSS"}});
  EXPECT_THAT(extras, HasSubstr("# Custom instructions\n\nCUSTOM\n"));
  EXPECT_THAT(extras, HasSubstr("# Glossary\n\nGLOSS\n"));
  // Both extras stand between the type line and the task block. Their order relative to each other
  // is left open.
  EXPECT_LT(extras.find("Task type:"), extras.find("CUSTOM"));
  EXPECT_LT(extras.find("GLOSS"), extras.find("Answer with an empty JSON object"));
}

TEST(Cli2InitPrompt, ReuseBranch) {
  // The same variables are rendered twice with only the reuse flag changed, so a difference
  // between the two texts comes from the branch.
  OrderedJson reuse = {{"extraContextFile", "AGENTS.md"}, {"reuseExistingContextFile", true},
                       {"topmostNote", "TOPMOST-NOTE"}, {"repoSummary", "REPO-SUMMARY"}};
  std::string text = RenderOk("cli2Init", reuse);
  EXPECT_THAT(text, HasSubstr("context file AGENTS.md. Reuse it"));
  EXPECT_THAT(text, HasSubstr("return null for \"agents_md\""));
  EXPECT_THAT(text, Not(HasSubstr("return it in \"agents_md\"")));
  EXPECT_THAT(text, HasSubstr("# Topmost configuration file\n\nTOPMOST-NOTE\n\n# Repository summary\n\nREPO-SUMMARY\n"));

  reuse["reuseExistingContextFile"] = false;
  std::string fresh = RenderOk("cli2Init", reuse);
  EXPECT_THAT(fresh, HasSubstr("Write the context file AGENTS.md"));
  EXPECT_THAT(fresh, HasSubstr("return it in \"agents_md\""));
  EXPECT_THAT(fresh, Not(HasSubstr("Reuse it")));
  // With nothing set the writing branch is taken, so reuse has to be asked for. The needle stops
  // before the file name, which is not given here.
  EXPECT_THAT(RenderOk("cli2Init"), HasSubstr("Write the context file "));
}

TEST(RepoStyleIndexerPrompt, NamesTheRepositoryInItsOpening) {
  EXPECT_THAT(RenderOk("repoStyleIndexer"), HasSubstr("for the repository . Write `GUIDELINES.md`"));
  EXPECT_THAT(RenderOk("repoStyleIndexer", OrderedJson{{"repoName", "acme/api"}}),
              HasSubstr("for the repository acme/api. Write"));
}

TEST(EnvironmentAutoGeneratePrompt, DefaultAndTaggedWording) {
  std::string bare = RenderOk("environmentAutoGenerate");
  EXPECT_THAT(bare, HasSubstr("Create or update the default environment"));
  EXPECT_THAT(bare, HasSubstr("Dockerfile at .vorlan/Dockerfile."));
  EXPECT_THAT(bare, HasSubstr("with tag \"default\""));
  EXPECT_THAT(bare, Not(HasSubstr("# Custom instructions")));
  EXPECT_THAT(bare, Not(HasSubstr("# Secrets already provided")));

  std::string gpu = RenderOk("environmentAutoGenerate", OrderedJson{{"tag", "gpu"}});
  EXPECT_THAT(gpu, HasSubstr("the environment with the tag \"gpu\""));
  // The phrase "default environment" must vanish from the whole text, so fixed wording may not use
  // it outside the untagged branch.
  EXPECT_THAT(gpu, Not(HasSubstr("default environment")));
  // The tag variable changes the wording about which environment is meant. The tag handed to
  // `vx_image_build` comes from buildTag and stays "default" until that is set too, so a caller
  // that wants both must pass both.
  EXPECT_THAT(gpu, HasSubstr("with tag \"default\""));

  std::string built = RenderOk("environmentAutoGenerate", OrderedJson{{"tag", "gpu"}, {"buildTag", "gpu"}});
  EXPECT_THAT(built, HasSubstr("with tag \"gpu\""));

  std::string custom = RenderOk("environmentAutoGenerate", OrderedJson{{"customInstructions", "Only the API."}});
  EXPECT_THAT(custom, HasSubstr("# Custom instructions"));
  EXPECT_THAT(custom, HasSubstr("narrow the validation"));
  EXPECT_THAT(custom, HasSubstr("\n\nOnly the API.\n"));
}

TEST(EnvironmentAutoGeneratePrompt, SecretsReachTheTextAsNamesOnly) {
  // Traced line by line: "# c" is a comment, "export A=1" gives A, "B='two'" gives B, "C" has no
  // "=" and is itself the name, "=x" has a blank name and "A=3" repeats A. What is left is A, B,
  // C.
  OrderedJson vars = {{"secrets", "# c\nexport A=1\nB='two'\nC\n=x\nA=3"}};
  std::string text = RenderOk("environmentAutoGenerate", vars);
  EXPECT_THAT(text, HasSubstr("# Secrets already provided"));
  EXPECT_THAT(text, HasSubstr("listed by name:\n\nA\nB\nC\n\nTheir values are already held by the application."));
  EXPECT_THAT(text, HasSubstr("never echo them"));
  // These are looked for in the whole prompt, so its fixed wording must not hold them either: a
  // sentence with "two" or "export" in it would fail here although no value got through.
  for (const char* value : {"A=1", "two", "A=3", "=x", "# c", "export"}) EXPECT_THAT(text, Not(HasSubstr(value)));

  // Text with nothing but comments and blanks, or not text at all, leaves
  // the section out.
  for (const OrderedJson& given : {OrderedJson("# only a comment\n\n   \n"), OrderedJson(nullptr),
                                   OrderedJson::array({"KEY=s3cr3t"}), OrderedJson{{"KEY", "s3cr3t"}}}) {
    // Four values in turn: comment-only text, null, an array and an object. The last two hold a
    // secret but are not text, so they must not be read for names, nor be printed by the template
    // as they are.
    std::string none = RenderOk("environmentAutoGenerate", OrderedJson{{"secrets", given}});
    EXPECT_THAT(none, Not(HasSubstr("# Secrets already provided"))) << base::DumpJSON(given);
    EXPECT_THAT(none, Not(HasSubstr("s3cr3t"))) << base::DumpJSON(given);
  }
}

TEST(EnvironmentAutoGeneratePrompt, SecretNames) {
  struct Case {
    // The third row shows the order of steps: the line is trimmed, "export " is dropped, and the
    // text up to the first "=" is " TOKEN ", which is trimmed again. The second "=" belongs to the
    // value, as in the URL row.
    const char* given;
    // Names are joined by a newline with none at the end, and no names give an empty string. A
    // repeat keeps the place of its first sight: X, Y, X, Y gives X and Y with one newline between
    // them.
    const char* names;
  } cases[] = {
      {"", ""},
      {"A=1", "A"},
      {"  export  TOKEN = s3cr=t  \r\n", "TOKEN"},
      {"# A=1\n\n\t\nB", "B"},
      {"=nameless\n  =  \nexport =v", ""},
      {"X=1\nY=2\nX=3\nexport Y=4", "X\nY"},
      {"URL=https://u:p@host/?a=b", "URL"},
      {"export", "export"},
      // Lines that are not a name, or whose "name" would carry a value.
      {"KEY: s3cr3t\nBearer abc.def\n9LIVES=1\ngh token=x\nOK_1.a-b=2", "OK_1.a-b"},
  };
  // "export =v" loses its prefix and is left with a blank name, but "export" alone has no space
  // after it, so nothing is dropped and the word itself is the name.
  for (const Case& c : cases) {
    // In the last row one line of five survives. "KEY: s3cr3t" has no "=", so the whole line is
    // the candidate and its colon and space rule it out; "Bearer abc.def" and "gh token" fail on
    // the space and "9LIVES" on the leading digit. Dots and hyphens are allowed after the first
    // character, hence OK_1.a-b.
    EXPECT_EQ(environmentAutoGenerate::SecretNames(c.given), c.names) << c.given;
  }
}

TEST(VxAutoGenerateImagePrompt, TellsTheModelToUseSecretNamesOnly) {
  std::string text = RenderOk("vxAutoGenerateImage");
  EXPECT_THAT(text, HasSubstr("pass them to `vx_image_build` by name only"));
  EXPECT_THAT(text, HasSubstr("never ask for them, echo them, or write them into the Dockerfile body"));
  // Start of the next search: each step must be found after the one before it. The numbers are
  // part of the needles, so inserting a step means renumbering here as well.
  size_t at = 0;
  for (const char* step : {"1. Explore", "2. Choose", "3. Write only", "4. Call `vx_image_build`",
                           "5. When the build succeeds", "6. On any failure", "7. Stop", "8. Summarise"}) {
    size_t found = text.find(step, at);
    EXPECT_NE(found, std::string::npos) << step;
    // A missing step leaves the position where it was, so the steps after it are still checked and
    // one gap gives one failure. Setting it to npos would make all later searches fail.
    if (found != std::string::npos) at = found;
  }
}

}  // namespace
}  // namespace vorlan::prompts
