/*
 * Builds the outputs that answer unfinished tool calls, reads and filters user messages, and
 * connects an agent to its conversation through a set of callbacks. On a save, one callback copies
 * the model choice, plan state, title and loaded tools into the payload. On a load, the restore
 * puts the same kinds of state back, and the order matters because tools and title depend on
 * values set just before them.
 */
#include "agent/window_ops.h"

#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/session_title.h"
#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "config/catalogue.h"
#include "planmode/planmode.h"

namespace vorlan::agent {
namespace {

constexpr std::string_view kTodoReminderStart = "You have ";
constexpr std::string_view kTodoReminderPhrase1 =
    "unfinished todo item(s). You cannot finish until all todo items are completed:";
constexpr std::string_view kTodoReminderPhrase2 = "Please complete or address all remaining items before finishing.";

// Gives null when there is no planning tool or it is of another type, so callers must test the
// result.
planmode::PlanStateTool* planState(const ToolPtr& planningTool) {
  return dynamic_cast<planmode::PlanStateTool*>(planningTool.get());
}

// The cleaned path is the folder or lies under it.
bool insideFolder(const std::string& folder, const std::string& path) {
  std::string dir = folder;
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // The added slash makes the match end at a folder name: "/plans/a.md" lies under "/plans", while
  // "/plans-old/a.md" does not.
  return path == dir || path.starts_with(dir + "/");
}

// The runtime context as the plan folder's session.
class AppContextSessionInfo final : public agentfs::SessionInfo {
 public:
  // Keeps a reference, so the context must outlive this object.
  explicit AppContextSessionInfo(const context::AppContext& ctx) : ctx_(ctx) {}
  std::string SessionID() const override { return ctx_.SessionID(); }
  base::TimePoint StartTime() const override { return ctx_.StartTime(); }

 private:
  const context::AppContext& ctx_;
};

}  // namespace

// ---- pure helpers ----

std::string formatInterruptedToolOutput(std::string_view name, const base::Json& args) {
  // Empty or scalar arguments get the short text, and so do arguments that cannot be encoded.
  if ((args.is_object() || args.is_array()) && !args.empty()) {
    if (auto encoded = base::MarshalGo(args)) {
      return fmt::format("[interrupted by user] Tool '{}' with args {} was interrupted before completion.", name,
                         *encoded);
    }
  }
  return fmt::format("[interrupted by user] Tool '{}' was interrupted before completion.", name);
}

// Gives one output per call in the same order, including calls with a blank id, which
// toolOutputsWithMessage leaves out.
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

// Takes the id of any item that has one, calls as well as outputs. Pass a window of outputs if the
// set must mean answered calls.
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
  // All three phrases must match, so a user's own message that merely starts with "You have " is
  // kept.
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
  // content is raw JSON, so "hi" in quotes becomes {"content":"hi"} and goes through the usual
  // item reader. Empty input would leave the key without a value, which is not valid JSON.
  if (content.empty()) return "";
  std::string wrapped = "{\"content\":";
  wrapped += content;
  wrapped += '}';
  return messageContentFromItem(WindowItem::Verbatim(std::move(wrapped)));
}

// ---- the agent's side ----

ConversationHost AgentWiring::conversationHost(Agent& a) {
  // The callbacks capture the agent by reference and read its state when called, so the host must
  // not be used after the agent is gone.
  return ConversationHost{
      a.turns,
      a.givenSecrets,
      [&a] { return a.Events().Bus(); },
      a.appContext,
      a.toolDefinitionTokens,
      a.tokenizer,
      a.settings.maxContextTokens,
      [&a] { return a.models.ServerConversationAllowed(a.choice.SelectionID()); },
      [&a] { return config::IsVorlanManagedSelectionID(a.choice.SelectionID()); },
      [&a] {
        a.titles.Reset();
        a.planMode.ClearContent();
      },
      [&a] { a.planMode.SetActiveState(false); },
      [&a](const WindowSavePayload& p) {
        // A payload with a blank model leaves the present selection as it is.
        if (!base::TrimSpace(p.Model).empty()) a.choice.SetModelSelection(p.Model, p.ModelSelectionID);
      },
      [&a](const WindowSavePayload& p) { restoreLoadedSession(a, p); },
      [&a](WindowSavePayload& p) {
        p.Model = a.choice.Model();
        p.ModelSelectionID = a.choice.SelectionID();
        p.InPlanMode = a.planMode.Active();
        // Title and plan text are redacted before they enter the payload.
        p.SessionTitle = a.givenSecrets->Redact(base::TrimSpace(a.titles.SessionTitle()));
        p.PlanContent = a.givenSecrets->Redact(a.planMode.Content());
        if (auto* plan = planState(a.planMode.PlanningTool())) p.CurrentPlanFile = plan->CurrentPlanFile();
        p.LoadedToolNames = a.toolSets.LoadedToolNames();
      },
  };
}

void AgentWiring::restoreLoadedSession(Agent& a, const WindowSavePayload& p) {
  // Content and active state are set first, because the choice between plan tools and default
  // tools below reads Active().
  a.planMode.SetContent(p.PlanContent);
  a.planMode.SetActiveState(p.InPlanMode);
  auto* plan = planState(a.planMode.PlanningTool());

  {
    if (a.planMode.Active()) {
      applyPlanModeTools(a);
    } else {
      // The update drops the cached definitions once the lists are in.
      a.toolSets.ActivateDefaults();
    }
  }

  if (!p.CurrentPlanFile.empty() && plan) {
    std::optional<AppContextSessionInfo> session;
    if (a.appContext) session.emplace(*a.appContext);
    const std::string folder = agentfs::PlanDirectoryWithContext(a.fs.get(), a.Roots().Root(), session ? &*session : nullptr);
    // The cleaned form is compared, so a path that leaves the folder through ".." is not restored.
    // A path outside the folder is dropped and the rest of the session still loads.
    if (insideFolder(folder, base::PathClean(p.CurrentPlanFile))) plan->SetCurrentPlanFile(p.CurrentPlanFile);
  }
  if (!p.SystemPromptID.empty()) a.conversation.currentSystemPromptID() = p.SystemPromptID;
  a.conversation.preservedMessageCount() = base::TrimSpace(p.PlanContent).empty() ? 2 : 4;
  // Must be set before the title, which falls back to a shortened form of this prompt when the
  // payload has none.
  a.originalPrompt = firstUserMessage(p.Window);

  std::string title = base::TrimSpace(p.SessionTitle);
  if (title.empty()) title = truncateTitle(a.originalPrompt, kSessionTitleMaxChars);
  a.titles.setSessionTitle(title);

  // Runs after the tool lists were chosen above, so the saved names are applied to the lists of
  // the restored mode.
  a.toolSets.RestoreLoadedToolNames(p.LoadedToolNames);
}

}  // namespace vorlan::agent
