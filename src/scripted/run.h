// One scripted run of the real engine, as vorlan-scripted-run makes it and
// the scenario tests drive it.
//
// RunScript starts the checking gateway serving the script, prepares an
// isolated home (HOME points at it; .vorlan/config.toml names the gateway as
// the inference address, .vorlan/auth.json holds a token), builds the agent
// with New in the workspace, hands it the mode as the desktop's runner does
// (confirmations, inference mode, sub-agent tools, the app context's mode,
// plan mode), wires session persistence and git checkpoints
// as the desktop does (the persistence engine on the bus, its file changes
// recorded by the checkpoint manager, the agent's edited files taken from
// the engine, the commit namer installed), answers confirmation questions
// from the script, prints every stream event as one JSON line, runs the
// prompt, then waits for the checkpoint's amend, names every shell command
// still running (closing the agent kills it) and closes everything. The
// workspace, the home and the requests file are checked before the gateway
// starts; a bad one is kExitBadInput.
//
// The process environment (HOME and the credential variables) is changed
// for the run's whole length and restored afterwards, so one run at a time
// per process.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "base/context.h"
#include "base/error.h"
#include "checkpoint/manager.h"
#include "scripted/gateway.h"
#include "scripted/script.h"

namespace vorlan::scripted {

// The token of the home's auth.json.
inline constexpr const char* kScriptedAccountToken = "scripted-run-token";

inline constexpr int kExitCompleted = 0;
inline constexpr int kExitRunError = 1;
inline constexpr int kExitBadInput = 2;

// The run modes, as the desktop's threads have them; manual is its default.
inline constexpr const char* kModes[] = {"manual", "auto", "plan", "swarm"};
inline constexpr const char* kDefaultMode = "manual";

// User input as the desktop parses a mode: trimmed and lower-cased, blank
// gives the default. Errors: "unknown mode: %s" with the accepted modes.
base::Result<std::string> ParseMode(std::string_view text);

struct RunOptions {
  std::string workspace;
  Script script;
  std::string prompt;  // overrides the script's when not empty
  std::string mode;    // overrides the script's when not empty; see ParseMode
  // Empty: a fresh folder under the temporary directory, kept afterwards.
  std::string home;
  // The session's id and start time; empty and zero give a fresh id and
  // now. A test that must name the session folder in its script fixes both.
  std::string sessionID;
  base::TimePoint startTime{};
  // Each request is appended to it as it is answered; empty: the requests
  // are not written.
  std::string requestsFile;
  // The requests' bodies in RunOutcome::requests; off, a long run holds
  // none of the requests it made (a requests file is written either way).
  bool keepRequestBodies = true;
  // Each stream event's JSON, one line each; called from the engine's
  // threads one at a time.
  std::function<void(const std::string&)> onEventLine;
  // Diagnostics for the user (standard error in the program).
  std::function<void(const std::string&)> onNote;
  // The run's context (a test cancels it); background when absent.
  std::optional<base::Context> ctx;
  // Loads the MCP servers of the home's .vorlan/mcp.json (--home names a
  // home that holds one) and starts the run once they have connected or
  // failed, so the first request lists the same tools every time. Off: no
  // MCP tools at all.
  bool mcp = false;
  // With mcp: a server that refuses the client (401 or 403) is signed in
  // through OAuth as the desktop's MCP page does it, and its tokens stored
  // in the home as the desktop stores them. The authorization address goes
  // to mcpBrowser (a program and its arguments, the address appended) or,
  // when that is empty, to the user's browser.
  bool mcpSignIn = false;
  std::vector<std::string> mcpBrowser;
  // Extra options for New, after the script's.
  std::vector<agent::Option> agentOptions;
  // Called with the agent once it is built and wired, before the run.
  std::function<void(const agent::AgentPtr&)> onAgent;
  // Makes the trajectory recorder of a run in trajectory mode; empty: the
  // real one (package trajectory).
  std::shared_ptr<agent::TrajectoryRecorderFactory> trajectoryFactory;
  // Called between the steps of publishing each checkpoint of the main
  // session (checkpoint::ManagerOptions::onStep), on the checkpointing
  // thread; a kill test stops the run at a step it chooses.
  std::function<void(std::string_view step)> onCheckpointStep;
  // Makes libcurl and the default model's token encoding on threads of
  // their own while the engine is built, once the run's environment is set
  // (a thread reading the environment while it is changed may crash): the
  // program's start, where the run's first request and first save wait for
  // them.
  bool setUpAhead = false;
};

struct RunOutcome {
  int exitCode = kExitCompleted;
  std::string finalText;
  std::optional<base::Error> runError;
  // Gateway problems (pairing breaks, requests beyond the script),
  // questions the script had no answer for, and checkpoint failures ("checkpoint: ...").
  std::vector<std::string> problems;
  std::vector<LoggedRequest> requests;
  std::string home;
  std::string sessionID;
  std::string sessionDir;
  std::vector<checkpoint::Checkpoint> checkpoints;
  // One session per sub-agent child the run started, in start order, with
  // the checkpoints the child took.
  struct SubagentSession {
    std::string sessionID;
    std::string sessionDir;
    std::vector<checkpoint::Checkpoint> checkpoints;
  };
  std::vector<SubagentSession> subagentSessions;
};

RunOutcome RunScript(const RunOptions& options);

// The checkpoint card's operations on a session of a home, without a run:
// the session's folder is found in the home's index, its checkpoints
// Manager built from it (as the desktop builds one for a thread whose
// runtime is gone), and the checkpoint undone or redone through the same
// Manager calls the card makes.
enum class CheckpointAction { kList, kUndo, kRedo };

struct CheckpointActionOptions {
  std::string workspace;
  std::string home;
  std::string sessionID;
  CheckpointAction action = CheckpointAction::kList;
  // "last" (for undo the newest checkpoint not undone, for redo the newest
  // undone one) or a checkpoint's id.
  std::string target;
};

struct CheckpointActionOutcome {
  int exitCode = kExitCompleted;
  // One JSON object a line: for the list {"id", "files", "reverted"} per
  // checkpoint in creation order; for undo and redo one {"id", "ok",
  // "error", "refused"} (refused: the paths left as the checkpoint made
  // them).
  std::vector<std::string> lines;
  // Why the operation failed, for standard error; empty when it did not.
  std::string error;
};

// Exits kExitBadInput for a workspace or home that is not a folder, and
// kExitRunError when the session is unknown, ran in another folder, has a
// run under way (undo and redo), or the operation failed.
CheckpointActionOutcome RunCheckpointAction(const CheckpointActionOptions& options);

}  // namespace vorlan::scripted
