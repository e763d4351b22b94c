/*
 * Puts two kinds of runner behind matching operations: one passes each call unchanged to an
 * in-process AgentRunner, the other works through a RemoteRunner. On the remote side, some
 * operations become "environment.*" requests built here, some are delegated to the RemoteRunner,
 * and some are answered locally with a fixed result. Remote events travel the other way:
 * WaitForEvent takes one from the current queue, then adds the workspace and thread ids, a
 * sequence number and a time. RemoteRunner's settings are stored first and sent only while
 * connected, so the stored copy holds the latest choice either way.
 */
#include "desktop/runtime/runners.h"

#include <chrono>

#include "agent/events/event_bus.h"
#include "agent/nudges.h"
#include "agent/toolset/tool_inventory.h"
#include "agent/window/window_save_payload.h"
#include "base/gostr.h"
#include "desktop/bridge/runner_event.h"
#include "desktop/bridge/agent_runner.h"
#include "desktop/bridge/desktop_event.h"
#include "mcp/mcp.h"
#include "remote/event_queue.h"

namespace vorlan::desktop::app {

// Translates a mode name for the wire: "manual" becomes "chat", the three names listed below pass
// through, and anything else gives an empty string.
std::string remoteWireMode(const std::string& mode) {
  if (mode == "manual") return "chat";
  if (mode == "auto" || mode == "plan" || mode == "swarm") return mode;
  return "";
}

// ---- RemoteRunner: the settings' default bodies ----

void RemoteRunner::SetMode(const std::string& mode) {
  {
    // The inner scope releases the lock before the request goes out, so a slow connection does not
    // block threads that read or change the stored settings.
    std::lock_guard lock(settingsMu_);
    // Keeps the caller's own name, not the wire name: after "manual", storedMode returns "manual"
    // although the request carries "chat".
    mode_ = mode;
  }
  // The result is dropped, so a failed request is not reported and the stored mode stays changed.
  // Without a connection no request is made.
  if (Connected()) (void)sendRequest("environment.setMode", {{"mode", remoteWireMode(mode)}});
}

// Follows the same store, unlock, send order as SetMode, but the name goes out untranslated.
void RemoteRunner::SetModel(const std::string& model) {
  {
    std::lock_guard lock(settingsMu_);
    model_ = model;
  }
  if (Connected()) (void)sendRequest("environment.setModel", {{"model", model}});
}

void RemoteRunner::SetReasoningEffort(const std::string& effort) {
  {
    std::lock_guard lock(settingsMu_);
    reasoningEffort_ = effort;
  }
  if (Connected()) (void)sendRequest("environment.setReasoningEffort", {{"effort", effort}});
}

// Unlike the three setters above, this sends no request; the id is only stored for
// storedSystemPromptID to hand out.
void RemoteRunner::SetSystemPromptID(const std::string& id) {
  std::lock_guard lock(settingsMu_);
  systemPromptID_ = id;
}

// The returned copy is made before the lock is released, so a concurrent SetMode cannot change it
// halfway. The other stored getters work the same way.
std::string RemoteRunner::storedMode() {
  std::lock_guard lock(settingsMu_);
  return mode_;
}
std::string RemoteRunner::storedModel() {
  std::lock_guard lock(settingsMu_);
  return model_;
}
std::string RemoteRunner::storedReasoningEffort() {
  std::lock_guard lock(settingsMu_);
  return reasoningEffort_;
}
std::string RemoteRunner::storedSystemPromptID() {
  std::lock_guard lock(settingsMu_);
  return systemPromptID_;
}

// ---- localDesktopRunner: every operation forwarded ----

localDesktopRunner::localDesktopRunner(std::shared_ptr<bridge::AgentRunner> r) : inner(std::move(r)) {}

// The forwards in this section add no lock, check or conversion, so the AgentRunner's own
// threading and error rules apply. They use inner without a null test, so it must be set at
// construction.
void localDesktopRunner::Cancel() { inner->Cancel(); }
base::Result<CompactionCounts> localDesktopRunner::ForceCompaction(const base::Context& ctx) {
  return inner->ForceCompaction(ctx);
}
base::Result<std::string> localDesktopRunner::GenerateToolBlockSummary(const base::Context& ctx, const std::string& a,
                                                                       const std::string& b) {
  return inner->GenerateToolBlockSummary(ctx, a, b);
}
bool localDesktopRunner::GetAutoAcceptPlans() { return inner->GetAutoAcceptPlans(); }
bool localDesktopRunner::GetMultiPlanEnabled() { return inner->GetMultiPlanEnabled(); }
bool localDesktopRunner::IsRunning() { return inner->IsRunning(); }
std::shared_ptr<lsp::Manager> localDesktopRunner::LSPManager() { return inner->LSPManager(); }
// The pointer is passed on as it is; this layer neither copies nor frees the payload.
void localDesktopRunner::LoadConversation(const agent::WindowSavePayload* payload) {
  inner->LoadConversation(payload);
}
std::vector<mcp::ServerStatus> localDesktopRunner::MCPStatus() { return inner->MCPStatus(); }
bool localDesktopRunner::PopLastAssistantTurn() { return inner->PopLastAssistantTurn(); }
bool localDesktopRunner::PopLastTurn() { return inner->PopLastTurn(); }
void localDesktopRunner::QueueNudge(const std::string& message, const std::vector<std::string>& images) {
  inner->QueueNudge(message, images);
}
base::Result<TerminalRead> localDesktopRunner::ReadFromTerminal(const std::string& id) {
  return inner->ReadFromTerminal(id);
}
base::Result<void> localDesktopRunner::ReloadMCPServers(const base::Context& ctx) {
  return inner->ReloadMCPServers(ctx);
}
base::Result<void> localDesktopRunner::ResetSession(const std::string& session_id, const std::string& root) {
  return inner->ResetSession(session_id, root);
}
base::Result<void> localDesktopRunner::ResizeTerminal(const std::string& id, int cols, int rows) {
  return inner->ResizeTerminal(id, cols, rows);
}
base::Result<void> localDesktopRunner::RestartLSP(const base::Context& ctx) { return inner->RestartLSP(ctx); }
void localDesktopRunner::SendConfirmation(bool accepted, const std::string& tool_call_id) {
  inner->SendConfirmation(accepted, tool_call_id);
}
void localDesktopRunner::SendExternalAccessConfirmation(bool accepted, bool allow_for_session,
                                                        const std::vector<std::string>& paths,
                                                        const std::string& tool_call_id) {
  inner->SendExternalAccessConfirmation(accepted, allow_for_session, paths, tool_call_id);
}
void localDesktopRunner::SendPlanAcceptance(bool accepted, const std::string& feedback, bool clear_window) {
  inner->SendPlanAcceptance(accepted, feedback, clear_window);
}
void localDesktopRunner::SendPlanModeConfirmation(bool accepted) { inner->SendPlanModeConfirmation(accepted); }
void localDesktopRunner::SendQuestionnaireResponse(const std::vector<agent::QuestionnaireResult>& results,
                                                   const std::string& tool_call_id) {
  inner->SendQuestionnaireResponse(results, tool_call_id);
}
void localDesktopRunner::SendSecretResponse(const std::string& id, const std::map<std::string, std::string>& secrets,
                                            bool cancelled) {
  inner->SendSecretResponse(id, secrets, cancelled);
}
void localDesktopRunner::SetAutoAcceptPlans(bool on) { inner->SetAutoAcceptPlans(on); }
void localDesktopRunner::SetExperienceMode(const std::string& mode) { inner->SetExperienceMode(mode); }
void localDesktopRunner::SetMCPServers(const config::MCPServerMap& servers) { inner->SetMCPServers(servers); }
void localDesktopRunner::SetMode(const bridge::Mode& mode) { inner->SetMode(mode); }
void localDesktopRunner::SetModel(const std::string& model) { inner->SetModel(model); }
void localDesktopRunner::SetMultiPlanEnabled(bool on) { inner->SetMultiPlanEnabled(on); }
void localDesktopRunner::SetNativeToolSearchEnabled(bool on) { inner->SetNativeToolSearchEnabled(on); }
void localDesktopRunner::SetQueuedUserNudges(const std::vector<agent::QueuedNudge>& nudges) {
  inner->SetQueuedUserNudges(nudges);
}
void localDesktopRunner::SetReasoningEffort(const std::string& effort) { inner->SetReasoningEffort(effort); }
void localDesktopRunner::SetSessionTitle(const std::string& title) { inner->SetSessionTitle(title); }
void localDesktopRunner::SetShell(const std::string& shell) { inner->SetShell(shell); }
void localDesktopRunner::SetSystemPromptID(const std::string& id) { inner->SetSystemPromptID(id); }
void localDesktopRunner::SetThreadID(const std::string& id) { inner->SetThreadID(id); }
void localDesktopRunner::SetWorkspaceID(const std::string& id) { inner->SetWorkspaceID(id); }
std::optional<agent::WindowSavePayload> localDesktopRunner::SnapshotConversation() {
  return inner->SnapshotConversation();
}
base::Result<void> localDesktopRunner::Start(const std::string& prompt, const std::vector<std::string>& images,
                                             const bridge::Mode& mode) {
  return inner->Start(prompt, images, mode);
}
base::Result<std::string> localDesktopRunner::StartInteractiveTerminal() { return inner->StartInteractiveTerminal(); }
std::vector<agent::ToolInventoryEntry> localDesktopRunner::ToolInventory() { return inner->ToolInventory(); }
// Nothing is stamped on the event here, unlike the remote version, which fills in the sequence
// number and time itself.
base::Result<std::optional<bridge::DesktopEvent>> localDesktopRunner::WaitForEvent() { return inner->WaitForEvent(); }
// The view is forwarded without a copy, so the caller's bytes must stay valid for the whole call.
base::Result<void> localDesktopRunner::WriteToTerminal(const std::string& id, std::string_view bytes) {
  return inner->WriteToTerminal(id, bytes);
}

// ---- remoteDesktopRunner ----

remoteDesktopRunner::remoteDesktopRunner(std::shared_ptr<RemoteRunner> r, std::string workspace_id,
                                         std::string thread_id)
    : inner(std::move(r)), workspaceID(base::TrimSpace(workspace_id)), threadID(base::TrimSpace(thread_id)) {
  // A wall clock in milliseconds since the epoch. It can step backwards when the system time is
  // adjusted, so order events by EventSeq and not by time. Being a callable member, it can be
  // replaced by another clock.
  nowMillis = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
}

// Requests of operations without an error result: a failure (after the
// client's one reconnection) is dropped.
void remoteDesktopRunner::send(const std::string& method, const base::OrderedJson& params) {
  (void)inner->sendRequest(method, params);
}

// Sends an empty object as parameters, not null. A failure is dropped by send, so the caller
// cannot tell whether the request arrived.
void remoteDesktopRunner::Cancel() { send("environment.cancel", base::OrderedJson::object()); }

base::Result<CompactionCounts> remoteDesktopRunner::ForceCompaction(const base::Context& ctx) {
  return inner->ForceCompaction(ctx);
}

// Fails at once with a fixed message, ignoring its arguments and making no request.
base::Result<std::string> remoteDesktopRunner::GenerateToolBlockSummary(const base::Context&, const std::string&,
                                                                        const std::string&) {
  return base::Fail(kRemoteToolBlockSummaryUnavailable);
}

bool remoteDesktopRunner::IsRunning() { return inner->IsRunning(); }

// An empty list here means that no status is available through this runner, not that the remote
// side has no servers.
std::vector<mcp::ServerStatus> remoteDesktopRunner::MCPStatus() { return {}; }

void remoteDesktopRunner::QueueNudge(const std::string& message, const std::vector<std::string>& images) {
  base::OrderedJson params = base::OrderedJson::object();
  params["message"] = message;
  // The key is always present: no images are sent as null, one or more as an array.
  // SendExternalAccessConfirmation treats its paths the same way.
  params["images"] = images.empty() ? base::OrderedJson(nullptr) : base::OrderedJson(images);
  send("environment.nudge", params);
}

base::Result<TerminalRead> remoteDesktopRunner::ReadFromTerminal(const std::string& id) {
  return inner->ReadFromTerminal(id);
}

// Contacts nobody: the session id becomes the thread id, the root is ignored and the result is
// success. Through SetThreadID, a different id also restarts event numbering.
base::Result<void> remoteDesktopRunner::ResetSession(const std::string& session_id, const std::string&) {
  SetThreadID(session_id);
  return base::Ok();
}

base::Result<void> remoteDesktopRunner::ResizeTerminal(const std::string& id, int cols, int rows) {
  return inner->ResizeTerminal(id, cols, rows);
}

base::Result<void> remoteDesktopRunner::RestartLSP(const base::Context&) {
  return base::Fail(kRemoteLSPRestartUnavailable);
}

// The answers name the tool call they answer, so a late answer cannot
// release another call; the key is sent only when there is an id.
void remoteDesktopRunner::SendConfirmation(bool accepted, const std::string& tool_call_id) {
  // The nested braces build an object with one member, {"accepted": true} for example, to which
  // the id may then be added.
  base::OrderedJson params = {{"accepted", accepted}};
  if (!tool_call_id.empty()) params["toolCallID"] = tool_call_id;
  send("environment.confirm", params);
}

void remoteDesktopRunner::SendExternalAccessConfirmation(bool accepted, bool allow_for_session,
                                                         const std::vector<std::string>& paths,
                                                         const std::string& tool_call_id) {
  base::OrderedJson params = base::OrderedJson::object();
  params["accepted"] = accepted;
  params["allowForSession"] = allow_for_session;
  params["paths"] = paths.empty() ? base::OrderedJson(nullptr) : base::OrderedJson(paths);
  if (!tool_call_id.empty()) params["toolCallID"] = tool_call_id;
  send("environment.externalConfirm", params);
}

// Carries no tool call id, unlike the two confirmations above. The feedback is sent even when
// empty.
void remoteDesktopRunner::SendPlanAcceptance(bool accepted, const std::string& feedback, bool clear_window) {
  base::OrderedJson params = base::OrderedJson::object();
  params["accepted"] = accepted;
  params["feedback"] = feedback;
  params["clearWindow"] = clear_window;
  send("environment.planAccept", params);
}

void remoteDesktopRunner::SendPlanModeConfirmation(bool accepted) {
  send("environment.planConfirm", {{"accepted", accepted}});
}

// The RemoteRunner handles this answer itself, so the "toolCallID" rule used above is not applied
// at this level.
void remoteDesktopRunner::SendQuestionnaireResponse(const std::vector<agent::QuestionnaireResult>& results,
                                                    const std::string& tool_call_id) {
  inner->SendQuestionnaireResponse(results, tool_call_id);
}

void remoteDesktopRunner::SendSecretResponse(const std::string& id, const std::map<std::string, std::string>& secrets,
                                             bool cancelled) {
  base::OrderedJson params = base::OrderedJson::object();
  params["requestId"] = id;
  // Starting from an explicit object makes an empty map go out as {} and not as null.
  base::OrderedJson values = base::OrderedJson::object();
  for (const auto& [k, v] : secrets) values[k] = v;
  params["secrets"] = std::move(values);
  // Sent next to the secrets and not in place of them, so the receiver gets both keys even for a
  // cancelled request.
  params["cancelled"] = cancelled;
  send("environment.secretResponse", params);
}

void remoteDesktopRunner::SetMode(const bridge::Mode& mode) { inner->SetMode(mode); }
void remoteDesktopRunner::SetModel(const std::string& model) { inner->SetModel(model); }
void remoteDesktopRunner::SetQueuedUserNudges(const std::vector<agent::QueuedNudge>& nudges) {
  inner->SetQueuedUserNudges(nudges);
}
void remoteDesktopRunner::SetReasoningEffort(const std::string& effort) { inner->SetReasoningEffort(effort); }
void remoteDesktopRunner::SetSystemPromptID(const std::string& id) { inner->SetSystemPromptID(id); }

// Event numbers count within one thread, so moving to another thread starts them again at 1.
void remoteDesktopRunner::SetThreadID(const std::string& id) {
  std::string trimmed = base::TrimSpace(id);
  std::lock_guard lock(idMu_);
  // Compares the trimmed form with the stored id, which is also trimmed. Setting " t1 " while on
  // "t1" therefore keeps the count running; the test must come before the assignment below.
  if (trimmed != threadID) eventSeq.store(0);
  threadID = std::move(trimmed);
}

void remoteDesktopRunner::SetWorkspaceID(const std::string& id) {
  std::string trimmed = base::TrimSpace(id);
  std::lock_guard lock(idMu_);
  // A new workspace does not reset the event count; only a new thread id does.
  workspaceID = std::move(trimmed);
}

// No conversation can be captured through this runner, so callers must handle the empty result.
std::optional<agent::WindowSavePayload> remoteDesktopRunner::SnapshotConversation() { return std::nullopt; }

base::Result<void> remoteDesktopRunner::Start(const std::string& prompt, const std::vector<std::string>& images,
                                              const bridge::Mode& mode) {
  // With answerNow false, the start may hand back a step that is still to be run. An empty one
  // means nothing is left to do here, and Start reports success.
  RemoteRunner::DeferredStart deferred = inner->startWithOptions(prompt, images, mode, /*answerNow=*/false);
  if (!deferred) return base::Ok();
  // Runs the remaining step on the calling thread, so Start returns only after its outcome is
  // known.
  RemoteRunner::StartOutcome outcome = deferred();
  if (!outcome.started) {
    // Prefers the specific error; the general message below covers an outcome that did not start
    // and gives no cause.
    if (outcome.err) return std::unexpected(*outcome.err);
    return base::Fail("remote run did not start");
  }
  return base::Ok();
}

base::Result<std::string> remoteDesktopRunner::StartInteractiveTerminal() { return inner->StartInteractiveTerminal(); }

std::vector<agent::ToolInventoryEntry> remoteDesktopRunner::ToolInventory() { return {}; }

base::Result<std::optional<bridge::DesktopEvent>> remoteDesktopRunner::WaitForEvent() {
  // Holding a shared pointer keeps this queue alive during the wait, even if the RemoteRunner
  // moves on to another one meanwhile.
  std::shared_ptr<remote::eventQueue> queue = inner->currentQueue();
  (void)inner->StartTime();
  // Having no queue is not an error: the caller gets a successful result without an event, just as
  // when a queue ends without one.
  if (!queue) return std::optional<bridge::DesktopEvent>();
  // Called without idMu_ held, so SetThreadID and SetWorkspaceID are not held up by a pending
  // wait.
  remote::eventQueue::Waited got = queue->wait();
  // Two cases end here: a queue that stopped with an error fails the call, one that stopped
  // without an error gives an empty result.
  if (!got.ok) {
    if (got.err) return std::unexpected(*got.err);
    return std::optional<bridge::DesktopEvent>();
  }
  std::string ws, th;
  {
    // The ids are read after the wait, so an event carries those in force when it is taken from
    // the queue, not those from when the wait began. Taking both under one lock keeps each copy
    // whole.
    std::lock_guard lock(idMu_);
    ws = workspaceID;
    th = threadID;
  }
  bridge::DesktopEvent ev = runnerEventFromAgent(ws, th, got.event);
  // fetch_add returns the old value, so adding 1 gives the first event after a reset number 1 and
  // the next number 2. The atomic step keeps concurrent callers from drawing the same number
  // between resets.
  ev.EventSeq = eventSeq.fetch_add(1) + 1;
  ev.EventTS = nowMillis();
  return std::optional<bridge::DesktopEvent>(std::move(ev));
}

base::Result<void> remoteDesktopRunner::WriteToTerminal(const std::string& id, std::string_view bytes) {
  return inner->WriteToTerminal(id, bytes);
}

}  // namespace vorlan::desktop::app
