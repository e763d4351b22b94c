// The records the language-server client and manager share: one server's
// settings (Config), its life state, the manager's record of it and one row
// of a status listing; and the built-in server table they start from.
//
// The table is data: lsps.json beside this file, compiled into the program
// (written by scripts/gen-lsp-table from the per-server configurations of
// Neovim's nvim-lspconfig, read in a Lua sandbox; commands that fetch
// packages or run a file of the project are replaced by plain ones).
// Every load parses it afresh, so no two callers share or change one map.
// Pure values and functions, safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vorlan::lsp {

// The settings of one server; the comments name the repository keys.
struct Config {
  bool Disabled = false;                          // disabled
  std::string Command;                            // command
  std::vector<std::string> Args;                  // args
  std::map<std::string, std::string> Env;         // env
  std::vector<std::string> FileTypes;             // filetypes
  std::vector<std::string> RootMarkers;           // root_markers
  base::Json InitOptions = base::Json::object();  // init_options
  base::Json Options = base::Json::object();      // options
  std::string Transport;                          // transport
  std::string PortPattern;                        // port_pattern
  std::string PortTimeout;                        // port_timeout (a duration text)

  bool operator==(const Config&) const = default;
};

enum State : int {
  StateStarting = 0,
  StateReady = 1,
  StateError = 2,
  StateDisabled = 3,
};

// "starting", "ready", "error", "disabled"; any other value "unknown".
std::string_view StateWord(int state);

struct ClientInfo {
  std::string Name;
  lsp::State State = StateStarting;
  std::string Command;
  std::vector<std::string> FileTypes;
  std::vector<std::string> RootMarkers;
  std::string Error;  // empty unless the state is StateError
  // It serves a language of the workspace's files (a row kept for one it
  // has none of is not).
  bool ForWorkspace = false;

  bool operator==(const ClientInfo&) const = default;
};

struct ClientStatus {
  std::string Name;
  lsp::State State = StateStarting;
  std::string Command;
  std::string Error;
  std::string WorkDir;
  std::string RootURI;
  std::vector<std::string> WorkspaceFolders;
  // Only the Go server reports it ("GOMOD", "GOWORK" from go env).
  std::optional<std::map<std::string, std::string>> GoEnv;
  // From the manager's record: the file types it serves, and whether the
  // workspace has files of them.
  std::vector<std::string> FileTypes;
  bool ForWorkspace = false;

  bool operator==(const ClientStatus&) const = default;
};

// One row of the built-in table, completed: markers default to [".git"],
// absent env and settings are empty maps.
struct ServerSettings {
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::vector<std::string> FileTypes;
  std::vector<std::string> RootMarkers;
  base::Json Settings = base::Json::object();
  base::Json InitOptions = base::Json::object();

  bool operator==(const ServerSettings&) const = default;
};

using ServerTable = std::map<std::string, ServerSettings>;

struct LoadedTable {
  ServerTable servers;
  // "failed to parse embedded lsps.json: ..." when the document is not a
  // table; servers is then empty.
  std::optional<base::Error> error;
};

// The table compiled into the program.
LoadedTable LoadBuiltinServers();
// The same loading over another document (tests, later overlays).
LoadedTable LoadServerTable(std::string_view document);

Config ConfigFromSettings(const ServerSettings& row);

}  // namespace vorlan::lsp
