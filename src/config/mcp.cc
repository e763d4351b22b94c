// Reading, normalizing and writing the MCP server list.
#include "config/mcp.h"

#include <cstdlib>

#include "base/gostr.h"
#include "base/json.h"
#include "base/record_codec.h"
#include "config/text.h"

namespace vorlan::config {
namespace {

using base::Error;
using base::Fail;
using base::Json;
using base::OrderedJson;
using base::Result;
using base::TrimSpace;

// Returns the bare unexpected value rather than a Result, so decoders with different result types
// can all return it directly.
std::unexpected<Error> TypeMismatch(const Json& v, std::string_view field, std::string_view want) {
  return Fail(base::UnmarshalError(base::GoJSONKind(v), fmt::format("{} of type {}", field, want)));
}

// Decoders follow the usual JSON-record rules: a null leaves the field as it
// is, unknown keys are ignored, any other type mismatch fails.
Result<void> DecodeString(const Json& v, std::string_view field, std::string& out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_string()) return TypeMismatch(v, field, "string");
  out = v.get<std::string>();
  return base::Ok();
}

Result<void> DecodeStrings(const Json& v, std::string_view field, std::vector<std::string>& out) {
  if (v.is_null()) {
    // Unlike a null string, a null list empties what was there.
    out.clear();
    return base::Ok();
  }
  if (!v.is_array()) return TypeMismatch(v, field, "[]string");
  // Items are gathered apart and moved over at the end, so a bad item leaves the caller's list
  // untouched.
  std::vector<std::string> items;
  for (const Json& item : v) {
    // Starts empty for each item, so a null inside the array becomes an empty string: ["a", null]
    // gives two items.
    std::string s;
    if (auto r = DecodeString(item, field, s); !r) return r;
    items.push_back(std::move(s));
  }
  out = std::move(items);
  return base::Ok();
}

// Entries go straight into the caller's map, so a failure can leave it partly filled. DecodeServer
// copes by returning the error and dropping its whole record.
Result<void> DecodeStringMap(const Json& v, std::string_view field,
                             std::map<std::string, std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return base::Ok();
  }
  if (!v.is_object()) return TypeMismatch(v, field, "map[string]string");
  for (const auto& [key, item] : v.items()) {
    std::string s;
    if (auto r = DecodeString(item, field, s); !r) return r;
    out[key] = std::move(s);
  }
  return base::Ok();
}

// Presence is kept apart from content: null clears the option, while {} sets it with empty fields
// and is written back as {}.
Result<void> DecodeOAuth(const Json& v, std::optional<MCPOAuthConfig>& out) {
  if (v.is_null()) {
    out.reset();
    return base::Ok();
  }
  if (!v.is_object()) return TypeMismatch(v, "oauth", "MCPOAuthConfig");
  MCPOAuthConfig o;
  for (const auto& [key, item] : v.items()) {
    // Starts as success, which is how a key matched by none of the branches gets past the check
    // below.
    Result<void> r;
    if (key == "client_id")
      r = DecodeString(item, "oauth.client_id", o.ClientID);
    else if (key == "client_secret")
      r = DecodeString(item, "oauth.client_secret", o.ClientSecret);
    else if (key == "authorization_url")
      r = DecodeString(item, "oauth.authorization_url", o.AuthorizationURL);
    else if (key == "token_url")
      r = DecodeString(item, "oauth.token_url", o.TokenURL);
    else if (key == "scopes")
      r = DecodeStrings(item, "oauth.scopes", o.Scopes);
    else if (key == "redirect_uri")
      r = DecodeString(item, "oauth.redirect_uri", o.RedirectURI);
    else if (key == "client_metadata_url")
      r = DecodeString(item, "oauth.client_metadata_url", o.ClientMetadataURL);
    if (!r) return r;
  }
  out = std::move(o);
  return base::Ok();
}

Result<MCPServerConfig> DecodeServer(const Json& v, bool allow_url_strings) {
  MCPServerConfig s;
  // A null entry is still a server, with every field at its default; it keeps its name in the
  // list.
  if (v.is_null()) return s;
  if (v.is_string() && allow_url_strings && isURLish(v.get<std::string>())) {
    s.Transport = "http";
    s.URL = v.get<std::string>();
    return s;
  }
  if (!v.is_object()) return TypeMismatch(v, "server", "MCPServerConfig");
  for (const auto& [key, item] : v.items()) {
    Result<void> r;
    if (key == "transport")
      r = DecodeString(item, "transport", s.Transport);
    else if (key == "disabled") {
      // No conversion is tried: "yes" or 1 fails, and null leaves the server enabled.
      if (item.is_boolean())
        s.Disabled = item.get<bool>();
      else if (!item.is_null())
        r = TypeMismatch(item, "disabled", "bool");
    } else if (key == "command")
      r = DecodeString(item, "command", s.Command);
    else if (key == "args")
      r = DecodeStrings(item, "args", s.Args);
    else if (key == "env")
      r = DecodeStringMap(item, "env", s.Env);
    else if (key == "url")
      r = DecodeString(item, "url", s.URL);
    else if (key == "headers")
      r = DecodeStringMap(item, "headers", s.Headers);
    else if (key == "oauth")
      r = DecodeOAuth(item, s.OAuth);
    if (!r) return std::unexpected(r.error());
  }
  return s;
}

// One bad entry fails the whole map, so callers never get part of a list.
Result<MCPServerMap> DecodeServerMap(const Json& v, bool allow_url_strings) {
  MCPServerMap servers;
  if (v.is_null()) return servers;
  if (!v.is_object()) return TypeMismatch(v, "servers", "map[string]MCPServerConfig");
  for (const auto& [name, item] : v.items()) {
    auto s = DecodeServer(item, allow_url_strings);
    if (!s) return std::unexpected(s.error());
    servers[name] = std::move(*s);
  }
  return servers;
}

// The "mcp-remote" bridge's header arguments: "--header"/"-H" followed by
// "Name: value".
std::map<std::string, std::string> parseMCPRemoteHeaders(const std::vector<std::string>& args) {
  std::map<std::string, std::string> headers;
  for (size_t i = 0; i < args.size(); ++i) {
    // Blanks around the flag are ignored but its case counts: " -H " is a header flag, "--HEADER"
    // is not.
    const std::string flag = TrimSpace(args[i]);
    if ((flag != "--header" && flag != "-H") || i + 1 >= args.size()) continue;
    // Steps over the value so that it is not examined as a flag on the next round. The bounds test
    // above keeps a trailing "-H" from reading past the end.
    const std::string& value = args[++i];
    // The first colon splits, so " B : c:d " gives the name "B" and the content "c:d". A repeated
    // name keeps the later value.
    const size_t colon = value.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    std::string name = TrimSpace(std::string_view(value).substr(0, colon));
    std::string content = TrimSpace(std::string_view(value).substr(colon + 1));
    if (!name.empty() && !content.empty()) headers[std::move(name)] = std::move(content);
  }
  return headers;
}

// Rewrites an entry only when the transport allows a command, the command is a known package
// runner, and an address follows the bridge's name. If one condition fails the entry comes back
// unchanged.
MCPServerConfig convertMCPRemoteToHTTP(MCPServerConfig s) {
  const std::string transport = TrimLower(s.Transport);
  if (transport != "" && transport != "stdio" && transport != "command") return s;
  const std::string command = TrimLower(s.Command);
  if (command != "npx" && command != "bunx" && command != "pnpx") return s;

  bool marked = false;
  std::string address;
  for (const std::string& raw : s.Args) {
    const std::string arg = TrimSpace(raw);
    if (!marked) {
      marked = arg == "mcp-remote" || arg.ends_with("/mcp-remote");
      continue;
    }
    // Reached only after the marker, so an address placed before it is ignored; the first one
    // after it wins.
    if (isURLish(arg)) {
      address = arg;
      break;
    }
  }
  if (!marked || address.empty()) return s;

  // Built from an empty record so that the command, arguments, environment and old headers are
  // dropped. Only the disabled flag and OAuth settings carry over; headers come from the
  // arguments.
  MCPServerConfig http;
  http.Transport = "http";
  http.URL = std::move(address);
  http.Disabled = s.Disabled;
  http.Headers = parseMCPRemoteHeaders(s.Args);
  http.OAuth = std::move(s.OAuth);
  return http;
}

MCPServerConfig normalizeMCPServerConfig(MCPServerConfig s) {
  const std::string t = TrimLower(s.Transport);
  if (t == "" || t == "sse" || t == "http" || t == "streamable" || t == "streamable-http") {
    // An address outranks a command when both are present. With neither, the transport stays as
    // written, and so do transports outside the list above.
    if (!IsBlank(s.URL)) {
      s.Transport = "http";
    } else if (!IsBlank(s.Command)) {
      s.Transport = "stdio";
    }
  }
  return s;
}

// Keys appear in the saved file in the order they are added here, so moving a line changes the
// file's layout.
OrderedJson EncodeServer(const MCPServerConfig& s) {
  OrderedJson o = OrderedJson::object();
  if (!s.Transport.empty()) o["transport"] = s.Transport;
  if (s.Disabled) o["disabled"] = true;
  if (!s.Command.empty()) o["command"] = s.Command;
  if (!s.Args.empty()) o["args"] = s.Args;
  if (!s.Env.empty()) o["env"] = s.Env;
  if (!s.URL.empty()) o["url"] = s.URL;
  if (!s.Headers.empty()) o["headers"] = s.Headers;
  if (s.OAuth) {
    const MCPOAuthConfig& a = *s.OAuth;
    OrderedJson oa = OrderedJson::object();
    if (!a.ClientID.empty()) oa["client_id"] = a.ClientID;
    if (!a.ClientSecret.empty()) oa["client_secret"] = a.ClientSecret;
    if (!a.AuthorizationURL.empty()) oa["authorization_url"] = a.AuthorizationURL;
    if (!a.TokenURL.empty()) oa["token_url"] = a.TokenURL;
    if (!a.Scopes.empty()) oa["scopes"] = a.Scopes;
    if (!a.RedirectURI.empty()) oa["redirect_uri"] = a.RedirectURI;
    if (!a.ClientMetadataURL.empty()) oa["client_metadata_url"] = a.ClientMetadataURL;
    o["oauth"] = std::move(oa);
  }
  return o;
}

}  // namespace

bool isURLish(std::string_view s) {
  const std::string t = TrimLower(s);
  return t.starts_with("http://") || t.starts_with("https://");
}

MCPServerConfig NormalizeMCPServerConfig(MCPServerConfig server) {
  // The bridge step must come first. An entry with both a URL and a bridge command would otherwise
  // be marked "http", which the bridge step refuses to convert. Its own result already has a URL
  // and keeps "http".
  return normalizeMCPServerConfig(convertMCPRemoteToHTTP(std::move(server)));
}

std::string mcpJSONPath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "";
  return base::PathJoin({home, ".vorlan", "mcp.json"});
}

Result<MCPServerMap> parseMCPServersJSON(std::string_view text, MCPParse mode) {
  auto doc = base::ParseJSON(text);
  if (!doc) return std::unexpected(doc.error());
  const Json* wrapped = nullptr;
  if (doc->is_object()) {
    auto it = doc->find("mcpServers");
    // Points into doc, so it is valid only while doc lives. A null value counts as absent, which
    // makes {"mcpServers": null} a bare object with one server of that name.
    if (it != doc->end() && !it->is_null()) wrapped = &*it;
  }
  if (mode == MCPParse::kUserFile) {
    return DecodeServerMap(wrapped != nullptr ? *wrapped : *doc, /*allow_url_strings=*/true);
  }
  if (wrapped != nullptr) {
    // The error is dropped on purpose of the fallback: the whole document is then tried as a bare
    // object, and only that attempt's error is reported.
    if (auto servers = DecodeServerMap(*wrapped, false)) return servers;
  }
  return DecodeServerMap(*doc, false);
}

std::string MarshalMCPServers(const MCPServerMap& servers) {
  OrderedJson list = OrderedJson::object();
  // The map yields names in byte order and the ordered object keeps it, so equal lists give equal
  // text.
  for (const auto& [name, server] : servers) list[name] = EncodeServer(server);
  OrderedJson root = OrderedJson::object();
  root["mcpServers"] = std::move(list);
  base::GoJSONOptions opts;
  opts.indent = "  ";
  // Only texts, flags and lists of texts: nothing Go's encoder refuses.
  return base::MarshalGo(root, opts).value_or("");
}

}  // namespace vorlan::config
