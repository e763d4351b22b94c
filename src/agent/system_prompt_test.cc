/*
 * Checks the composed system prompt and its template variables on a real agent built over a
 * temporary home. The fixture clears the prompt inputs, so a test starts from the bare base text
 * and turns on just the sections it is about. Longer outputs are compared with golden files, short
 * ones and unchanged prompts directly. Rendering has a side effect on the app context, so the
 * linked-project test renders first and inspects the context afterwards. The last tests leave the
 * fixture's agent aside: the variable table builds an agent per case, and the repository-config
 * test attaches a recording language-server manager.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "agent/defaults/defaults.h"
#include "agent/agent_testing.h"
#include "agent/session_controls_testing.h"
#include "agent/workspace_roots_testing.h"
#include "context/context.h"
#include "lsp/lsp.h"
#include "projectstate/projectstate.h"

namespace vorlan::agent {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

// Ends without a newline, so the golden files show exactly the separators the sections add
// themselves.
constexpr const char* kBase = "You are the agent.\nBe brief.";

std::string goldenPath(const std::string& name) {
  return std::string(VORLAN_TEST_SOURCE_DIR) + "/testdata/system_prompt/" + name + ".txt";
}

// Compares text with the golden file byte for byte; VORLAN_UPDATE_GOLDEN=1
// rewrites the file instead.
void expectGolden(const std::string& name, const std::string& text) {
  const std::string path = goldenPath(name);
  // Update mode returns before any comparison, so such a run accepts whatever was rendered; the
  // new files need reading, and a normal run proves them. Both streams are binary so that no
  // platform translates line endings.
  if (const char* update = std::getenv("VORLAN_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  // A fatal assertion in a helper returns from the helper alone: the calling test goes on with its
  // remaining steps after a missing file.
  ASSERT_TRUE(in) << "missing golden file " << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(text, want.str()) << "golden " << name;
}

class SystemPromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent = New(home.Workspace(), home.Load(), {WithSkipMCP(true)});
    // Fixed paths so the golden files do not depend on the temp folder; the
    // sections only print them (and look up their project state).
    SC::appContext(*agent) = nullptr;
    // With both roots empty and no app context, neither the workspace section nor the
    // linked-projects section can appear until a test sets one of them.
    WorkspaceRootsTestAccess::root(agent->Roots()) = "";
    WorkspaceRootsTestAccess::projectRoot(agent->Roots()) = "";
    agent->Prompt().SetExtraContext("", "");
    skillsHint("");
    // Keeps the service hints out of every golden file whose test does not ask for them, whatever
    // model the agent starts with.
    agent->Tools().SetNativeToolSearchEnabled(false);
  }
  std::string prompt() { return agent->Prompt().systemPromptWithExtra(kBase); }
  // The skills section's text, the index New found kept.
  void skillsHint(std::string hint) { agent->Prompt().SetSkills(agent->Prompt().SkillsIndex(), std::move(hint)); }
  // Writes into the configuration object the agent already holds. The next render sees it, because
  // the session is read anew each time; `Properties` must not be null here.
  void setMCPServers(config::MCPServerMap servers) { SC::cfg(*agent)->Properties->MCP.Servers = std::move(servers); }

  // Declared before the agent so that it is destroyed after it: members go in reverse order, and
  // the agent was built on this home's workspace.
  FakeHome home;
  AgentPtr agent;
};

TEST_F(SystemPromptTest, EmptyRootWithoutAppContextKeepsTheBaseText) { EXPECT_EQ(prompt(), kBase); }

TEST_F(SystemPromptTest, WorkspaceWithADifferentProjectRoot) {
  WorkspaceRootsTestAccess::root(agent->Roots()) = "/srv/golden/app/sub";
  // The padding shows that the project root is trimmed before it is compared and printed.
  WorkspaceRootsTestAccess::projectRoot(agent->Roots()) = "  /srv/golden/app  ";
  expectGolden("workspace_project_root", prompt());

  // The same root, or a blank one, names no repository root.
  WorkspaceRootsTestAccess::projectRoot(agent->Roots()) = "/srv/golden/app/sub";
  // Kept as the reference for the blank case, so one golden file covers both ways of having no
  // separate repository root.
  const std::string same = prompt();
  WorkspaceRootsTestAccess::projectRoot(agent->Roots()) = "   ";
  EXPECT_EQ(prompt(), same);
  EXPECT_EQ(same.find("Git repository root"), std::string::npos);
  expectGolden("workspace", same);
}

TEST_F(SystemPromptTest, ExtraContextLabels) {
  agent->Prompt().SetExtraContext("Use tabs.\nRun make check.\n", "   ");
  expectGolden("extra_context_blank_source", prompt());
  agent->Prompt().SetExtraContext("Use tabs.\nRun make check.\n", " docs/AGENTS.md ");  // printed as stored
  expectGolden("extra_context_with_source", prompt());
  // Whitespace alone counts as no extra context, and a source without text must not leave an empty
  // labelled section behind.
  agent->Prompt().SetExtraContext(" \n ", " docs/AGENTS.md ");
  EXPECT_EQ(prompt(), kBase);
}

TEST_F(SystemPromptTest, LinkedProjectsFromAppContextThenProjectState) {
  const std::string root = "/srv/golden/app";
  projectstate::ProjectState state;
  // Three cases in one list: a new path with spaces and a trailing slash, a path the app context
  // will already have, and a blank entry to be dropped.
  state.LinkedProjects = {" /srv/golden/lib-c/ ", "/srv/golden/lib-a", "  "};
  // Has to precede the render, which loads the state by this same root.
  ASSERT_TRUE(projectstate::Save(root, state));

  auto app = context::NewContext();
  app->AddLinkedProject("/srv/golden/lib-b");
  // The trailing slash differs from the state's spelling on purpose; the two must still be
  // recognised as one project.
  app->AddLinkedProject("/srv/golden/lib-a/");
  SC::appContext(*agent) = app;
  WorkspaceRootsTestAccess::root(agent->Roots()) = root;
  // The render is also the action under test: it merges the state's projects into `app`, so the
  // expectations below hold only after it.
  expectGolden("linked_projects", prompt());

  // The state's new project joined the session; the duplicate did not repeat.
  EXPECT_THAT(app->LinkedProjects(), ElementsAre("/srv/golden/lib-b", "/srv/golden/lib-a", "/srv/golden/lib-c"));
  // Linking a project also opens its folder to the session, including paths beneath it. A project
  // merged from the state therefore widens what the session may access.
  EXPECT_THAT(app->SessionAllowedFolders(), Contains("/srv/golden/lib-c"));
  EXPECT_TRUE(app->IsPathAllowedBySession("/srv/golden/lib-c/src/x.go"));
}

TEST_F(SystemPromptTest, LinkedProjectsFromTheStateAloneWithoutAppContext) {
  const std::string root = "/srv/golden/solo";
  projectstate::ProjectState state;
  state.LinkedProjects = {"/srv/golden/lib-a"};
  ASSERT_TRUE(projectstate::Save(root, state));
  WorkspaceRootsTestAccess::root(agent->Roots()) = root;
  // Only the end is compared, because the workspace section comes first. The list closes with a
  // newline of its own.
  EXPECT_TRUE(prompt().ends_with(
      "\n\n[Linked projects]\nYou are working across multiple repositories at once. Linked project roots:\n"
      "- /srv/golden/lib-a\n"));
}

TEST_F(SystemPromptTest, Skills) {
  skillsHint("- deploy: ship the site (~/.vorlan/skills/deploy/SKILL.md)");
  expectGolden("skills", prompt());
}

TEST_F(SystemPromptTest, MCPServiceHints) {
  config::MCPServerMap servers;
  // Each entry exercises one rule: " slack " is trimmed, "jira" is configured but disabled, and
  // the blank name is dropped. Out of four servers, "github" and "slack" remain.
  servers[" slack "] = config::MCPServerConfig{};
  servers["github"] = config::MCPServerConfig{};
  servers["jira"] = config::MCPServerConfig{};
  servers["jira"].Disabled = true;
  servers["  "] = config::MCPServerConfig{};
  setMCPServers(servers);
  agent->Tools().SetNativeToolSearchEnabled(true);
  // The hints depend on the model as well as on the switch, so the test names one without native
  // tool search.
  SC::model(*agent) = "claude-haiku-4-5";
  EXPECT_THAT(agent->Prompt().configuredMCPServerNames(), ElementsAre("github", "slack"));
  expectGolden("mcp_hints", prompt());

  // Native tool search finds them itself; and without the switch nothing.
  SC::model(*agent) = "gpt-5.4";
  EXPECT_EQ(prompt(), kBase);
  // Goes back to the model that did get hints, so that the switch is the only thing left to
  // explain their absence.
  SC::model(*agent) = "claude-haiku-4-5";
  agent->Tools().SetNativeToolSearchEnabled(false);
  EXPECT_EQ(prompt(), kBase);
}

TEST_F(SystemPromptTest, AllSectionsInOrder) {
  const std::string root = "/srv/golden/all";
  projectstate::ProjectState state;
  state.LinkedProjects = {"/srv/golden/lib-z"};
  ASSERT_TRUE(projectstate::Save(root, state));
  WorkspaceRootsTestAccess::root(agent->Roots()) = root;
  // A parent of the root rather than the root itself, so that the repository line is part of the
  // golden text too.
  WorkspaceRootsTestAccess::projectRoot(agent->Roots()) = "/srv/golden";
  agent->Prompt().SetExtraContext("Extra words.", "notes.md");
  // The context starts empty, so "/srv/golden/lib-z" can reach the list only through the saved
  // state.
  SC::appContext(*agent) = context::NewContext();
  skillsHint("- review: read the diff");
  config::MCPServerMap servers;
  servers["linear"] = config::MCPServerConfig{};
  setMCPServers(servers);
  agent->Tools().SetNativeToolSearchEnabled(true);
  SC::model(*agent) = "kimi-k2.5";
  expectGolden("all_sections", prompt());
}

TEST(ExperienceMode, Normalises) {
  // Surrounding whitespace and case are ignored, but the whole word must match: an inner space or
  // a plural "s" falls back to "developer".
  for (const char* workflow : {"workflow", " WorkFlow ", "\tWORKFLOW\n"}) {
    EXPECT_EQ(normalizeExperienceMode(workflow), "workflow") << workflow;
  }
  for (const char* developer : {"", "developer", "work flow", "workflows", "x"}) {
    EXPECT_EQ(normalizeExperienceMode(developer), "developer") << developer;
  }
}

TEST_F(SystemPromptTest, TemplateVariables) {
  using namespace std::chrono;
  // Noon UTC is the same calendar day in every zone within twelve hours.
  const auto clock = std::make_shared<base::FakeClock>(sys_days{2026y / March / 4} + 12h);
  struct Case {
    const char* name;
    std::function<void(Agent&)> set;
    // Compared as a string, so the order of the keys counts: moving an assignment in
    // `systemPromptArgs` fails every case even if the values are right.
    std::string want;  // the compact JSON of the table
  } cases[] = {
      {"defaults",
       [](Agent& x) { SC::model(x) = "claude-sonnet-4-6"; },
       R"({"mode":"default","experienceMode":"developer","allowExternalAccess":false,"currentDate":"2026-03-04","isOpenAIModel":false,"isAnthropicModel":true,"isKimiModel":false,"includeMemoryTools":true,"includeVisualizerTool":false,"includeArtifactTool":false})"},
      {"plan beats swarm",
       [](Agent& x) {
         // Both modes are on at once, since the case is about precedence. It also passes a padded,
         // mixed-case experience mode, which must come out as "workflow".
         PlanModeTestAccess::active(x.Plan()) = true;
         SC::inferenceMode(x) = "swarm";
         SC::model(x) = "gpt-5.4";
         SC::experienceMode(x) = " Workflow ";
       },
       R"({"mode":"plan","experienceMode":"workflow","allowExternalAccess":false,"currentDate":"2026-03-04","isOpenAIModel":true,"isAnthropicModel":false,"isKimiModel":false,"includeMemoryTools":true,"includeVisualizerTool":false,"includeArtifactTool":false})"},
      {"swarm orchestrates",
       [](Agent& x) {
         SC::inferenceMode(x) = "swarm";
         SC::model(x) = "kimi-k2.5";
         SC::interactiveMode(x) = true;
       },
       R"({"mode":"orchestrator","experienceMode":"developer","allowExternalAccess":true,"currentDate":"2026-03-04","isOpenAIModel":false,"isAnthropicModel":false,"isKimiModel":true,"includeMemoryTools":true,"includeVisualizerTool":false,"includeArtifactTool":false})"},
      {"swarm only exactly",
       [](Agent& x) {
         // The capital letter is the point: the mode comparison does not fold case, so this agent
         // stays in "default".
         SC::inferenceMode(x) = "Swarm";
         SC::model(x) = "vexil-bastion";
       },
       // vexil names an OpenAI model to the tokenizer as well.
       R"({"mode":"default","experienceMode":"developer","allowExternalAccess":false,"currentDate":"2026-03-04","isOpenAIModel":true,"isAnthropicModel":false,"isKimiModel":true,"includeMemoryTools":true,"includeVisualizerTool":false,"includeArtifactTool":false})"},
      {"force flag",
       [](Agent& x) {
         // The force flag adds to the model's own family instead of replacing it, hence two true
         // flags in the expected table.
         SC::model(x) = "anthropic/claude";
         x.Prompt().SetForceOpenAIModelFlag(true);
       },
       R"({"mode":"default","experienceMode":"developer","allowExternalAccess":false,"currentDate":"2026-03-04","isOpenAIModel":true,"isAnthropicModel":true,"isKimiModel":false,"includeMemoryTools":true,"includeVisualizerTool":false,"includeArtifactTool":false})"},
      {"intermediate updates off beat the force flag",
       [](Agent& x) {
         // Both reasons for counting as an OpenAI model are present, the name and the flag, and
         // the disabled updates still turn the variable off.
         SC::model(x) = "gpt-5";
         x.Prompt().SetForceOpenAIModelFlag(true);
         SC::disableIntermediateUpdates(x) = true;
       },
       R"({"mode":"default","experienceMode":"developer","allowExternalAccess":false,"currentDate":"2026-03-04","isOpenAIModel":false,"isAnthropicModel":false,"isKimiModel":false,"includeMemoryTools":true,"includeVisualizerTool":false,"includeArtifactTool":false})"},
      {"training, visualizer, artifact; case-sensitive prefixes",
       [](Agent& x) {
         // Misses both families: "Claude" fails on its capital letter, and "Kimi" is not at the
         // start.
         SC::model(x) = "Claude-Kimi";
         SC::trainingMode(x) = true;
         SC::visualizerEnabled(x) = true;
         SC::artifactEnabled(x) = true;
       },
       R"({"mode":"default","experienceMode":"developer","allowExternalAccess":false,"currentDate":"2026-03-04","isOpenAIModel":false,"isAnthropicModel":false,"isKimiModel":false,"includeMemoryTools":false,"includeVisualizerTool":true,"includeArtifactTool":true})"},
  };
  for (const auto& c : cases) {
    // A fresh home and agent for each case, so nothing a setter changes carries over to the next
    // one.
    FakeHome caseHome;
    auto x = New(caseHome.Workspace(), caseHome.Load(), {WithSkipMCP(true)});
    x->Prompt().SetClock(clock);
    // This baseline must come before `c.set`, which overrides it. It frees the expected tables
    // from whatever modes a new agent starts with.
    PlanModeTestAccess::active(x->Plan()) = false;
    SC::inferenceMode(*x) = "";
    SC::experienceMode(*x) = "";
    SC::interactiveMode(*x) = false;
    SC::trainingMode(*x) = false;
    c.set(*x);
    EXPECT_EQ(x->Prompt().systemPromptArgs().dump(), c.want) << c.name;
  }
}

TEST_F(SystemPromptTest, UpdateRepoConfigReappliesDisabledToolsAndTellsTheManager) {
  // Written before `home.Load()` so that the agent is built with these disabled tools; the blank
  // entry is there to be dropped.
  home.ConfigToml("[agent]\ndisabled_tools = [\"grep\", \"  \", \"read_file\"]\n");
  auto manager = std::make_shared<lsp::RecordingManager>(home.Workspace(), nullptr);
  auto withConfig = New(home.Workspace(), home.Load(), {WithSkipMCP(true), WithSharedLSPManager(manager)});
  ASSERT_EQ(withConfig->LSP().Manager(), manager);
  // Building the agent may already have recorded calls, so the test counts from here instead of
  // expecting an absolute number.
  const size_t callsBefore = manager->Calls().size();

  auto repo = std::make_shared<repoconfig::Config>();
  repo->Root = home.Workspace();
  withConfig->UpdateRepoConfig(repo);
  EXPECT_EQ(SC::repoConfig(*withConfig), repo);
  // The new repository config sets only its root, so the disabled tools expected are still those
  // of the user's file, minus the blank one.
  EXPECT_EQ(AgentTestPeer(withConfig).UserDisabledTools(), (std::set<std::string>{"grep", "read_file"}));
  // Exactly one more call: the manager must be told of the update once, and is then checked to
  // hold the same config object.
  ASSERT_EQ(manager->Calls().size(), callsBefore + 1);
  EXPECT_EQ(manager->Calls().back(), "UpdateRepoConfig");
  EXPECT_EQ(manager->RepoConfig(), repo);
}

}  // namespace
}  // namespace vorlan::agent
