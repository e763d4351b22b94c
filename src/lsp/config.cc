/*
 * Turns the JSON text of the server table into typed rows, and a row into a client's Config.
 * LoadServerTable parses the text, then builds one ServerSettings from each member of the top
 * object, filling in defaults on the way. Faults are treated at two levels: a broken document or a
 * row that is not an object fails the load, while a member of the wrong type inside a row reads as
 * absent or empty.
 */
#include "lsp/config.h"

#include <fmt/format.h>

#include <utility>

namespace vorlan::lsp {

extern const std::string_view kEmbeddedServerTable;

namespace {

// A list of texts; anything else (or a non-text member) reads as empty, as a
// row is data the program carries and a wrong member only loses that member.
std::vector<std::string> TextList(const base::Json& row, const char* key) {
  std::vector<std::string> out;
  auto it = row.find(key);
  if (it == row.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

base::Json ObjectMember(const base::Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_object()) return base::Json::object();
  return *it;
}

}  // namespace

std::string_view StateWord(int state) {
  switch (state) {
    case StateStarting:
      return "starting";
    case StateReady:
      return "ready";
    case StateError:
      return "error";
    case StateDisabled:
      return "disabled";
    default:
      return "unknown";
  }
}

LoadedTable LoadServerTable(std::string_view document) {
  LoadedTable out;
  auto parsed = base::ParseJSON(document);
  if (!parsed) {
    out.error = base::Error::Wrapped(
        "failed to parse embedded lsps.json: " + parsed.error().Message(), parsed.error());
    return out;
  }
  if (!parsed->is_object()) {
    out.error = base::Error("failed to parse embedded lsps.json: the document is not an object");
    return out;
  }
  for (const auto& [name, row] : parsed->items()) {
    if (!row.is_object()) {
      // Drops the good rows read before this one too, so an error always comes with an empty table
      // and not with part of one.
      out.servers.clear();
      out.error = base::Error(
          fmt::format("failed to parse embedded lsps.json: server {} is not an object", name));
      return out;
    }
    ServerSettings s;
    if (auto it = row.find("command"); it != row.end() && it->is_string()) {
      s.Command = it->get<std::string>();
    }
    s.Args = TextList(row, "args");
    s.FileTypes = TextList(row, "filetypes");
    s.RootMarkers = TextList(row, "root_markers");
    // The test is for the key, not for an empty list: "root_markers": [] is a choice the row makes
    // and stays empty, while a row without the key gets [".git"].
    if (row.find("root_markers") == row.end()) s.RootMarkers = {".git"};
    if (auto it = row.find("env"); it != row.end() && it->is_object()) {
      for (const auto& [k, v] : it->items()) {
        if (v.is_string()) s.Env[k] = v.get<std::string>();
      }
    }
    s.Settings = ObjectMember(row, "settings");
    s.InitOptions = ObjectMember(row, "init_options");
    out.servers.emplace(name, std::move(s));
  }
  return out;
}

LoadedTable LoadBuiltinServers() { return LoadServerTable(kEmbeddedServerTable); }

Config ConfigFromSettings(const ServerSettings& row) {
  Config c;
  c.Command = row.Command;
  c.Args = row.Args;
  c.Env = row.Env;
  c.FileTypes = row.FileTypes;
  c.RootMarkers = row.RootMarkers;
  c.InitOptions = row.InitOptions;
  // A row's Settings become the Config's Options. Disabled, Transport and the two port fields have
  // no source in a row and keep their defaults.
  c.Options = row.Settings;
  return c;
}

}  // namespace vorlan::lsp
