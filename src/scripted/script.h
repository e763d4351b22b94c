// Scripted model turns: the file format vorlan-scripted-run and the scenario
// tests read (docs/testing.md describes it for users).
//
// A script is one JSON object: an optional prompt and mode, optional
// settings that shorten the engine's model-call timings, and the list of
// turns the fake gateway serves in order, one per model request. A turn is
// either one Responses reply (its output items, status and usage) or a
// scripted fault of the model service. A function call may carry the
// user's answer to the confirmation question about it, and to its request
// for secrets.
//
// ParseScript reads the whole text and either returns a Script or fails
// naming the fault and the line it is on ("script line 14: turn 3: ...").
// Everything here is a plain value; the functions are pure and safe from
// any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vorlan::scripted {

enum class ItemKind { kMessage, kReasoning, kFunctionCall, kCustomToolCall };

struct ScriptedItem {
  ItemKind kind = ItemKind::kMessage;
  int line = 0;
  std::string id;  // the output item's id ("msg_<turn>_<n>" when not given)
  // The message text or the reasoning summary, in the deltas it streams as.
  std::vector<std::string> deltas;
  // Function calls and custom tool calls (such as apply_patch, whose input
  // is free text).
  std::string callID;
  std::string name;
  std::string arguments;  // the raw argument text, valid JSON or not; a custom call's input
  std::optional<bool> approve;  // "confirm": "approve" | "reject"
  // "secrets": {"NAME": "value"}, the user's answer when the call asks for
  // secrets (request_secrets); absent: the user cancels.
  std::optional<std::map<std::string, std::string>> secrets;
};

enum class FaultKind {
  kNone,                  // a reply
  kHTTPStatus,            // an error status with headers and a body
  kCloseBeforeCompleted,  // the stream ends (FIN) before response.completed
  kReset,                 // the connection is reset after response.created
  kHang,                  // silent after response.created until the client leaves
  kNotJSON,               // the first data line is not JSON, then the stream ends
};

struct Turn {
  int line = 0;
  FaultKind fault = FaultKind::kNone;
  // Replies (and the partial output of a close before completion).
  std::string responseID;  // "resp_<turn>" when not given
  std::string status = "completed";  // "completed", "incomplete" or "failed"
  std::vector<ScriptedItem> items;
  // False: response.completed carries no output list (the items are only
  // streamed), as some gateways and proxies send it.
  bool completedOutput = true;
  int64_t inputTokens = 10, cachedTokens = 0, outputTokens = 5, reasoningTokens = 0;
  // HTTP status faults.
  int httpStatus = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // JSON text
};

// Engine timings a script may shorten so faults resolve quickly; absent
// values keep the engine's defaults.
struct Settings {
  std::optional<std::chrono::milliseconds> idleStreamLimit;
  std::optional<std::chrono::milliseconds> idleStreamTick;
  std::optional<std::chrono::milliseconds> firstResponseTimeout;  // 0 turns the guard off
  std::optional<std::chrono::milliseconds> retryInitialDelay;
  std::optional<std::chrono::milliseconds> retryMaxDelay;
  int64_t maxContextTokens = 0;  // 0 keeps the model's window
  // config.toml's [config] switches of the same names.
  bool duplicateTool = false;
  bool tmuxInteractiveTerminal = false;
  bool trajectoryMode = false;
  // The engine's debug mode, which the app context and the agent carry and
  // no configuration turns on: the inference capture under the plan
  // folder's inference-debug, the window dump window.json and, on the
  // forced save after the run, the session's transcript.txt.
  bool debugMode = false;
  // config.toml's [browser] cdp_url: the DevTools endpoint the browser tools
  // drive (an http:// or ws:// address on the loopback interface).
  std::string browserCDPURL;
};

struct Script {
  std::string prompt;
  std::string mode;
  Settings settings;
  std::vector<Turn> turns;
  // The turns of sub-agent children by type ("general", "explore", ...), in
  // the script's order: a child of that type takes them in order, whichever
  // child asks (its requests name the type in "Vorlan-Subagent-Id").
  std::vector<std::pair<std::string, std::vector<Turn>>> subagents;
  // The user's answer when a language server the workspace provides itself
  // asks to run; refused unless the script says true.
  bool allowWorkspaceServers = false;

  // The scripted answer for the call with this call id or item id.
  std::optional<bool> ConfirmFor(std::string_view id) const;
  // The scripted secret answer for the call with this call id or item id.
  std::optional<std::map<std::string, std::string>> SecretsFor(std::string_view id) const;
  // Every function and custom tool call of every turn, the children's
  // after the main ones, in order.
  std::vector<const ScriptedItem*> Calls() const;
};

base::Result<Script> ParseScript(std::string_view text);
// Reads and parses the file; the error names the file.
base::Result<Script> LoadScript(const std::string& path);

// The 1-based line of a byte offset of text.
int LineOfOffset(std::string_view text, size_t offset);

}  // namespace vorlan::scripted
