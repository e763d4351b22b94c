// The runner's operations over the connection layer of runner.cc: settings,
// starts and the event wait, answers, queued messages and the waited
// requests whose replies arrive as notifications.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "remote/runner.h"

namespace vorlan::remote {


namespace {

// Turns calls on the runner into JSON-RPC requests and hands the results back as values or
// deferred messages. Most settings are stored under mu_ and then sent if a connection is up. A
// start opens a queue for the run, connects and sends the prompt; WaitForEvent then takes that
// queue's events one by one. A waited request parks a mailbox in a slot of handler_, sends, and
// blocks until the mailbox is filled or the wait is given up. The locks are taken in short blocks
// and released before anything is sent.
std::string TrimOps(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Translates a mode to the word sent to the runtime: "manual" becomes "chat", three modes pass
// unchanged, and anything else becomes an empty string. Only the request uses the result; mode_
// keeps the caller's own word, which GetMode returns.
std::string WireModeOf(const std::string& mode) {
  if (mode == "manual") return "chat";
  if (mode == "auto" || mode == "plan" || mode == "swarm") return mode;
  return "";
}

base::OrderedJson TextsOrNull(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  // Parentheses, not braces: brace initialization could wrap the list in a second array.
  return base::OrderedJson(*list);
}

}  // namespace

std::string RemoteRunner::agentID() {
  std::lock_guard lock(mu_);
  return agentID_;
}

void RemoteRunner::sendIfConnected(const std::string& method, base::OrderedJson params) {
  // Without this check sendRequest would open a connection just to deliver a setting. While
  // disconnected, the setters therefore only store their value.
  if (!Connected()) return;
  (void)sendRequest(method, params);
}

void RemoteRunner::sendDropping(const std::string& method, base::OrderedJson params) {
  (void)sendRequest(method, params);
}

// ---- settings ----

void RemoteRunner::SetSystemPromptID(std::string id) {
  // Only stored; unlike SetModel, this sends no request.
  std::lock_guard lock(mu_);
  systemPromptID_ = std::move(id);
}

void RemoteRunner::SetModel(std::string model) {
  {
    std::lock_guard lock(mu_);
    // Copied rather than moved, because the request below still needs the text once the lock is
    // released.
    model_ = model;
  }
  sendIfConnected("environment.setModel", {{"model", model}});
}

void RemoteRunner::SetReasoningEffort(std::string effort) {
  {
    std::lock_guard lock(mu_);
    reasoningEffort_ = effort;
  }
  sendIfConnected("environment.setReasoningEffort", {{"effort", effort}});
}

// Spaces and case are ignored, and anything but "workflow" falls back to "developer": " WorkFlow "
// is stored and sent as "workflow", "expert" as "developer".
void RemoteRunner::SetExperienceMode(const std::string& mode) {
  std::string lowered = TrimOps(mode);
  // The unsigned char parameter keeps bytes above 127 from reaching tolower as negative values,
  // which is undefined behaviour.
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::string stored = lowered == "workflow" ? "workflow" : "developer";
  {
    std::lock_guard lock(mu_);
    experienceMode_ = stored;
  }
  sendIfConnected("environment.setExperienceMode", {{"experienceMode", stored}});
}

void RemoteRunner::SetMode(std::string mode) {
  {
    std::lock_guard lock(mu_);
    mode_ = mode;
  }
  sendIfConnected("environment.setMode", {{"mode", WireModeOf(mode)}});
}

void RemoteRunner::SetAutoAccept(bool enabled) {
  {
    std::lock_guard lock(mu_);
    autoAccept_ = enabled;
  }
  sendIfConnected("environment.setAutoAccept", {{"enabled", enabled}});
}

void RemoteRunner::SetAutoAcceptPlans(bool enabled) {
  // Nothing is stored here, so the request is the only effect of the call; that is why it goes
  // through the path that connects first.
  sendDropping("environment.setAutoAcceptPlans", {{"enabled", enabled}});
}

std::string RemoteRunner::GetSystemPromptID() {
  std::lock_guard lock(mu_);
  return systemPromptID_;
}

std::string RemoteRunner::ReasoningEffort() {
  std::lock_guard lock(mu_);
  return reasoningEffort_;
}

std::string RemoteRunner::ExperienceMode() {
  std::lock_guard lock(mu_);
  return experienceMode_;
}

std::string RemoteRunner::GetMode() {
  std::lock_guard lock(mu_);
  return mode_;
}

base::TimePoint RemoteRunner::StartTime() {
  std::lock_guard lock(mu_);
  return startTime_;
}

bool RemoteRunner::IsRunning() { return running(); }

std::string RemoteRunner::GetPlanFilesContext() {
  std::lock_guard lock(mu_);
  return planContext_;
}

std::string RemoteRunner::GetCurrentPlanFile() {
  std::lock_guard lock(mu_);
  return currentPlanFile_;
}

// A local note that is not sent to the runtime. The next successful CreatePlanFile overwrites it.
void RemoteRunner::SetCurrentPlanFile(std::string path) {
  std::lock_guard lock(mu_);
  currentPlanFile_ = std::move(path);
}

// ---- conversation control ----

void RemoteRunner::Cancel() { sendDropping("environment.cancel", base::OrderedJson::object()); }

// Touches nothing held here: the mode, the plan fields and the run's queue stay as they are.
void RemoteRunner::ClearConversation() { sendDropping("environment.clearConversation", base::OrderedJson::object()); }

void RemoteRunner::LoadConversation(const base::Json&) {}

// ---- runs ----

RemoteCmd RemoteRunner::Start(const std::string& prompt, const std::vector<std::string>& images,
                              const std::string& mode) {
  return start(prompt, images, mode, false);
}

RemoteCmd RemoteRunner::StartAnswerNow(const std::string& prompt, const std::vector<std::string>& images,
                                       const std::string& mode) {
  return start(prompt, images, mode, true);
}

// Does the connecting and sending before it returns, so the call can block; the action it returns
// only reports the outcome. On every failure path the run is closed as well, so a task waiting on
// its queue is not left hanging.
RemoteCmd RemoteRunner::start(const std::string& prompt, const std::vector<std::string>& images,
                              const std::string& mode, bool answerNow) {
  // Comes before the dial and the send, since events may arrive on the read task as soon as the
  // request is out and need this run's queue.
  auto queue = beginRun();
  std::string id;
  base::TimePoint started;
  bool autoAccept = false;
  {
    std::lock_guard lock(mu_);
    // With no agent id, messages are reported under the workspace session's id, for example "E".
    if (agentID_.empty()) agentID_ = init_.WorkspaceSessionID;
    mode_ = mode;
    startTime_ = clock_->Now();
    // Snapshots for use after the lock is released: neither the dial nor the send may happen under
    // mu_.
    autoAccept = autoAccept_;
    id = agentID_;
    started = startTime_;
  }
  auto fail = [&](base::Error err) -> RemoteCmd {
    {
      std::lock_guard lock(handler_.mu);
      handler_.running = false;
    }
    // The error goes in before the queue is finished, so a reader woken by the end finds it there.
    queue->setError(err);
    queue->finish();
    // Captures copies instead of this, so the message describes this failed start even if another
    // one has begun since. The elapsed time is measured when the action is invoked.
    return [clock = clock_, id, started, err]() -> RemoteMsg {
      return AgentFinishedMsg{id, err, clock->Now() - started, ""};
    };
  };
  // A key of nothing but whitespace counts as missing, and is refused before any dial.
  if (TrimOps(init_.APIKey).empty()) {
    return fail(base::Error("you are not logged in. Please run 'vor login' to authenticate"));
  }
  if (auto r = ensureStream(); !r) return fail(r.error());
  base::Result<void> sent;
  // Images and the answer-now flag travel only in the full start payload. A plain prompt takes the
  // shorter request, because the handshake has already sent a start configuration: "  hi " goes
  // out as the message "hi".
  if (!images.empty() || answerNow) {
    sent = sendRequest("environment.start", buildStartPayload(prompt, images, mode, autoAccept, answerNow));
  } else {
    base::OrderedJson params = base::OrderedJson::object();
    params["message"] = TrimOps(prompt);
    params["apiKey"] = TrimOps(init_.APIKey);
    params["apiEndpoint"] = TrimOps(init_.APIEndpoint);
    sent = sendRequest("environment.send", params);
  }
  if (!sent) return fail(sent.error());
  // Reads the fields when invoked, so the runner must still exist then, and a later start's time
  // would be the one reported.
  return [this]() -> RemoteMsg {
    std::lock_guard lock(mu_);
    return AgentStartedMsg{agentID_, startTime_};
  };
}

// The queue is looked up when the action is invoked, not when it is made, so an action made before
// a start still finds that run. The two locks are taken one after the other, never nested.
RemoteCmd RemoteRunner::WaitForEvent() {
  return [this]() -> RemoteMsg {
    std::shared_ptr<eventQueue> queue;
    {
      std::lock_guard lock(handler_.mu);
      queue = handler_.queue;
    }
    std::string id;
    base::TimePoint started;
    {
      std::lock_guard lock(mu_);
      id = agentID_;
      started = startTime_;
    }
    if (!queue) return AgentFinishedMsg{id, std::nullopt, clock_->Now() - started, ""};
    // The event is moved once, from the queue into the message returned.
    RemoteMsg msg{std::in_place_type<AgentEventMsg>};
    auto& event = std::get<AgentEventMsg>(msg);
    std::optional<base::Error> err;
    // take returns true with an event, or false at the end of the run, with err set if the run
    // ended in an error. A clean end gives a finished message without one.
    if (queue->take(event.Event, err)) {
      event.AgentID = std::move(id);
    } else {
      msg = AgentFinishedMsg{id, std::move(err), clock_->Now() - started, ""};
    }
    return msg;
  };
}

// ---- answers and queued messages ----

void RemoteRunner::SendConfirmation(bool accepted) { sendDropping("environment.confirm", {{"accepted", accepted}}); }

void RemoteRunner::SendPermissionRetryConfirmation(bool accepted) {
  // Same method and shape as SendConfirmation, so nothing in the request tells the two apart.
  sendDropping("environment.confirm", {{"accepted", accepted}});
}

void RemoteRunner::SendExternalAccessConfirmation(bool accepted, bool allowForSession,
                                                  const std::optional<std::vector<std::string>>& paths) {
  base::OrderedJson params = base::OrderedJson::object();
  params["accepted"] = accepted;
  params["allowForSession"] = allowForSession;
  params["paths"] = TextsOrNull(paths);
  sendDropping("environment.externalConfirm", std::move(params));
}

void RemoteRunner::SendPlanModeConfirmation(bool accepted) {
  sendDropping("environment.planConfirm", {{"accepted", accepted}});
}

void RemoteRunner::SendPlanAcceptance(bool accepted, const std::string& feedback, bool clearWindow) {
  base::OrderedJson params = base::OrderedJson::object();
  params["accepted"] = accepted;
  params["feedback"] = feedback;
  params["clearWindow"] = clearWindow;
  sendDropping("environment.planAccept", std::move(params));
}

void RemoteRunner::SendQuestionnaireResponse(const std::vector<agent::QuestionnaireResult>& answers) {
  // Starting from an explicit array makes an empty list go out as []; a default JSON value would
  // go out as null.
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& a : answers) {
    base::OrderedJson one = base::OrderedJson::object();
    one["questionText"] = a.QuestionText;
    one["selectedOption"] = a.SelectedOption;
    one["selectedOptions"] = a.SelectedOptions;
    one["customInput"] = a.CustomInput;
    list.push_back(std::move(one));
  }
  base::OrderedJson params = base::OrderedJson::object();
  params["answers"] = std::move(list);
  sendDropping("environment.questionnaireSubmit", std::move(params));
}

void RemoteRunner::SendSecretResponse(const std::string& requestID, const std::map<std::string, std::string>& secrets,
                                      bool cancelled) {
  base::OrderedJson params = base::OrderedJson::object();
  params["requestId"] = requestID;
  // An explicit object, so that no secrets, as on a cancelled request, are sent as {} and not
  // null.
  base::OrderedJson values = base::OrderedJson::object();
  for (const auto& [k, v] : secrets) values[k] = v;
  params["secrets"] = std::move(values);
  params["cancelled"] = cancelled;
  sendDropping("environment.secretResponse", std::move(params));
}

void RemoteRunner::QueueNudge(const std::string& message, const std::optional<std::vector<std::string>>& images) {
  base::OrderedJson params = base::OrderedJson::object();
  // Sent exactly as given, whereas start trims its prompt.
  params["message"] = message;
  params["images"] = TextsOrNull(images);
  sendDropping("environment.nudge", std::move(params));
}

void RemoteRunner::SetQueuedUserNudges(const std::vector<agent::QueuedNudge>& nudges) {
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& n : nudges) {
    base::OrderedJson one = base::OrderedJson::object();
    one["id"] = n.ID;
    one["message"] = n.Message;
    one["images"] = n.Images;
    list.push_back(std::move(one));
  }
  base::OrderedJson params = base::OrderedJson::object();
  params["nudges"] = std::move(list);
  sendDropping("environment.setQueuedNudges", std::move(params));
}

// ---- waited requests ----

template <typename T>
base::Result<T> RemoteRunner::waitedRequest(const base::Context& ctx, slot<T> responseHandler::*waiter,
                                            const char* busy, const std::string& method, base::OrderedJson params) {
  // Connecting before the slot is claimed means a failed dial leaves nothing to undo.
  if (auto r = ensureStream(); !r) return std::unexpected(r.error());
  auto box = mailbox<T>::Make();
  {
    std::lock_guard lock(handler_.mu);
    // Check and claim happen under one lock, so of two simultaneous callers one gets the slot and
    // the other the busy error. The claim precedes the send because the reply comes in on the read
    // task and may arrive before sendRequest returns.
    if (handler_.*waiter) return std::unexpected(base::Error(busy));
    handler_.*waiter = box;
  }
  auto clear = [&] {
    std::lock_guard lock(handler_.mu);
    // Clears the slot only if it still holds this call's mailbox. If it was emptied in the
    // meantime, another caller may have claimed it, and a blind reset would lose that caller's
    // reply.
    if (handler_.*waiter == box) (handler_.*waiter).reset();
  };
  // No response mailbox is passed: the result arrives as a notification, not as the answer to this
  // request id.
  if (auto r = sendRequest(method, params); !r) {
    clear();
    return std::unexpected(r.error());
  }
  auto reply = box->wait(ctx);
  // Runs whether or not a reply came; a mailbox left behind would make every later request of this
  // kind fail as busy.
  clear();
  // The wait can end without ctx having an error of its own; the caller then gets kCanceled.
  if (!reply) return std::unexpected(ctx.Err().value_or(base::kCanceled));
  return std::move(*reply);
}

base::Result<std::string> RemoteRunner::CreatePlanFile(const base::Context& ctx, const std::string& userPrompt) {
  auto reply = waitedRequest(ctx, &responseHandler::runtimePlanFileWaiter, "plan file request already pending",
                             "environment.createPlanFile", {{"userPrompt", userPrompt}});
  if (!reply) return std::unexpected(reply.error());
  // Two kinds of failure look alike to the caller: no reply at all, handled above, and a reply
  // carrying the runtime's error text. Both return before the stored plan changes, so an earlier
  // plan survives a failed request.
  if (!reply->error.empty()) return std::unexpected(base::Error(reply->error));
  {
    // Context and path are stored together under one lock, so no reader sees one plan's path while
    // the other field is half updated.
    std::lock_guard lock(mu_);
    planContext_ = reply->context;
    currentPlanFile_ = reply->path;
  }
  return reply->path;
}

std::pair<CompactionCounts, std::optional<base::Error>> RemoteRunner::ForceCompaction(const base::Context& ctx) {
  auto reply = waitedRequest(ctx, &responseHandler::runtimeCompactionWaiter, "compaction already in progress",
                             "environment.forceCompaction", base::OrderedJson::object());
  // Zero counts here mean that no reply came, not that the compaction found nothing.
  if (!reply) return {CompactionCounts{}, reply.error()};
  CompactionCounts counts{reply->before, reply->after, reply->beforeTokens, reply->afterTokens};
  if (!reply->error.empty()) return {counts, base::Error(reply->error)};
  return {counts, std::nullopt};
}

base::Result<std::string> RemoteRunner::GetDiff(const base::Context& ctx, const std::string& baseBranch,
                                                const std::optional<std::vector<std::string>>& editedFiles,
                                                bool forApply) {
  base::OrderedJson params = base::OrderedJson::object();
  params["baseBranch"] = baseBranch;
  params["editedFiles"] = TextsOrNull(editedFiles);
  params["forApply"] = forApply;
  // Each kind of request has its own slot, so a pending compaction does not make a diff fail as
  // busy.
  auto reply = waitedRequest(ctx, &responseHandler::runtimeDiffWaiter, "diff request already pending",
                             "environment.getDiff", std::move(params));
  if (!reply) return std::unexpected(reply.error());
  if (!reply->error.empty()) return std::unexpected(base::Error(reply->error));
  return reply->diff;
}

std::function<PlanFileCreatedMsg()> RemoteRunner::CreatePlanFileAsync(std::string userPrompt) {
  // The request is made when the action is invoked, and the background context sets no deadline,
  // so it belongs on a task that may block. The prompt is held by value because the action can
  // outlive the caller's string.
  return [this, userPrompt = std::move(userPrompt)] {
    auto path = CreatePlanFile(base::Context::Background(), userPrompt);
    if (!path) return PlanFileCreatedMsg{"", "", path.error()};
    // A reply without a path and without an error becomes a blank message; its context is not
    // passed on.
    if (path->empty()) return PlanFileCreatedMsg{};
    return PlanFileCreatedMsg{*path, GetPlanFilesContext(), std::nullopt};
  };
}

std::function<CompactionCompleteMsg()> RemoteRunner::ForceCompactionAsync() {
  // Only the error is passed on; a caller that wants the counts must use ForceCompaction itself.
  return [this] { return CompactionCompleteMsg{ForceCompaction(base::Context::Background()).second}; };
}

std::function<SquashCheckpointsMsg()> RemoteRunner::SquashCheckpointsAsync() {
  // Calling error() unchecked is valid only because SquashCheckpoints always returns an error; on
  // a result holding a value it would be undefined.
  return [this] { return SquashCheckpointsMsg{"", SquashCheckpoints().error()}; };
}

// ---- not supported remotely ----

base::Result<std::string> RemoteRunner::SquashCheckpoints() {
  return std::unexpected(base::Error("squash is not supported for remote sessions"));
}

std::function<ReviewResultMsg()> RemoteRunner::RunReview(const std::string&, const std::string&) {
  // Both arguments are ignored and nothing is sent; the refusal is delivered when the action is
  // invoked.
  return [] { return ReviewResultMsg{nullptr, base::Error("review is not supported for remote sessions"), ""}; };
}

// The swarm queries return fixed empty values for every node id, without a lock or a request, so
// they can be called while disconnected.
std::string RemoteRunner::SwarmNodeRole(const std::string&) { return ""; }
std::string RemoteRunner::SwarmNodeParentID(const std::string&) { return ""; }
SwarmSnapshot RemoteRunner::GetSwarmSnapshot() { return {}; }
int64_t RemoteRunner::SwarmRevision() { return 0; }
agent::Agent* RemoteRunner::GetAgent() { return nullptr; }

}  // namespace vorlan::remote
