// The settings page's operations (settings_ops.h).
#include "desktop/app/settings_ops.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "agent/toolset/tool_inventory.h"
#include "base/gostr.h"
#include "config/config.h"
#include "context/context.h"
#include "desktop/app/model_options.h"
#include "desktop/bridge/runner.h"
#include "projectstate/projectstate.h"

namespace vorlan::desktop::app {
namespace {

// Both read the state under its lock, held by the caller.
std::string SettingsActiveWorkspacePath(const DesktopState& state) {
  for (const auto& w : state.workspaces) {
    if (w.ID == state.activeWorkspaceID) return w.Path;
  }
  return "";
}

std::shared_ptr<threadRuntime> SettingsRuntimeFor(const DesktopState& state, const std::string& thread_id) {
  if (!state.runtimes) return nullptr;
  auto it = state.runtimes->find(thread_id);
  return it == state.runtimes->end() ? nullptr : it->second;
}

constexpr const char* kSettingFromEnvironment = "environment";
constexpr const char* kSettingFromFile = "file";
constexpr const char* kSettingFromDefault = "default";

std::string SettingsEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? base::TrimSpace(v) : "";
}

// The agent settings as the program uses them: the environment's value
// where a variable overrides the file, else the file's where it sets one,
// else what the program falls back to. A switch reads "file" when the file
// turns it away from its default.
AgentConfig SettingsInForce(const config::Config& cfg, const DesktopSettings& desktop,
                            const std::string& inference_base_url) {
  static const config::VorlanCliConfig kNone;
  const config::VorlanCliConfig& p = cfg.Properties ? *cfg.Properties : kNone;
  AgentConfig out;
  auto from = [&out](const char* key, bool file) { out.Sources[key] = file ? kSettingFromFile : kSettingFromDefault; };
  auto set = [](const std::string& s) { return !base::TrimSpace(s).empty(); };

  out.AuthMethod = cfg.OpenAIAuthMethod();
  from("auth_method", set(p.Auth.OpenAI.AuthMethod));
  out.OAuthRedirectURI = base::TrimSpace(cfg.OpenAIOAuthRedirectURI());
  from("oauth_redirect_uri", set(p.Auth.OpenAI.OAuthRedirectURI));
  out.APIBaseURL = base::TrimSpace(cfg.APIBaseURL());
  from("api_base_url", set(p.API.BaseURL));
  // Runs go where desktopInferenceBaseURL points them; the file's inference
  // address, else its account address, stands when no variable is set.
  out.InferenceBaseURL = inference_base_url;
  from("inference_base_url", set(p.Inference.BaseURL) || set(p.API.BaseURL));
  if (!SettingsEnv("VORLAN_DESKTOP_INFERENCE").empty()) out.Sources["inference_base_url"] = kSettingFromEnvironment;
  out.InferenceModel = base::TrimSpace(cfg.AgentModel());
  from("inference_model", set(p.Inference.Model));
  out.InferenceSmallModel = base::TrimSpace(cfg.SmallModel());
  from("inference_small_model", set(p.Inference.SmallModel));
  out.MaxContextTokens = cfg.MaxContextTokens();
  from("max_context_tokens", out.MaxContextTokens > 0);
  out.MaxTurns = cfg.MaxTurns();
  from("max_turns", out.MaxTurns > 0);
  out.SystemPromptID = base::TrimSpace(p.Config.SystemPromptId);
  from("system_prompt_id", set(out.SystemPromptID));
  out.LatexFormatting = p.Config.LatexFormatting;
  from("latex_formatting", out.LatexFormatting);
  out.ReasoningLevel = base::TrimSpace(p.Config.ReasoningLevel);
  from("reasoning_level", set(out.ReasoningLevel));
  out.LoggedInWithOpenAI = p.Config.LoggedInWithOpenAI;
  from("logged_in_with_openai", out.LoggedInWithOpenAI);
  out.AutoAccept = p.Config.AutoAccept;
  from("auto_accept", out.AutoAccept);
  out.OrvikEnabled = p.Config.OrvikEnabled;
  from("orvik_enabled", out.OrvikEnabled);
  out.OnTheGoEnabled = p.Config.OnTheGoEnabled;
  from("on_the_go_enabled", out.OnTheGoEnabled);
  // Without a configured shell the terminal tools take the user's login
  // shell from SHELL, else /bin/bash.
  out.Shell = base::TrimSpace(p.Config.Shell);
  from("shell", set(out.Shell));
  if (out.Shell.empty()) {
    out.Shell = SettingsEnv("SHELL");
    if (!out.Shell.empty()) {
      out.Sources["shell"] = kSettingFromEnvironment;
    } else {
      out.Shell = "/bin/bash";
    }
  }
  out.Checkpointing = cfg.AgentCommitsEnabled();
  from("checkpointing", p.Config.AgentCommits.has_value() || p.Config.Checkpointing.has_value());
  out.BrowserToolBackend = normalizeBrowserToolBackend(desktop.BrowserToolBackend);
  from("browser_tool_backend", out.BrowserToolBackend != normalizeBrowserToolBackend(""));
  out.BrowserCDPURL = base::TrimSpace(desktop.BrowserCDPURL);
  from("browser_cdp_url", set(out.BrowserCDPURL));
  out.BackendHost = base::TrimSpace(p.Backend.Host);
  from("backend_host", set(out.BackendHost));
  // Both are always on in the desktop, whatever the file says.
  out.NativeToolSearch = true;
  from("native_tool_search", false);
  out.APISessions = true;
  from("api_sessions", false);
  out.ModelSelectionID = base::TrimSpace(cfg.AgentModelSelectionID());
  from("model_selection_id", set(p.Inference.ModelSelectionID) || set(p.Inference.Model));
  out.TmuxInteractiveTerminal = cfg.TmuxInteractiveTerminalEnabled();
  from("tmux_interactive_terminal", p.Config.TmuxInteractiveTerminal.has_value());
  out.TrajectoryMode = cfg.TrajectoryModeEnabled();
  from("trajectory_mode", p.Config.TrajectoryMode.has_value());
  out.LSPDiagnosticsOnRead = cfg.LSPDiagnosticsOnReadEnabled();
  from("lsp_diagnostics_on_read", p.Config.LSPDiagnosticsOnRead.has_value());
  out.LSPDiagnosticsOnWrite = cfg.LSPDiagnosticsOnWriteEnabled();
  from("lsp_diagnostics_on_write", p.Config.LSPDiagnosticsOnWrite.has_value());
  out.DuplicateTool = cfg.DuplicateToolEnabled();
  from("duplicate_tool", p.Config.DuplicateTool.has_value());
  out.MemoryRecallMode = cfg.MemoryRecallMode();
  from("memory_recall_mode", set(p.Config.MemoryRecallMode));
  out.MemoryRecallDetail = cfg.MemoryRecallDetail();
  from("memory_recall_detail", set(p.Config.MemoryRecallDetail));
  return out;
}

}  // namespace

std::shared_ptr<config::Config> SettingsPage::freshAgentConfig() {
  std::shared_ptr<config::Config> cfg;
  if (host_.configFactory) cfg = host_.configFactory();
  if (!cfg) {
    cfg = config::NewConfig();
    (void)cfg->Load();
  }
  return cfg;
}

AgentConfig SettingsPage::GetAgentConfig() {
  auto loaded = loadFreshConfig();
  std::shared_ptr<config::Config> cfg = loaded ? *loaded : config::NewConfig();
  (void)host_.state.ensureLoaded();
  DesktopSettings current;
  {
    std::shared_lock lock(host_.state.mu);
    current = host_.state.settings;
  }
  return SettingsInForce(*cfg, current, host_.inferenceBaseURL(cfg.get()));
}

base::Result<void> SettingsPage::SaveAgentConfig(const AgentConfig& in) {
  return saveAgentConfigOver([&in](AgentConfig& out) -> base::Result<void> {
    out = in;
    return base::Ok();
  });
}

base::Result<void> SettingsPage::SaveAgentConfigFields(const base::Json& fields) {
  return saveAgentConfigOver([&fields](AgentConfig& out) -> base::Result<void> {
    if (fields.is_null()) return base::Ok();
    if (!fields.is_object()) return base::Fail("agent settings must be an object");
    return FromJSON(fields, &out);
  });
}

base::Result<void> SettingsPage::saveAgentConfigOver(const std::function<base::Result<void>(AgentConfig&)>& fill) {
  std::unique_lock config_file_lock(desktopConfigFileMu());
  auto loaded = loadFreshConfig();
  if (!loaded) return std::unexpected(loaded.error());
  auto cfg = *loaded;
  (void)host_.state.ensureLoaded();
  DesktopSettings current;
  {
    std::shared_lock lock(host_.state.mu);
    current = host_.state.settings;
  }
  const AgentConfig now = SettingsInForce(*cfg, current, host_.inferenceBaseURL(cfg.get()));
  AgentConfig in = now;
  if (auto r = fill(in); !r) return r;

  // A value that equals the one in force was not changed by the user: the
  // file keeps what it had (or keeps not having it), so a value that came
  // from the environment or a default is never written in.
  auto& p = *cfg->Properties;
  bool file_changed = false;
  auto text = [&](std::string AgentConfig::*field, std::string& into) {
    std::string v = base::TrimSpace(in.*field);
    if (v == now.*field) return false;
    into = std::move(v);
    file_changed = true;
    return true;
  };
  // Switches and numbers.
  auto value = [&](auto AgentConfig::*field, auto& into) {
    if (in.*field == now.*field) return false;
    into = in.*field;
    file_changed = true;
    return true;
  };
  text(&AgentConfig::AuthMethod, p.Auth.OpenAI.AuthMethod);
  text(&AgentConfig::OAuthRedirectURI, p.Auth.OpenAI.OAuthRedirectURI);
  text(&AgentConfig::APIBaseURL, p.API.BaseURL);
  text(&AgentConfig::InferenceBaseURL, p.Inference.BaseURL);
  const bool model_changed = text(&AgentConfig::InferenceModel, p.Inference.Model);
  text(&AgentConfig::InferenceSmallModel, p.Inference.SmallModel);
  value(&AgentConfig::MaxContextTokens, p.Inference.MaxContextTokens);
  value(&AgentConfig::MaxTurns, p.Inference.MaxTurns);
  text(&AgentConfig::ModelSelectionID, p.Inference.ModelSelectionID);
  const bool prompt_changed = text(&AgentConfig::SystemPromptID, p.Config.SystemPromptId);
  value(&AgentConfig::LatexFormatting, p.Config.LatexFormatting);
  const bool effort_changed = text(&AgentConfig::ReasoningLevel, p.Config.ReasoningLevel);
  value(&AgentConfig::LoggedInWithOpenAI, p.Config.LoggedInWithOpenAI);
  value(&AgentConfig::AutoAccept, p.Config.AutoAccept);
  value(&AgentConfig::OrvikEnabled, p.Config.OrvikEnabled);
  value(&AgentConfig::OnTheGoEnabled, p.Config.OnTheGoEnabled);
  const bool shell_changed = text(&AgentConfig::Shell, p.Config.Shell);
  if (in.Checkpointing != now.Checkpointing) {
    p.Config.AgentCommits = in.Checkpointing;
    p.Config.Checkpointing = in.Checkpointing;
    file_changed = true;
  }
  text(&AgentConfig::BackendHost, p.Backend.Host);
  // The engine's optional switches: set in the file once changed here.
  auto optional_switch = [&](bool AgentConfig::*field, std::optional<bool>& into) {
    if (in.*field == now.*field) return;
    into = in.*field;
    file_changed = true;
  };
  optional_switch(&AgentConfig::TmuxInteractiveTerminal, p.Config.TmuxInteractiveTerminal);
  optional_switch(&AgentConfig::TrajectoryMode, p.Config.TrajectoryMode);
  optional_switch(&AgentConfig::LSPDiagnosticsOnRead, p.Config.LSPDiagnosticsOnRead);
  optional_switch(&AgentConfig::LSPDiagnosticsOnWrite, p.Config.LSPDiagnosticsOnWrite);
  optional_switch(&AgentConfig::DuplicateTool, p.Config.DuplicateTool);
  text(&AgentConfig::MemoryRecallMode, p.Config.MemoryRecallMode);
  text(&AgentConfig::MemoryRecallDetail, p.Config.MemoryRecallDetail);
  if (file_changed) {
    if (auto saved = cfg->Save(); !saved) return saved;
  }
  config_file_lock.unlock();

  host_.setPhoneLinkListening(in.OnTheGoEnabled);

  if (auto r = host_.state.ensureLoaded(); !r) return r;
  const std::string backend = normalizeBrowserToolBackend(in.BrowserToolBackend);
  const std::string cdp = base::TrimSpace(in.BrowserCDPURL);
  if (backend != now.BrowserToolBackend || cdp != now.BrowserCDPURL) {
    std::unique_lock lock(host_.state.mu);
    host_.state.settings.BrowserToolBackend = backend;
    host_.state.settings.BrowserCDPURL = cdp;
    if (auto r = host_.state.saveSettingsLocked(); !r) return r;
  }

  const std::string prompt_id = base::TrimSpace(in.SystemPromptID);
  const std::string model_value = base::TrimSpace(in.InferenceModel);
  const std::string shell = base::TrimSpace(in.Shell);
  std::optional<std::string> effort;
  if (effort_changed) {
    if (auto parsed = parseReasoningEffort(in.ReasoningLevel)) effort = *parsed;
  }
  const bool tell_prompt = prompt_changed && !prompt_id.empty();
  std::shared_ptr<desktopRunner> r;
  {
    std::unique_lock lock(host_.state.mu);
    auto rt = SettingsRuntimeFor(host_.state, base::TrimSpace(host_.state.activeThreadID));
    if (rt && rt->runner) {
      r = rt->runner;
      if (tell_prompt) rt->profile.SystemPromptID = prompt_id;
      if (model_changed) rt->profile.Model = model_value;
      if (effort) rt->profile.ReasoningEffort = *effort;
    }
  }
  if (r) {
    if (tell_prompt) r->SetSystemPromptID(prompt_id);
    if (model_changed) r->SetModel(model_value);
    r->SetNativeToolSearchEnabled(true);
    if (shell_changed) r->SetShell(shell);
    if (effort) r->SetReasoningEffort(*effort);
  }
  return base::Ok();
}

void SettingsPage::applyDesktopBrowserSettings(config::Config* cfg) {
  if (!cfg) return;
  if (!cfg->Properties) cfg->Properties = std::make_shared<config::VorlanCliConfig>();
  std::string backend, cdp;
  {
    std::shared_lock lock(host_.state.mu);
    backend = normalizeBrowserToolBackend(host_.state.settings.BrowserToolBackend);
    cdp = base::TrimSpace(host_.state.settings.BrowserCDPURL);
  }
  cfg->Properties->Browser.ToolBackend = backend;
  cfg->Properties->Browser.CDPURL = cdp;
}

base::Result<std::vector<DesktopToolInventoryEntry>> SettingsPage::GetSessionToolInventory() {
  if (auto r = host_.state.ensureLoaded(); !r) return std::unexpected(r.error());
  std::shared_ptr<desktopRunner> r;
  {
    std::shared_lock lock(host_.state.mu);
    const std::string active = base::TrimSpace(host_.state.activeThreadID);
    if (!active.empty()) {
      if (auto rt = SettingsRuntimeFor(host_.state, active)) r = rt->runner;
    }
  }
  std::vector<DesktopToolInventoryEntry> out;
  if (!r) return out;
  for (const auto& t : r->ToolInventory()) out.push_back({base::TrimSpace(t.Name), t.Deferred});
  return out;
}

base::Result<DesktopSettings> SettingsPage::GetDesktopSettings() {
  if (auto r = host_.state.ensureLoaded(); !r) return std::unexpected(r.error());
  std::shared_lock lock(host_.state.mu);
  return host_.state.settings;
}

base::Result<void> SettingsPage::SaveDesktopSettings(const DesktopSettings& in) {
  if (auto r = host_.state.ensureLoaded(); !r) return r;
  DesktopSettings next = normalizeDesktopSettings(in);
  const std::string new_mode = parseMode(next.Mode).value_or("manual");
  const std::string new_effort = parseReasoningEffort(next.ReasoningEffort).value_or("medium");
  const std::string new_experience = parseExperienceMode(next.ExperienceMode).value_or("developer");
  const std::string prompt_id = base::TrimSpace(next.SystemPromptID);
  const std::string model_value = base::TrimSpace(next.Model);

  std::string old_shortcut;
  std::vector<std::shared_ptr<desktopRunner>> all_runners;
  std::shared_ptr<desktopRunner> active_runner;
  {
    std::unique_lock lock(host_.state.mu);
    old_shortcut = normalizeQuickPromptShortcut(host_.state.settings.QuickPromptShortcut);
    next.OrchestrationAgentID = in.OrchestrationAgentID;
    next.OrchestrationAgentName = in.OrchestrationAgentName;
    next.ThemeMode = host_.state.settings.ThemeMode;
    next.OnboardingCompleted = host_.state.settings.OnboardingCompleted;
    next.MainWindowState = host_.state.settings.MainWindowState;
    if (auto& b = next.MainWindowState.NormalBounds) {
      if (b->Width < 1 || b->Height < 1) {
        b.reset();
      } else {
        b->Width = std::max(b->Width, 1024);
        b->Height = std::max(b->Height, 720);
      }
    }
    host_.state.settings = next;
    host_.state.mode = new_mode;
    host_.state.systemPromptID = prompt_id;
    host_.state.model = model_value;
    host_.state.lastProfile.Mode = new_mode;
    host_.state.lastProfile.SystemPromptID = prompt_id;
    host_.state.lastProfile.Model = model_value;
    host_.state.lastProfile.ReasoningEffort = new_effort;
    host_.state.lastProfile.ExperienceMode = new_experience;
    if (host_.state.runtimes) {
      for (auto& [id, rt] : *host_.state.runtimes) {
        if (!rt) continue;
        rt->profile.ExperienceMode = new_experience;
        if (rt->runner) all_runners.push_back(rt->runner);
      }
    }
    if (auto rt = SettingsRuntimeFor(host_.state, host_.state.activeThreadID); rt && rt->runner) {
      active_runner = rt->runner;
      rt->profile.Mode = new_mode;
      rt->profile.SystemPromptID = prompt_id;
      rt->profile.Model = model_value;
      rt->profile.ReasoningEffort = new_effort;
    }
    if (auto r = host_.state.saveSettingsLocked(); !r) return r;
  }
  if (next.QuickPromptShortcut != old_shortcut) {
    if (auto r = host_.reloadQuickPromptHotkey(); !r) {
      host_.outlets.log("warn", fmt::format("[desktop-ui] quick-prompt-hotkey reload failed: {}", r.error().Message()));
    }
  }
  for (const auto& r : all_runners) r->SetExperienceMode(new_experience);
  if (active_runner) {
    active_runner->SetMode(new_mode);
    active_runner->SetSystemPromptID(prompt_id);
    active_runner->SetModel(model_value);
    active_runner->SetReasoningEffort(new_effort);
    active_runner->SetExperienceMode(new_experience);
    std::unique_lock lock(host_.state.mu);
    host_.state.syncActiveRuntimeLocked();
  }
  return base::Ok();
}

base::Result<std::string> SettingsPage::PickLinkProjectFolder() {
  if (auto r = host_.state.ensureLoaded(); !r) return std::unexpected(r.error());
  std::string start;
  {
    std::shared_lock lock(host_.state.mu);
    start = base::TrimSpace(SettingsActiveWorkspacePath(host_.state));
    if (start.empty()) start = host_.state.root;
  }
  return host_.openDirectoryDialog("Select Project Folder", start);
}

base::Result<std::string> SettingsPage::LinkProject(const std::string& path, bool permanent) {
  if (auto r = host_.state.ensureLoaded(); !r) return std::unexpected(r.error());
  std::string target = base::TrimSpace(path);
  if (target.empty()) return base::Fail("project path is required");
  std::string base_dir;
  std::shared_ptr<threadRuntime> rt;
  {
    std::shared_lock lock(host_.state.mu);
    base_dir = base::TrimSpace(SettingsActiveWorkspacePath(host_.state));
    if (base_dir.empty()) base_dir = base::TrimSpace(host_.state.root);
    rt = SettingsRuntimeFor(host_.state, base::TrimSpace(host_.state.activeThreadID));
  }
  if (base_dir.empty()) return base::Fail("no active workspace");
  if (!target.starts_with("/")) target = base::PathJoin({base_dir, target});
  std::error_code ec;
  auto abs = std::filesystem::absolute(target, ec);
  if (ec) return base::Fail(base::Error::FromErrno(ec.value(), "abs", target));
  target = base::PathClean(abs.string());
  if (rt && rt->appContext) rt->appContext->AddLinkedProject(target);
  if (!permanent) return target;
  auto state = projectstate::Load(base_dir);
  if (!state) {
    return std::unexpected(
        base::Error::Wrapped(fmt::format("failed to save linked project: {}", state.error().Message()), state.error()));
  }
  if (!projectstate::AddLinkedProject(&*state, target)) return target;
  if (auto saved = projectstate::Save(base_dir, *state); !saved) {
    return std::unexpected(
        base::Error::Wrapped(fmt::format("failed to save linked project: {}", saved.error().Message()), saved.error()));
  }
  return target;
}

}  // namespace vorlan::desktop::app
