// The agent's in-process publish/subscribe bus.
//
// Events go two ways: engine output (origin "agent": every stream event of a
// run as kind "stream", todo changes, sub-agent lifecycle, QA dispatch, the
// session title) and the user's answers (origin "ui": confirmations, external
// access, plan mode, questionnaire answers, secrets, feedback). Listeners
// subscribe under a key; a key in use refuses a second subscription (its
// remover then does nothing, and the key's holder keeps receiving).
//
// Delivery is synchronous: Emit calls the listeners one after another on the
// publishing thread, in list order (registration order; a removal moves the
// last listener into the freed place), and returns when all have returned.
// One thread's events reach each listener in publication order; nothing
// orders events of different threads. An ended context delivers nothing; a
// context that ends during delivery skips the remaining listeners.
//
// Threads: every member is safe to call from any thread, also from inside a
// listener (a listener may subscribe or unsubscribe itself or others while
// it is being called). The listener list is copy-on-write: a delivery
// reads its version with no lock, and a replaced version is freed once no
// delivery reads it. A removed listener is
// skipped by every delivery, also by one already under way. A removal made
// outside any delivery waits for the calls of that listener still running
// on other threads, so once it returns the listener is never entered again;
// never remove a listener while holding something that listener waits for.
// A removal made inside a listener does not wait (the other listener may be
// removing this one): a call on another thread that was about to begin may
// still run. A listener that blocks holds up its publisher: listeners hand
// long work to their own queues.
//
// Answers: a question is published as a stream event and its answer awaited
// by kind. Delivery being synchronous, an answer may arrive inside the
// question's own delivery; PrepareAwait subscribes before the question is
// published, so such an answer is not lost: subscribe, publish, then Wait.
// Await(kind) is PrepareAwait(kind) followed by Wait, for answers that come
// from another thread later.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/events/stream_event.h"
#include "base/clock.h"
#include "base/context.h"

namespace vorlan::agent {

using EventOrigin = std::string;
inline constexpr const char* kOriginAgent = "agent";
inline constexpr const char* kOriginUI = "ui";

using EventKind = std::string;
inline constexpr const char* kEventStream = "stream";
inline constexpr const char* kEventConfirmation = "confirmation";
inline constexpr const char* kEventExternalAccess = "external_access";
inline constexpr const char* kEventPermissionRetry = "permission_retry";
inline constexpr const char* kEventPlanConfirm = "plan_confirm";
inline constexpr const char* kEventPlanAccept = "plan_accept";
inline constexpr const char* kEventQuestionnaire = "questionnaire";
inline constexpr const char* kEventSecretResponse = "secret_response";
inline constexpr const char* kEventFeedback = "feedback";
inline constexpr const char* kEventPluginLog = "plugin_log";
inline constexpr const char* kEventTodoListCreated = "todo_list_created";
inline constexpr const char* kEventTodoItemUpdated = "todo_item_updated";
inline constexpr const char* kEventTodoItemAdded = "todo_item_added";
inline constexpr const char* kEventTodoItemDeleted = "todo_item_deleted";
inline constexpr const char* kEventTodoInProgressChanged = "todo_in_progress_changed";
inline constexpr const char* kEventSubagentStarted = "subagent_started";
inline constexpr const char* kEventSubagentProgress = "subagent_progress";
inline constexpr const char* kEventSubagentCompleted = "subagent_completed";
inline constexpr const char* kEventSubagentQuery = "subagent_query";
inline constexpr const char* kEventSubagentResponse = "subagent_response";
inline constexpr const char* kEventSubagentEscalated = "subagent_escalated";
inline constexpr const char* kEventCheckpoint = "checkpoint";
inline constexpr const char* kEventQAStarted = "qa_started";
inline constexpr const char* kEventQACompleted = "qa_completed";
inline constexpr const char* kEventSessionTitleUpdated = "session_title_updated";

// ---- payload records (never leave the process) ----

struct ConfirmationPayload {
  bool Approved = false;
  std::string ToolCallID;  // the call answered; may be empty
};

struct ExternalAccessConfirmation {
  bool Confirmed = false;
  bool AllowForSession = false;
  std::vector<std::string> Paths;
  std::string ToolCallID;  // the call answered; may be empty
};

struct PermissionRetryConfirmation {
  bool Confirmed = false;
};

struct PlanAcceptResult {
  bool Accepted = false;
  std::string Feedback;
  bool ClearWindow = false;
};

// One answered question of a questionnaire.
struct QuestionnaireResult {
  std::string QuestionText;
  std::string SelectedOption;
  std::vector<std::string> SelectedOptions;
  std::string CustomInput;
  bool Cancelled = false;
};

// The answers to one question call; an empty id answers the oldest open
// question.
struct QuestionnairePayload {
  std::string ToolCallID;
  std::vector<QuestionnaireResult> Answers;
};

// The user's answer to a secret request.
struct SecretsResult {
  std::map<std::string, std::string> Secrets;
  bool Cancelled = false;
};

struct SecretResponsePayload {
  std::string ToolCallID;
  SecretsResult Result;
};

struct TodoItem {
  std::string ID;
  std::string Content;
  std::string ActiveForm;
  std::string State;
  int64_t Order = 0;
};

struct TodoListCreatedPayload {
  std::vector<TodoItem> Items;
};

struct TodoItemPayload {
  TodoItem Item;
};

struct TodoInProgressPayload {
  Shared<TodoItem> Item;  // may be null
  int64_t CurrentIndex = 0;
  int64_t TotalCount = 0;
};

struct SubagentEventPayload {
  std::string AgentID;
  std::string Task;
  std::string Status;
  std::string Message;
  std::string ParentToolCallID;
  std::string CurrentTool;
  std::string SubagentType;
  int64_t TokensUsed = 0;
  std::string ShortLabel;
};

struct SubagentCompletedPayload {
  std::string AgentID;
  std::string Task;
  bool Success = false;
  std::string OutputText;
  std::vector<std::string> FilesRead;
  std::vector<std::string> FilesEdited;
  int64_t ToolCallsCount = 0;
  int64_t TokensUsed = 0;
  bool TimedOut = false;
  std::string ErrorMessage;
  std::string ParentToolCallID;
  std::string SubagentType;
  std::string Status;
};

struct SubagentQueryPayload {
  std::string AgentID;
  std::string Message;
};

struct SubagentResponsePayload {
  std::string AgentID;
  std::string Response;
};

struct SubagentEscalatedPayload {
  std::string AgentID;
  std::string Message;
  std::string Severity;
};

struct CheckpointPayload {
  std::string ID;
  std::vector<std::string> Files;
  int64_t Turn = 0;
};

struct QAStartedPayload {
  std::string AgentID;
  std::string SourceAgentID;
  std::string Summary;
};

struct QACompletedPayload {
  std::string AgentID;
  bool Success = false;
  std::string Output;
  std::string Error;
};

struct SessionTitleUpdatedPayload {
  std::string Title;
};

struct FeedbackPayload {
  std::string Sentiment;
  std::string SessionID;
  std::string SessionTitle;
  std::string Model;
  int64_t Turn = 0;
  std::string Mode;
  std::string WindowJSON;  // bytes
};

struct PluginLogPayload {
  std::string PluginName;
  std::string Message;
};

// Any kind's payload. bool is "plan_confirm"'s; std::string is the item id
// of "todo_item_deleted".
using EventPayload =
    std::variant<std::monostate, StreamEvent, ConfirmationPayload, ExternalAccessConfirmation,
                 PermissionRetryConfirmation, bool, PlanAcceptResult,
                 QuestionnairePayload, SecretResponsePayload, FeedbackPayload,
                 PluginLogPayload, TodoListCreatedPayload, TodoItemPayload, std::string,
                 TodoInProgressPayload, SubagentEventPayload, SubagentCompletedPayload,
                 SubagentQueryPayload, SubagentResponsePayload, SubagentEscalatedPayload,
                 CheckpointPayload, QAStartedPayload, QACompletedPayload,
                 SessionTitleUpdatedPayload>;

// One bus event. The payload is read through the accessor of its kind;
// applying an accessor to a payload of another shape is a programming error
// and aborts the process (callers test Kind first).
class Event {
 public:
  EventOrigin Origin;
  EventKind Kind;
  base::TimePoint Timestamp{};

  Event() = default;
  Event(EventOrigin origin, EventKind kind, base::TimePoint timestamp, EventPayload payload)
      : Origin(std::move(origin)),
        Kind(std::move(kind)),
        Timestamp(timestamp),
        payload_(std::move(payload)) {}
  // The payload built in place from args (one construction, no move of a
  // whole record).
  template <class T, class... Args>
  Event(EventOrigin origin, EventKind kind, base::TimePoint timestamp, std::in_place_type_t<T> type,
        Args&&... args)
      : Origin(std::move(origin)),
        Kind(std::move(kind)),
        Timestamp(timestamp),
        payload_(type, std::forward<Args>(args)...) {}

  const agent::StreamEvent& StreamEvent() const;              // "stream"
  const ConfirmationPayload& Confirmation() const;            // "confirmation"
  const ExternalAccessConfirmation& ExternalAccess() const;   // "external_access"
  const PermissionRetryConfirmation& PermissionRetry() const; // "permission_retry"
  bool PlanConfirm() const;                                   // "plan_confirm"
  const PlanAcceptResult& PlanAccept() const;                 // "plan_accept"
  const QuestionnairePayload& Questionnaire() const;          // "questionnaire"
  const SecretResponsePayload& SecretResponse() const;        // "secret_response"
  const TodoListCreatedPayload& TodoListCreated() const;      // "todo_list_created"
  const TodoItemPayload& TodoItemUpdated() const;             // "todo_item_updated"
  const TodoItemPayload& TodoItemAdded() const;               // "todo_item_added"
  const std::string& TodoItemDeleted() const;                 // "todo_item_deleted"
  const TodoInProgressPayload& TodoInProgressChanged() const; // "todo_in_progress_changed"
  const SubagentEventPayload& SubagentStarted() const;        // "subagent_started"
  const SubagentEventPayload& SubagentProgress() const;       // "subagent_progress"
  const SubagentCompletedPayload& SubagentCompleted() const;  // "subagent_completed"
  const SubagentQueryPayload& SubagentQuery() const;          // "subagent_query"
  const SubagentResponsePayload& SubagentResponse() const;    // "subagent_response"
  const SubagentEscalatedPayload& SubagentEscalated() const;  // "subagent_escalated"
  const CheckpointPayload& Checkpoint() const;                // "checkpoint"
  const QAStartedPayload& QAStarted() const;                  // "qa_started"
  const QACompletedPayload& QACompleted() const;              // "qa_completed"
  const SessionTitleUpdatedPayload& SessionTitleUpdated() const;  // "session_title_updated"
  const FeedbackPayload& Feedback() const;                    // "feedback"
  const PluginLogPayload& PluginLog() const;                  // "plugin_log"

  // The payload whatever its shape, for code that forwards events.
  const EventPayload& Payload() const { return payload_; }

 private:
  EventPayload payload_;
};

using EventListener = std::function<void(const base::Context&, const Event&)>;
// Removes one subscription; safe to call more than once and after the bus is
// gone.
using RemoveFunc = std::function<void()>;
using ContextFunc = std::function<base::Context()>;
using EventMatch = std::function<bool(const Event&)>;

namespace bus_internal {
struct Signal;
struct WaiterState;
}  // namespace bus_internal

// One pending answer: subscribed from its making until Wait returns or the
// waiter is destroyed. Captures the first matching event only.
class EventWaiter {
 public:
  EventWaiter(EventWaiter&&) noexcept;
  EventWaiter& operator=(EventWaiter&&) noexcept;
  ~EventWaiter();

  // Blocks until a matching event has been captured (it is returned, also
  // when a context ended at the same moment) or the bus context, or extra,
  // ends (nullopt). Removes the listener on every way out. A second Wait
  // returns the captured event, or nullopt at once when there was none.
  std::optional<Event> Wait();
  std::optional<Event> Wait(const base::Context& extra);

  // "event-waiter-" and the process-wide counter.
  const std::string& Key() const;

 private:
  friend class EventBus;
  EventWaiter(std::shared_ptr<bus_internal::WaiterState> state, base::Context busCtx,
              RemoveFunc remove);
  std::optional<Event> WaitImpl(const base::Context* extra);

  std::shared_ptr<bus_internal::WaiterState> state_;
  base::Context busCtx_;
  RemoveFunc remove_;
};

class EventBus {
 public:
  EventBus();
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Registers listener under key. A key already in use: nothing is added and
  // the returned remover does nothing.
  RemoveFunc Subscribe(std::string key, EventListener listener);
  // Removes the listener under key; an unknown key is ignored.
  void Unsubscribe(const std::string& key);
  // The context Await watches; without one, a background context.
  void SetContextFunc(ContextFunc fn);

  // Publishes one event; a zero timestamp becomes the current time.
  void Emit(const base::Context& ctx, EventOrigin origin, EventKind kind,
            base::TimePoint timestamp, EventPayload payload);

  // The next event of kind published after the call, or nullopt when the bus
  // context ends first.
  std::optional<Event> Await(const EventKind& kind);
  // A waiter already subscribed for the next event of kind (that match
  // accepts, when given).
  EventWaiter PrepareAwait(EventKind kind, EventMatch match = nullptr);

  // Number of listeners (waiters included) and whether key is in use.
  size_t ListenerCount() const;
  bool HasListener(const std::string& key) const;

  // ---- the publishing family: each stamps the current time ----
  void EmitStreamEvent(const base::Context& ctx, const agent::StreamEvent& ev);
  void EmitStreamEvent(const base::Context& ctx, agent::StreamEvent&& ev);
  void EmitConfirmation(const base::Context& ctx, bool approved, std::string toolCallID);
  void EmitExternalAccess(const base::Context& ctx, bool confirmed, bool allowForSession,
                          std::vector<std::string> paths, std::string toolCallID);
  void EmitPermissionRetry(const base::Context& ctx, bool confirmed);
  void EmitPlanConfirm(const base::Context& ctx, bool confirmed);
  void EmitPlanAccept(const base::Context& ctx, bool accepted, std::string feedback,
                      bool clearWindow);
  void EmitQuestionnaire(const base::Context& ctx, std::string toolCallID,
                         std::vector<QuestionnaireResult> answers);
  void EmitSecretResponse(const base::Context& ctx, std::string toolCallID, SecretsResult result);
  void EmitFeedback(const base::Context& ctx, std::string sentiment, std::string sessionID,
                    std::string sessionTitle, std::string model, int64_t turn, std::string mode,
                    std::string windowJSON);
  void EmitPluginLog(const base::Context& ctx, std::string pluginName, std::string message);
  void EmitTodoListCreated(const base::Context& ctx, std::vector<TodoItem> items);
  void EmitTodoItemUpdated(const base::Context& ctx, TodoItem item);
  void EmitTodoItemAdded(const base::Context& ctx, TodoItem item);
  void EmitTodoItemDeleted(const base::Context& ctx, std::string id);
  void EmitTodoInProgressChanged(const base::Context& ctx, Shared<TodoItem> item,
                                 int64_t currentIndex, int64_t totalCount);
  void EmitSubagentStarted(const base::Context& ctx, std::string agentID, std::string task,
                           std::string status, std::string parentToolCallID,
                           std::string subagentType, std::string shortLabel);
  void EmitSubagentProgress(const base::Context& ctx, std::string agentID, std::string task,
                            std::string status, std::string currentTool,
                            std::string parentToolCallID, std::string subagentType,
                            int64_t tokensUsed);
  void EmitSubagentCompleted(const base::Context& ctx, SubagentCompletedPayload payload);
  void EmitSubagentQuery(const base::Context& ctx, std::string agentID, std::string message);
  void EmitSubagentResponse(const base::Context& ctx, std::string agentID, std::string response);
  void EmitSubagentEscalated(const base::Context& ctx, std::string agentID, std::string message,
                             std::string severity);
  void EmitCheckpoint(const base::Context& ctx, std::string id, std::vector<std::string> files,
                      int64_t turn);
  void EmitQAStarted(const base::Context& ctx, std::string agentID, std::string sourceAgentID,
                     std::string summary);
  void EmitQACompleted(const base::Context& ctx, std::string agentID, bool success,
                       std::string output, std::string error);
  void EmitSessionTitleUpdated(const base::Context& ctx, std::string title);

 private:
  void Deliver(const base::Context& ctx, const Event& ev);
  base::Context busContext() const;

  std::shared_ptr<bus_internal::Signal> signal_;
  mutable std::mutex ctxMu_;  // guards ctxFn_
  ContextFunc ctxFn_;
};

}  // namespace vorlan::agent
