// Records of the MCP server list (mcp.json) and the normalization applied to
// every entry as it is read. Loading and saving belong to Config (config.h),
// which holds the list in memory.
//
// Plain values and pure functions: safe on any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorlan::config {

// OAuth settings of a server that needs a sign-in. Every empty field is left
// out of the file.
struct MCPOAuthConfig {
  std::string ClientID;             // "client_id"
  std::string ClientSecret;         // "client_secret"
  std::string AuthorizationURL;     // "authorization_url"
  std::string TokenURL;             // "token_url"
  std::vector<std::string> Scopes;  // "scopes"
  std::string RedirectURI;          // "redirect_uri"
  // "client_metadata_url": an https address of this client's metadata
  // document, used as the client id where the authorization server takes
  // such documents instead of a registration.
  std::string ClientMetadataURL;

  bool operator==(const MCPOAuthConfig&) const = default;
};

// One server: a command spoken to over its standard streams (transport
// "stdio") or an HTTP address (transport "http"). Every empty field is left
// out of the file.
struct MCPServerConfig {
  std::string Transport;                       // "transport"
  bool Disabled = false;                       // "disabled"
  std::string Command;                         // "command"
  std::vector<std::string> Args;               // "args"
  std::map<std::string, std::string> Env;      // "env"
  std::string URL;                             // "url"
  std::map<std::string, std::string> Headers;  // "headers"
  std::optional<MCPOAuthConfig> OAuth;         // "oauth"

  bool operator==(const MCPServerConfig&) const = default;
};

using MCPServerMap = std::map<std::string, MCPServerConfig>;

// The "mcp-remote" bridge command turned into a direct HTTP entry, then the
// transport inferred from the fields.
MCPServerConfig NormalizeMCPServerConfig(MCPServerConfig server);

// Starts with "http://" or "https://" after trimming, ignoring case.
bool isURLish(std::string_view s);

// $HOME/.vorlan/mcp.json; empty when HOME is unset or blank. Deliberately
// not VorlanHome, which falls back to the working folder.
std::string mcpJSONPath();

// How an mcp.json text is read.
enum class MCPParse {
  // The user's own file: {"mcpServers": {...}} whenever that key holds a
  // value (its errors are the file's), else a bare object of entries; an
  // entry may be an address string.
  kUserFile,
  // Another file: the written form, falling back to a bare object of entries
  // when it does not decode or has no "mcpServers" object; objects only.
  kOtherFile,
};

// The servers of an mcp.json text, as written (not normalized).
base::Result<MCPServerMap> parseMCPServersJSON(std::string_view text,
                                               MCPParse mode = MCPParse::kUserFile);

// {"mcpServers": servers} indented by two spaces, names in byte order, no
// final line feed.
std::string MarshalMCPServers(const MCPServerMap& servers);

}  // namespace vorlan::config
