// The contract between the agent engine and every tool family.
//
// A tool family is one value implementing Tool: it lists the model-facing
// tools it offers (Definitions), answers whether it runs a name (Has), and runs
// one call by name with a name-keyed argument map (Exec). Optional
// capabilities are separate abstract classes that a family also derives from
// when it needs them; the engine finds them with dynamic_cast on the Tool
// before each call. They derive virtually from Tool, so a family may take
// several of them and still be one Tool.
//
// Helpers shared by the families live beside this header:
//   tools/args.h       ParseArguments, UnmarshalArgs, GetStringArg, GetBoolArg
//   tools/strip_ansi.h StripANSI, EscapeControlBytes
//   tools/git_ready.h  WaitForWorkspaceGitReady
//   tools/error_text.h QuoteArg, CapToolError: bounds on error texts
// and the other contracts: capabilities.h (what the agent calls on a family
// besides this contract), effects.h (what each tool declares it does, read
// by the read-only guard and the confirmations), plan_mode_contracts.h (plan
// mode's seams, below both plan mode and its tools), work_callbacks.h (what
// the secret-request and todo families hand back), definition.h (builders of
// the model-facing definitions).
//
// Threads: the package starts none. Implementations must expect several Exec
// calls at once on one tool value, and capability setters called from the
// engine's worker threads; the engine calls a setter before the Exec it is
// meant for, on the thread that then runs that Exec. ToolBase is the base a
// family takes to keep those settings apart per call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace vorlan::tools {

// Argument maps and results are JSON values. An argument map is an object;
// the engine fills it from the model's JSON text with every number a double
// (see ParseArguments); a caller-built map may also hold int64 and uint64.
using Json = base::Json;
using ArgMap = Json;

// One Responses API function tool, as offered to the model.
struct ToolDefinition {
  std::string type = "function";
  std::string name;                   // lower snake case: "read_file"
  std::string description;            // omitted from the JSON form when empty
  Json parameters = Json::object();   // a JSON Schema object
  std::optional<bool> strict;         // key omitted when unset
  std::optional<bool> defer_loading;  // families leave it unset
  // Freeform ("custom") tools only: the grammar the model's input follows.
  std::optional<base::OrderedJson> format;

  // {"type","name","description","parameters","strict","defer_loading"} in
  // that order, unset members left out; a "custom" tool is
  // {"type","name","description","format","defer_loading"}.
  base::OrderedJson ToJson() const;
};

class Tool {
 public:
  virtual ~Tool() = default;

  // One entry per model-facing tool this value offers; may change between
  // calls (a family whose servers come and go builds it on each call).
  virtual std::vector<ToolDefinition> Definitions() = 0;
  // A result is by convention an object ("success", "message", "error" ...).
  // An error is only for a failure of the call itself: bad arguments, an
  // unreachable service, cancellation.
  virtual base::Result<Json> Exec(const std::string& name, Json args) = 0;
  // True for exactly the names this value runs.
  virtual bool Has(const std::string& name) = 0;
};

struct ExecMetadata {
  // The id under which the engine reports the call in its own stream events.
  std::string ToolCallID;
};

inline constexpr const char* kStreamEventTerminalLabel = "terminal_label";
inline constexpr const char* kStreamEventTerminalAppend = "terminal_append";
inline constexpr const char* kStreamEventTerminalSummary = "terminal_summary";
inline constexpr const char* kStreamEventTerminalRespawned = "terminal_respawned";
// A running call's progress: ToolCallID names the call (ExecMetadata's),
// ToolProgress is the text its card shows.
inline constexpr const char* kStreamEventToolProgress = "tool_progress";

// In-process only. The engine forwards the four terminal types and the
// progress type above to its own event bus with these fields copied and
// drops every other type.
struct ToolStreamEvent {
  std::string Type;
  std::string TerminalStreamID;
  std::string TerminalLabel;
  std::string TerminalOutput;
  int64_t TerminalExitCode = 0;
  std::string ToolCallID;
  std::string ToolProgress;
};

using StreamCallback = std::function<void(const ToolStreamEvent&)>;

struct NudgeInterruptSubscription {
  // Capacity 1: one signal when a nudge arrives; a further signal is dropped
  // while the slot is full.
  std::shared_ptr<base::Channel<std::monostate>> signals;
  // Ends the subscription; may be called more than once.
  std::function<void()> cancel;
};

// Lets a tool that waits notice a user nudge. The engine owns the
// implementation; its members are safe to call from any thread.
class NudgeInterruptProvider {
 public:
  virtual ~NudgeInterruptProvider() = default;
  // True while a nudge from the user waits to be taken.
  virtual bool HasPendingNudge() = 0;
  virtual NudgeInterruptSubscription SubscribeNudgeInterrupt() = 0;
};

// Capabilities. Before each call the engine, for each capability the tool
// has, calls in this order: SetContext, SetNudgeCallback,
// SetNudgeInterruptProvider, SetStreamCallback; then ExecWithMetadata when
// the tool is a ToolWithMetadata, else Exec. SetExternalAllowlist is called
// around a call whose outside paths the user approved (the list, then an
// empty list afterwards).

class ToolWithMetadata : public virtual Tool {
 public:
  // Replaces Exec for this tool.
  virtual base::Result<Json> ExecWithMetadata(const std::string& name, Json args,
                                              ExecMetadata metadata) = 0;
};

class ExternalAccessTool : public virtual Tool {
 public:
  // Absolute paths outside the workspace that the user approved.
  virtual void SetExternalAllowlist(std::vector<std::string> paths) = 0;
};

class StreamingTool : public virtual Tool {
 public:
  virtual void SetStreamCallback(StreamCallback callback) = 0;
};

class ContextAwareTool : public virtual Tool {
 public:
  // The call's cancellation context.
  virtual void SetContext(base::Context ctx) = 0;
};

class NudgeAwareTool : public virtual Tool {
 public:
  // The callback queues its text as a user nudge on the agent.
  virtual void SetNudgeCallback(std::function<void(std::string)> callback) = 0;
};

class NudgeInterruptAwareTool : public virtual Tool {
 public:
  virtual void SetNudgeInterruptProvider(std::shared_ptr<NudgeInterruptProvider> provider) = 0;
};

// A base for families that take the per-call settings. The engine may run
// several calls of one tool value at once, one worker thread each, and calls
// SetContext on the thread that then runs that call's Exec, so a call stays
// on one thread from SetContext to the end of Exec. The base therefore keeps
// one context per thread, and each call reads its own with CallContext. The
// callbacks depend only on the agent, so one copy of each is kept, under a
// lock. The engine calls EndCall on the call's thread when the call is over,
// which drops that thread's context.
class ToolBase : public virtual ContextAwareTool,
                 public virtual NudgeAwareTool,
                 public virtual NudgeInterruptAwareTool,
                 public virtual StreamingTool {
 public:
  void SetContext(base::Context ctx) override {
    std::lock_guard lock(mu_);
    contexts_[std::this_thread::get_id()] = std::move(ctx);
  }
  void SetNudgeCallback(std::function<void(std::string)> callback) override {
    std::lock_guard lock(mu_);
    nudge_ = std::move(callback);
  }
  void SetNudgeInterruptProvider(std::shared_ptr<NudgeInterruptProvider> provider) override {
    std::lock_guard lock(mu_);
    interrupts_ = std::move(provider);
  }
  void SetStreamCallback(StreamCallback callback) override {
    std::lock_guard lock(mu_);
    stream_ = std::move(callback);
  }
  void EndCall() {
    std::lock_guard lock(mu_);
    contexts_.erase(std::this_thread::get_id());
  }

  // The context of the call running on this thread; a background context
  // outside a call.
  base::Context CallContext() const {
    std::lock_guard lock(mu_);
    auto it = contexts_.find(std::this_thread::get_id());
    return it == contexts_.end() ? base::Context::Background() : it->second;
  }
  std::function<void(std::string)> NudgeCallback() const {
    std::lock_guard lock(mu_);
    return nudge_;
  }
  std::shared_ptr<NudgeInterruptProvider> NudgeInterrupts() const {
    std::lock_guard lock(mu_);
    return interrupts_;
  }
  StreamCallback StreamCallbackFn() const {
    std::lock_guard lock(mu_);
    return stream_;
  }
  // Calls the stream callback, when one is set, with no lock held.
  void EmitStream(const ToolStreamEvent& ev) const {
    if (auto fn = StreamCallbackFn()) fn(ev);
  }

 private:
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::map<std::thread::id, base::Context> contexts_;
  std::function<void(std::string)> nudge_;
  std::shared_ptr<NudgeInterruptProvider> interrupts_;
  StreamCallback stream_;
};

// The duplicate-code detector's record of what a successful call edited;
// the engine hands it every successful result.
class ToolResultRecorder : public virtual Tool {
 public:
  virtual void RecordToolResult(const std::string& toolName, const Json& result) = 0;
};

}  // namespace vorlan::tools
