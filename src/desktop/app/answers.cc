// The user's answers to a running agent (approvals, plan decisions,
// questionnaires, secrets), removing the last assistant turn and replacing
// the queue of messages waiting for a running thread. The state lock covers
// the runner's lookup only; the runner is called after it is released,
// since a gate that waits for the answer may itself need the lock.
#include "agent/attached_files.h"
#include "agent/events/event_bus.h"
#include "agent/nudges.h"
#include "agent/window/window_save_payload.h"
#include "base/gostr.h"
#include "context/context.h"
#include "desktop/app/app.h"
#include "desktop/records/record_fields_desktop.h"
#include "desktop/records/tool_blocks.h"

namespace vorlan::desktop::app {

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

std::shared_ptr<threadRuntime> answerRuntimeLocked(
    const std::optional<std::map<std::string, std::shared_ptr<threadRuntime>>>& runtimes, const std::string& id) {
  if (!runtimes) return nullptr;
  auto it = runtimes->find(id);
  if (it == runtimes->end() || !it->second || !it->second->runner) return nullptr;
  return it->second;
}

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

std::shared_ptr<desktopRunner> App::activeRunnerForAnswer() {
  std::shared_lock lock(desktopState.mu);
  return desktopState.runner;
}

std::shared_ptr<desktopRunner> App::threadRunnerForAnswer(const std::string& thread_id) {
  const std::string id = base::TrimSpace(thread_id);
  std::shared_lock lock(desktopState.mu);
  auto rt = answerRuntimeLocked(desktopState.runtimes, id);
  return rt ? rt->runner : nullptr;
}

void App::SendToolConfirmation(bool approved, const std::string& tool_call_id) {
  if (auto r = activeRunnerForAnswer()) r->SendConfirmation(approved, tool_call_id);
}
void App::SendToolConfirmationForThread(const std::string& thread_id, bool approved,
                                        const std::string& tool_call_id) {
  if (auto r = threadRunnerForAnswer(thread_id)) r->SendConfirmation(approved, tool_call_id);
}

void App::SendExternalAccessConfirmation(bool confirmed, bool allow_for_session,
                                         const std::vector<std::string>& paths, const std::string& tool_call_id) {
  if (auto r = activeRunnerForAnswer()) r->SendExternalAccessConfirmation(confirmed, allow_for_session, paths, tool_call_id);
}
void App::SendExternalAccessConfirmationForThread(const std::string& thread_id, bool confirmed,
                                                  bool allow_for_session, const std::vector<std::string>& paths,
                                                  const std::string& tool_call_id) {
  if (auto r = threadRunnerForAnswer(thread_id)) {
    r->SendExternalAccessConfirmation(confirmed, allow_for_session, paths, tool_call_id);
  }
}

void App::SendPlanModeConfirmation(bool confirmed) {
  if (auto r = activeRunnerForAnswer()) r->SendPlanModeConfirmation(confirmed);
}
void App::SendPlanModeConfirmationForThread(const std::string& thread_id, bool confirmed) {
  if (auto r = threadRunnerForAnswer(thread_id)) r->SendPlanModeConfirmation(confirmed);
}

void App::SendPlanAcceptance(bool accepted, const std::string& feedback, bool clear_window) {
  if (auto r = activeRunnerForAnswer()) r->SendPlanAcceptance(accepted, feedback, clear_window);
}
void App::SendPlanAcceptanceForThread(const std::string& thread_id, bool accepted, const std::string& feedback,
                                      bool clear_window) {
  if (auto r = threadRunnerForAnswer(thread_id)) r->SendPlanAcceptance(accepted, feedback, clear_window);
}

void App::SendQuestionnaireResponse(const std::vector<QuestionnaireResult>& answers) {
  if (auto r = activeRunnerForAnswer()) r->SendQuestionnaireResponse(agentAnswers(answers), "");
}
void App::SendQuestionnaireResponseForThread(const std::string& thread_id,
                                             const std::vector<QuestionnaireResult>& answers) {
  if (auto r = threadRunnerForAnswer(thread_id)) r->SendQuestionnaireResponse(agentAnswers(answers), "");
}

void App::SendSecretResponse(const std::string& tool_call_id, const std::map<std::string, std::string>& secrets,
                             bool cancelled) {
  if (auto r = activeRunnerForAnswer()) r->SendSecretResponse(tool_call_id, secrets, cancelled);
}
void App::SendSecretResponseForThread(const std::string& thread_id, const std::string& tool_call_id,
                                      const std::map<std::string, std::string>& secrets, bool cancelled) {
  if (auto r = threadRunnerForAnswer(thread_id)) r->SendSecretResponse(tool_call_id, secrets, cancelled);
}

bool App::PopLastAssistantTurn() {
  auto r = activeRunnerForAnswer();
  if (!r || r->IsRunning()) return false;
  return r->PopLastAssistantTurn();
}
bool App::PopLastAssistantTurnForThread(const std::string& thread_id) {
  auto r = threadRunnerForAnswer(thread_id);
  if (!r || r->IsRunning()) return false;
  return r->PopLastAssistantTurn();
}

bool App::DropLastTurnForThread(const std::string& thread_id) {
  const std::string id = base::TrimSpace(thread_id);
  if (id.empty()) return false;
  std::shared_ptr<threadRuntime> rt;
  {
    std::shared_lock lock(desktopState.mu);
    rt = answerRuntimeLocked(desktopState.runtimes, id);
  }
  if (!rt) {
    // A thread reopened after a restart has no runtime until its next send;
    // the turn is taken out of the conversation that send goes on with, so
    // the runtime is made as the send would make it (for a thread another
    // window shows, without opening it).
    bool open;
    {
      std::shared_lock lock(desktopState.mu);
      open = base::TrimSpace(desktopState.activeThreadID) == id;
    }
    auto made = open ? ensureRunnerRuntime() : ensureThreadRuntime(id);
    if (!made || base::TrimSpace((*made)->threadID) != id) return false;
    rt = *made;
  }
  if (!rt->runner || rt->runner->IsRunning()) return false;
  std::optional<agent::WindowSavePayload> snap = rt->runner->SnapshotConversation();
  if (!snap) return false;
  const std::string dir = toolBlockSessionDir(*rt);
  auto outside = TakeLatestTurn(dir, snap->Window.size());
  if (!outside) {
    logWithLevel("error", fmt::format("[desktop-ui] drop-last-turn thread_id={} err={}", id, outside.error().Message()));
    return false;
  }
  if (*outside) return true;
  if (!rt->runner->PopLastTurn()) return false;
  if (const std::optional<windowMark> now = persistRuntimeThreadSnapshot(rt)) {
    if (auto r = ForgetRunFailuresPast(dir, now->length); !r) {
      logWithLevel("error", fmt::format("[desktop-ui] drop-last-turn thread_id={} err={}", id, r.error().Message()));
    }
  }
  return true;
}

void App::SetQueuedUserNudges(const std::vector<QueuedNudge>& nudges) {
  std::string id;
  {
    std::shared_lock lock(desktopState.mu);
    id = desktopState.activeThreadID;
  }
  SetQueuedUserNudgesForThread(id, nudges);
}

void App::SetQueuedUserNudgesForThread(const std::string& thread_id, const std::vector<QueuedNudge>& nudges) {
  const std::string id = base::TrimSpace(thread_id);
  std::shared_ptr<threadRuntime> rt;
  {
    std::shared_lock lock(desktopState.mu);
    rt = answerRuntimeLocked(desktopState.runtimes, id);
  }
  if (!rt) return;
  rt->runner->SetQueuedUserNudges(convertQueuedNudges(rt, nudges));
}

std::vector<agent::QueuedNudge> App::convertQueuedNudges(const std::shared_ptr<threadRuntime>& rt,
                                                         const std::vector<QueuedNudge>& nudges) {
  std::string workspace_path;
  if (rt) {
    std::shared_lock lock(desktopState.mu);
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
        if (auto allow = AttachedPathToAllow(p, workspace_path)) rt->appContext->AllowFolder(*allow);
      }
    }
    message = agent::WithAttachedFiles(message, kept);
    if (message.empty() && n.Images.empty()) continue;
    out.push_back(agent::QueuedNudge{base::TrimSpace(n.ID), std::move(message), n.Images});
  }
  return out;
}

}  // namespace vorlan::desktop::app
