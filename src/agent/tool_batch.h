// One batch of the model's tool calls: the gates on the turn's thread, the
// approved calls at once on worker threads, the answers back in call order.
//
// ToolExecutor::ExecuteToolCalls (tool_executor.h) walks the batch once. For
// each call, in order, the gate chain (RunCallGates) asks the call limit,
// the external-access gate, the confirmation gate and the before-exec hook; a refusal that ends the batch
// (the user said no) answers the earlier approved calls with the
// not-executed text and leaves the later ones unanswered. Approved calls
// then run, one worker thread each, and their answers are put back by
// index; images that results carry go to the model in one user message
// after the answers. Scripted calls (the Lua tool), interim sub-agent turns
// and the external-agent bridge run single calls through the same chain
// with ExecGatedToolCall.
//
// Gates and questions: a question is a "tool_confirmation_needed" stream
// event; the gate subscribes for the answer before publishing, so an answer
// given inside the question's own delivery is seen; the wait ends with the
// agent's application context and with the turn's context (the gate then
// reports cancelled and a later answer runs nothing); an answer naming
// another call is ignored; the executor's one gate token keeps one question
// open at a time.
//
// Threads: ExecuteToolCalls runs on the turn's thread and joins every worker
// it starts before it returns; after a cancellation it leaves them to
// finish on their own (workers stop at their next step, a running tool sees
// its context end, what they produce is dropped) and the executor's
// WaitWorkers waits for them. Calls that carry
// an outside allow-list hold externalToolMu around the call, because the
// allow-list is a setting of the shared tool value.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/events/stream_emit.h"
#include "agent/tool_exec.h"
#include "agent/window/window_items.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"

namespace vorlan::agent {

// Counts running workers; Wait returns once every Add has had its Done.
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int64_t n = 1);
  void Done();
  void Wait();
  // False when ctx ended first.
  bool Wait(const base::Context& ctx);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int64_t count = 0;  // guarded by mu
  };
  // Shared with the waker of Wait(ctx): a cancellation may still be running
  // it on another thread after Wait returned and this group is gone.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// An approved call: its place in the batch and the outside paths it may use
// (allowed by the session before, or approved now), first-seen order.
struct approvedCall {
  int64_t index = 0;
  ToolCall tc;
  std::vector<std::string> externalPaths;
};

// One worker's answer.
struct imageEntry {
  std::string dataURI;
  std::string text;
};

struct toolResult {
  int64_t index = 0;
  bool custom = false;
  std::string callID;
  std::string output;
  base::Json resultData;
  // The images the call's result shows the model, in order.
  std::vector<imageEntry> images;
  bool failed = false;  // the call did not run (unknown, not available) or its tool failed
};

// ExecuteToolCalls' answer: items absent when a gate's wait ended without an
// answer or the turn ended before any call was answered.
// failed holds, by the batch's call index, the calls that did not run for
// a fault of the call (unreadable arguments, an unknown or unavailable
// tool, a limit or a block the model is told of) or whose tool failed; the
// turn counts them to stop a model that keeps failing.
struct ToolBatchResult {
  std::optional<Window> items;
  bool rejected = false;
  std::vector<bool> failed;
};

// What the gate chain made of one call.
struct CallGateResult {
  enum class Kind {
    kApproved,   // run it, with externalPaths
    kAnswered,   // refused without asking (limit, blocked, hook): text answers it
    kRejected,   // the user said no: item answers it, the batch ends
    kCancelled,  // a wait ended without an answer
  };
  Kind kind = Kind::kApproved;
  std::string text;
  WindowItem item;
  std::vector<std::string> externalPaths;
};

// The sub-agent subsystem's wait for a batch with several background
// "start_subagent" calls (check-in turns while they run). Returns when the
// wait group is done or ctx ends.
using InterimWaitFunc =
    std::function<void(const base::Context&, WaitGroup&, const std::vector<ToolCall>&)>;

// The budget the language servers that are up share after a write, for
// their answer to the new text. Past it the result says which server has
// not answered yet, and lsp_diagnostics (which waits) reads the answer: an
// edit is never slower than the edit by more than this.
inline constexpr base::Duration kLSPWriteDiagnosticsBudget = std::chrono::milliseconds(300);

}  // namespace vorlan::agent
