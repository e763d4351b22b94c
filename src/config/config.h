// The user's engine settings: config.toml in the agent's home folder, with
// the MCP server list (mcp.json) and the account credentials (auth.json and
// VORLAN_AUTH_*) laid over it when loading. Credentials and MCP servers live
// in memory only and are never written into config.toml.
//
// There is no process-wide instance: a component builds its own Config with
// NewConfig, calls Load, reads through the getters, and when it changes a
// setting calls Save. The file is a person's too: Save writes only the keys
// whose values this Config changed since it last read or wrote the file,
// into the file as it is on disk then, and leaves every other line (its
// comments, order, quoting, the keys another copy wrote meanwhile) as it
// was. Several copies of one file may exist; on a key both changed, the
// last Save wins (no file lock).
//
// Keys of config.toml that no field of the record names (a table of another
// program, a setting of a newer version) are kept as read. The [auth] table
// is the exception: what it holds beyond the record's sign-in settings may
// be credentials, which this program never reads or writes (they stay in
// the file as the person left them).
//
// Writes replace files atomically (temporary file, flush, rename), so a
// failed save leaves the previous file as it was. mcp.json holds secrets of
// the servers and is always written with mode 0600. A file that no longer
// parses is not written over; an in-place edit is written only when it
// reads back as the document meant, else the meant document is written
// whole.
//
// Beside it: the model catalogue (catalogue.h, 53 entries) and the MCP
// server list's records and their accepted forms (mcp.h).
//
// Threads: Config has no lock. Any number of threads may read one Config
// while nobody changes it; a thread that changes a Config must own it. Free
// functions here and in catalogue.h are pure.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/catalogue.h"
#include "config/mcp.h"
#include "toml/toml.h"

namespace vorlan::config {

// ---- the record of config.toml, one struct per table ----

struct OpenAIAuthConfig {
  std::string AuthMethod;        // auth.openai.auth_method
  std::string OAuthRedirectURI;  // auth.openai.oauth_redirect_uri
  bool operator==(const OpenAIAuthConfig&) const = default;
};

struct CopilotAuthConfig {
  std::string AuthMethod;  // auth.copilot.auth_method
  bool operator==(const CopilotAuthConfig&) const = default;
};

struct AuthConfig {
  // Filled by the credentials overlay; never read from or written to the file.
  std::string UserId;
  std::string Token;
  std::string TeamID;
  std::string TeamName;
  std::string TeamSlug;

  OpenAIAuthConfig OpenAI;    // [auth.openai]
  CopilotAuthConfig Copilot;  // [auth.copilot]
  bool operator==(const AuthConfig&) const = default;
};

struct APIConfig {
  std::string BaseURL;  // api.base_url
  bool operator==(const APIConfig&) const = default;
};

struct InferenceConfig {
  std::string BaseURL;           // inference.base_url
  std::string Model;             // inference.model
  std::string ModelSelectionID;  // inference.model_selection_id
  std::string SmallModel;        // inference.small_model
  std::string MicroModel;        // inference.micro_model
  std::string ReviewModel;       // inference.review_model
  int64_t MaxContextTokens = 0;  // inference.max_context_tokens
  int64_t MaxTurns = 0;          // inference.max_turns
  bool operator==(const InferenceConfig&) const = default;
};

struct TelemetryConfig {
  bool Enabled = false;  // telemetry.enabled as the run sees it; forced on by NewConfig and Load
  // What the file says, when it says anything. Save writes this back rather
  // than the forced value: the run may override the user's choice, the file
  // keeps it.
  std::optional<bool> Stored;
  bool operator==(const TelemetryConfig&) const = default;
};

// The [config] table. An unset std::optional<bool> is a switch the user never
// set: it is not written and reads as its getter's default.
struct EngineConfig {
  std::string SystemPromptId;
  bool LatexFormatting = false;
  std::string ReasoningLevel;
  bool LoggedInWithOpenAI = false;
  bool LoggedInWithCopilot = false;
  bool AutoAccept = false;
  bool OrvikEnabled = false;
  bool OnTheGoEnabled = false;
  std::string Shell;
  std::optional<bool> AgentCommits;
  std::optional<bool> Checkpointing;
  std::optional<bool> NativeToolSearch;
  std::optional<bool> DuplicateTool;
  std::optional<bool> ProjectSetup;
  std::optional<bool> APISessions;
  std::optional<bool> ResponseCompact;
  std::optional<bool> ServerSideCompaction;
  std::optional<bool> TmuxInteractiveTerminal;
  // Records each agent run as a trajectory document in its session folder.
  std::optional<bool> TrajectoryMode;
  // Diagnostics of the language servers in the results of edits and of
  // reads; both on unless switched off.
  std::optional<bool> LSPDiagnosticsOnWrite;
  std::optional<bool> LSPDiagnosticsOnRead;
  std::string MemoryRecallMode;
  std::string MemoryRecallDetail;
  std::string Theme;
  std::string OverviewGraphMode;
  std::string RunnerBackgroundTheme;
  std::string RunnerBackgroundColor;
  std::string HomebrewUpgradedFrom;
  std::optional<bool> GhostTextEnabled;
  std::string Mode;
  bool operator==(const EngineConfig&) const = default;
};

struct BrowserConfig {
  std::string CDPURL;       // browser.cdp_url
  std::string ToolBackend;  // browser.tool_backend
  bool operator==(const BrowserConfig&) const = default;
};

struct BackendConfig {
  std::string Host;  // backend.host
  bool operator==(const BackendConfig&) const = default;
};

struct OrvikConfig {
  // orvik.inactivity_minutes: source name to minutes; none when absent.
  std::optional<std::map<std::string, int64_t>> InactivityMinutes;
  bool operator==(const OrvikConfig&) const = default;
};

struct AgentConfig {
  // agent.disabled_tools: tools the user switched off; none when absent.
  std::optional<std::vector<std::string>> DisabledTools;
  bool operator==(const AgentConfig&) const = default;
};

// The account-service project recorded for a project folder.
struct ProjectConfig {
  std::string Name;       // "name"
  std::string ProjectID;  // "project_id"
  bool operator==(const ProjectConfig&) const = default;
};

struct MCPConfig {
  std::optional<MCPServerMap> Servers;  // from mcp.json; never in config.toml
  bool operator==(const MCPConfig&) const = default;
};

// One field per table, in the order a saved file lists them.
struct VorlanCliConfig {
  AuthConfig Auth;
  APIConfig API;
  InferenceConfig Inference;
  TelemetryConfig Telemetry;
  EngineConfig Config;
  BrowserConfig Browser;
  BackendConfig Backend;
  OrvikConfig Orvik;
  AgentConfig Agent;
  // Normalized project path to its record; none when absent.
  std::optional<std::map<std::string, ProjectConfig>> Projects;
  MCPConfig MCP;
  // The file's keys that no field above names (outside [auth]), as read.
  toml::Value Unknown = toml::Value::Table();
  bool operator==(const VorlanCliConfig&) const = default;
};

class Config;

// VORLAN_CONFIG_FILE verbatim when set and not empty, else
// VorlanHome()/config.toml.
std::string getConfigFile();

// File by the location rule, empty properties with telemetry on, no team
// controls. Reads nothing.
std::shared_ptr<Config> NewConfig();

// ---- getters that also accept an absent Config (null) and then return their
// default; the Config methods of the same name call these ----
std::string InferenceAPIKey(const Config* cfg);
std::string AuthTeamSlug(const Config* cfg);
std::string OpenAIAuthMethod(const Config* cfg);
std::string OpenAIOAuthClientID(const Config* cfg = nullptr);
std::string OpenAIOAuthRedirectURI(const Config* cfg);
bool ShouldUseOpenAIOAuth(const Config* cfg);
bool ShouldUseCopilotAuth(const Config* cfg);
std::string Shell(const Config* cfg);
std::string AgentModelSelectionID(const Config* cfg);
// The agent's model when the configuration names none.
std::string DefaultAgentModel();
std::string BrowserCDPURL(const Config* cfg);
std::string BrowserToolBackend(const Config* cfg);
bool OrvikEnabled(const Config* cfg);
bool OnTheGoEnabled(const Config* cfg);
std::map<std::string, int64_t> OrvikInactivityMap(const Config* cfg);
std::string ReasoningLevel(const Config* cfg);
std::string MemoryRecallMode(const Config* cfg);
std::string MemoryRecallDetail(const Config* cfg);
bool NativeToolSearchEnabled(const Config* cfg);
bool DuplicateToolEnabled(const Config* cfg);
bool ProjectSetupEnabled(const Config* cfg);
bool APISessionsEnabled(const Config* cfg);
bool ResponseCompactEnabled(const Config* cfg);
bool ServerSideCompactionEnabled(const Config* cfg);
bool TmuxInteractiveTerminalEnabled(const Config* cfg);
bool TrajectoryModeEnabled(const Config* cfg);
bool LSPDiagnosticsOnWriteEnabled(const Config* cfg);
bool LSPDiagnosticsOnReadEnabled(const Config* cfg);
bool GhostTextEnabled(const Config* cfg);
bool AgentCommitsEnabled(const Config* cfg);
bool CheckpointingEnabled(const Config* cfg);
std::string Mode(const Config* cfg);
std::string Theme(const Config* cfg);
std::string RunnerBackgroundTheme(const Config* cfg);
std::string RunnerBackgroundColor(const Config* cfg);
std::string OverviewGraphMode(const Config* cfg);

// A listed theme (trimmed, lower-cased), else "spinner".
std::string NormalizeRunnerBackgroundTheme(std::string_view theme);
// A listed colour (trimmed, lower-cased), else "".
std::string NormalizeRunnerBackgroundColor(std::string_view color);

class Config {
 public:
  Config() = default;
  // A Config for this file with empty properties (telemetry off until Load);
  // NewConfig is the usual way in.
  explicit Config(std::string file);

  std::string File;  // config.toml; empty: nothing is read, Save does nothing
  std::shared_ptr<VorlanCliConfig> Properties = std::make_shared<VorlanCliConfig>();

  // ---- lifecycle and persistence ----

  // The file (a missing one is fine), then mcp.json, then the credentials;
  // telemetry is on afterwards. A read or decoding error of the file is
  // returned before anything else is loaded.
  base::Result<void> Load();
  // TOML text into the existing properties: keys present replace fields,
  // others stay, unknown keys are kept in Unknown; a value of the wrong type
  // fails.
  base::Result<void> Unmarshal(std::string_view toml_text);
  // The keys changed since the last Load or Save (since the defaults, for a
  // Config that did neither) edited into the file as it is now, written
  // atomically (folder made 0755; the file keeps its mode, 0644 when new).
  // Nothing is written when nothing changed. A file that no longer reads as
  // TOML is not written over: its error is returned. Should an edit not read
  // back as meant, the file is written whole from the record and its keys
  // (comments are then lost, values never). Empty File: does nothing.
  base::Result<void> Save() const;
  // The whole record as TOML: the properties, the unknown keys after them
  // and telemetry as the file had it.
  std::string Marshal() const;

  // mcp.json of the user's real home into the server map; a missing file or
  // an unknown home leaves the map as it is, a failure too.
  base::Result<void> loadMCPJSON();
  // Another file into the server map (a missing file is an error).
  base::Result<void> LoadMCPFromPath(const std::string& path);
  // The server map to ~/.vorlan/mcp.json (mode 0600, atomic replace).
  base::Result<void> SaveMCPServers() const;

  // ---- projects (not saved; callers call Save) ----
  std::pair<ProjectConfig, bool> GetProject(std::string_view project_path) const;
  std::string GetProjectID(std::string_view project_path) const;
  void SetProject(std::string_view project_path, std::string_view name,
                  std::string_view project_id);
  void SetProjectID(std::string_view project_path, std::string_view project_id);

  // ---- team controls ----
  // The team's controls, or null. Both spellings name the same record.
  void SetRuntimeTeamControls(std::shared_ptr<const config::RuntimeTeamControls> controls);
  const std::shared_ptr<const config::RuntimeTeamControls>& RuntimeTeamControls() const {
    return runtimeTeamControls_;
  }
  const std::shared_ptr<const config::RuntimeTeamControls>& runtimeTeamControls() const {
    return runtimeTeamControls_;
  }
  bool IsModelDisabled(std::string_view model) const;
  // The alias-normalized model when allowed, else the fallback when allowed,
  // else the first allowed managed model, else the fallback.
  std::string resolveAllowedModel(std::string_view model, std::string_view fallback) const;

  // ---- getters ----
  std::string APIBaseURL() const;
  std::string InferenceBaseURL() const;
  std::string InferenceAPIKey() const { return config::InferenceAPIKey(this); }
  std::string AuthTeamSlug() const { return config::AuthTeamSlug(this); }
  std::string OpenAIAuthMethod() const { return config::OpenAIAuthMethod(this); }
  std::string OpenAIOAuthClientID() const { return config::OpenAIOAuthClientID(this); }
  std::string OpenAIOAuthRedirectURI() const { return config::OpenAIOAuthRedirectURI(this); }
  bool ShouldUseOpenAIOAuth() const { return config::ShouldUseOpenAIOAuth(this); }
  bool ShouldUseCopilotAuth() const { return config::ShouldUseCopilotAuth(this); }
  std::string Shell() const { return config::Shell(this); }
  std::string AgentModel() const;
  std::string AgentModelSelectionID() const { return config::AgentModelSelectionID(this); }
  std::string SmallModel() const;
  std::string MicroModel() const;
  std::string ReviewModel() const;
  int64_t MaxContextTokens() const;
  int64_t MaxTurns() const;
  std::string BrowserCDPURL() const { return config::BrowserCDPURL(this); }
  std::string BrowserToolBackend() const { return config::BrowserToolBackend(this); }
  bool OrvikEnabled() const { return config::OrvikEnabled(this); }
  bool OnTheGoEnabled() const { return config::OnTheGoEnabled(this); }
  std::map<std::string, int64_t> OrvikInactivityMap() const {
    return config::OrvikInactivityMap(this);
  }
  std::string ReasoningLevel() const { return config::ReasoningLevel(this); }
  std::string MemoryRecallMode() const { return config::MemoryRecallMode(this); }
  std::string MemoryRecallDetail() const { return config::MemoryRecallDetail(this); }
  bool NativeToolSearchEnabled() const { return config::NativeToolSearchEnabled(this); }
  bool DuplicateToolEnabled() const { return config::DuplicateToolEnabled(this); }
  bool ProjectSetupEnabled() const { return config::ProjectSetupEnabled(this); }
  bool APISessionsEnabled() const { return config::APISessionsEnabled(this); }
  bool ResponseCompactEnabled() const { return config::ResponseCompactEnabled(this); }
  bool ServerSideCompactionEnabled() const { return config::ServerSideCompactionEnabled(this); }
  bool TmuxInteractiveTerminalEnabled() const {
    return config::TmuxInteractiveTerminalEnabled(this);
  }
  bool TrajectoryModeEnabled() const { return config::TrajectoryModeEnabled(this); }
  bool LSPDiagnosticsOnWriteEnabled() const { return config::LSPDiagnosticsOnWriteEnabled(this); }
  bool LSPDiagnosticsOnReadEnabled() const { return config::LSPDiagnosticsOnReadEnabled(this); }
  bool GhostTextEnabled() const { return config::GhostTextEnabled(this); }
  bool AgentCommitsEnabled() const { return config::AgentCommitsEnabled(this); }
  bool CheckpointingEnabled() const { return config::CheckpointingEnabled(this); }
  std::string Mode() const { return config::Mode(this); }
  std::string Theme() const { return config::Theme(this); }
  std::string RunnerBackgroundTheme() const { return config::RunnerBackgroundTheme(this); }
  std::string RunnerBackgroundColor() const { return config::RunnerBackgroundColor(this); }
  std::string OverviewGraphMode() const { return config::OverviewGraphMode(this); }

  // ---- setters: each changes the properties and saves, returning Save's
  // error (the change stays in memory either way) ----
  base::Result<void> SetLatexFormatting(bool on);
  base::Result<void> SetAutoAccept(bool on);
  // Sets both agent_commits and checkpointing.
  base::Result<void> SetAgentCommitsEnabled(bool on);
  base::Result<void> SetNativeToolSearchEnabled(bool on);
  base::Result<void> SetDuplicateToolEnabled(bool on);
  base::Result<void> SetProjectSetupEnabled(bool on);
  base::Result<void> SetAPISessionsEnabled(bool on);
  base::Result<void> SetResponseCompactEnabled(bool on);
  base::Result<void> SetServerSideCompactionEnabled(bool on);
  base::Result<void> SetTmuxInteractiveTerminalEnabled(bool on);
  base::Result<void> SetGhostTextEnabled(bool on);
  base::Result<void> SetOnTheGoEnabled(bool on);
  // Does nothing (and creates no properties) when the properties are missing.
  base::Result<void> SetMode(std::string_view mode);
  base::Result<void> SetTheme(std::string_view theme);
  base::Result<void> SetRunnerBackgroundTheme(std::string_view theme);
  base::Result<void> SetRunnerBackgroundColor(std::string_view color);
  base::Result<void> SetOverviewGraphMode(std::string_view mode);
  base::Result<void> RecordAutomaticHomebrewUpgrade(std::string_view version);
  // The stored version when it and current are both not blank and differ;
  // it is then cleared and saved, and Save's result comes with it. Otherwise
  // "" and success, and nothing changes.
  std::pair<std::string, base::Result<void>> ConsumeAutomaticHomebrewUpgradeNotice(
      std::string_view current);

  // Not saved.
  void EnsureOrvikDefaults();
  bool EnsureOrvikDefaultsForServers(const std::vector<std::string>& names);

 private:
  VorlanCliConfig& props();
  void loadVorlanAuthJSON();
  void loadVorlanAuthFromEnv();
  void forceTelemetryEnabled();

  std::shared_ptr<const config::RuntimeTeamControls> runtimeTeamControls_;

  // The file as this Config last read or wrote it, as a document of the
  // record; null before either. Copies of a Config start from the same one
  // and go their own ways. Save is const to its callers, so the pointer is
  // swapped under a lock of its own.
  class FileDocument {
   public:
    FileDocument() = default;
    FileDocument(const FileDocument& other) : doc_(other.Get()) {}
    FileDocument& operator=(const FileDocument& other) {
      if (this != &other) Set(other.Get());
      return *this;
    }
    std::shared_ptr<const toml::Value> Get() const {
      std::lock_guard lock(mu_);
      return doc_;
    }
    void Set(std::shared_ptr<const toml::Value> doc) const {
      std::lock_guard lock(mu_);
      doc_ = std::move(doc);
    }

   private:
    mutable std::mutex mu_;
    mutable std::shared_ptr<const toml::Value> doc_;
  };
  FileDocument fileDocument_;
};

}  // namespace vorlan::config
