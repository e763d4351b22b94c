// Skills: folders holding a SKILL.md (YAML front matter with a name and a
// one-line description, then Markdown instructions). Discovery finds the
// skills of a working folder, FormatIndex renders the index the agent puts
// into its system prompt, and ApplyInvocations appends the instructions of
// every "$name" a prompt invokes. Installation is install.h.
//
// Roots, in order: with a topmost repository configuration folder <cfg>, the
// "skills" folder of its project data folder, <cfg>/.vorlan/skills and every
// .agents/skills up to three levels below <cfg> ("REPO"); then the skills
// home's "skills" folder ("USER"). The skills home is $VORLAN_HOME, else
// ~/.vorlan; its config.toml may switch skills off by folder.
//
// Threads: no shared state; every function may run on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vorlan::skills {

// Where a skill was found.
inline constexpr std::string_view kScopeRepo = "REPO";
inline constexpr std::string_view kScopeUser = "USER";

// agents/openai.yaml of a skill folder, all values text.
struct OpenAIToolDependency {
  std::string Type, Value, Description, Transport, URL;
};
struct OpenAIConfig {
  struct Interface {
    std::string DisplayName, ShortDescription, IconSmall, IconLarge, BrandColor, DefaultPrompt;
  } Interface;
  struct Dependencies {
    std::vector<OpenAIToolDependency> Tools;
  } Dependencies;
};

struct Skill {
  std::string Name;
  std::string Description;
  std::string Dir;  // absolute; the target of a linked folder
  std::string SkillMDPath;
  std::string Scope;  // kScopeRepo or kScopeUser
  std::optional<OpenAIConfig> UI;
};

struct Diagnostic {
  std::string Path;  // the root or the SKILL.md concerned
  base::Error Err;
};

struct DiscoveryResult {
  std::vector<Skill> Skills;
  std::vector<Diagnostic> Diagnostics;

  // Stable sort by Scope, Name, Dir (bytes); returns *this.
  DiscoveryResult& Sorted();
};

// The skills of folder (trimmed; blank is the working folder). Never fails.
DiscoveryResult Discover(std::string_view folder);

// The prompt index; limits <= 0 mean 50 entries and 4000 bytes.
std::string FormatIndex(const std::vector<Skill>& skills, int max_entries, int max_chars);

struct ParsedSkill {
  std::string Name;
  std::string Description;
  base::Json Frontmatter;  // the YAML map; scalars as text
  std::string Body;
};
// The SKILL.md format: "missing YAML frontmatter", "frontmatter not
// terminated", "parse YAML frontmatter: …", "missing frontmatter.name",
// "missing frontmatter.description".
base::Result<ParsedSkill> ParseSkillMarkdown(std::string_view data);
// The single-line and length rules of discovery.
base::Result<void> ValidateFrontmatter(std::string_view name, std::string_view description);
// agents/openai.yaml when it holds a display name, a default prompt or tool
// dependencies.
std::optional<OpenAIConfig> LoadOpenAIConfig(const std::string& dir);

// Per-folder switches from the skills home's config.toml.
struct SkillEnablement {
  std::vector<std::pair<std::string, bool>> byPath;  // cleaned folder → enabled
  bool EnabledFor(std::string_view listed, std::string_view resolved) const;
};
// The skills home, or empty when there is none.
std::string SkillsHome();
std::optional<SkillEnablement> LoadSkillEnablement();
// The line-based reading used when config.toml is not valid TOML.
std::optional<SkillEnablement> ParseSkillConfigFallback(std::string_view data);

// ---- invocation ----

struct AppliedInvocation {
  skills::Skill Skill;
  std::string Body;
};

// The "$name" tokens of prompt, each once, in order of first appearance.
std::vector<std::string> ExtractInvokedSkillNames(std::string_view prompt);
base::Result<std::string> LoadSkillBody(const Skill& skill);

struct InvocationResult {
  std::string Prompt;
  std::vector<AppliedInvocation> Applied;
};
// On a load error the prompt comes back as passed, with what was applied and
// the error.
struct InvocationOutcome {
  InvocationResult Result;
  std::optional<base::Error> Err;
};
InvocationOutcome ApplyInvocations(std::string_view prompt, const std::vector<Skill>& skills);
std::string BuildInvokedSkillsAppendix(const std::vector<AppliedInvocation>& applied);

// dir relative to base when it lies inside it, else dir (trimmed).
std::string RelativeSkillDir(std::string_view base, std::string_view dir);

}  // namespace vorlan::skills
