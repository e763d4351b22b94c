// The getters of Config: defaults and normalisation of every setting.
#include <algorithm>
#include <array>

#include "base/gostr.h"
#include "buildsettings/buildsettings.h"
#include "config/config.h"
#include "config/text.h"

namespace vorlan::config {
namespace {

using base::TrimSpace;

// AgentModel uses this value twice: in place of a blank setting, and as the fallback it hands to
// resolveAllowedModel.
constexpr std::string_view kDefaultAgentModel = "gpt-5.4";

// Folds two cases into one null result: no Config at all, and a Config whose Properties were
// reset. The pointer is borrowed from cfg->Properties and must not be kept beyond it.
const VorlanCliConfig* P(const Config* cfg) {
  return cfg != nullptr && cfg->Properties ? cfg->Properties.get() : nullptr;
}

// An optional switch: its value when set, else the getter's default.
bool boolConfigValue(const Config* cfg, std::optional<bool> EngineConfig::*field, bool def) {
  const VorlanCliConfig* p = P(cfg);
  if (p == nullptr) return def;
  // Only an unset option takes the default. With def true, a stored false still gives false.
  return (p->Config.*field).value_or(def);
}

// The comparison is exact, so callers pass text through TrimLower first and the lists hold
// lower-case names only.
template <size_t N>
bool OneOf(std::string_view s, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

std::string Config::APIBaseURL() const {
  const VorlanCliConfig* p = P(this);
  // The setting is returned as stored, without trimming; only an empty one gives way to the
  // build's address.
  if (p != nullptr && !p->API.BaseURL.empty()) return p->API.BaseURL;
  return buildsettings::APIBaseURL();
}

// Looks in three places in order: the trimmed inference address, the API address setting, then the
// build's address. A blank inference address counts as unset.
std::string Config::InferenceBaseURL() const {
  const VorlanCliConfig* p = P(this);
  if (p != nullptr) {
    std::string v = TrimSpace(p->Inference.BaseURL);
    if (!v.empty()) return v;
  }
  return APIBaseURL();
}

std::string InferenceAPIKey(const Config* cfg) {
  const VorlanCliConfig* p = P(cfg);
  // A missing configuration and a blank token both come out empty, so a caller cannot tell them
  // apart.
  return p ? TrimSpace(p->Auth.Token) : "";
}

std::string AuthTeamSlug(const Config* cfg) {
  const VorlanCliConfig* p = P(cfg);
  return p ? TrimSpace(p->Auth.TeamSlug) : "";
}

// Blank and "api_key" both become "vorlan". Other text passes through in lower case without a
// check against known methods, so " OAuth " gives "oauth".
std::string OpenAIAuthMethod(const Config* cfg) {
  const VorlanCliConfig* p = P(cfg);
  std::string v = p ? TrimLower(p->Auth.OpenAI.AuthMethod) : "";
  if (v.empty() || v == "api_key") return "vorlan";
  return v;
}

std::string OpenAIOAuthClientID(const Config*) { return buildsettings::OpenAIOAuthClientID(); }

std::string OpenAIOAuthRedirectURI(const Config* cfg) {
  const VorlanCliConfig* p = P(cfg);
  std::string v = p ? TrimSpace(p->Auth.OpenAI.OAuthRedirectURI) : "";
  // Stands in for a blank setting as well as for a missing configuration.
  if (v.empty()) return "http://localhost:1455/auth/callback";
  return v;
}

bool ShouldUseOpenAIOAuth(const Config* cfg) {
  const VorlanCliConfig* p = P(cfg);
  // The login flag alone is not enough: a blank method reads as "vorlan" and so fails the "oauth"
  // comparison. Both the flag and the method must agree.
  return p != nullptr && p->Config.LoggedInWithOpenAI && EqualFold(OpenAIAuthMethod(cfg), "oauth");
}

bool ShouldUseCopilotAuth(const Config* cfg) {
  const VorlanCliConfig* p = P(cfg);
  // The method is compared as stored and has no default here, so an empty one gives false even
  // with the login flag set.
  return p != nullptr && p->Config.LoggedInWithCopilot &&
         EqualFold(p->Auth.Copilot.AuthMethod, "copilot");
}

std::string Shell(const Config* cfg) {
  const VorlanCliConfig* p = P(cfg);
  return p ? TrimSpace(p->Config.Shell) : "";
}

std::string DefaultAgentModel() { return std::string(kDefaultAgentModel); }

// A stored model is not simply returned: resolveAllowedModel has the last word for stored and
// default names alike, so the result can differ from the setting.
std::string Config::AgentModel() const {
  const VorlanCliConfig* p = P(this);
  std::string v = p ? TrimSpace(p->Inference.Model) : "";
  if (v.empty()) v = kDefaultAgentModel;
  return resolveAllowedModel(v, kDefaultAgentModel);
}

std::string AgentModelSelectionID(const Config* cfg) {
  // This return must stay first, because the lines below dereference cfg and its properties
  // without another test.
  if (P(cfg) == nullptr) return CanonicalModelSelectionID("", kDefaultAgentModel);
  std::string selection = TrimSpace(P(cfg)->Inference.ModelSelectionID);
  // The automatic choice is only usable while its router's model is allowed.
  if (EqualFold(selection, "vorlan:auto") && cfg->IsModelDisabled("gemini-3-flash-preview")) {
    // An empty selection leaves CanonicalModelSelectionID with only the agent model to work from,
    // the same state as when nothing was selected.
    selection.clear();
  }
  return CanonicalModelSelectionID(selection, cfg->AgentModel());
}

namespace {

// Shared by the small, micro and review getters, which differ only in the field and the default.
// The default replaces a blank setting and is also the fallback for resolveAllowedModel, so both
// uses change together.
std::string ModelWithDefault(const Config& cfg, std::string InferenceConfig::*field,
                             std::string_view def) {
  const VorlanCliConfig* p = P(&cfg);
  std::string v = p ? TrimSpace(p->Inference.*field) : "";
  if (v.empty()) v = def;
  return cfg.resolveAllowedModel(v, def);
}

}  // namespace

std::string Config::SmallModel() const {
  return ModelWithDefault(*this, &InferenceConfig::SmallModel, "claude-sonnet-4-6-1m");
}

std::string Config::MicroModel() const {
  return ModelWithDefault(*this, &InferenceConfig::MicroModel, "claude-haiku-4-5");
}

std::string Config::ReviewModel() const {
  return ModelWithDefault(*this, &InferenceConfig::ReviewModel, "gemini-3.1-pro");
}

int64_t Config::MaxContextTokens() const {
  const VorlanCliConfig* p = P(this);
  // Zero stands for "not set": a missing configuration, a stored 0 and a negative number all give
  // 0, while 5000 is returned as it is.
  return p && p->Inference.MaxContextTokens > 0 ? p->Inference.MaxContextTokens : 0;
}

int64_t Config::MaxTurns() const {
  const VorlanCliConfig* p = P(this);
  return p && p->Inference.MaxTurns > 0 ? p->Inference.MaxTurns : 0;
}

std::string BrowserCDPURL(const Config* cfg) {
  const VorlanCliConfig* p = P(cfg);
  return p ? TrimSpace(p->Browser.CDPURL) : "";
}

// Four spellings, in any case and with blanks around them, select "browseruse". Everything else, a
// typo or a missing configuration included, gives "browser" rather than an error.
std::string BrowserToolBackend(const Config* cfg) {
  static constexpr std::array<std::string_view, 4> kBrowserUse = {"browseruse", "browser_use",
                                                                  "browser-agent", "browser_agent"};
  const VorlanCliConfig* p = P(cfg);
  return p && OneOf(TrimLower(p->Browser.ToolBackend), kBrowserUse) ? "browseruse" : "browser";
}

bool OrvikEnabled(const Config* cfg) {
  const VorlanCliConfig* p = P(cfg);
  return p && p->Config.OrvikEnabled;
}

bool OnTheGoEnabled(const Config* cfg) {
  const VorlanCliConfig* p = P(cfg);
  return p && p->Config.OnTheGoEnabled;
}

std::map<std::string, int64_t> OrvikInactivityMap(const Config* cfg) {
  // The default goes in before the stored entries so that a stored "repo" replaces it. With
  // {"repo": 30, "x": 5} stored the result holds 30 and 5; with {"x": 5} it holds 15 and 5.
  std::map<std::string, int64_t> out{{"repo", 15}};
  const VorlanCliConfig* p = P(cfg);
  if (p && p->Orvik.InactivityMinutes) {
    // Assignment matters here: insert or emplace would keep the 15 and ignore a stored "repo".
    for (const auto& [source, minutes] : *p->Orvik.InactivityMinutes) out[source] = minutes;
  }
  return out;
}

std::string ReasoningLevel(const Config* cfg) {
  const VorlanCliConfig* p = P(cfg);
  return p ? TrimSpace(p->Config.ReasoningLevel) : "";
}

// Only "first" is recognised, after trimming and lower-casing; any other text falls back to
// "every", so callers need to handle just two values.
std::string MemoryRecallMode(const Config* cfg) {
  const VorlanCliConfig* p = P(cfg);
  return p && TrimLower(p->Config.MemoryRecallMode) == "first" ? "first" : "every";
}

// Works like MemoryRecallMode with "full" as the one recognised word and "snippet" for the rest.
std::string MemoryRecallDetail(const Config* cfg) {
  const VorlanCliConfig* p = P(cfg);
  return p && TrimLower(p->Config.MemoryRecallDetail) == "full" ? "full" : "snippet";
}

// In this group the literal answers for both an unset switch and a missing configuration. Changing
// it changes behaviour for everyone who never wrote the key, but not for those who stored true or
// false.
bool LSPDiagnosticsOnWriteEnabled(const Config* cfg) {
  return boolConfigValue(cfg, &EngineConfig::LSPDiagnosticsOnWrite, true);
}
bool LSPDiagnosticsOnReadEnabled(const Config* cfg) {
  return boolConfigValue(cfg, &EngineConfig::LSPDiagnosticsOnRead, true);
}
bool NativeToolSearchEnabled(const Config* cfg) {
  return boolConfigValue(cfg, &EngineConfig::NativeToolSearch, true);
}
bool DuplicateToolEnabled(const Config* cfg) {
  return boolConfigValue(cfg, &EngineConfig::DuplicateTool, false);
}
bool ProjectSetupEnabled(const Config* cfg) {
  return boolConfigValue(cfg, &EngineConfig::ProjectSetup, false);
}
bool APISessionsEnabled(const Config* cfg) {
  return boolConfigValue(cfg, &EngineConfig::APISessions, true);
}
bool ResponseCompactEnabled(const Config* cfg) {
  return boolConfigValue(cfg, &EngineConfig::ResponseCompact, false);
}
bool ServerSideCompactionEnabled(const Config* cfg) {
  return boolConfigValue(cfg, &EngineConfig::ServerSideCompaction, false);
}
bool TmuxInteractiveTerminalEnabled(const Config* cfg) {
  return boolConfigValue(cfg, &EngineConfig::TmuxInteractiveTerminal, false);
}
bool TrajectoryModeEnabled(const Config* cfg) {
  return boolConfigValue(cfg, &EngineConfig::TrajectoryMode, false);
}
bool GhostTextEnabled(const Config* cfg) {
  return boolConfigValue(cfg, &EngineConfig::GhostTextEnabled, true);
}

// Commits by the agent were first called checkpointing; either key decides,
// the newer one first.
bool AgentCommitsEnabled(const Config* cfg) {
  const VorlanCliConfig* p = P(cfg);
  if (p == nullptr) return true;
  // Presence decides, not the value: with AgentCommits false and Checkpointing true the result is
  // false. The older key is read only when the newer one is unset, and with neither set the answer
  // is true.
  if (p->Config.AgentCommits) return *p->Config.AgentCommits;
  return p->Config.Checkpointing.value_or(true);
}

// Delegates so that the two names cannot give different answers.
bool CheckpointingEnabled(const Config* cfg) { return AgentCommitsEnabled(cfg); }

// The text is not checked against a list, so callers can receive an unknown mode as well as an
// empty one.
std::string Mode(const Config* cfg) {
  const VorlanCliConfig* p = P(cfg);
  return p ? TrimLower(p->Config.Mode) : "";
}

std::string Theme(const Config* cfg) {
  const VorlanCliConfig* p = P(cfg);
  std::string v = p ? TrimLower(p->Config.Theme) : "";
  // Only a blank theme becomes "dark"; an unknown name is passed on in lower case.
  return v.empty() ? "dark" : v;
}

std::string RunnerBackgroundTheme(const Config* cfg) {
  const VorlanCliConfig* p = P(cfg);
  // The literal must match the fallback inside NormalizeRunnerBackgroundTheme, or a missing
  // configuration and a blank setting would give different themes.
  return p ? NormalizeRunnerBackgroundTheme(p->Config.RunnerBackgroundTheme) : "spinner";
}

std::string RunnerBackgroundColor(const Config* cfg) {
  const VorlanCliConfig* p = P(cfg);
  return p ? NormalizeRunnerBackgroundColor(p->Config.RunnerBackgroundColor) : "";
}

std::string OverviewGraphMode(const Config* cfg) {
  const VorlanCliConfig* p = P(cfg);
  return p && TrimLower(p->Config.OverviewGraphMode) == "resources" ? "resources" : "tokens";
}

// Returns the trimmed, lower-case form, so " Bloom " gives "bloom". Names valid only as colours,
// such as "mode", give "spinner".
std::string NormalizeRunnerBackgroundTheme(std::string_view theme) {
  static constexpr std::array<std::string_view, 8> kThemes = {
      "spinner", "blue-shift", "knight", "bloom", "runway", "twin-beam", "ripple", "aurora"};
  std::string v = TrimLower(theme);
  return OneOf(v, kThemes) ? v : "spinner";
}

// The list differs from the themes: it adds "mode" and "session" and has no "spinner". An empty
// result means no usable colour was set, so "spinner" and unknown names both give "".
std::string NormalizeRunnerBackgroundColor(std::string_view color) {
  static constexpr std::array<std::string_view, 9> kColors = {"blue-shift", "knight",    "bloom",
                                                              "runway",     "twin-beam", "ripple",
                                                              "aurora",     "mode",      "session"};
  std::string v = TrimLower(color);
  return !v.empty() && OneOf(v, kColors) ? v : "";
}

}  // namespace vorlan::config
