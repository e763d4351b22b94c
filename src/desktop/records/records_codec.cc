// The field lists of the desktop's state records (records.h), read by both
// directions of their codec (codec.h). Keys in the order the files hold them.
#include "desktop/records/record_fields_desktop.h"
#include "desktop/records/records.h"

namespace vorlan::desktop::app {

// Each f call pairs one JSON key with one member, and both reading and writing go through the same
// list, so a renamed key leaves values under the old key in existing files unread. The call order
// is the order of keys in the written text. Nothing here carries kOmitEmpty, so a width of 0 is
// written as 0; it is normalizeDesktopSettings, not the codec, that later turns an unusable width
// into the default.
VORLAN_DESKTOP_FIELDS(DesktopLayoutSettings) {
  f("left_sidebar_width", v.LeftSidebarWidth);
  f("right_panel_width", v.RightPanelWidth);
  f("browser_panel_width", v.BrowserPanelWidth);
  f("terminal_height", v.TerminalHeight);
  f("sidebar_collapsed", v.SidebarCollapsed);
}
// This is the counterpart of the VORLAN_DESKTOP_CODEC_DECL line in records.h. A new record needs
// the declaration there, a field list and this line here.
VORLAN_DESKTOP_CODEC(DesktopLayoutSettings)

VORLAN_DESKTOP_FIELDS(DesktopWindowBounds) {
  f("x", v.X);
  f("y", v.Y);
  f("width", v.Width);
  f("height", v.Height);
}
VORLAN_DESKTOP_CODEC(DesktopWindowBounds)

VORLAN_DESKTOP_FIELDS(DesktopMainWindowState) {
  // Without bounds the key is left out, and so is maximised when false, which is why a default
  // window state is written as an empty object.
  f("normal_bounds", v.NormalBounds, Field::kOmitEmpty);
  f("maximised", v.Maximised, Field::kOmitEmpty);
}
VORLAN_DESKTOP_CODEC(DesktopMainWindowState)

VORLAN_DESKTOP_FIELDS(DesktopSettings) {
  // An empty mode is still written, and normalizeDesktopSettings then reads it as "manual", the
  // same result as for a missing key.
  f("mode", v.Mode);
  f("model", v.Model, Field::kOmitEmpty);
  f("orchestration_agent_id", v.OrchestrationAgentID, Field::kOmitEmpty);
  f("orchestration_agent_name", v.OrchestrationAgentName, Field::kOmitEmpty);
  // Empty is a value of its own here: normalisation keeps "" as it is, while an unknown word such
  // as "extreme" becomes "medium".
  f("reasoning_effort", v.ReasoningEffort);
  f("system_prompt_id", v.SystemPromptID);
  f("experience_mode", v.ExperienceMode);
  f("browser_tool_backend", v.BrowserToolBackend, Field::kOmitEmpty);
  f("browser_cdp_url", v.BrowserCDPURL, Field::kOmitEmpty);
  f("theme_mode", v.ThemeMode, Field::kOmitEmpty);
  f("quick_prompt_shortcut", v.QuickPromptShortcut, Field::kOmitEmpty);
  f("auto_approve_tools", v.AutoApproveTools);
  // The codec stores whatever number it is given. Sizes from 8 to 16 survive normalisation and
  // others, such as 7 or 17, become 12.
  f("terminal_font_size", v.TerminalFontSize);
  f("layout", v.Layout);
  // Written even when nothing is set inside it, as "main_window_state": {}.
  f("main_window_state", v.MainWindowState);
  f("onboarding_completed", v.OnboardingCompleted);
}
VORLAN_DESKTOP_CODEC(DesktopSettings)

VORLAN_DESKTOP_FIELDS(settingsStoreFile) {
  f("version", v.Version);
  f("settings", v.Settings);
}
VORLAN_DESKTOP_CODEC(settingsStoreFile)

VORLAN_DESKTOP_FIELDS(DesktopLaunchConfig) {
  // The location is written in every case because it decides which of the other fields mean
  // anything. A normalised "local" configuration has the other three empty, so it is stored as the
  // location alone.
  f("location", v.Location);
  f("base_branch", v.BaseBranch, Field::kOmitEmpty);
  f("branch", v.Branch, Field::kOmitEmpty);
  f("environment", v.Environment, Field::kOmitEmpty);
}
VORLAN_DESKTOP_CODEC(DesktopLaunchConfig)

VORLAN_DESKTOP_FIELDS(WorkspaceEntry) {
  f("id", v.ID);
  f("name", v.Name);
  f("path", v.Path);
  // A creation time of 0 is written as 0, and normalizeWorkspaces replaces it with the current
  // time it is handed.
  f("created_unix", v.CreatedUnix);
  // Zero leaves the key out and reads back as 0. normalizeWorkspaces then takes the creation time
  // instead, so an entry created at 10 and never used counts as last used at 10.
  f("last_used_unix", v.LastUsedUnix, Field::kOmitEmpty);
  f("stateless", v.Stateless, Field::kOmitEmpty);
  // The codec does not know where its text is going and writes this key whenever the flag is true,
  // as listings need. Code that saves workspaces.json has to clear the flag first.
  f("unavailable", v.Unavailable, Field::kOmitEmpty);
}
VORLAN_DESKTOP_CODEC(WorkspaceEntry)

VORLAN_DESKTOP_FIELDS(workspaceStoreFile) {
  f("version", v.Version);
  f("active_workspace_id", v.ActiveWorkspaceID, Field::kOmitEmpty);
  f("active_thread_id", v.ActiveThreadID, Field::kOmitEmpty);
  f("pending_launch_config", v.PendingLaunchConfig);
  // An empty list is written as null, not as [] and not left out, so a reader of the file has to
  // accept null here.
  f("workspaces", v.Workspaces, Field::kNullEmpty);
}
VORLAN_DESKTOP_CODEC(workspaceStoreFile)

VORLAN_DESKTOP_FIELDS(ThreadEntry) {
  f("session_id", v.SessionID);
  f("workspace_id", v.WorkspaceID, Field::kOmitEmpty);
  f("title", v.Title);
  f("cwd", v.CWD);
  f("date", v.Date);
  f("branch", v.Branch, Field::kOmitEmpty);
  // A time of 0 is left out, so a reader cannot tell it from a time that was never set. The same
  // holds for the duration and start time below.
  f("end_unix", v.EndUnix, Field::kOmitEmpty);
  f("mode", v.Mode, Field::kOmitEmpty);
  f("model", v.Model, Field::kOmitEmpty);
  f("reasoning_effort", v.ReasoningEffort, Field::kOmitEmpty);
  f("duration_seconds", v.DurationSec, Field::kOmitEmpty);
  // A false flag is left out, so whoever reads a row must take a missing flag as false.
  f("is_active", v.IsActive, Field::kOmitEmpty);
  f("is_running", v.IsRunning, Field::kOmitEmpty);
  f("has_active_agent", v.HasActiveAgent, Field::kOmitEmpty);
  f("has_user_input", v.HasUserInput, Field::kOmitEmpty);
  f("snippet", v.Snippet, Field::kOmitEmpty);
  // Unlike its neighbours this object is written for every row, even when its fields are empty.
  f("launch_config", v.LaunchConfig);
  f("launch_runtime_id", v.LaunchRuntimeID, Field::kOmitEmpty);
  f("started_unix", v.StartedUnix, Field::kOmitEmpty);
  f("workspace_name", v.WorkspaceName, Field::kOmitEmpty);
}
VORLAN_DESKTOP_CODEC(ThreadEntry)

VORLAN_DESKTOP_FIELDS(SessionEntry) {
  // These keys, their order and their flags match the ones ThreadEntry uses for the same members;
  // change both lists together to keep the two kinds of row readable alike.
  f("session_id", v.SessionID);
  f("title", v.Title);
  f("cwd", v.CWD);
  f("date", v.Date);
  f("branch", v.Branch, Field::kOmitEmpty);
  f("end_unix", v.EndUnix, Field::kOmitEmpty);
  f("mode", v.Mode, Field::kOmitEmpty);
  f("model", v.Model, Field::kOmitEmpty);
  f("duration_seconds", v.DurationSec, Field::kOmitEmpty);
}
VORLAN_DESKTOP_CODEC(SessionEntry)

VORLAN_DESKTOP_FIELDS(DesktopMCPOAuthConfig) {
  // Every field may be left out, so a configuration with nothing filled in carries no information;
  // normalizeDesktopMCPServerConfig drops such a one altogether.
  f("client_id", v.ClientID, Field::kOmitEmpty);
  f("client_secret", v.ClientSecret, Field::kOmitEmpty);
  f("authorization_url", v.AuthorizationURL, Field::kOmitEmpty);
  f("token_url", v.TokenURL, Field::kOmitEmpty);
  f("scopes", v.Scopes, Field::kOmitEmpty);
  f("redirect_uri", v.RedirectURI, Field::kOmitEmpty);
  f("client_metadata_url", v.ClientMetadataURL, Field::kOmitEmpty);
}
VORLAN_DESKTOP_CODEC(DesktopMCPOAuthConfig)

VORLAN_DESKTOP_FIELDS(DesktopMCPServerConfig) {
  // Which keys appear follows from the transport once the record is normalised: a "stdio" server
  // has no url or headers, and a "streamable" one has no command, args or env.
  f("transport", v.Transport, Field::kOmitEmpty);
  f("disabled", v.Disabled, Field::kOmitEmpty);
  f("command", v.Command, Field::kOmitEmpty);
  f("args", v.Args, Field::kOmitEmpty);
  f("env", v.Env, Field::kOmitEmpty);
  f("url", v.URL, Field::kOmitEmpty);
  f("headers", v.Headers, Field::kOmitEmpty);
  f("oauth", v.OAuth, Field::kOmitEmpty);
}
VORLAN_DESKTOP_CODEC(DesktopMCPServerConfig)

VORLAN_DESKTOP_FIELDS(AppState) {
  f("working_dir", v.WorkingDir);
  f("system_prompt_id", v.SystemPromptID);
  f("mode", v.Mode);
  f("model", v.Model);
  f("orchestration_agent_id", v.OrchestrationAgentID, Field::kOmitEmpty);
  f("orchestration_agent_name", v.OrchestrationAgentName, Field::kOmitEmpty);
  f("reasoning_effort", v.ReasoningEffort);
  f("experience_mode", v.ExperienceMode);
  f("launch_config", v.LaunchConfig);
  f("active_workspace_id", v.ActiveWorkspaceID, Field::kOmitEmpty);
  f("active_workspace_dir", v.ActiveWorkspaceDir, Field::kOmitEmpty);
  f("active_thread_id", v.ActiveThreadID, Field::kOmitEmpty);
}
VORLAN_DESKTOP_CODEC(AppState)

VORLAN_DESKTOP_FIELDS(DesktopModelOption) {
  f("id", v.ID);
  f("label", v.Label);
  f("badge_label", v.BadgeLabel, Field::kOmitEmpty);
  f("provider", v.Provider);
  f("value", v.Value);
  f("context_window", v.ContextWindow, Field::kOmitEmpty);
  f("credit_multiplier", v.CreditMultiplier, Field::kOmitEmpty);
  f("disabled", v.Disabled, Field::kOmitEmpty);
  f("disabled_reason", v.DisabledReason, Field::kOmitEmpty);
}
VORLAN_DESKTOP_CODEC(DesktopModelOption)

VORLAN_DESKTOP_FIELDS(DesktopBootstrap) {
  f("state", v.State);
  f("settings", v.Settings);
  // Three lists in this record show emptiness in three ways: model_options is left out, workspaces
  // is null and threads is []. The front end sees these forms directly, so changing a flag changes
  // what it must handle.
  f("model_options", v.ModelOptions, Field::kOmitEmpty);
  f("workspaces", v.Workspaces, Field::kNullEmpty);
  f("active_workspace_id", v.ActiveWorkspaceID, Field::kOmitEmpty);
  f("active_thread_id", v.ActiveThreadID, Field::kOmitEmpty);
  f("pending_launch_config", v.PendingLaunchConfig);
  f("threads", v.Threads);
}
VORLAN_DESKTOP_CODEC(DesktopBootstrap)

VORLAN_DESKTOP_FIELDS(DesktopAuthStatus) {
  // Both states are written even when false, so the window can read them without a fallback; the
  // account details below appear only when they are known.
  f("authenticated", v.Authenticated);
  f("login_in_progress", v.LoginInProgress);
  f("user_id", v.UserID, Field::kOmitEmpty);
  f("team_id", v.TeamID, Field::kOmitEmpty);
  f("team_name", v.TeamName, Field::kOmitEmpty);
  f("team_slug", v.TeamSlug, Field::kOmitEmpty);
  f("has_refresh_token", v.HasRefreshToken, Field::kOmitEmpty);
  f("login_url", v.LoginURL, Field::kOmitEmpty);
  f("error", v.Error, Field::kOmitEmpty);
}
VORLAN_DESKTOP_CODEC(DesktopAuthStatus)

VORLAN_DESKTOP_FIELDS(DesktopPromptLaunchSettings) {
  f("mode", v.Mode);
  f("model", v.Model);
  f("orchestration_agent_id", v.OrchestrationAgentID, Field::kOmitEmpty);
  f("orchestration_agent_name", v.OrchestrationAgentName, Field::kOmitEmpty);
  f("reasoning_effort", v.ReasoningEffort);
  f("system_prompt_id", v.SystemPromptID);
  f("experience_mode", v.ExperienceMode);
  f("multi_plan_enabled", v.MultiPlanEnabled);
  f("auto_approve_plan", v.AutoApprovePlan);
}
VORLAN_DESKTOP_CODEC(DesktopPromptLaunchSettings)

VORLAN_DESKTOP_FIELDS(AgentConfig) {
  // All fields but sources are written even when empty, zero or false, so the settings page
  // receives the complete set.
  f("auth_method", v.AuthMethod);
  f("oauth_redirect_uri", v.OAuthRedirectURI);
  f("api_base_url", v.APIBaseURL);
  f("inference_base_url", v.InferenceBaseURL);
  f("inference_model", v.InferenceModel);
  f("inference_small_model", v.InferenceSmallModel);
  f("max_context_tokens", v.MaxContextTokens);
  f("max_turns", v.MaxTurns);
  f("system_prompt_id", v.SystemPromptID);
  f("latex_formatting", v.LatexFormatting);
  f("reasoning_level", v.ReasoningLevel);
  f("logged_in_with_openai", v.LoggedInWithOpenAI);
  f("auto_accept", v.AutoAccept);
  f("orvik_enabled", v.OrvikEnabled);
  f("on_the_go_enabled", v.OnTheGoEnabled);
  f("shell", v.Shell);
  f("checkpointing", v.Checkpointing);
  f("browser_tool_backend", v.BrowserToolBackend);
  f("browser_cdp_url", v.BrowserCDPURL);
  f("backend_host", v.BackendHost);
  f("native_tool_search", v.NativeToolSearch);
  f("api_sessions", v.APISessions);
  f("model_selection_id", v.ModelSelectionID);
  f("tmux_interactive_terminal", v.TmuxInteractiveTerminal);
  f("trajectory_mode", v.TrajectoryMode);
  // This switch and the next start as true in the struct, so a false has to be written out. With
  // kOmitEmpty a switch turned off would vanish from the text and could come back as on.
  f("lsp_diagnostics_on_read", v.LSPDiagnosticsOnRead);
  f("lsp_diagnostics_on_write", v.LSPDiagnosticsOnWrite);
  f("duplicate_tool", v.DuplicateTool);
  f("memory_recall_mode", v.MemoryRecallMode);
  f("memory_recall_detail", v.MemoryRecallDetail);
  f("sources", v.Sources, Field::kOmitEmpty);
}
VORLAN_DESKTOP_CODEC(AgentConfig)

VORLAN_DESKTOP_FIELDS(DesktopToolInventoryEntry) {
  f("name", v.Name);
  f("deferred", v.Deferred, Field::kOmitEmpty);
}
VORLAN_DESKTOP_CODEC(DesktopToolInventoryEntry)

}  // namespace vorlan::desktop::app
