// The system prompt's template variables and the runtime sections the agent
// appends to the rendered template. Both run on the turn loop's task and
// take no agent lock: the fields they read change only between turns.
#include <algorithm>

#include "agent/agent.h"
#include "agent/deferred_tools.h"
#include "base/gostr.h"
#include "projectstate/projectstate.h"
#include "tokenizer/tokenizer.h"

namespace vorlan::agent {
namespace {

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Linked project roots in first-seen order, each once.
class PathList {
 public:
  // False when the normalised path is empty or already listed.
  bool Add(std::string_view path) {
    // Comparing the normalised form makes two spellings of one root count as the same entry.
    std::string p = projectstate::NormalizeLinkedProjectPath(path);
    if (p.empty() || std::find(paths_.begin(), paths_.end(), p) != paths_.end()) return false;
    paths_.push_back(std::move(p));
    return true;
  }
  const std::vector<std::string>& Paths() const { return paths_; }

 private:
  std::vector<std::string> paths_;
};

}  // namespace

// Collects what the template branches on. Plan mode is tested first, so an agent in plan mode with
// inference mode "swarm" gets "plan", not "orchestrator".
base::OrderedJson Agent::systemPromptArgs() const {
  std::string mode = "default";
  if (planMode.Active()) {
    mode = "plan";
  } else if (inferenceMode == "swarm") {
    mode = "orchestrator";
  }
  // A set promptClock replaces the real one, so the date in the prompt can be fixed.
  const std::shared_ptr<base::Clock> clock = promptClock ? promptClock : base::RealClock();
  // The local calendar date: the first ten characters of the local RFC 3339
  // form are YYYY-MM-DD.
  const std::string date = base::FormatRFC3339(clock->Now(), /*utc=*/false).substr(0, 10);
  // disableIntermediateUpdates wins over both other conditions: with it on, even
  // forceOpenAIModelFlag leaves this false.
  const bool isOpenAI =
      !disableIntermediateUpdates && (tokenizer::IsOpenAIModel(model) || forceOpenAIModelFlag);

  base::OrderedJson args = base::OrderedJson::object();
  args["mode"] = mode;
  args["experienceMode"] = normalizeExperienceMode(experienceMode);
  args["allowExternalAccess"] = interactiveMode;
  args["currentDate"] = date;
  args["isOpenAIModel"] = isOpenAI;
  args["isAnthropicModel"] = model.starts_with("claude") || model.starts_with("anthropic");
  args["isKimiModel"] =
      model.starts_with("kimi") || model.starts_with("moonshot") || model.starts_with("vexil-bastion");
  args["includeMemoryTools"] = !trainingMode;
  args["includeVisualizerTool"] = visualizerEnabled;
  args["includeArtifactTool"] = artifactEnabled;
  return args;
}

// The names of the enabled servers, trimmed and sorted, so the prompt text doesn't depend on the
// order of the table. A missing configuration level gives an empty list.
std::vector<std::string> Agent::configuredMCPServerNames() const {
  std::vector<std::string> names;
  if (!cfg || !cfg->Properties || !cfg->Properties->MCP.Servers) return names;
  for (const auto& [name, server] : *cfg->Properties->MCP.Servers) {
    std::string trimmed = base::TrimSpace(name);
    if (trimmed.empty() || server.Disabled) continue;
    names.push_back(std::move(trimmed));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Appends the sections in a fixed order, each opening with a blank line and a bracketed title. A
// section whose input is blank is left out with its title, so with nothing to add the result
// equals base.
std::string Agent::systemPromptWithExtra(const std::string& base) const {
  std::string out = base;

  if (!blank(root)) {
    out += "\n\n[Workspace]\n";
    out += "Default working directory for file and terminal tools: " + root + "\n";
    const std::string projectRootTrimmed = base::TrimSpace(projectRoot);
    // The repository root is named only when it differs from the working directory: with root
    // /w/app and project root /w both appear, with /w for both only the first line does.
    if (!projectRootTrimmed.empty() && projectRootTrimmed != root) {
      out += "Git repository root for repo-wide operations: " + projectRootTrimmed + "\n";
    }
    out +=
        "When a tool supports relative paths or an omitted directory, resolve it from the default working "
        "directory above unless the user asks for a different location.";
  }

  if (!blank(extraContext)) {
    // With the source "wiki" the title becomes [Extra context from wiki].
    const std::string label = blank(extraContextSrc) ? "Extra context" : "Extra context from " + extraContextSrc;
    out += "\n\n[" + label + "]\n" + extraContext;
  }

  if (!blank(projectCustomInstructions)) {
    out += "\n\n[Project custom instructions]\n" + projectCustomInstructions;
  }

  if (appContext || !blank(root)) {
    PathList linked;
    // The app context's projects go in first, so they lead the list and a saved duplicate is
    // skipped.
    if (appContext) {
      for (const std::string& p : appContext->LinkedProjects()) linked.Add(p);
    }
    if (!blank(root)) {
      // A state that does not load only costs its section entries.
      if (auto state = projectstate::Load(base::TrimSpace(root))) {
        for (const std::string& p : state->LinkedProjects) {
          // A root known only from the saved state is also given to the app context, in its
          // normalised form: back() is the entry Add has just appended. Though the method is
          // const, the shared app context changes here.
          if (linked.Add(p) && appContext) appContext->AddLinkedProject(linked.Paths().back());
        }
      }
    }
    if (!linked.Paths().empty()) {
      out += "\n\n[Linked projects]\nYou are working across multiple repositories at once. Linked project roots:\n";
      for (const std::string& p : linked.Paths()) out += "- " + p + "\n";
    }
  }

  if (!blank(skillsHint)) out += "\n\n[Skills]\n" + skillsHint;

  // The hints serve only sessions that asked for native tool search on a model that lacks it;
  // there the model has to find the MCP tools through load_tools.
  if (nativeToolSearchEnabled && !modelSupportsNativeToolSearch(model)) {
    const std::vector<std::string> servers = configuredMCPServerNames();
    if (!servers.empty()) {
      out += "\n\n[MCP service hints]\nAvailable MCP integrations in this session:\n";
      for (const std::string& name : servers) out += "- " + name + "\n";
      out +=
          "\nIf the user asks about one of these services (or names it explicitly), call `load_tools` first with "
          "that service in the query before attempting any `mcp_*` tool.\n";
      out += "Examples:\n";
      out += "- load_tools(\"Slack messages with Tom\")\n";
      out += "- load_tools(\"GitHub PR review tools\")";
    }
  }
  return out;
}

// The disabled tools are read again from the agent's own configuration, not from the argument, and
// an unset list is passed on as an empty one.
void Agent::UpdateRepoConfig(std::shared_ptr<repoconfig::Config> config) {
  repoConfig = std::move(config);
  std::vector<std::string> disabled;
  if (cfg && cfg->Properties && cfg->Properties->Agent.DisabledTools) disabled = *cfg->Properties->Agent.DisabledTools;
  SetUserDisabledToolsFromConfig(std::move(disabled));
  // Passes the member, because the parameter was moved from above and is now null.
  if (lspManager) lspManager->UpdateRepoConfig(repoConfig);
}

}  // namespace vorlan::agent
