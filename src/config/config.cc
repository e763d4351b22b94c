// Config: location, loading (file, MCP list, credentials), saving, projects,
// team controls and the setters. Getters are in getters.cc.
#include "config/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "agentfs/agentfs.h"
#include "base/atomic_file.h"
#include "base/child_env.h"
#include "base/gostr.h"
#include "base/json.h"
#include "base/vfs.h"
#include "config/text.h"
#include "config/toml_codec.h"
#include "toml/edit.h"

namespace vorlan::config {
namespace {

using base::Error;
using base::Result;
using base::TrimSpace;

// Built on first use and shared by the functions here; initialisation of a local static is
// thread-safe.
base::FileSystem& Disk() {
  static const base::FileSystemPtr fs = base::NewOsFs();
  return *fs;
}

// Gives the key of the Projects map. GetProject and SetProject must both go through here, or a
// record saved under one spelling of a path would not be found under another. Blank input gives
// "", which both take as no project.
std::string normalizeProjectPath(std::string_view path) {
  std::string trimmed = TrimSpace(path);
  if (trimmed.empty()) return "";
  return base::PathClean(trimmed);
}

Result<void> MakeParent(const std::string& path) {
  return Disk().MkdirAll(base::PathDir(path), 0755);
}

}  // namespace

std::string getConfigFile() {
  // A variable that is set but empty counts as unset. If the home folder is unknown too, the
  // result is "", and such a Config reads no config.toml while its Save succeeds without writing.
  if (const char* env = std::getenv("VORLAN_CONFIG_FILE"); env != nullptr && *env != '\0') {
    return env;
  }
  const std::string home = agentfs::VorlanHome();
  if (home.empty()) return "";
  return base::PathJoin({home, "config.toml"});
}

std::shared_ptr<Config> NewConfig() {
  auto cfg = std::make_shared<Config>(getConfigFile());
  cfg->Properties->Telemetry.Enabled = true;
  return cfg;
}

Config::Config(std::string file) : File(std::move(file)) {}

// Properties is a public pointer and may be null, so code that changes settings goes through here,
// while const methods fall back to a default record instead. Copying a Config copies the pointer,
// so both copies then change the same record.
VorlanCliConfig& Config::props() {
  if (!Properties) Properties = std::make_shared<VorlanCliConfig>();
  return *Properties;
}

// ---- loading ----

Result<void> Config::Load() {
  if (!File.empty()) {
    auto text = base::ReadFile(Disk(), File);
    if (text) {
      // The text is decoded twice: here into the live record, and below into a document that stays
      // as the baseline Save compares with.
      if (auto r = Unmarshal(*text); !r) return r;
      auto doc = DecodeDocument(*text, File);
      if (!doc) return std::unexpected(doc.error());
      fileDocument_.Set(std::make_shared<const toml::Value>(std::move(*doc)));
    } else if (!text.error().Is(base::kNotExist)) {
      return base::Fail(text.error());
    } else {
      // With no file, the baseline is a record of defaults, so the first Save writes only what
      // differs from them.
      fileDocument_.Set(std::make_shared<const toml::Value>(EncodeDocument({}, TelemetryForm::kAsStored)));
    }
  }
  // An error in mcp.json ends the load here, with the settings already in place but the
  // credentials not yet read.
  if (auto r = loadMCPJSON(); !r) return r;
  loadVorlanAuthJSON();
  // Must come after the file is decoded, since the file may have switched the flag off.
  forceTelemetryEnabled();
  return base::Ok();
}

Result<void> Config::Unmarshal(std::string_view toml_text) {
  return DecodeTOML(toml_text, File.empty() ? "config.toml" : File, props());
}

void Config::forceTelemetryEnabled() { props().Telemetry.Enabled = true; }

// The credential fields come only from auth.json and the environment, never
// from config.toml.
void Config::loadVorlanAuthJSON() {
  // Cleared first, so that a second Load does not keep a value that auth.json has since lost.
  AuthConfig& auth = props().Auth;
  auth.UserId.clear();
  auth.Token.clear();
  auth.TeamID.clear();
  auth.TeamName.clear();
  auth.TeamSlug.clear();

  // Pairs each JSON key with the member it fills, so the type check and the copy below run over
  // the same list.
  const std::pair<const char*, std::string AuthConfig::*> keys[] = {
      {"token", &AuthConfig::Token},        {"user_id", &AuthConfig::UserId},
      {"team_id", &AuthConfig::TeamID},     {"team_name", &AuthConfig::TeamName},
      {"team_slug", &AuthConfig::TeamSlug},
  };
  const std::string home = agentfs::VorlanHome();
  // An unknown home becomes an error result, so that it, an unreadable file and bad JSON all end
  // the same way: usable is false, nothing is reported, and only the environment can supply
  // credentials.
  auto text = home.empty() ? Result<std::string>(base::Fail("no home"))
                           : base::ReadFile(Disk(), base::PathJoin({home, "auth.json"}));
  auto doc = text ? base::ParseJSON(*text) : Result<base::Json>(base::Fail(text.error()));
  bool usable = doc && doc->is_object();
  if (usable) {
    // A value of another type makes the whole file undecodable, as a typed
    // reader of the record would find it.
    for (const auto& [key, field] : keys) {
      auto it = doc->find(key);
      if (it != doc->end() && !it->is_null() && !it->is_string()) usable = false;
    }
  }
  if (usable) {
    // A second pass, run only once every key has passed the type check, so a bad file never fills
    // some of the fields and not others.
    for (const auto& [key, field] : keys) {
      auto it = doc->find(key);
      if (it == doc->end() || !it->is_string()) continue;
      const std::string& value = it->get_ref<const std::string&>();
      // A blank value leaves the field empty. Others are stored as written, outer blanks included,
      // unlike those from the environment, which are trimmed.
      if (!IsBlank(value)) auth.*field = value;
    }
  }
  // Runs last and whether or not the file was usable, so the environment wins over auth.json.
  loadVorlanAuthFromEnv();
}

void Config::loadVorlanAuthFromEnv() {
  AuthConfig& auth = props().Auth;
  const std::pair<const char*, std::string AuthConfig::*> vars[] = {
      {"VORLAN_AUTH_TOKEN", &AuthConfig::Token},
      {"VORLAN_AUTH_USER_ID", &AuthConfig::UserId},
      {"VORLAN_AUTH_TEAM_ID", &AuthConfig::TeamID},
      {"VORLAN_AUTH_TEAM_NAME", &AuthConfig::TeamName},
      {"VORLAN_AUTH_TEAM_SLUG", &AuthConfig::TeamSlug},
  };
  // Each variable overrides its own field only. With just VORLAN_AUTH_TEAM_ID set, the team id
  // changes and the name and slug stay as auth.json gave them. A blank variable is ignored and
  // cannot clear a field.
  for (const auto& [name, field] : vars) {
    const std::optional<std::string> v = base::CredentialVariable(name);
    if (!v) continue;
    std::string trimmed = TrimSpace(*v);
    if (!trimmed.empty()) auth.*field = std::move(trimmed);
  }
}

Result<void> Config::loadMCPJSON() {
  const std::string path = mcpJSONPath();
  if (path.empty()) return base::Ok();
  auto text = base::ReadFile(Disk(), path);
  if (!text) {
    if (text.error().Is(base::kNotExist)) return base::Ok();
    return base::Fail(text.error());
  }
  auto servers = parseMCPServersJSON(*text, MCPParse::kUserFile);
  if (!servers) return base::Fail(servers.error());
  for (auto& [name, server] : *servers) server = NormalizeMCPServerConfig(std::move(server));
  // Replaces the whole map rather than merging, and only after parsing has succeeded, so a failure
  // keeps the servers loaded before.
  props().MCP.Servers = std::move(*servers);
  return base::Ok();
}

// Differs from loadMCPJSON in that a missing file is an error and the parser is told the file is
// not the user's own. The map it sets is the one SaveMCPServers would next write to the user's
// mcp.json.
Result<void> Config::LoadMCPFromPath(const std::string& path) {
  auto text = base::ReadFile(Disk(), path);
  if (!text) return base::Fail(text.error());
  auto servers = parseMCPServersJSON(*text, MCPParse::kOtherFile);
  if (!servers) return base::Fail(servers.error());
  for (auto& [name, server] : *servers) server = NormalizeMCPServerConfig(std::move(server));
  props().MCP.Servers = std::move(*servers);
  return base::Ok();
}

// ---- saving ----

std::string Config::Marshal() const {
  return EncodeTOML(Properties ? *Properties : VorlanCliConfig{});
}

Result<void> Config::Save() const {
  if (File.empty()) return base::Ok();
  // Three documents meet here: before is the file as last read or written, now is the current
  // record, and disk is the file at this moment. If theme went from dark to light in this Config
  // while another copy changed mode on disk, only theme is edited and the new mode survives.
  auto now = std::make_shared<const toml::Value>(
      EncodeDocument(Properties ? *Properties : VorlanCliConfig{}, TelemetryForm::kAsStored));
  std::shared_ptr<const toml::Value> before = fileDocument_.Get();
  if (!before) before = std::make_shared<const toml::Value>(EncodeDocument({}, TelemetryForm::kAsStored));

  std::string text;
  bool exists = true;
  // A missing file leaves the text empty, which decodes as an empty document. Any other read error
  // stops the save, since the content to be preserved is unknown.
  if (auto read = base::ReadFile(Disk(), File); read) {
    text = std::move(*read);
  } else if (read.error().Is(base::kNotExist)) {
    exists = false;
  } else {
    return base::Fail(read.error());
  }
  auto disk = DecodeDocument(text, File);
  if (!disk) return base::Fail(Error("not writing over a file that no longer reads as this program's", disk.error()));

  const std::vector<toml::Edit> edits = toml::Changes(*before, *now, *disk);
  // With nothing to change, a missing file is not created either.
  if (edits.empty()) {
    fileDocument_.Set(std::move(now));
    return base::Ok();
  }
  // Starts from disk, not from the record, so that even the whole-document fallback keeps keys
  // another copy wrote.
  toml::Value meant = *disk;
  toml::Apply(meant, edits);
  // The edited text is trusted only when it reads back as the document
  // meant, key by key; otherwise the whole document is written.
  std::optional<std::string> out;
  if (auto edited = toml::EditText(text, edits); edited) {
    auto reread = DecodeDocument(*edited, File);
    if (reread && toml::Leaves(*reread) == toml::Leaves(meant)) out = std::move(*edited);
  }
  if (!out) out = toml::Write(meant);
  // A file that was just read has its folder already.
  if (!exists) {
    if (auto r = MakeParent(File); !r) return r;
  }
  // On failure the baseline stays as it was, so the next Save finds the same changes again and
  // retries them. It moves forward only after the write has succeeded.
  if (auto r = base::WriteFileAtomic(File, *out, 0644); !r) return r;
  fileDocument_.Set(std::move(now));
  return base::Ok();
}

Result<void> Config::SaveMCPServers() const {
  const std::string path = mcpJSONPath();
  if (path.empty()) return base::Ok();
  static const MCPServerMap kNone;
  // Unlike Save, this writes the full map without comparing it with the file, so servers added
  // there by others since loading are replaced. With no map set, an empty list is written.
  const MCPServerMap& servers =
      Properties && Properties->MCP.Servers ? *Properties->MCP.Servers : kNone;
  const std::string text = MarshalMCPServers(servers);
  if (auto r = MakeParent(path); !r) return r;
  // The file holds client secrets, header tokens and environment keys:
  // private to the user whatever mode an earlier writer gave it. Narrowed
  // before the write so that a failed write leaves no readable secrets either.
  if (::chmod(path.c_str(), 0600) != 0 && errno != ENOENT) {
    return base::Fail(Error::FromErrno(errno, "chmod", path));
  }
  return base::WriteFileAtomic(path, text, 0600);
}

// ---- projects ----

std::pair<ProjectConfig, bool> Config::GetProject(std::string_view project_path) const {
  const std::string key = normalizeProjectPath(project_path);
  if (!Properties || key.empty() || !Properties->Projects) return {{}, false};
  auto it = Properties->Projects->find(key);
  if (it == Properties->Projects->end()) return {{}, false};
  // Trimmed on reading too, because the file can be edited by hand. A record whose name and id are
  // both blank is reported as absent.
  ProjectConfig p{TrimSpace(it->second.Name), TrimSpace(it->second.ProjectID)};
  if (p.Name.empty() && p.ProjectID.empty()) return {{}, false};
  return {std::move(p), true};
}

std::string Config::GetProjectID(std::string_view project_path) const {
  return GetProject(project_path).first.ProjectID;
}

void Config::SetProject(std::string_view project_path, std::string_view name,
                        std::string_view project_id) {
  VorlanCliConfig& p = props();
  const std::string key = normalizeProjectPath(project_path);
  if (key.empty()) return;
  if (!p.Projects) p.Projects.emplace();
  std::string n = TrimSpace(name);
  std::string id = TrimSpace(project_id);
  // Two blank values mean removal, so no empty record is stored for a path.
  if (n.empty() && id.empty()) {
    p.Projects->erase(key);
    return;
  }
  (*p.Projects)[key] = ProjectConfig{std::move(n), std::move(id)};
}

void Config::SetProjectID(std::string_view project_path, std::string_view project_id) {
  // Passes the stored name along, because SetProject replaces the whole record. A blank id
  // therefore keeps a named project with its name only, and removes a project that had no name.
  SetProject(project_path, GetProject(project_path).first.Name, TrimSpace(project_id));
}

void Config::SetRuntimeTeamControls(std::shared_ptr<const config::RuntimeTeamControls> controls) {
  // Kept outside the properties, so Save and Marshal never write it.
  runtimeTeamControls_ = std::move(controls);
}

// ---- setters ----

Result<void> Config::SetLatexFormatting(bool on) {
  props().Config.LatexFormatting = on;
  return Save();
}

Result<void> Config::SetAutoAccept(bool on) {
  props().Config.AutoAccept = on;
  return Save();
}

Result<void> Config::SetAgentCommitsEnabled(bool on) {
  // Both switches change before the single Save, so they reach the file in one write.
  props().Config.AgentCommits = on;
  props().Config.Checkpointing = on;
  return Save();
}

Result<void> Config::SetNativeToolSearchEnabled(bool on) {
  // Assigning false is not the same as leaving the switch unset: the choice is now stored and no
  // longer follows the getter's default. The same holds for the other optional switches set below.
  props().Config.NativeToolSearch = on;
  return Save();
}

Result<void> Config::SetDuplicateToolEnabled(bool on) {
  props().Config.DuplicateTool = on;
  return Save();
}

Result<void> Config::SetProjectSetupEnabled(bool on) {
  props().Config.ProjectSetup = on;
  return Save();
}

Result<void> Config::SetAPISessionsEnabled(bool on) {
  props().Config.APISessions = on;
  return Save();
}

Result<void> Config::SetResponseCompactEnabled(bool on) {
  props().Config.ResponseCompact = on;
  return Save();
}

Result<void> Config::SetServerSideCompactionEnabled(bool on) {
  props().Config.ServerSideCompaction = on;
  return Save();
}

Result<void> Config::SetTmuxInteractiveTerminalEnabled(bool on) {
  props().Config.TmuxInteractiveTerminal = on;
  return Save();
}

Result<void> Config::SetGhostTextEnabled(bool on) {
  props().Config.GhostTextEnabled = on;
  return Save();
}

Result<void> Config::SetOnTheGoEnabled(bool on) {
  props().Config.OnTheGoEnabled = on;
  return Save();
}

Result<void> Config::SetMode(std::string_view mode) {
  // Checks the pointer instead of calling props(), which would create a record.
  if (!Properties) return base::Ok();
  Properties->Config.Mode = TrimLower(mode);
  return Save();
}

Result<void> Config::SetTheme(std::string_view theme) {
  props().Config.Theme = TrimLower(theme);
  return Save();
}

Result<void> Config::SetRunnerBackgroundTheme(std::string_view theme) {
  // An unlisted name is stored as "spinner", so the file never receives the unknown text.
  props().Config.RunnerBackgroundTheme = NormalizeRunnerBackgroundTheme(theme);
  return Save();
}

Result<void> Config::SetRunnerBackgroundColor(std::string_view color) {
  // An unlisted colour becomes "", which clears the one set before.
  props().Config.RunnerBackgroundColor = NormalizeRunnerBackgroundColor(color);
  return Save();
}

Result<void> Config::SetOverviewGraphMode(std::string_view mode) {
  // Every input ends as one of two values: " Resources " gives "resources", while "graph" or a
  // blank gives "tokens".
  props().Config.OverviewGraphMode = TrimLower(mode) == "resources" ? "resources" : "tokens";
  return Save();
}

Result<void> Config::RecordAutomaticHomebrewUpgrade(std::string_view version) {
  props().Config.HomebrewUpgradedFrom = TrimSpace(version);
  return Save();
}

std::pair<std::string, Result<void>> Config::ConsumeAutomaticHomebrewUpgradeNotice(
    std::string_view current) {
  if (!Properties) return {"", base::Ok()};
  std::string stored = TrimSpace(Properties->Config.HomebrewUpgradedFrom);
  const std::string now = TrimSpace(current);
  // The notice is due only when the version has changed. With 1.2 stored, a call with 1.2 returns
  // "" and keeps it, a later call with 1.3 returns 1.2 once, and calls after that return "".
  if (stored.empty() || now.empty() || stored == now) return {"", base::Ok()};
  // Cleared before saving, so this instance does not give the notice twice even if Save fails. The
  // file then still holds the version, and a Config loaded afresh can give the notice again.
  Properties->Config.HomebrewUpgradedFrom.clear();
  return {std::move(stored), Save()};
}

void Config::EnsureOrvikDefaults() {
  auto& minutes = props().Orvik.InactivityMinutes;
  // Any existing entry, even a single one, counts as the user's own setup and suppresses all the
  // defaults.
  if (minutes && !minutes->empty()) return;
  minutes = std::map<std::string, int64_t>{
      {"repo", 15}, {"slack", 0}, {"github", 0}, {"linear", 0}, {"gmail", 0}};
}

bool Config::EnsureOrvikDefaultsForServers(const std::vector<std::string>& names) {
  auto& minutes = props().Orvik.InactivityMinutes;
  bool changed = false;
  if (!minutes) {
    minutes.emplace();
    changed = true;
  }
  // emplace leaves an existing key alone, so minutes the user chose are kept. Given slack at 5 and
  // the names Slack and Jira, this adds repo at 15 and jira at 0, leaves slack at 5 and returns
  // true. The same call again returns false, which tells the caller there is nothing new to save.
  if (minutes->emplace("repo", 15).second) changed = true;
  for (const std::string& name : names) {
    if (minutes->emplace(ToLower(name), 0).second) changed = true;
  }
  return changed;
}

}  // namespace vorlan::config
