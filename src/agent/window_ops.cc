#include "agent/window_ops.h"

#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/session_title.h"
#include "agentfs/agentfs.h"
#include "agent/events/stream_emit.h"
#include "agent/window/tool_pairing.h"
#include "base/gostr.h"
#include "llog/llog.h"
#include "planmode/planmode.h"

namespace vorlan::agent {
namespace {

constexpr std::string_view kTodoReminderStart = "You have ";
constexpr std::string_view kTodoReminderPhrase1 =
    "unfinished todo item(s). You cannot finish until all todo items are completed:";
constexpr std::string_view kTodoReminderPhrase2 = "Please complete or address all remaining items before finishing.";

template <typename... Args>
void logLine(fmt::format_string<Args...> format, Args&&... args) {
  llog::Print(fmt::format(format, std::forward<Args>(args)...));
}

std::string errText(const std::optional<base::Error>& err) { return err ? err->Message() : "<nil>"; }

planmode::PlanStateTool* planState(const ToolPtr& planningTool) {
  return dynamic_cast<planmode::PlanStateTool*>(planningTool.get());
}

// The cleaned path is the folder or lies under it.
bool insideFolder(const std::string& folder, const std::string& path) {
  std::string dir = folder;
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return path == dir || path.starts_with(dir + "/");
}

// The runtime context as the plan folder's session.
class AppContextSessionInfo final : public agentfs::SessionInfo {
 public:
  explicit AppContextSessionInfo(const context::AppContext& ctx) : ctx_(ctx) {}
  std::string SessionID() const override { return ctx_.SessionID(); }
  base::TimePoint StartTime() const override { return ctx_.StartTime(); }

 private:
  const context::AppContext& ctx_;
};

}  // namespace

// ---- pure helpers ----

std::string formatInterruptedToolOutput(std::string_view name, const base::Json& args) {
  if ((args.is_object() || args.is_array()) && !args.empty()) {
    if (auto encoded = base::MarshalGo(args)) {
      return fmt::format("[interrupted by user] Tool '{}' with args {} was interrupted before completion.", name,
                         *encoded);
    }
  }
  return fmt::format("[interrupted by user] Tool '{}' was interrupted before completion.", name);
}

Window interruptedToolOutputs(const std::vector<ToolCall>& calls) {
  Window out;
  for (const auto& call : calls) {
    std::string text = formatInterruptedToolOutput(call.Name, call.Args);
    out.push_back(call.Custom ? buildCustomToolCallOutputItem(call.CallID, text)
                              : buildFunctionCallOutputItem(call.CallID, text));
  }
  return out;
}

Window toolOutputsWithMessage(const std::vector<ToolCall>& calls, std::string_view text) {
  Window out;
  for (const auto& call : calls) {
    if (base::TrimSpace(call.CallID).empty()) continue;
    out.push_back(call.Custom ? buildCustomToolCallOutputItem(call.CallID, text)
                              : buildFunctionCallOutputItem(call.CallID, text));
  }
  return out;
}

std::set<std::string> collectResultCallIDs(const Window& items) {
  std::set<std::string> out;
  for (const auto& item : items) {
    if (!item.CallID().empty()) out.insert(item.CallID());
  }
  return out;
}

std::string firstUserMessage(const Window& items) {
  for (const auto& item : items) {
    if (!isUserMessageItem(item)) continue;
    std::string text = messageContentFromItem(item);
    if (!base::TrimSpace(text).empty()) return text;
  }
  return "";
}

bool isSyntheticTodoReminderUserMessage(const WindowItem& item) {
  if (!isUserMessageItem(item)) return false;
  const std::string text = base::TrimSpace(messageContentFromItem(item));
  return text.starts_with(kTodoReminderStart) && text.find(kTodoReminderPhrase1) != std::string::npos &&
         text.find(kTodoReminderPhrase2) != std::string::npos;
}

Window filterSyntheticRestoreMessages(const Window& items) {
  if (items.empty()) return items;
  Window out;
  out.reserve(items.size());
  for (const auto& item : items) {
    if (!isSyntheticTodoReminderUserMessage(item)) out.push_back(item);
  }
  return out;
}

std::string messageContentFromRaw(std::string_view content) {
  if (content.empty()) return "";
  std::string wrapped = "{\"content\":";
  wrapped += content;
  wrapped += '}';
  return messageContentFromItem(WindowItem::Verbatim(std::move(wrapped)));
}

// ---- the agent's side ----

void Agent::publishContextTokenTotals() {
  auto bus = EventBus();
  ContextTokenTotals totals =
      emitContextTokenTotals(StreamPublisher{bus.get(), appContext.get(), nullptr},
                             ContextAccounting{&window, currentInstructions, toolDefinitionTokens, tokenizer.get(),
                                               maxContextTokens});
  lastContextTokens.store(totals.input + totals.output, std::memory_order_relaxed);
}

void Agent::publishContextWindowSize() {
  auto bus = EventBus();
  emitContextWindowUpdated(StreamPublisher{bus.get(), appContext.get(), nullptr},
                           ContextAccounting{&window, currentInstructions, toolDefinitionTokens, tokenizer.get(),
                                             maxContextTokens});
}

void Agent::ClearConversation() {
  ClearConversationPreserveSystem();
  currentSystemPromptID.clear();
  planMode.SetActiveState(false);
}

void Agent::ClearConversationPreserveSystem() {
  window.clear();
  publishContextTokenTotals();
  publishContextWindowSize();
  previousResponseID.clear();
  serverSyncedWindowSize = 0;
  turns = 0;
  titles.Reset();
  planMode.ClearContent();
}

std::string Agent::CurrentSystemPromptID() const { return currentSystemPromptID; }

bool Agent::PopLastAssistantTurn() {
  int64_t lastUser = -1;
  for (int64_t i = static_cast<int64_t>(window.size()) - 1; i >= 0; --i) {
    if (isUserMessageItem(window[static_cast<size_t>(i)])) {
      lastUser = i;
      break;
    }
  }
  const int64_t oldLen = static_cast<int64_t>(window.size());
  if (lastUser < 0 || lastUser == oldLen - 1) {
    logLine("[pop-last-assistant] no-op: lastUserIdx={} windowLen={}", lastUser, oldLen);
    return false;
  }
  window.resize(static_cast<size_t>(lastUser + 1));
  const int64_t newLen = static_cast<int64_t>(window.size());
  logLine("[pop-last-assistant] trimmed window from {} to {} items (removed {})", oldLen, newLen, oldLen - newLen);
  afterTurnTrimmed();
  return true;
}

// A trimmed window no longer matches what the service holds for the
// previous response, and its totals and turn count are told again.
void Agent::afterTurnTrimmed() {
  previousResponseID.clear();
  serverSyncedWindowSize = 0;
  publishContextTokenTotals();
  publishContextWindowSize();
  if (turns > 0) --turns;
}

bool Agent::PopLastTurn() {
  int64_t lastPrompt = -1;
  for (int64_t i = static_cast<int64_t>(window.size()) - 1; i >= 0; --i) {
    const WindowItem& item = window[static_cast<size_t>(i)];
    if (!isUserMessageItem(item) || isSyntheticTodoReminderUserMessage(item)) continue;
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
  window.resize(static_cast<size_t>(lastPrompt));
  logLine("[pop-last-turn] trimmed window from {} to {} items (removed {})", oldLen, lastPrompt, oldLen - lastPrompt);
  afterTurnTrimmed();
  return true;
}

bool Agent::rollbackUserMessageIfNoProgress(int64_t rollbackIndex, int64_t afterUserIndex, int64_t turn,
                                            const std::optional<base::Error>& err) {
  const int64_t len = static_cast<int64_t>(window.size());
  if (rollbackIndex < 0 || rollbackIndex > len) return false;
  if (afterUserIndex < 0 || afterUserIndex >= len) {
    window.resize(static_cast<size_t>(rollbackIndex));
    if (rollbackIndex < serverSyncedWindowSize) {
      previousResponseID.clear();
      serverSyncedWindowSize = 0;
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

void Agent::appendPartialAssistantMessage(const std::string& text) {
  if (base::TrimSpace(text).empty()) return;
  base::OrderedJson message = base::OrderedJson::object();
  message["role"] = "assistant";
  message["content"] = text;
  window.push_back(WindowItem::Built(message));
}

// For the model only, as the awaiting line after a declined call: the
// window never showed it live, so a reopened thread does not draw it.
void Agent::appendInterruptedContinuityBridgeIfMissing() {
  if (!window.empty() && base::TrimSpace(messageContentFromItem(window.back())) == kInterruptedContinuityBridge) {
    return;
  }
  base::OrderedJson message = base::OrderedJson::object();
  message["role"] = "assistant";
  message["content"] = std::string(kInterruptedContinuityBridge);
  window.push_back(addItemMetadata({{std::string(kMetadataDisplay), "none"}}, WindowItem::Built(message)));
}

void Agent::LoadConversation(const WindowSavePayload* payload) {
  if (!payload) return;
  const WindowSavePayload& p = *payload;
  if (!base::TrimSpace(p.Model).empty()) choice.SetModelSelection(p.Model, p.ModelSelectionID);

  // A call whose run was cut off has no output in the stored window; the
  // model is told it was interrupted rather than never hearing of it.
  window = pairInterruptedToolCalls(filterSyntheticRestoreMessages(p.Window));
  // A loaded conversation never resumes server-side state: the first
  // request sends the whole window.
  previousResponseID.clear();
  serverSyncedWindowSize = 0;
  publishContextTokenTotals();
  publishContextWindowSize();

  if (p.TurnsSinceCompaction != 0) {
    turns = p.TurnsSinceCompaction;
  } else {
    turns = p.Turn > 0 ? p.Turn : 0;
  }
  previousResponseIDBeforeSnapshot = p.PreviousResponseIDBeforeSnapshot;
  planMode.SetContent(p.PlanContent);
  planMode.SetActiveState(p.InPlanMode);
  auto* plan = planState(planMode.PlanningTool());

  {
    if (planMode.Active()) {
      applyPlanModeTools();
    } else {
      // The update drops the cached definitions once the lists are in.
      toolSets.ActivateDefaults();
    }
  }

  if (!p.CurrentPlanFile.empty() && plan) {
    std::optional<AppContextSessionInfo> session;
    if (appContext) session.emplace(*appContext);
    const std::string folder = agentfs::PlanDirectoryWithContext(fs.get(), root, session ? &*session : nullptr);
    if (insideFolder(folder, base::PathClean(p.CurrentPlanFile))) plan->SetCurrentPlanFile(p.CurrentPlanFile);
  }
  if (!p.SystemPromptID.empty()) currentSystemPromptID = p.SystemPromptID;
  preservedMessageCount = base::TrimSpace(p.PlanContent).empty() ? 2 : 4;
  originalPrompt = firstUserMessage(p.Window);

  std::string title = base::TrimSpace(p.SessionTitle);
  if (title.empty()) title = truncateTitle(originalPrompt, kSessionTitleMaxChars);
  titles.setSessionTitle(title);

  toolSets.RestoreLoadedToolNames(p.LoadedToolNames);
}

}  // namespace vorlan::agent
