// Translation between an MCP server's tools and the model's function tools:
// model-facing names and descriptions, input-schema sanitising with the
// aliases that lead sanitised argument names back to the server's, argument
// renaming, and tool-result conversion.
//
// Pure functions: safe on any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "mcp/client/client.h"
#include "tools/tool.h"

namespace vorlan::mcp {

using Json = base::Json;

// Sanitised top-level argument name -> the server's argument name; only
// names that changed.
using PropKeyAlias = std::map<std::string, std::string>;

// What a model-facing name stands for.
struct MCPTarget {
  std::string server;  // as configured
  std::string tool;    // the server's own name
  PropKeyAlias aliases;
};

// The longest function name the model accepts.
inline constexpr size_t kMaxToolNameBytes = 64;

// Lower-cased, runs outside [a-z0-9_] made one "_", "_" runs collapsed and
// stripped at both ends; "unnamed" when nothing is left.
std::string sanitizeName(std::string_view s);

// "mcp_" + sanitizeName(server) + "_" + sanitizeName(tool), before any
// shortening.
std::string baseToolName(std::string_view server, std::string_view tool);

// A name that fits kMaxToolNameBytes: a longer one keeps its first 55 bytes,
// then "_" and the first 8 hex digits of its SHA-256.
std::string fitToolName(const std::string& name);

// "[MCP <server>] <description>" or "MCP tool '<tool>' from server '<server>'".
std::string toolDescription(std::string_view server, const client::ToolInfo& tool);

// Replaces runs outside [A-Za-z0-9_.-] by "_", collapses and strips "_",
// "param" when empty, cut to 64 characters.
std::string sanitizePropKey(std::string_view key);

// A sanitised copy of one schema object and this node's own aliases.
std::pair<Json, PropKeyAlias> sanitizeSchemaNode(const Json& node);

// The sanitised parameters object for an input schema in any form (an
// object, JSON text, anything else) and its top-level aliases.
std::pair<Json, PropKeyAlias> extractSchema(const Json& schema);

// The arguments under the server's names.
Json reverseMapArgs(const Json& args, const PropKeyAlias& aliases);

// {"server","tool","is_error", "structured" | "content"}; only
// {"server","tool"} without a result. Beside "structured", "content" holds
// the result's image blocks, when it has any.
Json convertCallToolResult(const std::string& server, const std::string& tool,
                           const client::CallResult* result);

// One server's listed tools for the definitions builder.
struct ServerTools {
  std::string server;
  std::vector<client::ToolInfo> tools;
};

struct BuiltDefinitions {
  std::vector<tools::ToolDefinition> definitions;  // sorted by name
  std::map<std::string, MCPTarget> index;
  // server -> (server's tool name -> the model-facing name it got instead
  // of its plain one).
  std::map<std::string, std::map<std::string, std::string>> renamed;
};

// Definitions for every tool of every server. Servers and tools are visited
// in byte order; each name is fitted to 64 bytes, and a name already taken
// gets "_2", "_3", ... (within 64 bytes), so the model never sees two
// functions of one name.
BuiltDefinitions buildDefinitions(std::vector<ServerTools> servers);

}  // namespace vorlan::mcp
