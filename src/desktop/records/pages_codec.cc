// The field lists of the management pages' records (pages.h).
#include "desktop/records/pages.h"
#include "desktop/records/record_fields_desktop.h"

namespace vorlan::desktop::app {

// A member added to the struct in pages.h stays out of the encoded row until it gets a line here.
// The quoted keys are what readers depend on and stand apart from the member names, so renaming
// PID is harmless while changing "pid" is not.
VORLAN_DESKTOP_FIELDS(DesktopMCPServerEntry) {
  f("name", v.Name);
  // Nothing in this list masks secrets. The config goes out as it stands, so env, headers and the
  // client secret must already be masked when a row for the page is encoded.
  f("config", v.Config);
  f("enabled", v.Enabled);
  f("oauth_status", v.OAuthStatus, Field::kOmitEmpty);
  f("has_oauth_token", v.HasOAuthToken, Field::kOmitEmpty);
  f("connected", v.Connected);
  f("error", v.Error, Field::kOmitEmpty);
  f("tool_names", v.ToolNames, Field::kOmitEmpty);
  // Zero is both the member's default and its empty value, so a reader takes a missing pid as 0.
  f("pid", v.PID, Field::kOmitEmpty);
}
VORLAN_DESKTOP_CODEC(DesktopMCPServerEntry)

VORLAN_DESKTOP_FIELDS(DesktopSkillEntry) {
  f("name", v.Name);
  f("description", v.Description);
  f("scope", v.Scope);
  f("dir", v.Dir);
  f("relative_dir", v.RelativeDir, Field::kOmitEmpty);
}
VORLAN_DESKTOP_CODEC(DesktopSkillEntry)

VORLAN_DESKTOP_FIELDS(DesktopInstalledSkill) {
  f("name", v.Name);
  f("dir", v.Dir);
}
VORLAN_DESKTOP_CODEC(DesktopInstalledSkill)

VORLAN_DESKTOP_FIELDS(DesktopSkillInstallResult) {
  f("installed", v.Installed);
  f("status_lines", v.StatusLines, Field::kOmitEmpty);
  f("scope", v.Scope);
  f("cwd", v.CWD);
}
VORLAN_DESKTOP_CODEC(DesktopSkillInstallResult)

VORLAN_DESKTOP_FIELDS(DesktopSuggestedTask) {
  f("title", v.Title);
  f("prompt", v.Prompt);
  f("icon", v.Icon);
}
VORLAN_DESKTOP_CODEC(DesktopSuggestedTask)

VORLAN_DESKTOP_FIELDS(DesktopLSPServerStatus) {
  f("name", v.Name);
  f("state", v.State);
  f("command", v.Command, Field::kOmitEmpty);
  f("error", v.Error, Field::kOmitEmpty);
  f("work_dir", v.WorkDir, Field::kOmitEmpty);
  f("root_uri", v.RootURI, Field::kOmitEmpty);
  f("languages", v.Languages, Field::kOmitEmpty);
  // Unlike the installed flags of the registry and package records, this one is dropped when
  // false; a missing key and false mean the same.
  f("for_project", v.ForProject, Field::kOmitEmpty);
}
VORLAN_DESKTOP_CODEC(DesktopLSPServerStatus)

VORLAN_DESKTOP_FIELDS(DesktopLSPRegistryInfo) {
  f("name", v.Name);
  f("url", v.URL);
  f("path", v.Path, Field::kOmitEmpty);
  f("installed", v.Installed);
  f("packages", v.Packages);
}
VORLAN_DESKTOP_CODEC(DesktopLSPRegistryInfo)

VORLAN_DESKTOP_FIELDS(DesktopLSPPackageInfo) {
  f("name", v.Name);
  f("description", v.Description, Field::kOmitEmpty);
  f("homepage", v.Homepage, Field::kOmitEmpty);
  f("languages", v.Languages, Field::kOmitEmpty);
  f("categories", v.Categories, Field::kOmitEmpty);
  f("installed", v.Installed);
  f("version", v.Version, Field::kOmitEmpty);
}
VORLAN_DESKTOP_CODEC(DesktopLSPPackageInfo)

VORLAN_DESKTOP_FIELDS(DesktopLSPServerConfig) {
  // Written even when false, so an entry states outright whether the server is switched off.
  f("disabled", v.Disabled);
  f("command", v.Command, Field::kOmitEmpty);
  f("args", v.Args, Field::kOmitEmpty);
  f("env", v.Env, Field::kOmitEmpty);
  f("file_types", v.FileTypes, Field::kOmitEmpty);
  f("root_markers", v.RootMarkers, Field::kOmitEmpty);
}
VORLAN_DESKTOP_CODEC(DesktopLSPServerConfig)

VORLAN_DESKTOP_FIELDS(DesktopLSPServerConfigEntry) {
  f("name", v.Name);
  f("config", v.Config);
}
VORLAN_DESKTOP_CODEC(DesktopLSPServerConfigEntry)

VORLAN_DESKTOP_FIELDS(TerminalSnapshot) {
  f("output", v.Output);
  f("completed", v.Completed);
  // The default exit code is 0, the same number a successful command gives, so a reader has to
  // look at completed before trusting it.
  f("exit_code", v.ExitCode);
}
VORLAN_DESKTOP_CODEC(TerminalSnapshot)

VORLAN_DESKTOP_FIELDS(TerminalToggleResult) {
  f("open", v.Open);
  f("stream_id", v.StreamID, Field::kOmitEmpty);
  // An unset optional is the empty case here. A snapshot that is set but has no output yet is a
  // different state, and its own three fields carry no omit flag.
  f("snapshot", v.Snapshot, Field::kOmitEmpty);
}
VORLAN_DESKTOP_CODEC(TerminalToggleResult)

VORLAN_DESKTOP_FIELDS(CompactionResult) {
  f("before_messages", v.BeforeMessages);
  f("after_messages", v.AfterMessages);
  f("before_tokens", v.BeforeTokens);
  f("after_tokens", v.AfterTokens);
}
VORLAN_DESKTOP_CODEC(CompactionResult)

}  // namespace vorlan::desktop::app
