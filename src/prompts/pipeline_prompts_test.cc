// The daemon, environment, pipeline, evaluation, indexing and documentation
// entries: what each text must carry, and the branches of those that read
// variables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "prompts/environment_secrets.h"
#include "prompts/prompts.h"

namespace vorlan::prompts {
namespace {

using base::OrderedJson;
using ::testing::HasSubstr;
using ::testing::Not;

std::string RenderOk(std::string_view id, const OrderedJson* vars = nullptr) {
  auto text = Render(id, vars);
  EXPECT_TRUE(text) << id << ": " << text.error().Message();
  return text ? *text : std::string();
}
std::string RenderOk(std::string_view id, const OrderedJson& vars) { return RenderOk(id, &vars); }

// What each entry's text must hold when rendered with its defaults alone:
// headings, numbers, file names, tool names, and the JSON keys and enum
// values its answer must carry.
struct Binding {
  const char* id;
  std::vector<const char*> contents;
};

const std::vector<Binding>& Bindings() {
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
  };
  return kBindings;
}

TEST(PipelinePrompts, EachEntryCarriesItsBindingContents) {
  for (const Binding& b : Bindings()) {
    std::string text = RenderOk(b.id);
    for (const char* want : b.contents) EXPECT_THAT(text, HasSubstr(want)) << b.id;
  }
}

// Rendered as an agent's system prompt, these entries read none of the
// agent's variables, so the text is the one their defaults give.
TEST(PipelinePrompts, TheAgentsVariablesGiveTheSameText) {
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

TEST(EnvironmentAutoGeneratePrompt, DefaultAndTaggedWording) {
  std::string bare = RenderOk("environmentAutoGenerate");
  EXPECT_THAT(bare, HasSubstr("Create or update the default environment"));
  EXPECT_THAT(bare, HasSubstr("Dockerfile at .vorlan/Dockerfile."));
  EXPECT_THAT(bare, HasSubstr("with tag \"default\""));
  EXPECT_THAT(bare, Not(HasSubstr("# Custom instructions")));
  EXPECT_THAT(bare, Not(HasSubstr("# Secrets already provided")));

  std::string gpu = RenderOk("environmentAutoGenerate", OrderedJson{{"tag", "gpu"}});
  EXPECT_THAT(gpu, HasSubstr("the environment with the tag \"gpu\""));
  EXPECT_THAT(gpu, Not(HasSubstr("default environment")));
  EXPECT_THAT(gpu, HasSubstr("with tag \"default\""));

  std::string built = RenderOk("environmentAutoGenerate", OrderedJson{{"tag", "gpu"}, {"buildTag", "gpu"}});
  EXPECT_THAT(built, HasSubstr("with tag \"gpu\""));

  std::string custom = RenderOk("environmentAutoGenerate", OrderedJson{{"customInstructions", "Only the API."}});
  EXPECT_THAT(custom, HasSubstr("# Custom instructions"));
  EXPECT_THAT(custom, HasSubstr("narrow the validation"));
  EXPECT_THAT(custom, HasSubstr("\n\nOnly the API.\n"));
}

TEST(EnvironmentAutoGeneratePrompt, SecretsReachTheTextAsNamesOnly) {
  OrderedJson vars = {{"secrets", "# c\nexport A=1\nB='two'\nC\n=x\nA=3"}};
  std::string text = RenderOk("environmentAutoGenerate", vars);
  EXPECT_THAT(text, HasSubstr("# Secrets already provided"));
  EXPECT_THAT(text, HasSubstr("listed by name:\n\nA\nB\nC\n\nTheir values are already held by the application."));
  EXPECT_THAT(text, HasSubstr("never echo them"));
  for (const char* value : {"A=1", "two", "A=3", "=x", "# c", "export"}) EXPECT_THAT(text, Not(HasSubstr(value)));

  // Text with nothing but comments and blanks, or not text at all, leaves
  // the section out.
  for (const OrderedJson& given : {OrderedJson("# only a comment\n\n   \n"), OrderedJson(nullptr),
                                   OrderedJson::array({"KEY=s3cr3t"}), OrderedJson{{"KEY", "s3cr3t"}}}) {
    std::string none = RenderOk("environmentAutoGenerate", OrderedJson{{"secrets", given}});
    EXPECT_THAT(none, Not(HasSubstr("# Secrets already provided"))) << base::DumpJSON(given);
    EXPECT_THAT(none, Not(HasSubstr("s3cr3t"))) << base::DumpJSON(given);
  }
}

TEST(EnvironmentAutoGeneratePrompt, SecretNames) {
  struct Case {
    const char* given;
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
  };
  for (const Case& c : cases) {
    EXPECT_EQ(environmentAutoGenerate::SecretNames(c.given), c.names) << c.given;
  }
}

TEST(VxAutoGenerateImagePrompt, TellsTheModelToUseSecretNamesOnly) {
  std::string text = RenderOk("vxAutoGenerateImage");
  EXPECT_THAT(text, HasSubstr("pass them to `vx_image_build` by name only"));
  EXPECT_THAT(text, HasSubstr("never ask for them, echo them, or write them into the Dockerfile body"));
  size_t at = 0;
  for (const char* step : {"1. Explore", "2. Choose", "3. Write only", "4. Call `vx_image_build`",
                           "5. When the build succeeds", "6. On any failure", "7. Stop", "8. Summarise"}) {
    size_t found = text.find(step, at);
    EXPECT_NE(found, std::string::npos) << step;
    if (found != std::string::npos) at = found;
  }
}

}  // namespace
}  // namespace vorlan::prompts
