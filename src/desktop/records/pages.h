// Records of the window's management pages: MCP servers, language servers,
// skills and suggested tasks, and the terminal panel. Plain values; their
// codecs are in pages_codec.cc.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/records/codec.h"
#include "desktop/records/records.h"

namespace vorlan::desktop::app {

// ---- MCP servers ----

// One row of the MCP page. Secret values (env, headers, the OAuth client
// secret) are masked by ListMCPServers.
struct DesktopMCPServerEntry {
  std::string Name;
  DesktopMCPServerConfig Config;
  bool Enabled = false;
  std::string OAuthStatus;
  bool HasOAuthToken = false;
  bool Connected = false;
  std::string Error;
  std::vector<std::string> ToolNames;
  int PID = 0;
};
VORLAN_DESKTOP_CODEC_DECL(DesktopMCPServerEntry);

// What ListMCPServers shows instead of a secret value; saved back under a
// key it means "keep the stored value".
inline constexpr std::string_view kMaskedMCPValue = "********";

// ---- Skills and suggested tasks ----

struct DesktopSkillEntry {
  std::string Name, Description, Scope, Dir, RelativeDir;
};
VORLAN_DESKTOP_CODEC_DECL(DesktopSkillEntry);

struct DesktopInstalledSkill {
  std::string Name, Dir;
  static constexpr std::string_view kTypeName = "main.DesktopInstalledSkill";
};
VORLAN_DESKTOP_CODEC_DECL(DesktopInstalledSkill);

struct DesktopSkillInstallResult {
  std::vector<DesktopInstalledSkill> Installed;
  std::vector<std::string> StatusLines;
  std::string Scope;  // "local", "global", "project" or "custom"
  std::string CWD;    // the folder the installer worked from
};
VORLAN_DESKTOP_CODEC_DECL(DesktopSkillInstallResult);

struct DesktopSuggestedTask {
  std::string Title, Prompt, Icon;
  bool operator==(const DesktopSuggestedTask&) const = default;
};
VORLAN_DESKTOP_CODEC_DECL(DesktopSuggestedTask);

// ---- Language servers ----

struct DesktopLSPServerStatus {
  std::string Name;
  std::string State;  // "starting", "ready", "error", "disabled" or "unknown"
  std::string Command, Error, WorkDir, RootURI;
  std::vector<std::string> Languages;  // the file types it serves
  bool ForProject = false;             // the project has files of them
};
VORLAN_DESKTOP_CODEC_DECL(DesktopLSPServerStatus);

struct DesktopLSPRegistryInfo {
  std::string Name, URL, Path;
  bool Installed = false;
  int Packages = 0;
};
VORLAN_DESKTOP_CODEC_DECL(DesktopLSPRegistryInfo);

struct DesktopLSPPackageInfo {
  std::string Name, Description, Homepage;
  std::vector<std::string> Languages, Categories;
  bool Installed = false;
  std::string Version;  // of an installed package, from its receipt
};
VORLAN_DESKTOP_CODEC_DECL(DesktopLSPPackageInfo);

// The page's part of one [lsp.<name>] table of the project configuration.
struct DesktopLSPServerConfig {
  bool Disabled = false;
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::vector<std::string> FileTypes, RootMarkers;
  bool operator==(const DesktopLSPServerConfig&) const = default;
};
VORLAN_DESKTOP_CODEC_DECL(DesktopLSPServerConfig);

struct DesktopLSPServerConfigEntry {
  std::string Name;
  DesktopLSPServerConfig Config;
};
VORLAN_DESKTOP_CODEC_DECL(DesktopLSPServerConfigEntry);

// 0 "starting", 1 "ready", 2 "error", 3 "disabled", else "unknown".
std::string lspStateText(int state);

// Held over each whole load, change and write of config.toml and mcp.json
// by the desktop's writers.
std::mutex& desktopConfigFileMu();

// ---- Terminal panel ----

struct TerminalSnapshot {
  std::string Output;
  bool Completed = false;
  int ExitCode = 0;
};
VORLAN_DESKTOP_CODEC_DECL(TerminalSnapshot);

struct TerminalToggleResult {
  bool Open = true;
  std::string StreamID;
  std::optional<TerminalSnapshot> Snapshot;
};
VORLAN_DESKTOP_CODEC_DECL(TerminalToggleResult);

struct CompactionResult {
  int BeforeMessages = 0, AfterMessages = 0, BeforeTokens = 0, AfterTokens = 0;
};
VORLAN_DESKTOP_CODEC_DECL(CompactionResult);

}  // namespace vorlan::desktop::app
