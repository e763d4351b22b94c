// The session record's persistence from the turn loop's side: the events
// the session is saved from ("windowSave" after each step,
// "sync_api_session" while a previous response id is in force,
// "compaction_snapshot" before a compaction replaces the window), the
// entry points of compaction (the response append that follows a
// server-side compaction, the local loop that repeats compaction until the
// window is stable, the compaction function, the provider's compact
// endpoint, the forced compaction the user asks for) and the run guard that
// keeps a forced compaction, an undo, a redo or a squash and a run of the
// turn loop off the window at the same time. The compaction itself is
// agent/compaction's.
//
// Ownership: each Agent holds one (Agent::Persistence()). It owns the run
// guard's state (shared with the runs holding it and with the checkpoint
// stores it gates), the compaction seam of tests and the compact endpoint's
// switch. The conversation it saves and compacts stays the agent's: the
// host hands it references to those fields, and to the model access and
// session the compaction calls go by.
//
// Threads: the run guard's state has its own mutex (compaction_entry.h),
// the part's only lock; it is never held while calling out (a cancel, the
// bus, a compaction), and nothing else is locked under it. Every
// other method runs on the task that owns the turn loop, except
// ForceCompaction, which runs on the caller's task and touches the
// conversation only while the run guard keeps runs out. The compaction
// calls and the compact endpoint run on the calling task; the part starts
// no thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/compaction/compaction_entry.h"
#include "agent/events/stream_event.h"
#include "agent/model/model_access.h"
#include "agent/toolset/tool_definition.h"
#include "agent/window/window_items.h"
#include "agent/window/window_save_payload.h"
#include "base/context.h"
#include "base/error.h"
#include "http/transport/request_option.h"
#include "http/transport/transport.h"
#include "responses/responses.h"
#include "tokenizer/tokenizer.h"

namespace vorlan::agent {

// What the persistence reads and writes of the agent. The references are to
// fields of the agent that holds the part (the window, the stateful chain,
// the instructions and the messages kept are its conversation's), so they
// live as long as it does.
struct PersistenceHost {
  // The conversation: written by a compaction (window, turns, the stateful
  // chain, the failed-compaction turn, the snapshot's response id), read by
  // the rest.
  Window& window;
  int64_t& turns;
  std::string& previousResponseID;
  int64_t& serverSyncedWindowSize;
  int64_t& lastCompactionFailTurn;
  std::string& previousResponseIDBeforeSnapshot;
  const std::string& instructions;
  const std::string& originalPrompt;
  const int64_t& preservedMessageCount;
  // How the window is sized.
  const std::shared_ptr<tokenizer::Tokenizer>& tokenizer;
  const int64_t& toolDefinitionTokens;
  const int64_t& maxContextTokens;
  // The route compaction calls go by (clients, tags, keys, rate limits) and
  // the session they name (model, selection, base URL, HTTP client, app
  // context).
  ModelAccess& models;
  const ModelSession& session;
  // Training rollouts are never compacted on request.
  const bool& trainingMode;
  // One event onto the agent's bus, under its application context.
  std::function<void(StreamEvent)> publish;
  // The session as saved for turn.
  std::function<WindowSavePayload(int64_t turn)> savePayload;
  // The smallest helper model whose context window holds budget tokens.
  std::function<std::string(int64_t budget)> helperModel;
  // The todo list as JSON text ("" for none), kept through a compaction.
  std::function<std::string()> todoStatus;
  // The tool definitions the next request carries.
  std::function<std::vector<ToolDefinition>()> toolDefinitions;
};

class SessionPersistence {
 public:
  explicit SessionPersistence(PersistenceHost host);
  SessionPersistence(const SessionPersistence&) = delete;
  SessionPersistence& operator=(const SessionPersistence&) = delete;

  // ---- the run guard ----
  // Held by RunStreaming for the whole run: cancels a forced compaction in
  // progress and waits for it (and for an undo, redo or squash) to end,
  // then makes ForceCompaction refuse until released.
  [[nodiscard]] runGuard EnterRun();
  // The run guard as the checkpoint store's run gate (agent/checkpoints.h
  // installs it).
  std::shared_ptr<checkpoint::RunGate> RunGate() const { return guardState_; }

  // ---- the persistence events ----
  void EmitWindowSave(int64_t turn);
  // Nothing without a previous response id.
  void EmitSyncAPISession(int64_t turn);
  // The session before a compaction, under responseID; also remembered as
  // the response id before the snapshot.
  void EmitCompactionSnapshot(int64_t turn, const std::string& responseID);

  // ---- a response that carries a compaction ----
  // Appends a completed response; when it carries a compaction item the
  // window is cut at its latest compaction item (snapshot and events first).
  // Nothing for a null response.
  void AppendAssistantResponseAndHandleCompaction(const responses::Response* resp, int64_t turn);
  void AppendAssistantResponseAndHandleCompaction(const responses::Response& resp, int64_t turn) {
    AppendAssistantResponseAndHandleCompaction(&resp, turn);
  }

  // ---- the local loop and the compaction function ----
  // Up to three passes of fn; an empty fn returns the window as it is.
  LocalCompactionResult CompactWindowLocallyUntilStable(const base::Context& ctx, const Window& window,
                                                        int64_t contextWindowSize, int64_t overheadTokens,
                                                        const CompactionFunc& fn, double threshold);
  // The one compaction function of the agent: each call picks the helper
  // model by the window's size and runs compactContext with the agent's
  // settings and the given size, threshold, overhead and request options.
  // Call it only on the task that owns the window, while the agent lives.
  CompactionFunc CompactionCallback(int64_t contextWindowSize, double threshold, int64_t overheadTokens,
                                    http::transport::RequestOptions requestOptions);
  // The turn loop's two: kCompactionThreshold with the turn's overhead and
  // options, and the forced one (threshold 0, overhead 0, fresh
  // "feature:compaction" options) at maxContextTokens.
  CompactionFunc RegularCompactionCallback(int64_t overheadTokens, http::transport::RequestOptions requestOptions);
  CompactionFunc ForcedCompactionCallback();

  // ---- the provider's compact endpoint ----
  // Whether compaction goes through it (the switch, or a ChatGPT-subscription
  // selection).
  bool UsesResponsesCompactEndpoint() const;
  // The window replaced by the reply's "output" items, kept as the bytes
  // received; an empty "output" compacts nothing. Every failure leaves the
  // window to the caller as it was. The request has no timeout of its own;
  // cancelling ctx aborts it.
  base::Result<CompactionOutcome> CompactWithOpenAIResponsesAPI(const base::Context& ctx, const Window& window);

  // ---- forced compaction ----
  // The compaction the user asks for. Errors: "compaction disabled in
  // training mode", "cannot compact while a run is in progress" (nothing
  // published), the compaction's own, or the context's when a run starting
  // meanwhile cancelled it (the window then stays as it was).
  base::Result<void> ForceCompaction(const base::Context& ctx);

 private:
  // Tests script the compaction and reach the endpoint's route and switch.
  friend struct SessionPersistenceTestAccess;

  // The subscription backend's ".../responses/compact" for ChatGPT
  // selections, else the inference base URL's scheme, user and host with
  // "/v1/responses/compact" (the provider's own API hosts) or
  // "/responses/compact".
  base::Result<std::string> responsesCompactURL() const;
  // The route's credentials (the subscription's OAuth tokens, renewed when
  // near expiry, or the inference API key) and the inference metadata
  // headers. Tokens never appear in an error.
  base::Result<http::transport::Headers> responsesCompactHeaders(const base::Context& ctx) const;

  PersistenceHost host_;
  const std::shared_ptr<runGuardState> guardState_ = std::make_shared<runGuardState>();
  // Null: compactContext. Tests script the compaction here; it receives the
  // context, the window and the parameters compactContext would get.
  std::function<base::Result<CompactionOutcome>(const base::Context&, const Window&, const CompactionInputs&)>
      compactContextOverride_;
  // Compaction by the compact endpoint for every selection.
  bool enableResponseCompact_ = false;
};

}  // namespace vorlan::agent
