// Window operations outside the normal flow of turns: clearing, popping the
// last assistant turn, rolling back a user message, loading a saved
// conversation, keeping partial assistant text, bridging an interruption,
// and filling in outputs of interrupted tool calls.
//
// The operations themselves are the conversation's (agent/conversation.h);
// the agent's side of a load is in agent/agent.h. They run on whichever task
// owns the turn loop (or the desktop while the agent is idle) and never
// overlap a running turn. LoadConversation changes the tool lists and the
// loaded names through the tool sets, which take their own locks; the titles
// take their own lock (session_title.h). The functions here are pure.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/window/window_items.h"
#include "base/json.h"

namespace vorlan::agent {

inline constexpr std::string_view kInterruptedContinuityBridge =
    "_[Interrupted by user while performing the above actions. Prior conversation context remains in scope.]_";

// One interrupted output per call, whatever its call id.
Window interruptedToolOutputs(const std::vector<ToolCall>& calls);
// One output with the text per call whose call id is not blank.
Window toolOutputsWithMessage(const std::vector<ToolCall>& calls, std::string_view text);
// Arguments, when there are any, as compact JSON with sorted keys.
std::string formatInterruptedToolOutput(std::string_view name, const base::Json& args);
std::set<std::string> collectResultCallIDs(const Window& items);
// The text of the first user message whose text is not blank, untrimmed.
std::string firstUserMessage(const Window& items);
// The items without the todo-completion reminders.
Window filterSyntheticRestoreMessages(const Window& items);
bool isSyntheticTodoReminderUserMessage(const WindowItem& item);
// The text of a "content" member given as JSON text.
std::string messageContentFromRaw(std::string_view content);

}  // namespace vorlan::agent
