// The bridge between the agent and the Claude Code command-line agent: one
// Query runs one whole exchange through the coding-agent client library
// (start and connect the child, send the prompt in the session "default",
// hand every message back as a QueryUpdate, stop after the result message,
// close), and turns the library's failures into Error values with stable
// codes and user-facing texts. Also here: the accepted model names and
// their aliases, the resolution of the CLI program, and the streamer that
// turns repeated snapshots of one assistant message into text deltas.
//
// The package knows nothing of the agent: what goes in comes in the
// request, what comes out goes through the update handler and the result.
//
// Threads: Query and its handler run on the caller's task, one update at a
// time in message order. The client library answers the child's control
// requests (in-process MCP servers, the permission callback) on tasks of
// its own while Query waits. The reconnect function handed to
// RegisterMCPReconnect may be called from any task; once Query has
// returned it fails with the library's not-connected error. Everything
// else here is pure and safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "claudeagentsdk/client.h"
#include "claudeagentsdk/hooks/hooks.h"
#include "claudeagentsdk/messages.h"

namespace vorlan::claudemax {

using ErrorCode = std::string;
inline constexpr std::string_view kErrorUnauthenticated = "unauthenticated";
inline constexpr std::string_view kErrorCLINotFound = "cli_not_found";
inline constexpr std::string_view kErrorUnsupportedModel = "unsupported_model";

// The package's failure, carried as the detail of a base::Error whose text
// is Message and whose cause (when there is one) is Cause.
struct Error {
  ErrorCode Code;
  std::string Message;
  std::optional<base::Error> Cause;
  std::string Model;
  std::string CLIPath;
  std::vector<std::string> SupportedModels;
};

// The base::Error that carries e.
base::Error MakeError(Error e);
// The package's failure in err (or what err wraps first), or null.
const Error* AsError(const base::Error& err);

using ReconnectFunc = std::function<base::Result<void>(const std::string& server_name)>;

struct QueryRequest {
  std::string Prompt;
  std::string SystemPrompt;
  std::string Model;    // an id or alias; empty: the external agent's default
  std::string Cwd;      // empty: unset
  std::string CLIPath;  // blank: ResolveCLIPath decides
  int64_t MaxTurns = 0;
  std::map<std::string, std::string> Env;
  std::map<std::string, claudeagentsdk::ClientMCPServerConfig> MCPServers;
  // Called once, right after the client connected.
  std::function<void(ReconnectFunc)> RegisterMCPReconnect;
  // The external agent's own tool permissions. Unset: the agent runs with
  // the permission mode "bypassPermissions" (nothing is asked). Set: no
  // permission mode is passed and every permission question of the agent
  // is answered by this function.
  claudeagentsdk::hooks::PermissionHandler CanUseTool;
};

struct QueryUpdate {
  std::string Kind;   // messageEventKind of Message
  std::string Delta;  // assistant messages: the new text since the same key's last snapshot
  std::string Text;   // assistant messages: the whole text
  claudeagentsdk::MessagePtr Message;
};

// An error ends the query with that error, unchanged.
using UpdateHandler = std::function<base::Result<void>(const QueryUpdate&)>;

struct Bridge {
  base::Result<void> Query(const base::Context& ctx, const QueryRequest& request, const UpdateHandler& handler) const;
};

base::Result<void> Query(const base::Context& ctx, const QueryRequest& request, const UpdateHandler& handler);

// The model id of a name or alias (trimmed, any case), or an
// "unsupported_model" Error for the name as given.
base::Result<std::string> ResolveModel(std::string_view name);
// "claude-sonnet-4-6", "claude-opus-4-6", "claude-opus-4-7".
std::vector<std::string> SupportedModels();
// The program to run: the given path, else CLAUDE_CODE_CLI_PATH, else
// "claude" on PATH (each trimmed); a "cli_not_found" Error when it cannot
// be found or run.
base::Result<std::string> ResolveCLIPath(std::string_view path);

}  // namespace vorlan::claudemax
