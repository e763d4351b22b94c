// The external coding-agent turn: a turn whose model selection is a Claude
// subscription entry is answered by the Claude Code command-line agent
// through the bridge (package claudemax) instead of by a model call.
//
// Three parts serve it, each in its own file:
//  - the agent tool server (claudemax_tools.cc): the agent's own tools
//    offered to the external agent as the in-process MCP server "agent";
//    calls run through the same gates as a model's calls;
//  - the gateway transform session (claudemax_transform.cc): a WebSocket to
//    the inference gateway that takes the external agent's raw stream
//    events and streams back Responses events, read by the engine's own
//    stream reader, so the window shows the turn live;
//  - the turn itself (claudemax_turn.cc): the transcript and system prompts,
//    the query, the outcome into the window and the turn's bookkeeping,
//    which also reports the external agent's own file writes as
//    "external_agent_file_write" results (agent/events/claudemax_events.h).
//
// The tool server speaks MCP "2024-11-05" and answers only for listed
// tools. The external agent's own permission questions go through the
// agent's confirmation gate unless auto-accept is on or confirmations are
// off (then the agent runs with "bypassPermissions").
//
// Threads: the turn runs on the run's task and the bridge calls its update
// handler there. The transform session's reader is a thread the session
// owns (joined by close or the destructor); it alone writes the streamed
// text, which the turn reads only after waitForResponse saw the reader end.
// Tool calls and permission questions of the external agent arrive on the
// client library's control-request threads while the query runs; they
// wait on the turn's context (not the library's), so cancelling the run
// ends them and the library's close can finish. The session's writes are
// serialised by writeMu. The agent's MCP servers guard the MCP
// reconnect hook; the trigger calls it on a detached thread without the
// lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "agent/model/process_stream.h"
#include "agent/toolset/tool_definition.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "claudeagentsdk/client.h"
#include "claudeagentsdk/hooks/hooks.h"
#include "http/transport/headers.h"
#include "responses/responses.h"
#include "websocket/websocket.h"

namespace vorlan::agent {

inline constexpr const char* kClaudeMaxServerName = "agent";
inline constexpr const char* kClaudeMaxTransformPath = "/responses/transform/claude-code/ws";
inline constexpr base::Duration kClaudeMaxEndAckLimit = std::chrono::seconds(5);
// How long a turn waits for the gateway's completed response once the
// external agent's query has ended.
inline constexpr base::Duration kClaudeMaxResponseWait = std::chrono::seconds(60);

// The in-process MCP server "agent" of one turn. It keeps the turn's
// context: the library hands its handlers a background context, and a call
// waiting for the user's answer must end with the run.
class claudeMaxMCPServer : public claudeagentsdk::SDKMCPServer {
 public:
  // The agent outlives the server: the turn closes the client (which waits
  // for every handler) before it returns.
  claudeMaxMCPServer(Agent* agent, base::Context turnCtx) : agent_(agent), turnCtx_(std::move(turnCtx)) {}

  base::Result<base::Json> HandleMCPMessage(const base::Context& ctx, const base::Json& message) override;

  // The tools the external agent is shown: the agent's enabled tools less
  // the tool-folder entries and the tool-search tool.
  base::Json handleToolsList();

 private:
  base::Json handleInitialize(const base::Json& id) const;
  base::Json handleToolsCall(const base::Json& id, const base::Json& message);
  // One call: its events, the gates, the run; (text, failed).
  std::pair<std::string, bool> executeTool(const std::string& name, const base::Json& args);
  std::string nextToolCallID(const std::string& name);

  Agent* agent_;
  base::Context turnCtx_;
  std::atomic<uint64_t> counter_{0};
};

// {"jsonrpc":"2.0","id":id,"error":{"code","message"}}.
base::Json mcpError(const base::Json& id, int code, const std::string& message);
bool isToolFolderName(const std::string& name);
// The read-only tools, listed with {"readOnly": true}.
bool isClaudeMaxReadOnlyTool(const std::string& name);
base::Json cloneMCPValue(const base::Json& value);

// The gateway transform session of one turn.
class claudeMaxTransformSession {
 public:
  explicit claudeMaxTransformSession(std::shared_ptr<websocket::Conn> conn) : conn(std::move(conn)) {}
  // Closes the connection and joins the reader.
  ~claudeMaxTransformSession();
  claudeMaxTransformSession(const claudeMaxTransformSession&) = delete;
  claudeMaxTransformSession& operator=(const claudeMaxTransformSession&) = delete;

  // Starts the reader: processWebSocketStream over the connection.
  void consume(const base::Context& ctx, StreamCallback handler);
  // A stream message's raw event as a "transform.event"; any other message,
  // or an empty event, sends nothing.
  base::Result<void> sendRawEvent(const base::Context& ctx, const claudeagentsdk::Message& message);
  // Waits for the reader to end and gives its response and error. With a
  // limit, a reader still running when it passes is interrupted and the
  // error is "claude max transform response timed out".
  std::pair<std::optional<responses::Response>, std::optional<base::Error>> waitForResponse(
      std::optional<base::Duration> limit = std::nullopt);
  // "transform.end", then the acknowledgement within ackLimit.
  base::Result<void> end(const base::Context& ctx, base::Duration ackLimit = kClaudeMaxEndAckLimit);
  // "transform.cancel", its outcome ignored.
  void cancel(const base::Context& ctx);
  // Closes the connection at once, without a closing handshake.
  void close();
  base::Result<void> writeJSON(const base::Context& ctx, const base::Json& payload);

 private:
  std::shared_ptr<websocket::Conn> conn;
  std::mutex writeMu;  // serialises writes to conn
  std::mutex doneMu;   // guards done
  std::condition_variable doneCv;
  bool done = false;
  std::mutex resultMu;  // guards result and err
  std::optional<responses::Response> result;
  std::optional<base::Error> err;
  std::thread reader;  // started once by consume
};

// The event object of a stream message; nullopt for other messages and for
// an empty event.
std::optional<base::Json> extractClaudeMaxTransformEvent(const claudeagentsdk::Message& message);

// The turn's pieces on the agent (friends of Agent).
struct claudeMaxTurn {
  static std::string buildClaudeMaxPrompt(const Agent& a);
  static std::string buildClaudeMaxSystemPrompt(const Agent& a);
  static std::map<std::string, claudeagentsdk::ClientMCPServerConfig> ClaudeMaxMCPServers(Agent& a,
                                                                                           const base::Context& ctx);
  static base::Result<std::pair<std::string, http::transport::Headers>> claudeMaxTransformConnectionInfo(
      const Agent& a);
  static base::Json buildClaudeMaxTransformStartPayload(const Agent& a, const std::string& model,
                                                        const std::string& systemPrompt,
                                                        const std::vector<ToolDefinition>& tools);
  static base::Result<std::unique_ptr<claudeMaxTransformSession>> startClaudeMaxTransformSession(
      Agent& a, const base::Context& ctx, const std::string& model, const std::string& systemPrompt,
      StreamCallback handler, const std::vector<ToolDefinition>& tools);
  // The external agent's own permission questions through the confirmation
  // gate; empty when nothing is to be asked (auto-accept, or confirmations
  // off): the agent then runs with "bypassPermissions".
  static claudeagentsdk::hooks::PermissionHandler permissionHandler(Agent& a, const base::Context& ctx);
  // The turn, as the Seams table's externalTurn; it waits responseWait at
  // most for the gateway's completed response once the query has ended.
  static std::pair<std::string, std::optional<base::Error>> run(Agent& a, const base::Context& ctx,
                                                                RollbackAnchor anchor,
                                                                base::Duration responseWait = kClaudeMaxResponseWait);
};

}  // namespace vorlan::agent
