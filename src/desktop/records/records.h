// The desktop's own state records (settings.json, workspaces.json, thread
// rows, launch configurations, MCP server settings), their defaults and
// normal forms, the setting-value parsers, the id makers and the path
// functions every workspace operation uses. All are plain values; none of
// them locks anything.
//
// The package holds every record the application object and its pages read
// and write, with their codecs: codec.h (the field-list codec; the lists
// in records_codec.cc), api_ops.h (the local API's operations), bound_args.h
// (the bridge's positional arguments and answers), pages.h, desktop_ops.h,
// answers.h, attention.h, launch.h (launch configuration and worktrees),
// timeline.h (a saved window as the window's timeline), reasoning.h,
// run_failures.h (a thread's failed runs), tool_blocks.h, window_geometry.h
// and the workflow records (orch_records.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/mcp.h"
#include "desktop/records/codec.h"

namespace vorlan::desktop::app {

struct DesktopLayoutSettings {
  int LeftSidebarWidth = 0;
  int RightPanelWidth = 0;
  int BrowserPanelWidth = 0;
  int TerminalHeight = 0;
  bool SidebarCollapsed = false;
  bool operator==(const DesktopLayoutSettings&) const = default;
};
VORLAN_DESKTOP_CODEC_DECL(DesktopLayoutSettings);

struct DesktopWindowBounds {
  int X = 0, Y = 0, Width = 0, Height = 0;
  bool operator==(const DesktopWindowBounds&) const = default;
};
VORLAN_DESKTOP_CODEC_DECL(DesktopWindowBounds);

struct DesktopMainWindowState {
  std::optional<DesktopWindowBounds> NormalBounds;
  bool Maximised = false;
  bool operator==(const DesktopMainWindowState&) const = default;
};
VORLAN_DESKTOP_CODEC_DECL(DesktopMainWindowState);

struct DesktopSettings {
  std::string Mode;
  std::string Model;
  std::string OrchestrationAgentID;
  std::string OrchestrationAgentName;
  std::string ReasoningEffort;
  std::string SystemPromptID;
  std::string ExperienceMode;
  std::string BrowserToolBackend;
  std::string BrowserCDPURL;
  std::string ThemeMode;
  std::string QuickPromptShortcut;
  bool AutoApproveTools = false;
  int TerminalFontSize = 0;
  DesktopLayoutSettings Layout;
  DesktopMainWindowState MainWindowState;
  bool OnboardingCompleted = false;
  bool operator==(const DesktopSettings&) const = default;
};
VORLAN_DESKTOP_CODEC_DECL(DesktopSettings);

struct settingsStoreFile {
  int Version = 0;
  DesktopSettings Settings;
};
VORLAN_DESKTOP_CODEC_DECL(settingsStoreFile);

struct DesktopLaunchConfig {
  std::string Location;
  std::string BaseBranch;
  std::string Branch;
  std::string Environment;
  bool operator==(const DesktopLaunchConfig&) const = default;
};
VORLAN_DESKTOP_CODEC_DECL(DesktopLaunchConfig);

struct WorkspaceEntry {
  std::string ID;
  std::string Name;
  std::string Path;
  int64_t CreatedUnix = 0;
  int64_t LastUsedUnix = 0;
  bool Stateless = false;
  // In memory only: the folder could not be examined when the list was
  // read. Shown in listings, never written to workspaces.json.
  bool Unavailable = false;
  static constexpr std::string_view kTypeName = "main.WorkspaceEntry";
  bool operator==(const WorkspaceEntry&) const = default;
};
VORLAN_DESKTOP_CODEC_DECL(WorkspaceEntry);

struct workspaceStoreFile {
  int Version = 0;
  std::string ActiveWorkspaceID;
  std::string ActiveThreadID;
  DesktopLaunchConfig PendingLaunchConfig;
  std::vector<WorkspaceEntry> Workspaces;
};
VORLAN_DESKTOP_CODEC_DECL(workspaceStoreFile);

struct ThreadEntry {
  std::string SessionID;
  std::string WorkspaceID;
  std::string Title;
  std::string CWD;
  std::string Date;
  std::string Branch;
  int64_t EndUnix = 0;
  std::string Mode;
  std::string Model;
  std::string ReasoningEffort;
  int64_t DurationSec = 0;
  bool IsActive = false;
  bool IsRunning = false;
  bool HasActiveAgent = false;
  bool HasUserInput = false;
  std::string Snippet;
  DesktopLaunchConfig LaunchConfig;
  std::string LaunchRuntimeID;
  // What tells rows of one title apart: when the session started (Unix
  // seconds, from its metadata) and the name of the workspace its folder is
  // in, whatever workspace the listing was asked for.
  int64_t StartedUnix = 0;
  std::string WorkspaceName;
  static constexpr std::string_view kTypeName = "main.ThreadEntry";
};
VORLAN_DESKTOP_CODEC_DECL(ThreadEntry);

// One row of the saved-session list.
struct SessionEntry {
  std::string SessionID;
  std::string Title;
  std::string CWD;
  std::string Date;
  std::string Branch;
  int64_t EndUnix = 0;
  std::string Mode;
  std::string Model;
  int64_t DurationSec = 0;
  static constexpr std::string_view kTypeName = "main.SessionEntry";
};
VORLAN_DESKTOP_CODEC_DECL(SessionEntry);

struct DesktopMCPOAuthConfig {
  std::string ClientID, ClientSecret, AuthorizationURL, TokenURL;
  std::vector<std::string> Scopes;
  std::string RedirectURI;
  std::string ClientMetadataURL;
  bool operator==(const DesktopMCPOAuthConfig&) const = default;
};
VORLAN_DESKTOP_CODEC_DECL(DesktopMCPOAuthConfig);

struct DesktopMCPServerConfig {
  std::string Transport;
  bool Disabled = false;
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string URL;
  std::map<std::string, std::string> Headers;
  std::optional<DesktopMCPOAuthConfig> OAuth;
  bool operator==(const DesktopMCPServerConfig&) const = default;
};
VORLAN_DESKTOP_CODEC_DECL(DesktopMCPServerConfig);

// The run settings the window shows (State).
struct AppState {
  std::string WorkingDir;
  std::string SystemPromptID;
  std::string Mode;
  std::string Model;
  std::string OrchestrationAgentID;
  std::string OrchestrationAgentName;
  std::string ReasoningEffort;
  std::string ExperienceMode;
  DesktopLaunchConfig LaunchConfig;
  std::string ActiveWorkspaceID;
  std::string ActiveWorkspaceDir;
  std::string ActiveThreadID;
  bool operator==(const AppState&) const = default;
};
VORLAN_DESKTOP_CODEC_DECL(AppState);

// One entry of the model picker.
struct DesktopModelOption {
  std::string ID;
  std::string Label;
  std::string BadgeLabel;
  std::string Provider;
  std::string Value;
  int ContextWindow = 0;
  std::string CreditMultiplier;
  bool Disabled = false;
  std::string DisabledReason;
  static constexpr std::string_view kTypeName = "main.DesktopModelOption";
};
VORLAN_DESKTOP_CODEC_DECL(DesktopModelOption);

// The first payload the front end asks for.
struct DesktopBootstrap {
  AppState State;
  DesktopSettings Settings;  // with the effective model
  std::vector<DesktopModelOption> ModelOptions;
  std::vector<WorkspaceEntry> Workspaces;
  std::string ActiveWorkspaceID;
  std::string ActiveThreadID;
  DesktopLaunchConfig PendingLaunchConfig;
  std::vector<ThreadEntry> Threads;  // written as [] when empty
};
VORLAN_DESKTOP_CODEC_DECL(DesktopBootstrap);

// The account status the window shows. The access token never enters it.
struct DesktopAuthStatus {
  bool Authenticated = false;
  bool LoginInProgress = false;
  std::string UserID;
  std::string TeamID;
  std::string TeamName;
  std::string TeamSlug;
  bool HasRefreshToken = false;
  std::string LoginURL;  // the browser sign-in address, while one starts
  std::string Error;     // the last sign-in's failure, for display
  bool operator==(const DesktopAuthStatus&) const = default;
};
VORLAN_DESKTOP_CODEC_DECL(DesktopAuthStatus);

// The run settings a prompt brings along from the composer.
struct DesktopPromptLaunchSettings {
  std::string Mode;
  std::string Model;
  std::string OrchestrationAgentID;
  std::string OrchestrationAgentName;
  std::string ReasoningEffort;
  std::string SystemPromptID;
  std::string ExperienceMode;
  bool MultiPlanEnabled = false;
  bool AutoApprovePlan = false;
  bool operator==(const DesktopPromptLaunchSettings&) const = default;
};
VORLAN_DESKTOP_CODEC_DECL(DesktopPromptLaunchSettings);

// The agent settings of the settings page: config.toml's keys plus the
// desktop's browser settings.
struct AgentConfig {
  std::string AuthMethod;
  std::string OAuthRedirectURI;
  std::string APIBaseURL;
  std::string InferenceBaseURL;
  std::string InferenceModel;
  std::string InferenceSmallModel;
  int64_t MaxContextTokens = 0;
  int64_t MaxTurns = 0;
  std::string SystemPromptID;
  bool LatexFormatting = false;
  std::string ReasoningLevel;
  bool LoggedInWithOpenAI = false;
  bool AutoAccept = false;
  bool OrvikEnabled = false;
  bool OnTheGoEnabled = false;
  std::string Shell;
  bool Checkpointing = false;
  std::string BrowserToolBackend;
  std::string BrowserCDPURL;
  std::string BackendHost;
  bool NativeToolSearch = false;
  bool APISessions = false;
  std::string ModelSelectionID;
  // The engine's switches that runs read from config.toml (each as the
  // getter of the same name reads it: the file's value, else the default).
  bool TmuxInteractiveTerminal = false;
  bool TrajectoryMode = false;
  bool LSPDiagnosticsOnRead = true;
  bool LSPDiagnosticsOnWrite = true;
  bool DuplicateTool = false;
  std::string MemoryRecallMode;    // "every" or "first"
  std::string MemoryRecallDetail;  // "snippet" or "full"
  // Field name to where its value comes from: "environment", "file" (the
  // configuration file, or settings.json for the browser fields) or
  // "default". Filled by reading; ignored when saving.
  std::map<std::string, std::string> Sources;
  static constexpr std::string_view kTypeName = "main.AgentConfig";
  bool operator==(const AgentConfig&) const = default;
};
VORLAN_DESKTOP_CODEC_DECL(AgentConfig);

// One tool of the active thread's agent.
struct DesktopToolInventoryEntry {
  std::string Name;
  bool Deferred = false;
  static constexpr std::string_view kTypeName = "main.DesktopToolInventoryEntry";
  bool operator==(const DesktopToolInventoryEntry&) const = default;
};
VORLAN_DESKTOP_CODEC_DECL(DesktopToolInventoryEntry);

// ---- settings ----
DesktopSettings defaultDesktopSettings();
DesktopSettings normalizeDesktopSettings(DesktopSettings s);
std::string normalizeBrowserToolBackend(std::string_view v);
std::string normalizeQuickPromptShortcut(std::string_view v);
// The quick-prompt shortcut parser: the parts between "+" trimmed, empty
// ones dropped; two or more parts are accepted.
base::Result<std::vector<std::string>> parseQuickPromptShortcut(std::string_view v);

base::Result<std::string> parseMode(std::string_view v);
base::Result<std::string> parseReasoningEffort(std::string_view v);
base::Result<std::string> parseThemeMode(std::string_view v);
base::Result<std::string> parseExperienceMode(std::string_view v);
struct InstallScope {
  std::string scope;
  std::string path;  // only for "custom"
};
base::Result<InstallScope> parseInstallScope(std::string_view v);

// ---- launch configuration ----
DesktopLaunchConfig normalizeLaunchConfig(const DesktopLaunchConfig* cfg);
inline DesktopLaunchConfig normalizeLaunchConfig(const DesktopLaunchConfig& cfg) {
  return normalizeLaunchConfig(&cfg);
}
bool needsGeneratedBranch(const DesktopLaunchConfig& cfg);

// ---- ids (OpenSSL random bytes; a failure of the source is returned) ----
base::Result<std::string> newSessionID();
base::Result<std::string> newWorkspaceID();

// ---- paths ----
std::string desktopDataDir();
std::string desktopSettingsStorePath();
std::string desktopWorkspaceStorePath();
base::Result<std::string> normalizeWorkspacePath(std::string_view path);
std::string workspaceName(std::string_view path);
bool samePath(std::string_view a, std::string_view b);
bool isPathWithinRoot(std::string_view path, std::string_view root);

// Cleans, de-duplicates, completes and sorts. Only blank and duplicate
// paths are dropped; an entry whose folder cannot be examined is kept with
// Unavailable set. now_unix is the time used for missing creation times.
std::vector<WorkspaceEntry> normalizeWorkspaces(std::vector<WorkspaceEntry> list, int64_t now_unix);
// The stable newest-first, then name order of the in-memory list.
void sortWorkspaces(std::vector<WorkspaceEntry>& list);

// ---- MCP server settings ----
std::optional<std::vector<std::string>> normalizeStringSlice(const std::vector<std::string>& in);
std::optional<std::map<std::string, std::string>> cloneStringMap(
    const std::map<std::string, std::string>& in);
std::optional<DesktopMCPOAuthConfig> normalizeOAuthConfig(const std::optional<DesktopMCPOAuthConfig>& in);
DesktopMCPServerConfig normalizeDesktopMCPServerConfig(DesktopMCPServerConfig in);
config::MCPServerConfig configMCPServerFromDesktop(const DesktopMCPServerConfig& in);
DesktopMCPServerConfig desktopMCPConfigFromConfig(const config::MCPServerConfig& in);

}  // namespace vorlan::desktop::app
