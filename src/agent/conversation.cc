/*
 * Keeps one agent's window in step with what depends on it: the response chain on the server, the
 * published token totals and the host's turn count. Operations that cut or replace the window also
 * drop the previous response id and the synced count, since the service would otherwise continue
 * from items the window no longer has; a rollback does so only when it cuts into the synced part.
 * For a request, statefulRequestInput picks the unsynced tail or the whole window, and
 * markStatefulResponseSynced then moves the chain on.
 */
#include "agent/conversation.h"

#include <fmt/format.h>

#include "agent/events/stream_emit.h"
#include "agent/window/tool_pairing.h"
#include "agent/window_ops.h"
#include "base/gostr.h"
#include "llog/llog.h"

namespace vorlan::agent {
namespace {

template <typename... Args>
void logLine(fmt::format_string<Args...> format, Args&&... args) {
  llog::Print(fmt::format(format, std::forward<Args>(args)...));
}

std::string errText(const std::optional<base::Error>& err) { return err ? err->Message() : "<nil>"; }

}  // namespace

// ---- context publishing ----

void Conversation::publishContextTokenTotals() {
  // The publisher takes a raw pointer, so this local holds the bus alive until the event has been
  // emitted.
  auto bus = host_.eventBus();
  ContextTokenTotals totals =
      emitContextTokenTotals(StreamPublisher{bus.get(), host_.appContext.get(), nullptr},
                             ContextAccounting{&window_, currentInstructions_, host_.toolDefinitionTokens,
                                               host_.tokenizer.get(), host_.maxContextTokens});
  // Relaxed is enough: the number stands alone, and no reader uses it to learn that other state is
  // ready.
  contextTokens_.store(totals.input + totals.output, std::memory_order_relaxed);
}

void Conversation::publishContextWindowSize() {
  auto bus = host_.eventBus();
  emitContextWindowUpdated(StreamPublisher{bus.get(), host_.appContext.get(), nullptr},
                           ContextAccounting{&window_, currentInstructions_, host_.toolDefinitionTokens,
                                             host_.tokenizer.get(), host_.maxContextTokens});
}

// ---- window operations ----

void Conversation::ClearConversation() {
  // The shared clear runs first, so host_.cleared() is called while the system prompt id is still
  // set.
  ClearConversationPreserveSystem();
  currentSystemPromptID_.clear();
  host_.leavePlanMode();
}

void Conversation::ClearConversationPreserveSystem() {
  window_.clear();
  // Published after the window is emptied, so listeners get the cleared figures and
  // ContextTokens() no longer reports the old conversation.
  publishContextTokenTotals();
  publishContextWindowSize();
  previousResponseID_.clear();
  serverSyncedWindowSize_ = 0;
  host_.turns = 0;
  host_.cleared();
}

bool Conversation::PopLastAssistantTurn() {
  Window& window = window_;
  // Signed, with -1 for no user message found; an unsigned index counting down would wrap at zero
  // and never end the loop.
  int64_t lastUser = -1;
  for (int64_t i = static_cast<int64_t>(window.size()) - 1; i >= 0; --i) {
    if (isUserMessageItem(window[static_cast<size_t>(i)])) {
      lastUser = i;
      break;
    }
  }
  const int64_t oldLen = static_cast<int64_t>(window.size());
  // With no user message there is no turn to cut, and with the user message last there is no
  // answer after it. Both leave the chain and the turn count alone.
  if (lastUser < 0 || lastUser == oldLen - 1) {
    logLine("[pop-last-assistant] no-op: lastUserIdx={} windowLen={}", lastUser, oldLen);
    return false;
  }
  // The user message itself stays: with 6 items and the last user message at index 3, 4 remain and
  // 2 are removed.
  window.resize(static_cast<size_t>(lastUser + 1));
  const int64_t newLen = static_cast<int64_t>(window.size());
  logLine("[pop-last-assistant] trimmed window from {} to {} items (removed {})", oldLen, newLen, oldLen - newLen);
  afterTurnTrimmed();
  return true;
}

void Conversation::afterTurnTrimmed() {
  previousResponseID_.clear();
  serverSyncedWindowSize_ = 0;
  publishContextTokenTotals();
  publishContextWindowSize();
  // Held at zero, since a loaded conversation can have items in its window and a turn count of 0.
  if (host_.turns > 0) --host_.turns;
}

bool Conversation::PopLastTurn() {
  Window& window = window_;
  int64_t lastPrompt = -1;
  for (int64_t i = static_cast<int64_t>(window.size()) - 1; i >= 0; --i) {
    const WindowItem& item = window[static_cast<size_t>(i)];
    // Reminders written by the engine look like user messages; stopping at one would cut only part
    // of the turn and leave the real prompt in the window.
    if (!isUserMessageItem(item) || isSyntheticTodoReminderUserMessage(item)) continue;
    // A user message marked with display "none" is hidden from the user, so the search goes on to
    // an earlier one.
    if (auto meta = itemMetadata(item)) {
      if (auto it = meta->find(std::string(kMetadataDisplay)); it != meta->end() && it->second == "none") continue;
    }
    lastPrompt = i;
    break;
  }
  const int64_t oldLen = static_cast<int64_t>(window.size());
  if (lastPrompt < 0) {
    logLine("[pop-last-turn] no-op: no prompt of the user in {} items", oldLen);
    return false;
  }
  // Unlike PopLastAssistantTurn, the prompt goes too: with 6 items and the prompt at index 3, only
  // 3 remain, so sending it again does not double it.
  window.resize(static_cast<size_t>(lastPrompt));
  logLine("[pop-last-turn] trimmed window from {} to {} items (removed {})", oldLen, lastPrompt, oldLen - lastPrompt);
  afterTurnTrimmed();
  return true;
}

void Conversation::LoadConversation(const WindowSavePayload* payload) {
  if (!payload) return;
  const WindowSavePayload& p = *payload;
  host_.loadSelection(p);

  // A call whose run was cut off has no output in the stored window; the
  // model is told it was interrupted rather than never hearing of it.
  window_ = pairInterruptedToolCalls(filterSyntheticRestoreMessages(p.Window));
  // A loaded conversation never resumes server-side state: the first
  // request sends the whole window.
  previousResponseID_.clear();
  serverSyncedWindowSize_ = 0;
  publishContextTokenTotals();
  publishContextWindowSize();

  // A zero count is taken as absent and falls back to the turn number, floored at zero. Saved
  // values of 3 and turn 12 give 3; 0 and 12 give 12; 0 and -1 give 0.
  if (p.TurnsSinceCompaction != 0) {
    host_.turns = p.TurnsSinceCompaction;
  } else {
    host_.turns = p.Turn > 0 ? p.Turn : 0;
  }
  previousResponseIDBeforeSnapshot_ = p.PreviousResponseIDBeforeSnapshot;
  host_.loadSession(p);
}

// ---- reads ----

std::string Conversation::LastAssistantText() const {
  // Walks from the end and passes over blank assistant messages, so an empty last message does not
  // hide an earlier answer. Gives "" when none has text.
  const Window& window = window_;
  for (auto it = window.rbegin(); it != window.rend(); ++it) {
    if (!isAssistantMessageItem(*it)) continue;
    std::string text = base::TrimSpace(messageContentFromItem(*it));
    if (!text.empty()) return text;
  }
  return "";
}

std::string Conversation::PreviousResponseID() const { return base::TrimSpace(previousResponseID_); }

WindowSavePayload Conversation::WindowSavePayloadAt(int64_t turn) const {
  // When ids are not in force, the id and synced size keep the payload's defaults, so a saved
  // conversation does not carry a chain that requests are not using.
  const bool previousIDsInForce = statefulResponsesEnabled_ && !disablePreviousResponseID_;
  WindowSavePayload p;
  p.Turn = turn;
  p.TurnsSinceCompaction = host_.turns;
  host_.saveSession(p);
  p.SystemPromptID = currentSystemPromptID_;
  if (previousIDsInForce) {
    p.PreviousResponseID = previousResponseID_;
    p.ServerSyncedWindowSize = serverSyncedWindowSize_;
  }
  p.PreviousResponseIDBeforeSnapshot = previousResponseIDBeforeSnapshot_;
  p.ContextTokens = ContextTokens();
  // A new list of the same shared items, but for the secrets a user gave.
  p.Window = redactRequestedSecrets(window_, *host_.givenSecrets);
  return p;
}

base::Result<std::string> Conversation::SnapshotWindow() const {
  // An empty window gives "[]". One unreadable item fails the whole snapshot with its index, so a
  // caller never gets a list with a gap in it.
  const Window copy = window_;
  std::string out = "[";
  for (size_t i = 0; i < copy.size(); ++i) {
    if (!copy[i].Readable()) return base::Fail("snapshot window: item {} is not a JSON object", i);
    if (i > 0) out += ',';
    out += copy[i].JSON();
  }
  out += ']';
  return out;
}

// ---- the turn loop's repairs ----

bool Conversation::rollbackUserMessageIfNoProgress(int64_t rollbackIndex, int64_t afterUserIndex, int64_t turn,
                                                   const std::optional<base::Error>& err) {
  Window& window = window_;
  const int64_t len = static_cast<int64_t>(window.size());
  // An index equal to the length passes: the resize then removes nothing, but the call still
  // publishes and returns true.
  if (rollbackIndex < 0 || rollbackIndex > len) return false;
  // By this test afterUserIndex is where the first item after the prompt would stand. With the
  // prompt at 4 and the index 5, a length of 5 means nothing arrived and the window is cut to 4; a
  // length of 6 means item 5 is progress to keep. A negative index also counts as no progress.
  if (afterUserIndex < 0 || afterUserIndex >= len) {
    window.resize(static_cast<size_t>(rollbackIndex));
    // The chain survives a cut that leaves the synced items whole: with 4 synced, cutting to 4
    // keeps it, while with 5 synced it must go. The turn count is not touched here, unlike in
    // afterTurnTrimmed.
    if (rollbackIndex < serverSyncedWindowSize_) {
      previousResponseID_.clear();
      serverSyncedWindowSize_ = 0;
    }
    logLine("[rollback-user-msg] no progress received; trimmed window from {} to {} items (turn={} err={})", len,
            window.size(), turn + 1, errText(err));
    publishContextWindowSize();
    publishContextTokenTotals();
    return true;
  }
  logLine(
      "[rollback-user-msg] skipped: progress exists after user message (rollbackIndex={} afterUserIndex={} "
      "windowLen={} turn={} err={})",
      rollbackIndex, afterUserIndex, len, turn + 1, errText(err));
  return false;
}

void Conversation::appendPartialAssistantMessage(const std::string& text) {
  // Trimming only decides whether there is anything to keep; the text is stored with its own
  // whitespace.
  if (base::TrimSpace(text).empty()) return;
  base::OrderedJson message = base::OrderedJson::object();
  message["role"] = "assistant";
  message["content"] = text;
  window_.push_back(WindowItem::Built(message));
}

// For the model only, as the awaiting line after a declined call: the
// window never showed it live, so a reopened thread does not draw it.
void Conversation::appendInterruptedContinuityBridgeIfMissing() {
  Window& window = window_;
  // Only the last item is compared, so repeated calls add one bridge, while a bridge from an
  // earlier interruption does not prevent a new one.
  if (!window.empty() && base::TrimSpace(messageContentFromItem(window.back())) == kInterruptedContinuityBridge) {
    return;
  }
  base::OrderedJson message = base::OrderedJson::object();
  message["role"] = "assistant";
  message["content"] = std::string(kInterruptedContinuityBridge);
  window.push_back(addItemMetadata({{std::string(kMetadataDisplay), "none"}}, WindowItem::Built(message)));
}

// ---- the stateful chain ----

bool Conversation::shouldStoreResponses() const {
  return statefulResponsesEnabled_ && !disablePreviousResponseID_ && host_.serverStateAllowed();
}

StatefulInput Conversation::statefulRequestInput(const Window& window) const {
  const bool stateful = statefulResponsesEnabled_ && host_.serverStateAllowed();
  // A blank id counts as no chain. Without a chain the synced count is passed as 0, so that a
  // stale value cannot mark items as already held.
  const bool chained = stateful && !disablePreviousResponseID_ && !base::TrimSpace(previousResponseID_).empty();
  const int synced = chained ? static_cast<int>(serverSyncedWindowSize_) : 0;

  PreparedWindow prepared = prepareWindowForRequest(window, synced);
  StatefulInput out;
  // The split uses the count preparation returns, as preparing may change the number of items. At
  // least one new item must remain: with 10 prepared and 8 synced, items 8 and 9 go out with the
  // id; with all 10 synced, the whole window is sent without it.
  if (chained && prepared.synced_count > 0 && static_cast<size_t>(prepared.synced_count) < prepared.window.size()) {
    out.input.assign(prepared.window.begin() + prepared.synced_count, prepared.window.end());
    out.previousResponseID = previousResponseID_;
    out.usePreviousResponseID = true;
    return out;
  }
  // Only the maker's gateway accepts item metadata.
  out.input = host_.makerManagedSelection() ? std::move(prepared.window) : stripInputItemMetadata(prepared.window);
  return out;
}

void Conversation::markStatefulResponseSynced(const std::string& responseID) {
  if (shouldStoreResponses()) {
    previousResponseID_ = base::TrimSpace(responseID);
    // The whole window as it stands counts as held by the service, so items added after this call
    // are the ones the next request sends. Call it once the response's own items are in the
    // window, or they are sent again.
    serverSyncedWindowSize_ = static_cast<int64_t>(window_.size());
    return;
  }
  previousResponseID_.clear();
  serverSyncedWindowSize_ = 0;
}

}  // namespace vorlan::agent
