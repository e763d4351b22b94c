// The agent tool server of the external coding-agent turn: the JSON-RPC
// side of MCP "2024-11-05" over the agent's own tools, and the reconnect
// hook that makes the external agent list them again.
//
// A call runs only when tools/list would list its name, and through the
// gate chain of a model's call (confirmation, external access, the
// before-execution hook): the external agent must not reach tools the mode
// disabled, nor run edits the user has not approved.
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "agent/external/claudemax_turn.h"
#include "agent/events/stream_emit.h"
#include "agent/tool_batch.h"
#include "base/gostr.h"

namespace vorlan::agent {

namespace {

constexpr const char* kMCPProtocolVersion = "2024-11-05";

// The request's id exactly as received; null when it has none.
base::Json mcpRequestID(const base::Json& message) {
  // A message that is no object, such as a bare array, has no id to echo, so its answer carries
  // null.
  if (!message.is_object()) return nullptr;
  auto it = message.find("id");
  return it == message.end() ? base::Json(nullptr) : *it;
}

// A missing key, a value of another type and a non-object all come back as the empty string, so
// callers test for empty alone. A message with "method": 5 is therefore answered as method ''.
std::string mcpStringField(const base::Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

base::Json mcpResult(const base::Json& id, base::Json result) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

}  // namespace

// The id is written even when it is null, so an error for a message without an id still has an
// "id" member.
base::Json mcpError(const base::Json& id, int code, const std::string& message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

// handleToolsList leaves these names out, and since a call needs a listed name, they can't be
// called here either.
bool isToolFolderName(const std::string& name) {
  static const std::set<std::string> kFolders = {"show_os_tools",      "show_lsp_tools",     "show_mcp_tools",
                                                 "show_safari_tools",  "show_browser_tools", "show_jupyter_tools"};
  return kFolders.contains(name);
}

// The set only decides the readOnly annotation in the listing. It exempts no call from a gate:
// executeTool sends these names through RunCallGates like the rest. A tool missing from the set is
// still listed, just without the annotation.
bool isClaudeMaxReadOnlyTool(const std::string& name) {
  static const std::set<std::string> kReadOnly = {"grep",
                                                  "cli_help",
                                                  "read_file",
                                                  "search_web",
                                                  "shell_read",
                                                  "read_memory",
                                                  "read_terminal",
                                                  "directory_tree",
                                                  "query_memories",
                                                  "filename_search",
                                                  "read_tool_result",
                                                  "read_url_contents",
                                                  "agent_control_list_agents",
                                                  "read_interactive_terminal",
                                                  "wait_for_interactive_terminal_pattern"};
  return kReadOnly.contains(name);
}

base::Json cloneMCPValue(const base::Json& value) {
  // Containers are rebuilt level by level, and any other value ends the recursion. An empty object
  // stays an object and an empty array an array, which matters for schemas and arguments.
  if (value.is_object()) {
    base::Json out = base::Json::object();
    for (const auto& [k, v] : value.items()) out[k] = cloneMCPValue(v);
    return out;
  }
  if (value.is_array()) {
    base::Json out = base::Json::array();
    for (const auto& v : value) out.push_back(cloneMCPValue(v));
    return out;
  }
  return value;
}

// Protocol errors are returned as JSON-RPC error objects inside a successful Result, so this
// method has no failing return of its own. Tool calls run under turnCtx_, the context the server
// was built with for the turn.
base::Result<base::Json> claudeMaxMCPServer::HandleMCPMessage(const base::Context&, const base::Json& message) {
  const base::Json id = mcpRequestID(message);
  const std::string method = mcpStringField(message, "method");
  if (method == "initialize") return handleInitialize(id);
  // Unlike the other answers, this one has an empty result and no "id" member at all.
  if (method == "notifications/initialized") return base::Json{{"jsonrpc", "2.0"}, {"result", base::Json::object()}};
  if (method == "tools/list") return mcpResult(id, {{"tools", handleToolsList()}});
  if (method == "tools/call") return handleToolsCall(id, message);
  return mcpError(id, -32601, fmt::format("method '{}' not found", method));
}

base::Json claudeMaxMCPServer::handleInitialize(const base::Json& id) const {
  return mcpResult(id, {{"protocolVersion", kMCPProtocolVersion},
                        {"capabilities", {{"tools", {{"listChanged", true}}}}},
                        {"serverInfo", {{"name", "agent"}, {"version", "1.0.0"}}}});
}

// The list is built anew from the agent's current tool sets on each request, so a change of mode
// shows in the next listing. handleToolsCall uses the same list as its admission check, so a
// filter added here also blocks calls.
base::Json claudeMaxMCPServer::handleToolsList() {
  std::string searchName;
  // searchName stays empty when there is no search tool with that name, and the filter below then
  // has nothing to hide.
  if (const ToolPtr& search = agent_->Tools().ToolSearchTool(); search && search->Has("load_tools")) searchName = "load_tools";
  base::Json list = base::Json::array();
  for (const ToolDefinition& def : agent_->toolSets.List().ToolDefinitions()) {
    const std::string name = base::TrimSpace(toolDefinitionName(def));
    // Names are trimmed before the comparisons and listed trimmed, so a caller has to use the
    // trimmed form. A definition whose name is blank is dropped.
    if (name.empty() || isToolFolderName(name) || (!searchName.empty() && name == searchName)) continue;
    base::Json entry = {{"name", name}};
    base::Json schema = base::Json::object();
    std::string description;
    // A function tool alone brings parameters. Custom and namespace tools, and function tools
    // whose parameters are no object, keep the empty object, so each entry has an inputSchema that
    // is an object.
    if (const FunctionTool* f = def.As<FunctionTool>()) {
      if (f->parameters.is_object()) schema = cloneMCPValue(f->parameters);
      description = f->description;
    } else if (const CustomTool* c = def.As<CustomTool>()) {
      description = c->description;
    } else if (const NamespaceTool* n = def.As<NamespaceTool>()) {
      description = n->description;
    }
    entry["inputSchema"] = std::move(schema);
    if (!description.empty()) entry["description"] = description;
    if (isClaudeMaxReadOnlyTool(name)) entry["annotations"] = {{"readOnly", true}};
    list.push_back(std::move(entry));
  }
  return list;
}

base::Json claudeMaxMCPServer::handleToolsCall(const base::Json& id, const base::Json& message) {
  const base::Json* params = nullptr;
  // Params of the wrong type count as absent, and both end in the "missing tool name" error. The
  // message itself is known to be an object here, because otherwise its method would have read as
  // empty.
  if (auto it = message.find("params"); it != message.end() && it->is_object()) params = &*it;
  const std::string name = params != nullptr ? mcpStringField(*params, "name") : "";
  if (name.empty()) return mcpError(id, -32602, "missing tool name");
  bool listed = false;
  for (const base::Json& entry : handleToolsList()) {
    if (entry.value("name", "") == name) {
      listed = true;
      break;
    }
  }
  // The refusal comes before executeTool, so it puts no event on the bus and uses up no call
  // number.
  if (!listed) return mcpError(id, -32601, fmt::format("tool '{}' is not available via MCP", name));
  base::Json args = base::Json::object();
  if (params != nullptr) {
    // Arguments that are missing or no object become {}, so the tool is run with an object in
    // every case.
    if (auto it = params->find("arguments"); it != params->end() && it->is_object()) args = cloneMCPValue(*it);
  }
  // A tool that fails or is refused by a gate is still a JSON-RPC success: its text goes into the
  // content and isError marks it. Error objects are kept for calls that never reached a tool.
  auto [text, failed] = executeTool(name, args);
  base::Json result = {{"content", {{{"type", "text"}, {"text", text}}}}};
  if (failed) result["isError"] = true;
  return mcpResult(id, std::move(result));
}

std::string claudeMaxMCPServer::nextToolCallID(const std::string& name) {
  // One counter serves all tools of this server, so read_file followed by grep gives
  // claudemax-mcp-read_file-1 and claudemax-mcp-grep-2. Each turn builds a new server, which
  // starts the numbers over.
  return fmt::format("claudemax-mcp-{}-{}", name, ++counter_);
}

std::pair<std::string, bool> claudeMaxMCPServer::executeTool(const std::string& name, const base::Json& args) {
  Agent& a = *agent_;
  ToolCall call;
  call.ID = nextToolCallID(name);
  call.CallID = call.ID;
  call.Name = name;
  call.Args = args;

  // The start event goes out before the gates run, so a call that is then refused also has a start
  // to pair with its "tool_result".
  StreamEvent start;
  start.Type = kStreamEventToolExecutionStart;
  start.ToolCallID = call.ID;
  start.ToolName = name;
  start.ToolArgs = Share(call.Args);
  // The bus is held in a local so that the raw pointer given to Publisher stays valid until the
  // event is out.
  auto bus = a.Events().Bus();
  emitStreamEvent(a.Executor().Publisher(bus.get()), std::move(start));

  // Every refusal of the chain has published its "tool_result" already.
  CallGateResult gate = a.Executor().RunCallGates(turnCtx_, call);
  switch (gate.kind) {
    case CallGateResult::Kind::kAnswered:
    case CallGateResult::Kind::kRejected:
      return {gate.text, true};
    // A cancelled question is answered here: the context's error, or the fixed text when it has
    // none, is formatted for the model and published without result data.
    case CallGateResult::Kind::kCancelled: {
      auto err = turnCtx_.Err().value_or(base::Error("tool call cancelled: the question got no answer"));
      FormattedToolResult formatted = a.Executor().FormatResultForModel(call.CallID, name, base::Fail(err));
      a.Executor().PublishToolResult(call, formatted.text, nullptr);
      return {formatted.text, true};
    }
    case CallGateResult::Kind::kApproved:
      break;
  }
  ToolPtr tool;
  // The first tool that claims the name wins.
  for (const ToolPtr& t : a.toolSets.List().Tools()) {
    if (t && t->Has(name)) {
      tool = t;
      break;
    }
  }
  // The paths the gates returned in externalPaths are passed along for this one run.
  base::Result<tools::Json> result = a.Executor().RunWithAllowlist(turnCtx_, tool, call, gate.externalPaths);
  // Success and failure take the same way: one formatted text goes both to the bus and to the
  // external agent, and only the flag in the returned pair tells them apart.
  FormattedToolResult formatted = a.Executor().FormatResultForModel(call.CallID, name, result);
  a.Executor().PublishToolResult(call, formatted.text, &formatted.data);
  return {formatted.text, !result.has_value()};
}

std::map<std::string, claudeagentsdk::ClientMCPServerConfig> claudeMaxTurn::ClaudeMaxMCPServers(
    Agent& a, const base::Context& ctx) {
  claudeagentsdk::SDKMCPServerConfig server;
  server.Name = kClaudeMaxServerName;
  // The server keeps a plain pointer to the agent, which therefore has to outlive the query. The
  // map key and server.Name use the same constant from which permissionHandler builds its tool
  // prefix.
  server.Instance = std::make_shared<claudeMaxMCPServer>(&a, ctx);
  return {{kClaudeMaxServerName, std::move(server)}};
}

}  // namespace vorlan::agent
