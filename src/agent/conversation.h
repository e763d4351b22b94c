// The conversation of one agent: its window, the stateful Responses chain
// over it and the system prompt it is held under, with the operations on
// them: clearing the window, popping the last turn, loading a saved
// conversation and taking the one to save, the window's snapshot and last
// answer; the repairs the turn loop makes to the window (rolling back a
// prompt that got no answer, keeping partial assistant text, the bridge
// after an interruption); the context totals and window size published as
// the window changes; and the stateful chain (whether responses are stored,
// what a request sends, the chain moved on after a response).
//
// Ownership: each Agent holds one (Agent::History()). It owns the window,
// the stateful chain (the previous response id, the server's synced size,
// the switches, the id kept from before the last snapshot), the system
// prompt's id and instructions (and the id the run was given), how many
// leading messages compaction keeps, and the window's size as last
// published, which the session is saved with. The agent's other parts (the
// turn loop, compaction and persistence, model access, the checkpoints, the
// telemetry of model calls) read and write that state through the
// accessors below; a part built with references to it must be declared
// after the conversation in Agent. The turn count stays the agent's (the
// host's). What the rest of the agent does as the conversation is cleared
// or loaded, and what it adds to a saved one (the titles, plan mode, the
// tool lists, the model selection), is the host's.
//
// Threads: none of its own, and no lock. Every method runs on the task that
// owns the turn loop, or on the desktop's while the agent is idle; it never
// overlaps a running turn. ContextTokens is atomic and safe from any task
// (snapshots read it).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/events/event_bus.h"
#include "agent/events/secret_redaction.h"
#include "agent/stateful.h"
#include "agent/window/window_items.h"
#include "agent/window/window_save_payload.h"
#include "base/error.h"
#include "context/context.h"
#include "tokenizer/tokenizer.h"

namespace vorlan::agent {

struct ConversationTestAccess;

// What the conversation reads and writes of the agent. The references are
// to fields of the agent that holds the part, so they live as long as it
// does.
struct ConversationHost {
  // Turns since the last compaction: reset by a clear, set by a load, one
  // less after a trimmed turn.
  int64_t& turns;
  // The values the user handed to request_secrets, redacted from a saved
  // conversation.
  const std::shared_ptr<SecretValues>& givenSecrets;
  // How the window is counted and where its totals go.
  std::function<std::shared_ptr<EventBus>()> eventBus;
  const context::AppContextPtr& appContext;
  const int64_t& toolDefinitionTokens;
  const std::shared_ptr<tokenizer::Tokenizer>& tokenizer;
  const int64_t& maxContextTokens;
  // Whether the current selection may keep its conversation on the server,
  // and whether it is a maker-managed selection (only the maker's gateway
  // accepts item metadata).
  std::function<bool()> serverStateAllowed;
  std::function<bool()> makerManagedSelection;
  // After the window was cleared: the title and the plan forgotten; for a
  // full clear, once the system prompt id is dropped too, plan mode off.
  std::function<void()> cleared;
  std::function<void()> leavePlanMode;
  // A saved conversation's model selection, before its window is loaded.
  std::function<void(const WindowSavePayload&)> loadSelection;
  // The rest of a saved conversation, after its window: plan mode, the tool
  // lists, the plan file, the title, loaded tools; and, set into this
  // conversation once plan mode is restored, the system prompt id and the
  // messages compaction keeps.
  std::function<void(const WindowSavePayload&)> loadSession;
  // The same parts of the session but the system prompt id into a
  // conversation being saved, the user's secrets redacted from its title
  // and plan.
  std::function<void(WindowSavePayload&)> saveSession;
};

class Conversation {
 public:
  explicit Conversation(ConversationHost host) : host_(std::move(host)) {}
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  // ---- window operations the desktop calls while the agent is not running ----
  void ClearConversation();
  void ClearConversationPreserveSystem();
  bool PopLastAssistantTurn();
  // Takes the latest turn out whole, from the last message the user wrote
  // (not a hidden or engine-written one) on, so that the same prompt can be
  // sent again in its place and the model reads it once. False, and nothing
  // changes, when the window holds no such message.
  bool PopLastTurn();
  // Nothing for an absent payload. A stored call without its output (its
  // run was cut off) is answered as interrupted (pairInterruptedToolCalls).
  void LoadConversation(const WindowSavePayload* payload);

  // ---- reads ----
  // The text of the last assistant message that is not blank, trimmed.
  std::string LastAssistantText() const;
  std::string PreviousResponseID() const;
  // The window as one JSON array, each item as its own bytes.
  base::Result<std::string> SnapshotWindow() const;
  // The conversation to save after turn (the session's save events), or
  // after the turns so far: a new list of the window's shared items with
  // the user's secrets redacted, the stateful chain when previous response
  // ids are in force, and the host's parts. Run on the task that owns the
  // turn loop, or between runs.
  WindowSavePayload WindowSavePayloadAt(int64_t turn) const;
  WindowSavePayload SnapshotWindowSavePayload() const { return WindowSavePayloadAt(host_.turns); }
  // The system prompt the window is held under: its id ("" before a run or
  // after a full clear) and its instructions as rendered.
  std::string CurrentSystemPromptID() const { return currentSystemPromptID_; }
  std::string CurrentInstructions() const { return currentInstructions_; }
  // The window's size as last published in "context_token_totals", saved
  // with the window so a reopened thread reads the same use.
  int64_t ContextTokens() const { return contextTokens_.load(std::memory_order_relaxed); }

  // ---- the turn loop's repairs of the window ----
  // Trims the window back to rollbackIndex when nothing came after the
  // user's message at afterUserIndex; false, and nothing changes, otherwise.
  bool rollbackUserMessageIfNoProgress(int64_t rollbackIndex, int64_t afterUserIndex, int64_t turn,
                                       const std::optional<base::Error>& err);
  void appendPartialAssistantMessage(const std::string& text);
  void appendInterruptedContinuityBridgeIfMissing();

  // ---- context publishing ----
  // "context_token_totals" and "context_window_updated" for the window.
  void publishContextTokenTotals();
  void publishContextWindowSize();

  // ---- the stateful chain ----
  bool shouldStoreResponses() const;
  StatefulInput statefulRequestInput(const Window& window) const;
  void markStatefulResponseSynced(const std::string& responseID);

  // ---- the state, as the agent's other parts read and write it ----
  // They run on the task that owns the turn loop (see Threads above).
  Window& window() { return window_; }
  const Window& window() const { return window_; }
  // The response the next request continues from, and how many items of
  // the window the service already holds under it.
  std::string& previousResponseID() { return previousResponseID_; }
  const std::string& previousResponseID() const { return previousResponseID_; }
  int64_t& serverSyncedWindowSize() { return serverSyncedWindowSize_; }
  int64_t serverSyncedWindowSize() const { return serverSyncedWindowSize_; }
  // Whether the selection keeps responses on the server, and whether
  // requests still go without a previous response id.
  bool& statefulResponsesEnabled() { return statefulResponsesEnabled_; }
  bool statefulResponsesEnabled() const { return statefulResponsesEnabled_; }
  bool& disablePreviousResponseID() { return disablePreviousResponseID_; }
  bool disablePreviousResponseID() const { return disablePreviousResponseID_; }
  // The chain's response id when the last snapshot was taken; saved, and
  // restored by a load.
  std::string& previousResponseIDBeforeSnapshot() { return previousResponseIDBeforeSnapshot_; }
  // The system prompt's id and rendered instructions, and the id the last
  // run was given (the automatic model router falls back to it).
  std::string& currentSystemPromptID() { return currentSystemPromptID_; }
  std::string& currentInstructions() { return currentInstructions_; }
  std::string& baseSystemPromptID() { return baseSystemPromptID_; }
  // How many leading messages of the window a compaction keeps.
  int64_t& preservedMessageCount() { return preservedMessageCount_; }

 private:
  friend struct ConversationTestAccess;

  // A trimmed window no longer matches what the service holds for the
  // previous response, and its totals and turn count are told again.
  void afterTurnTrimmed();

  ConversationHost host_;
  Window window_;
  std::string previousResponseID_;
  int64_t serverSyncedWindowSize_ = 0;
  bool statefulResponsesEnabled_ = false;
  bool disablePreviousResponseID_ = false;
  std::string previousResponseIDBeforeSnapshot_;
  std::string currentSystemPromptID_;
  std::string currentInstructions_;
  std::string baseSystemPromptID_;
  int64_t preservedMessageCount_ = 0;
  std::atomic<int64_t> contextTokens_{0};
};

}  // namespace vorlan::agent
