// The system prompt: its inputs and its composition. SystemPrompt keeps
// what the agent's options and New give the prompt (the extra context and
// its source, the project's custom instructions, the skills index and its
// hint, an override of the whole prompt, the OpenAI-model switch and the
// clock the date is read from), and builds from them, and from the session
// it describes, the template variables of the catalogue's prompts and the
// runtime sections appended to the rendered text (workspace, extra
// context, project instructions, linked projects, skills, MCP service
// hints).
//
// What it describes of the session it reads through SystemPromptHost at
// each render (PromptSession: modes, model, roots, the app context, the
// configuration); the agent fills it from its own fields.
//
// Threads: no lock and no thread of its own. The inputs are set while the
// agent is being built or between runs, and the prompt is composed on the
// task that owns the turn loop, so nothing changes beside a render.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/events/seams_startup.h"
#include "base/clock.h"
#include "base/json.h"
#include "config/config.h"
#include "context/context.h"

namespace vorlan::agent {

// "workflow" for that word in any case, else "developer".
std::string normalizeExperienceMode(std::string_view mode);

// The session as its system prompt describes it.
struct PromptSession {
  bool inPlanMode = false;
  std::string inferenceMode;
  std::string model;
  std::string experienceMode;
  bool interactiveMode = false;
  bool trainingMode = false;
  bool disableIntermediateUpdates = false;
  bool visualizerEnabled = false;
  bool artifactEnabled = false;
  std::string root;
  std::string projectRoot;
  // Linked projects are read from it and the project state's added to it.
  context::AppContextPtr appContext;
  // Its MCP server table names the service hints.
  std::shared_ptr<config::Config> cfg;
  bool nativeToolSearchEnabled = false;
};

struct SystemPromptHost {
  // Read at each render.
  std::function<PromptSession()> session;
};

class SystemPrompt {
 public:
  explicit SystemPrompt(SystemPromptHost host);
  SystemPrompt(const SystemPrompt&) = delete;
  SystemPrompt& operator=(const SystemPrompt&) = delete;

  // The ten template variables of the system prompt.
  base::OrderedJson systemPromptArgs() const;
  // base with the runtime sections appended; adds the project state's new
  // linked projects to the app context.
  std::string systemPromptWithExtra(const std::string& base) const;
  // The enabled MCP servers of the configuration, trimmed and sorted.
  std::vector<std::string> configuredMCPServerNames() const;

  // (extraContext, extraContextSrc).
  std::pair<std::string, std::string> ExtraContext() const { return {extraContext_, extraContextSrc_}; }
  void SetExtraContext(std::string text, std::string source);
  void SetProjectCustomInstructions(std::string text);
  // The skills New found and their index for the prompt's skills section.
  void SetSkills(std::vector<Skill> index, std::string hint);
  const std::vector<Skill>& SkillsIndex() const { return skillsIndex_; }
  // A text sent in place of the rendered prompt; "" for none.
  void SetOverride(std::string text);
  const std::string& Override() const { return override_; }
  // Counts the model as an OpenAI one for the template (unless intermediate
  // updates are off).
  void SetForceOpenAIModelFlag(bool on) { forceOpenAIModel_ = on; }
  // The clock "currentDate" is read from; null: the real clock.
  void SetClock(std::shared_ptr<base::Clock> clock);

 private:
  const SystemPromptHost host_;
  std::string extraContext_;
  std::string extraContextSrc_;
  std::string projectCustomInstructions_;
  std::vector<Skill> skillsIndex_;
  std::string skillsHint_;
  std::string override_;
  bool forceOpenAIModel_ = false;
  std::shared_ptr<base::Clock> clock_;
};

}  // namespace vorlan::agent
