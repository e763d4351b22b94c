/*
 * Turns one event from the agent's bus into the stream event the window gets, or into nothing. The
 * event's kind picks one branch; that branch reads the payload accessor belonging to the kind,
 * starts a record through Typed with only its type set, and fills in the fields the kind carries.
 * Events that are stream events already are returned as a copy instead. No state is kept between
 * calls, so the result depends on the event alone.
 */
#include "desktop/bridge/bus_events.h"

#include <string>
#include <utility>
#include <vector>

#include "base/gostr.h"
#include "llog/llog.h"

namespace vorlan::desktop::bridge {

namespace {

agent::TodoItemEvent TodoFromBus(const agent::TodoItem& it) {
  return agent::TodoItemEvent{it.ID, it.Content, it.ActiveForm, it.State, it.Order};
}

agent::StreamEvent Typed(const char* type) {
  agent::StreamEvent s;
  s.Type = type;
  return s;
}

}  // namespace

bool isPlanEventType(std::string_view type) {
  return type == agent::kStreamEventPlanModeEntered || type == agent::kStreamEventPlanModeExitRequested ||
         type == agent::kStreamEventPlanModeExited || type == agent::kStreamEventPlanUpdated;
}

std::optional<agent::StreamEvent> streamEventFromBus(const agent::Event& ev) {
  const std::string& kind = ev.Kind;
  if (kind == agent::kEventStream) {
    const agent::StreamEvent& s = ev.StreamEvent();
    if (isPlanEventType(s.Type)) {
      // Of the plan's content only the trimmed length in bytes is logged, not the text: "  ab\n"
      // gives 2.
      llog::Infof("[desktop-bridge] subscribed event kind=stream type={} plan_file={} plan_content_len={}", s.Type,
                  base::TrimSpace(s.PlanFile), base::TrimSpace(s.PlanContent).size());
    }
    return s;
  }
  if (kind == agent::kEventTodoListCreated) {
    agent::StreamEvent s = Typed(agent::kStreamEventTodoListCreated);
    std::vector<agent::TodoItemEvent> items;
    for (const auto& it : ev.TodoListCreated().Items) items.push_back(TodoFromBus(it));
    s.TodoItems = agent::Share(std::move(items));
    return s;
  }
  if (kind == agent::kEventTodoItemAdded || kind == agent::kEventTodoItemUpdated) {
    agent::StreamEvent s = Typed(agent::kStreamEventTodoItemUpdated);
    const agent::TodoItemPayload& p = kind == agent::kEventTodoItemAdded ? ev.TodoItemAdded() : ev.TodoItemUpdated();
    s.TodoItem = agent::Share(TodoFromBus(p.Item));
    return s;
  }
  if (kind == agent::kEventTodoItemDeleted) {
    agent::StreamEvent s = Typed(agent::kStreamEventTodoItemUpdated);
    agent::TodoItemEvent gone;
    // The payload is only the ID. The state has to say "deleted", because the type is the same as
    // for an update.
    gone.ID = ev.TodoItemDeleted();
    gone.State = "deleted";
    s.TodoItem = agent::Share(std::move(gone));
    return s;
  }
  if (kind == agent::kEventTodoInProgressChanged) {
    const agent::TodoInProgressPayload& p = ev.TodoInProgressChanged();
    agent::StreamEvent s = Typed(agent::kStreamEventTodoInProgressChanged);
    // Without an item the title stays empty, while the index and the count are still passed on.
    if (p.Item) s.TodoActiveTitle = p.Item->ActiveForm;
    s.TodoCurrentIndex = p.CurrentIndex;
    s.TodoTotalCount = p.TotalCount;
    return s;
  }
  if (kind == agent::kEventSubagentStarted) {
    const agent::SubagentEventPayload& p = ev.SubagentStarted();
    agent::StreamEvent s = Typed(agent::kStreamEventSubagentStarted);
    s.SubagentID = p.AgentID;
    s.SubagentTask = p.Task;
    s.SubagentStatus = p.Status;
    s.SubagentToolCallID = p.ParentToolCallID;
    s.SubagentType = p.SubagentType;
    // Of the three sub-agent kinds only this one sets the short label, so a reader that needs it
    // later must keep it under the agent's ID.
    s.SubagentShortLabel = p.ShortLabel;
    return s;
  }
  if (kind == agent::kEventSubagentProgress) {
    const agent::SubagentEventPayload& p = ev.SubagentProgress();
    agent::StreamEvent s = Typed(agent::kStreamEventSubagentProgress);
    s.SubagentID = p.AgentID;
    s.SubagentTask = p.Task;
    s.SubagentStatus = p.Status;
    s.SubagentCurrentTool = p.CurrentTool;
    s.SubagentToolCallID = p.ParentToolCallID;
    s.SubagentType = p.SubagentType;
    s.SubagentTokens = p.TokensUsed;
    return s;
  }
  if (kind == agent::kEventSubagentCompleted) {
    const agent::SubagentCompletedPayload& p = ev.SubagentCompleted();
    agent::StreamEvent s = Typed(agent::kStreamEventSubagentCompleted);
    s.SubagentID = p.AgentID;
    s.SubagentTask = p.Task;
    s.SubagentStatus = p.Status;
    s.SubagentSuccess = p.Success;
    s.SubagentOutput = p.OutputText;
    s.SubagentFilesRead = agent::Share(p.FilesRead);
    s.SubagentFilesEdited = agent::Share(p.FilesEdited);
    s.SubagentToolCalls = p.ToolCallsCount;
    s.SubagentTokens = p.TokensUsed;
    s.SubagentTimedOut = p.TimedOut;
    s.SubagentToolCallID = p.ParentToolCallID;
    s.SubagentType = p.SubagentType;
    return s;
  }
  if (kind == agent::kEventSessionTitleUpdated) {
    agent::StreamEvent s = Typed(agent::kStreamEventSessionTitleUpdated);
    s.SessionTitle = ev.SessionTitleUpdated().Title;
    return s;
  }
  // A new kind stays out of the window until it gets a branch above.
  return std::nullopt;
}

}  // namespace vorlan::desktop::bridge
