// The user's answers to a running agent (see run_answers.h).
#include "agent/attached_files.h"
#include "agent/events/event_bus.h"
#include "agent/nudges.h"
#include "agent/window/window_save_payload.h"
#include "base/gostr.h"
#include "context/context.h"
#include "desktop/app/run_answers.h"
#include "desktop/records/record_fields_desktop.h"
#include "desktop/records/tool_blocks.h"

namespace vorlan::desktop::app {

// These three keys are written even when their values are empty, unlike the images and file paths
// of a queued message below.
VORLAN_DESKTOP_FIELDS(QuestionnaireResult) {
  f("question_text", v.QuestionText);
  f("selected_option", v.SelectedOption);
  f("custom_input", v.CustomInput);
}
VORLAN_DESKTOP_CODEC(QuestionnaireResult)

VORLAN_DESKTOP_FIELDS(QueuedNudge) {
  f("id", v.ID);
  f("message", v.Message);
  f("images", v.Images, Field::kOmitEmpty);
  f("file_paths", v.FilePaths, Field::kOmitEmpty);
}
VORLAN_DESKTOP_CODEC(QueuedNudge)

namespace {

// Copies the window's answers field by field into the agent's own type of the same name, keeping
// their order. An empty list stays empty.
std::vector<agent::QuestionnaireResult> agentAnswers(const std::vector<QuestionnaireResult>& answers) {
  std::vector<agent::QuestionnaireResult> out;
  out.reserve(answers.size());
  for (const auto& a : answers) {
    agent::QuestionnaireResult r;
    r.QuestionText = a.QuestionText;
    r.SelectedOption = a.SelectedOption;
    r.CustomInput = a.CustomInput;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

// Hands out a shared pointer copied under the lock. The caller uses it after the lock is released,
// and the copy keeps the runner alive if its thread is closed meanwhile. Null when no runner is
// active.
std::shared_ptr<desktopRunner> RunAnswers::activeRunnerForAnswer() {
  std::shared_lock lock(host_.state.mu);
  return host_.state.runner;
}

// The id is trimmed before the lookup, which needs the state lock held. An unknown thread gives
// null, and the callers then drop the answer instead of falling back to the active runner.
std::shared_ptr<desktopRunner> RunAnswers::threadRunnerForAnswer(const std::string& thread_id) {
  const std::string id = base::TrimSpace(thread_id);
  std::shared_lock lock(host_.state.mu);
  auto rt = host_.state.runtimeWithRunnerLocked(id);
  return rt ? rt->runner : nullptr;
}

// Without a runner the answer is dropped silently; the caller gets no sign of it. The other Send
// methods behave the same way.
void RunAnswers::SendToolConfirmation(bool approved, const std::string& tool_call_id) {
  if (auto r = activeRunnerForAnswer()) r->SendConfirmation(approved, tool_call_id);
}
void RunAnswers::SendToolConfirmationForThread(const std::string& thread_id, bool approved,
                                               const std::string& tool_call_id) {
  if (auto r = threadRunnerForAnswer(thread_id)) r->SendConfirmation(approved, tool_call_id);
}

void RunAnswers::SendExternalAccessConfirmation(bool confirmed, bool allow_for_session,
                                                const std::vector<std::string>& paths,
                                                const std::string& tool_call_id) {
  if (auto r = activeRunnerForAnswer()) r->SendExternalAccessConfirmation(confirmed, allow_for_session, paths, tool_call_id);
}
void RunAnswers::SendExternalAccessConfirmationForThread(const std::string& thread_id,
                                                         bool confirmed, bool allow_for_session,
                                                         const std::vector<std::string>& paths,
                                                         const std::string& tool_call_id) {
  if (auto r = threadRunnerForAnswer(thread_id)) {
    r->SendExternalAccessConfirmation(confirmed, allow_for_session, paths, tool_call_id);
  }
}

void RunAnswers::SendPlanModeConfirmation(bool confirmed) {
  if (auto r = activeRunnerForAnswer()) r->SendPlanModeConfirmation(confirmed);
}
void RunAnswers::SendPlanModeConfirmationForThread(const std::string& thread_id, bool confirmed) {
  if (auto r = threadRunnerForAnswer(thread_id)) r->SendPlanModeConfirmation(confirmed);
}

void RunAnswers::SendPlanAcceptance(bool accepted, const std::string& feedback, bool clear_window) {
  if (auto r = activeRunnerForAnswer()) r->SendPlanAcceptance(accepted, feedback, clear_window);
}
void RunAnswers::SendPlanAcceptanceForThread(const std::string& thread_id, bool accepted,
                                             const std::string& feedback, bool clear_window) {
  if (auto r = threadRunnerForAnswer(thread_id)) r->SendPlanAcceptance(accepted, feedback, clear_window);
}

void RunAnswers::SendQuestionnaireResponse(const std::vector<QuestionnaireResult>& answers) {
  if (auto r = activeRunnerForAnswer()) r->SendQuestionnaireResponse(agentAnswers(answers), "");
}
void RunAnswers::SendQuestionnaireResponseForThread(
    const std::string& thread_id, const std::vector<QuestionnaireResult>& answers) {
  if (auto r = threadRunnerForAnswer(thread_id)) r->SendQuestionnaireResponse(agentAnswers(answers), "");
}

void RunAnswers::SendSecretResponse(const std::string& tool_call_id,
                                    const std::map<std::string, std::string>& secrets,
                                    bool cancelled) {
  if (auto r = activeRunnerForAnswer()) r->SendSecretResponse(tool_call_id, secrets, cancelled);
}
void RunAnswers::SendSecretResponseForThread(const std::string& thread_id,
                                             const std::string& tool_call_id,
                                             const std::map<std::string, std::string>& secrets,
                                             bool cancelled) {
  if (auto r = threadRunnerForAnswer(thread_id)) r->SendSecretResponse(tool_call_id, secrets, cancelled);
}

bool RunAnswers::PopLastAssistantTurn() {
  auto r = activeRunnerForAnswer();
  // A running agent is still working on this conversation, so the turn is left in place and the
  // caller gets false, the same result as without a runner.
  if (!r || r->IsRunning()) return false;
  return r->PopLastAssistantTurn();
}
bool RunAnswers::PopLastAssistantTurnForThread(const std::string& thread_id) {
  auto r = threadRunnerForAnswer(thread_id);
  if (!r || r->IsRunning()) return false;
  return r->PopLastAssistantTurn();
}

// Removes the newest turn, whether it is recorded beside the conversation or in it. True means a
// turn was removed; a blank id, a running agent, a missing runtime or snapshot, or a failed read
// gives false.
bool RunAnswers::DropLastTurnForThread(const std::string& thread_id) {
  const std::string id = base::TrimSpace(thread_id);
  if (id.empty()) return false;
  std::shared_ptr<threadRuntime> rt;
  {
    std::shared_lock lock(host_.state.mu);
    rt = host_.state.runtimeWithRunnerLocked(id);
  }
  if (!rt) {
    // A thread reopened after a restart has no runtime until its next send;
    // the turn is taken out of the conversation that send goes on with, so
    // the runtime is made as the send would make it (for a thread another
    // window shows, without opening it).
    bool open;
    {
      std::shared_lock lock(host_.state.mu);
      open = base::TrimSpace(host_.state.activeThreadID) == id;
    }
    auto made = open ? host_.ensureActiveRuntime() : host_.ensureThreadRuntime(id);
    // The active thread can change between the check above and the call that makes the runtime, so
    // the runtime's own id is compared before a turn is taken from the wrong thread.
    if (!made || base::TrimSpace((*made)->threadID) != id) return false;
    rt = *made;
  }
  if (!rt->runner || rt->runner->IsRunning()) return false;
  std::optional<agent::WindowSavePayload> snap = rt->runner->SnapshotConversation();
  if (!snap) return false;
  const std::string dir = toolBlockSessionDir(*rt);
  // Three outcomes: an error ends the call with the conversation untouched; true means the latest
  // turn was found outside the window and is already taken; false means it has to be popped from
  // the window below. The window's current size is passed so that the two can be put in order.
  auto outside = TakeLatestTurn(dir, snap->Window.size());
  if (!outside) {
    host_.outlets.log("error", fmt::format("[desktop-ui] drop-last-turn thread_id={} err={}", id,
                                           outside.error().Message()));
    return false;
  }
  if (*outside) return true;
  if (!rt->runner->PopLastTurn()) return false;
  // Saved after the pop, so the stored conversation lacks the turn as well. The mark gives the new
  // length, and failure records past it are dropped: if the window shrinks from 6 to 4, those past
  // 4 go.
  if (const std::optional<windowMark> now = host_.persistSnapshot(rt)) {
    if (auto r = ForgetRunFailuresPast(dir, now->length); !r) {
      // Only logged, because the turn has already been popped and the call still reports success.
      host_.outlets.log("error", fmt::format("[desktop-ui] drop-last-turn thread_id={} err={}", id,
                                             r.error().Message()));
    }
  }
  return true;
}

void RunAnswers::SetQueuedUserNudges(const std::vector<QueuedNudge>& nudges) {
  // The active id is copied and the lock released before the thread form is called, which takes
  // the same lock itself; a thread must not lock a shared mutex it already holds.
  std::string id;
  {
    std::shared_lock lock(host_.state.mu);
    id = host_.state.activeThreadID;
  }
  SetQueuedUserNudgesForThread(id, nudges);
}

void RunAnswers::SetQueuedUserNudgesForThread(const std::string& thread_id,
                                              const std::vector<QueuedNudge>& nudges) {
  const std::string id = base::TrimSpace(thread_id);
  std::shared_ptr<threadRuntime> rt;
  {
    std::shared_lock lock(host_.state.mu);
    rt = host_.state.runtimeWithRunnerLocked(id);
  }
  if (!rt) return;
  // The converted list replaces the agent's queue, so an empty list clears it.
  rt->runner->SetQueuedUserNudges(convertQueuedNudges(rt, nudges));
}

// Trims each message, opens its attached files to the agent and lists them in the text. Besides
// converting, it therefore changes the thread's allowed paths. Without a runtime it still converts
// but opens nothing.
std::vector<agent::QueuedNudge> RunAnswers::convertQueuedNudges(
    const std::shared_ptr<threadRuntime>& rt, const std::vector<QueuedNudge>& nudges) {
  std::string workspace_path;
  if (rt) {
    std::shared_lock lock(host_.state.mu);
    // Copied under the lock because the loop below uses it after the lock is gone.
    workspace_path = rt->workspacePath;
  }
  std::vector<agent::QueuedNudge> out;
  for (const auto& n : nudges) {
    std::string message = base::TrimSpace(n.Message);
    std::vector<std::string> kept;
    for (const auto& p : n.FilePaths) {
      std::string t = base::TrimSpace(p);
      if (!t.empty()) kept.push_back(std::move(t));
    }
    // The same opening as a sent prompt's attachments: the file itself,
    // never its parent folder (that would open every sibling to the agent).
    if (rt && rt->appContext) {
      for (const auto& p : kept) {
        // Relative paths are taken from the workspace. A path that yields nothing to allow, such
        // as "/", is not opened but is still named in the message.
        if (auto allow = AttachedPathToAllow(p, workspace_path)) rt->appContext->AllowFolder(*allow);
      }
    }
    // For example "word" with /a/b.txt becomes "word", a blank line, "Attached files:" and "-
    // /a/b.txt". An empty message starts directly with the heading.
    message = agent::WithAttachedFiles(message, kept);
    // Tested after the file list is added, so a message with only files or only images is kept and
    // one with neither is dropped.
    if (message.empty() && n.Images.empty()) continue;
    out.push_back(agent::QueuedNudge{base::TrimSpace(n.ID), std::move(message), n.Images});
  }
  return out;
}

}  // namespace vorlan::desktop::app
