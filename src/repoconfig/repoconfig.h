// Repository configuration: the `.vorlan.toml` / `vorlan.toml` files of a
// folder and its parents, merged and scoped for one path.
//
// A folder may hold a configuration file; a file flagged `is_topmost_config`
// tops its hierarchy. Resolving a path walks from its folder up to the root:
//  - "topmost": the nearest flagged file;
//  - "nearest_override": the nearest file, flagged or not;
//  - anything else ("nearest"): the nearest file merged over the outermost
//    flagged file (the result takes the flagged file's Root and File).
// Tables named "/sub/path" are overrides for targets below that path
// relative to the file's folder; the longest matching one is merged over the
// file's own settings for the path being resolved.
//
// Extra-context files. Every `extra_context` value remembers the folder of
// the file that supplied it; ExtraContext reads the named file only when its
// real path lies inside the git work tree holding that folder (or inside the
// folder, outside any work tree). Anything else reads as a missing file, so a
// cloned repository cannot send arbitrary files of the user to the model.
//
// Save writes the properties in record order with path-scoped tables after
// them, by replacing the file atomically (its mode kept).
//
// The plain forms read the real disk bound to "/"; the WithFS forms read
// through the given workspace file system (virtual ones included).
//
// Threads: no state is kept; every function may run on any number of
// threads at once. Two saves of one file leave whichever rename came last.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/vfs.h"

namespace vorlan::repoconfig {

using base::Error;
using base::FileSystem;
using base::Result;

// The file names tried in each folder, in this order.
inline constexpr const char* kConfigFileNames[] = {".vorlan.toml", "vorlan.toml"};

// Table `agent`.
struct AgentConfig {
  std::string Model;               // model
  std::string ExtraContext;        // extra_context
  std::string ExtraContextLegacy;  // extraContext, used when extra_context is blank
  // Not in the file: the folder of the configuration file that supplied each
  // value, which bounds what it may name. Empty means the Config's Root.
  std::string ExtraContextSource;
  std::string ExtraContextLegacySource;
};

// One entry of `hooks.on_save`.
struct SaveHook {
  std::string Matcher;                   // matcher
  std::string Command;                   // command
  std::vector<std::string> Directories;  // directories
  std::vector<std::string> Extensions;   // extensions
  bool Async = false;                    // async
};

// Table `hooks`.
struct HooksConfig {
  std::vector<SaveHook> OnSave;  // on_save
};

// Table `project`.
struct ProjectConfig {
  std::string Team;  // team
  std::string Name;  // name
  std::string ID;    // id
};

// Table `options`.
struct OptionsConfig {
  std::optional<bool> AutoLSP;  // auto_lsp; unset differs from false
  std::string LSPIdleTimeout;   // lsp_idle_timeout, duration text
};

// One sub-table of `lsp`, named after its server.
struct LSPConfig {
  bool Disabled = false;                   // disabled
  std::string Command;                     // command
  std::vector<std::string> Args;           // args
  std::map<std::string, std::string> Env;  // env
  std::vector<std::string> FileTypes;      // filetypes
  std::vector<std::string> RootMarkers;    // root_markers
  base::Json InitOptions;                  // init_options: an object, or null when absent
  base::Json Options;                      // options: an object, or null when absent
};

struct Properties;
using PropertiesPtr = std::shared_ptr<Properties>;

// A configuration file's content.
struct Properties {
  bool IsTopmostConfig = false;          // is_topmost_config
  AgentConfig Agent;                     // [agent]
  HooksConfig Hooks;                     // [hooks]
  ProjectConfig Project;                 // [project]
  OptionsConfig Options;                 // [options]
  std::map<std::string, LSPConfig> LSP;  // [lsp.<server>]
  // Top-level tables named "/<path>", by normalised key ("/src/api").
  // Entries are never changed in place once built; copies share them.
  std::map<std::string, std::shared_ptr<const Properties>> Scoped;
};

// One loaded configuration.
struct Config {
  std::string Root;  // the folder holding File (after a merge: the topmost file's folder)
  std::string File;
  PropertiesPtr Properties;  // may be null
};

// ---- decoding and encoding ----

// Decodes a file's text (Scoped left empty). Unknown keys are ignored; a
// syntax error or a value of the wrong type fails. `source` names the text
// in errors and is recorded as the folder supplying extra_context values
// when source_dir is set.
Result<Properties> DecodeProperties(std::string_view text, std::string_view source,
                                    std::string_view source_dir = {});
// Decodes the text and also fills Scoped from its "/..." tables; scope
// tables that fail to decode are left out.
Result<Properties> DecodeFile(std::string_view text, std::string_view source,
                              std::string_view source_dir = {});
// TOML text: the fields in record order, blank texts, empty lists, false
// switches and an unset auto_lsp left out, then each Scoped entry as a
// top-level table named by its key.
std::string EncodeProperties(const Properties& props);
// "/" + the cleaned rest of a trimmed table name that begins with "/";
// nullopt when the name is no scope key.
std::optional<std::string> NormalizeScopeKey(std::string_view table_name);

// ---- resolving ----

// mode "topmost", "nearest_override", or anything else for nearest.
Result<std::optional<Config>> Resolve(std::string_view path, std::string_view mode);
Result<std::optional<Config>> ResolveWithFS(FileSystem& fs, std::string_view path,
                                            std::string_view mode);

Result<std::optional<Config>> LoadNearest(std::string_view path);
Result<std::optional<Config>> LoadTopmost(std::string_view path);
Result<std::optional<Config>> LoadNearestOverride(std::string_view path);
Result<std::optional<Config>> LoadNearestWithFS(FileSystem& fs, std::string_view path);
Result<std::optional<Config>> LoadTopmostWithFS(FileSystem& fs, std::string_view path);
Result<std::optional<Config>> LoadNearestOverrideWithFS(FileSystem& fs, std::string_view path);

// The folder of the topmost configuration, or empty text.
Result<std::string> FindTopmostConfigDir(std::string_view path);

// Fills cfg.Properties from cfg.File. An empty File does nothing; a missing
// file is no error and leaves Properties as they were.
Result<void> Load(Config& cfg);
Result<void> LoadWithFS(FileSystem& fs, Config& cfg);

// Merges override over base (see Resolve); relative extra_context values of
// override are resolved against override_dir.
Properties MergeProperties(const Properties& base, const Properties& override_props,
                           std::string_view override_dir);
// cfg with the longest scope matching target merged over its properties.
Config ApplyScopedOverrides(const Config& cfg, std::string_view target);

// ---- extra context ----

struct ExtraContextFile {
  std::string Content;
  std::string Path;  // the file named, even when it was missing or refused
  std::optional<Error> Err;
};
// A null cfg, no properties or no named file give empty results. A missing
// file, and a file outside the bounds described above, give empty content
// and the path with no error.
ExtraContextFile ExtraContext(const Config* cfg);
ExtraContextFile ExtraContextWithFS(FileSystem& fs, const Config* cfg);

// ---- saving ----

// Writes cfg->Properties (an empty record when null) to cfg->File. An empty
// File becomes the nearest flagged file above Root, else .vorlan.toml at the
// git root within 11 folders, else .vorlan.toml in Root; Root and File of
// cfg are updated to where it was written. A null cfg does nothing.
Result<void> Save(Config* cfg);

// The folder within 11 levels above start whose .git (not followed if a
// link) is a directory or a file; empty text when there is none.
std::string FindGitRoot(std::string_view start);

}  // namespace vorlan::repoconfig
