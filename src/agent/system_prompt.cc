// The system prompt's template variables and the runtime sections appended
// to the rendered template.
#include "agent/system_prompt.h"

#include <algorithm>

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
    // Normalising comes before the comparison, so two spellings that reduce to the same path count
    // as one entry. The search is linear over a vector because the list has to keep the order of
    // first insertion, in which it is printed.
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

SystemPrompt::SystemPrompt(SystemPromptHost host) : host_(std::move(host)) {}

void SystemPrompt::SetExtraContext(std::string text, std::string source) {
  extraContext_ = std::move(text);
  extraContextSrc_ = std::move(source);
}

void SystemPrompt::SetProjectCustomInstructions(std::string text) { projectCustomInstructions_ = std::move(text); }

void SystemPrompt::SetSkills(std::vector<Skill> index, std::string hint) {
  skillsIndex_ = std::move(index);
  skillsHint_ = std::move(hint);
}

void SystemPrompt::SetOverride(std::string text) { override_ = std::move(text); }

void SystemPrompt::SetClock(std::shared_ptr<base::Clock> clock) { clock_ = std::move(clock); }

base::OrderedJson SystemPrompt::systemPromptArgs() const {
  // One snapshot feeds the whole table, so all variables describe the same moment; `model` is a
  // reference into it and must not outlive `s`.
  const PromptSession s = host_.session();
  const std::string& model = s.model;
  std::string mode = "default";
  // Plan mode is tested first and therefore wins when swarm is on too. The swarm comparison is
  // exact: "Swarm" leaves the mode at "default".
  if (s.inPlanMode) {
    mode = "plan";
  } else if (s.inferenceMode == "swarm") {
    mode = "orchestrator";
  }
  const std::shared_ptr<base::Clock> clock = clock_ ? clock_ : base::RealClock();
  // The local calendar date: the first ten characters of the local RFC 3339
  // form are YYYY-MM-DD.
  const std::string date = base::FormatRFC3339(clock->Now(), /*utc=*/false).substr(0, 10);
  // Disabled intermediate updates override both the tokenizer's answer and the force flag, so this
  // variable can be false for a real OpenAI model.
  const bool isOpenAI =
      !s.disableIntermediateUpdates && (tokenizer::IsOpenAIModel(model) || forceOpenAIModel_);

  base::OrderedJson args = base::OrderedJson::object();
  args["mode"] = mode;
  args["experienceMode"] = normalizeExperienceMode(s.experienceMode);
  args["allowExternalAccess"] = s.interactiveMode;
  args["currentDate"] = date;
  args["isOpenAIModel"] = isOpenAI;
  // The prefix tests are case-sensitive and independent of the OpenAI flag, so one model can set
  // two flags: "anthropic/claude" with the force flag on counts as both.
  args["isAnthropicModel"] = model.starts_with("claude") || model.starts_with("anthropic");
  args["isKimiModel"] =
      model.starts_with("kimi") || model.starts_with("moonshot") || model.starts_with("vexil-bastion");
  args["includeMemoryTools"] = !s.trainingMode;
  args["includeVisualizerTool"] = s.visualizerEnabled;
  args["includeArtifactTool"] = s.artifactEnabled;
  return args;
}

std::vector<std::string> SystemPrompt::configuredMCPServerNames() const {
  const std::shared_ptr<config::Config> cfg = host_.session().cfg;
  std::vector<std::string> names;
  if (!cfg || !cfg->Properties || !cfg->Properties->MCP.Servers) return names;
  for (const auto& [name, server] : *cfg->Properties->MCP.Servers) {
    std::string trimmed = base::TrimSpace(name);
    if (trimmed.empty() || server.Disabled) continue;
    names.push_back(std::move(trimmed));
  }
  // Sorting has to follow the trimming: the key " slack " sorts before "github" because of its
  // leading space, but "slack" belongs after it.
  std::sort(names.begin(), names.end());
  return names;
}

// Each section brings its own leading blank line and is skipped when its input is blank, so with
// nothing set the result equals `base`. The method is const, yet a render can change the app
// context, which it reaches through a shared pointer.
std::string SystemPrompt::systemPromptWithExtra(const std::string& base) const {
  const PromptSession s = host_.session();
  const std::string& root = s.root;
  const context::AppContextPtr& appContext = s.appContext;
  std::string out = base;

  if (!blank(root)) {
    out += "\n\n[Workspace]\n";
    out += "Default working directory for file and terminal tools: " + root + "\n";
    const std::string projectRootTrimmed = base::TrimSpace(s.projectRoot);
    if (!projectRootTrimmed.empty() && projectRootTrimmed != root) {
      out += "Git repository root for repo-wide operations: " + projectRootTrimmed + "\n";
    }
    out +=
        "When a tool supports relative paths or an omitted directory, resolve it from the default working "
        "directory above unless the user asks for a different location.";
  }

  if (!blank(extraContext_)) {
    // Blankness is judged on trimmed text, but source and text are printed as stored, with their
    // surrounding spaces.
    const std::string label = blank(extraContextSrc_) ? "Extra context" : "Extra context from " + extraContextSrc_;
    out += "\n\n[" + label + "]\n" + extraContext_;
  }

  if (!blank(projectCustomInstructions_)) {
    out += "\n\n[Project custom instructions]\n" + projectCustomInstructions_;
  }

  if (appContext || !blank(root)) {
    PathList linked;
    if (appContext) {
      // The app context goes first, so its projects lead the list and a path repeated in the
      // project state is the one rejected.
      for (const std::string& p : appContext->LinkedProjects()) linked.Add(p);
    }
    if (!blank(root)) {
      // A state that does not load only costs its section entries.
      if (auto state = projectstate::Load(base::TrimSpace(root))) {
        for (const std::string& p : state->LinkedProjects) {
          // `Add` answers true only for a path not listed yet, so the app context is handed just
          // the projects it lacks, in the normalised form at the end of the list. A later render
          // then finds them in the context and adds nothing.
          if (linked.Add(p) && appContext) appContext->AddLinkedProject(linked.Paths().back());
        }
      }
    }
    if (!linked.Paths().empty()) {
      out += "\n\n[Linked projects]\nYou are working across multiple repositories at once. Linked project roots:\n";
      for (const std::string& p : linked.Paths()) out += "- " + p + "\n";
    }
  }

  if (!blank(skillsHint_)) out += "\n\n[Skills]\n" + skillsHint_;

  // The hints point the model to `load_tools`, so they appear only when the search switch is on
  // and the model has no native search of its own.
  if (s.nativeToolSearchEnabled && !modelSupportsNativeToolSearch(s.model)) {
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

}  // namespace vorlan::agent
