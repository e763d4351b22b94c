// The desktop's own state records (settings.json, workspaces.json, thread
// rows, launch configurations, MCP server settings), their defaults and
// normal forms, the setting-value parsers, the id makers and the path
// functions every workspace operation uses. All are plain values; none of
// them locks anything.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/mcp.h"
#include "desktop/app/codec.h"

namespace vorlan::desktop::app {

// A value-initialised object holds zero sizes and a closed-flag of false. That is just an empty
// record: the desktop's real defaults are made by defaultDesktopSettings, so code that needs
// usable sizes must not start from DesktopSettings{}.
struct DesktopLayoutSettings {
  int LeftSidebarWidth = 0;
  int RightPanelWidth = 0;
  int BrowserPanelWidth = 0;
  int TerminalHeight = 0;
  bool SidebarCollapsed = false;
  // One list of key and member pairs serves whatever visitor is passed as V. The record comes in
  // by non-const reference, so a visitor may fill the members as well as read them. The key is a
  // separate string, so renaming a C++ member leaves the stored name alone, while editing the
  // string changes the format.
  template <class V> static void Fields(V& v, DesktopLayoutSettings& r) {
    v("left_sidebar_width", r.LeftSidebarWidth);
    v("right_panel_width", r.RightPanelWidth);
    v("browser_panel_width", r.BrowserPanelWidth);
    v("terminal_height", r.TerminalHeight);
    v("sidebar_collapsed", r.SidebarCollapsed);
  }
  // The defaulted comparison takes in a newly added member by itself. Fields does not, so a new
  // member needs its own line there or visitors will not see it.
  bool operator==(const DesktopLayoutSettings&) const = default;
};

struct DesktopWindowBounds {
  int X = 0, Y = 0, Width = 0, Height = 0;
  template <class V> static void Fields(V& v, DesktopWindowBounds& r) {
    v("x", r.X);
    v("y", r.Y);
    v("width", r.Width);
    v("height", r.Height);
  }
  bool operator==(const DesktopWindowBounds&) const = default;
};

struct DesktopMainWindowState {
  // Being optional, this keeps "no bounds recorded" apart from bounds of 0, 0, 0, 0, and the two
  // compare as different.
  std::optional<DesktopWindowBounds> NormalBounds;
  bool Maximised = false;
  template <class V> static void Fields(V& v, DesktopMainWindowState& r) {
    v("normal_bounds", r.NormalBounds, Omit::kEmpty);
    v("maximised", r.Maximised, Omit::kEmpty);
  }
  bool operator==(const DesktopMainWindowState&) const = default;
};

struct DesktopSettings {
  // Mode, effort, theme and experience are plain strings, so the type accepts any text. Values
  // from outside have to go through the parse functions below, which can report an error.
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
  template <class V> static void Fields(V& v, DesktopSettings& r) {
    v("mode", r.Mode);
    v("model", r.Model, Omit::kEmpty);
    v("orchestration_agent_id", r.OrchestrationAgentID, Omit::kEmpty);
    v("orchestration_agent_name", r.OrchestrationAgentName, Omit::kEmpty);
    v("reasoning_effort", r.ReasoningEffort);
    v("system_prompt_id", r.SystemPromptID);
    v("experience_mode", r.ExperienceMode);
    v("browser_tool_backend", r.BrowserToolBackend, Omit::kEmpty);
    v("browser_cdp_url", r.BrowserCDPURL, Omit::kEmpty);
    v("theme_mode", r.ThemeMode, Omit::kEmpty);
    v("quick_prompt_shortcut", r.QuickPromptShortcut, Omit::kEmpty);
    v("auto_approve_tools", r.AutoApproveTools);
    v("terminal_font_size", r.TerminalFontSize);
    v("layout", r.Layout);
    v("main_window_state", r.MainWindowState);
    v("onboarding_completed", r.OnboardingCompleted);
  }
  bool operator==(const DesktopSettings&) const = default;
};

// The version sits beside the settings, not inside them, so DesktopSettings can be copied and
// compared without it. This wrapper has no operator==; compare the Settings member instead.
struct settingsStoreFile {
  int Version = 0;
  DesktopSettings Settings;
  template <class V> static void Fields(V& v, settingsStoreFile& r) {
    v("version", r.Version);
    v("settings", r.Settings);
  }
};

// The four members are all strings and are also filled by position, as in
// DesktopLaunchConfig{"remote", "main", "", env}. Reordering them would still compile but would
// put values in the wrong members.
struct DesktopLaunchConfig {
  std::string Location;
  std::string BaseBranch;
  std::string Branch;
  std::string Environment;
  template <class V> static void Fields(V& v, DesktopLaunchConfig& r) {
    v("location", r.Location);
    v("base_branch", r.BaseBranch, Omit::kEmpty);
    v("branch", r.Branch, Omit::kEmpty);
    v("environment", r.Environment, Omit::kEmpty);
  }
  bool operator==(const DesktopLaunchConfig&) const = default;
};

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
  template <class V> static void Fields(V& v, WorkspaceEntry& r) {
    v("id", r.ID);
    v("name", r.Name);
    v("path", r.Path);
    v("created_unix", r.CreatedUnix);
    v("last_used_unix", r.LastUsedUnix, Omit::kEmpty);
    v("stateless", r.Stateless, Omit::kEmpty);
    v("unavailable", r.Unavailable, Omit::kEmpty);
  }
  // Unavailable takes part in the comparison, so two entries with the same id, path and times
  // differ when the folder of just one of them could not be examined.
  bool operator==(const WorkspaceEntry&) const = default;
};

// The active workspace and thread are named by id, not by index, so sorting the list does not
// change the selection. Nothing in the type ties an id to an existing entry, so a lookup has to
// allow for no match.
struct workspaceStoreFile {
  int Version = 0;
  std::string ActiveWorkspaceID;
  std::string ActiveThreadID;
  DesktopLaunchConfig PendingLaunchConfig;
  std::vector<WorkspaceEntry> Workspaces;
  template <class V> static void Fields(V& v, workspaceStoreFile& r) {
    v("version", r.Version);
    v("active_workspace_id", r.ActiveWorkspaceID, Omit::kEmpty);
    v("active_thread_id", r.ActiveThreadID, Omit::kEmpty);
    v("pending_launch_config", r.PendingLaunchConfig);
    v("workspaces", r.Workspaces);
  }
};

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
  // Keys need not follow the member names: DurationSec is visited as "duration_seconds". Readers
  // of the data depend on the key, so look here and not at the declarations when tracing a field.
  template <class V> static void Fields(V& v, ThreadEntry& r) {
    v("session_id", r.SessionID);
    v("workspace_id", r.WorkspaceID, Omit::kEmpty);
    v("title", r.Title);
    v("cwd", r.CWD);
    v("date", r.Date);
    v("branch", r.Branch, Omit::kEmpty);
    v("end_unix", r.EndUnix, Omit::kEmpty);
    v("mode", r.Mode, Omit::kEmpty);
    v("model", r.Model, Omit::kEmpty);
    v("reasoning_effort", r.ReasoningEffort, Omit::kEmpty);
    v("duration_seconds", r.DurationSec, Omit::kEmpty);
    v("is_active", r.IsActive, Omit::kEmpty);
    v("is_running", r.IsRunning, Omit::kEmpty);
    v("has_active_agent", r.HasActiveAgent, Omit::kEmpty);
    v("has_user_input", r.HasUserInput, Omit::kEmpty);
    v("snippet", r.Snippet, Omit::kEmpty);
    v("launch_config", r.LaunchConfig);
    v("launch_runtime_id", r.LaunchRuntimeID, Omit::kEmpty);
  }
};

struct DesktopMCPOAuthConfig {
  std::string ClientID, ClientSecret, AuthorizationURL, TokenURL;
  std::vector<std::string> Scopes;
  std::string RedirectURI;
  template <class V> static void Fields(V& v, DesktopMCPOAuthConfig& r) {
    v("client_id", r.ClientID, Omit::kEmpty);
    v("client_secret", r.ClientSecret, Omit::kEmpty);
    v("authorization_url", r.AuthorizationURL, Omit::kEmpty);
    v("token_url", r.TokenURL, Omit::kEmpty);
    v("scopes", r.Scopes, Omit::kEmpty);
    v("redirect_uri", r.RedirectURI, Omit::kEmpty);
  }
  // The vector comparison respects order, so the scopes "a", "b" and "b", "a" make two
  // configurations unequal although they hold the same names.
  bool operator==(const DesktopMCPOAuthConfig&) const = default;
};

// The command group (Command, Args, Env) and the URL group (URL, Headers, OAuth) share one flat
// record. The type does not stop both from being filled, so code that reads it must choose by
// Transport or by what is set.
struct DesktopMCPServerConfig {
  std::string Transport;
  // Stored in the negative so that the default, false, leaves a server enabled.
  bool Disabled = false;
  std::string Command;
  std::vector<std::string> Args;
  // A map holds each name once and iterates in key order, so the order in which variables were
  // entered is not kept.
  std::map<std::string, std::string> Env;
  std::string URL;
  std::map<std::string, std::string> Headers;
  // An absent block differs from a present block with empty members, both in comparisons and for
  // the visitor.
  std::optional<DesktopMCPOAuthConfig> OAuth;
  template <class V> static void Fields(V& v, DesktopMCPServerConfig& r) {
    v("transport", r.Transport, Omit::kEmpty);
    v("disabled", r.Disabled, Omit::kEmpty);
    v("command", r.Command, Omit::kEmpty);
    v("args", r.Args, Omit::kEmpty);
    v("env", r.Env, Omit::kEmpty);
    v("url", r.URL, Omit::kEmpty);
    v("headers", r.Headers, Omit::kEmpty);
    v("oauth", r.OAuth, Omit::kEmpty);
  }
  bool operator==(const DesktopMCPServerConfig&) const = default;
};

// ---- settings ----
DesktopSettings defaultDesktopSettings();
DesktopSettings normalizeDesktopSettings(DesktopSettings s);
// Returns a plain string, so unlike the parse functions it has no way to tell the caller that the
// input was rejected.
std::string normalizeBrowserToolBackend(std::string_view v);
std::string normalizeQuickPromptShortcut(std::string_view v);
// The quick-prompt shortcut parser: the parts between "+" trimmed, empty
// ones dropped; two or more parts are accepted.
base::Result<std::vector<std::string>> parseQuickPromptShortcut(std::string_view v);

// The parse functions return an error and leave the fallback to the caller. The remote launch, for
// example, turns a failed parseExperienceMode into "developer" and carries on.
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
// For callers that hold a value. It hands on the address of a live object, so the pointer form
// gets no null from here, and as the result is returned by value a temporary argument works too.
inline DesktopLaunchConfig normalizeLaunchConfig(const DesktopLaunchConfig& cfg) {
  return normalizeLaunchConfig(&cfg);
}
// Takes the configuration as const and just answers the question; the caller has to fill in the
// branch itself.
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
// The optional result lets the caller tell "nothing" from an empty map, which a plain map could
// not express.
std::optional<std::map<std::string, std::string>> cloneStringMap(
    const std::map<std::string, std::string>& in);
std::optional<DesktopMCPOAuthConfig> normalizeOAuthConfig(const std::optional<DesktopMCPOAuthConfig>& in);
DesktopMCPServerConfig normalizeDesktopMCPServerConfig(DesktopMCPServerConfig in);
// This and desktopMCPConfigFromConfig are the two directions between the desktop record and the
// configuration's own type. A field added to the desktop record needs handling in both, or it is
// lost on a round trip.
config::MCPServerConfig configMCPServerFromDesktop(const DesktopMCPServerConfig& in);
DesktopMCPServerConfig desktopMCPConfigFromConfig(const config::MCPServerConfig& in);

}  // namespace vorlan::desktop::app
