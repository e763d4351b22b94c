// The user's answers to a running agent (approvals, plan decisions,
// questionnaires, secrets), taking the last turn back out and replacing the
// queue of messages waiting for a running thread. The plain forms answer
// the active thread's runner, the ForThread forms the runner of the named
// thread's runtime; without one, nothing happens.
//
// Locks: none of its own. The desktop state's lock covers the runner's
// lookup only; the runner is called after it is released, since a gate
// that waits for the answer may itself need the lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/app_outlets.h"
#include "desktop/app/desktop_state.h"
#include "desktop/records/answers.h"

namespace vorlan::agent {
struct QueuedNudge;
}

namespace vorlan::desktop::app {

struct RunAnswersHost {
  DesktopState& state;
  AppOutlets outlets;
  // The runtime a send to the active thread, or to a named thread another
  // window shows, would use: found or made.
  std::function<base::Result<std::shared_ptr<threadRuntime>>()> ensureActiveRuntime;
  std::function<base::Result<std::shared_ptr<threadRuntime>>(const std::string& thread_id)>
      ensureThreadRuntime;
  // Saves the runtime's conversation; its mark, none while it runs.
  std::function<std::optional<windowMark>(const std::shared_ptr<threadRuntime>&)> persistSnapshot;
};

class RunAnswers {
 public:
  explicit RunAnswers(RunAnswersHost host) : host_(std::move(host)) {}

  // The confirmations name the tool call they answer (empty: the oldest
  // waiting one).
  void SendToolConfirmation(bool approved, const std::string& tool_call_id = "");
  void SendToolConfirmationForThread(const std::string& thread_id, bool approved,
                                     const std::string& tool_call_id = "");
  void SendExternalAccessConfirmation(bool confirmed, bool allow_for_session,
                                      const std::vector<std::string>& paths,
                                      const std::string& tool_call_id = "");
  void SendExternalAccessConfirmationForThread(const std::string& thread_id, bool confirmed,
                                               bool allow_for_session,
                                               const std::vector<std::string>& paths,
                                               const std::string& tool_call_id = "");
  void SendPlanModeConfirmation(bool confirmed);
  void SendPlanModeConfirmationForThread(const std::string& thread_id, bool confirmed);
  void SendPlanAcceptance(bool accepted, const std::string& feedback, bool clear_window);
  void SendPlanAcceptanceForThread(const std::string& thread_id, bool accepted,
                                   const std::string& feedback, bool clear_window);
  void SendQuestionnaireResponse(const std::vector<QuestionnaireResult>& answers);
  void SendQuestionnaireResponseForThread(const std::string& thread_id,
                                          const std::vector<QuestionnaireResult>& answers);
  void SendSecretResponse(const std::string& tool_call_id,
                          const std::map<std::string, std::string>& secrets, bool cancelled);
  void SendSecretResponseForThread(const std::string& thread_id, const std::string& tool_call_id,
                                   const std::map<std::string, std::string>& secrets,
                                   bool cancelled);
  // False without a runner or while it runs.
  bool PopLastAssistantTurn();
  bool PopLastAssistantTurnForThread(const std::string& thread_id);
  // Takes the thread's latest turn out, its prompt with it, so that the
  // same prompt sent again replaces it (Retry of a failed turn, Regenerate
  // of an answer): a failed turn whose prompt the engine already took back
  // out leaves the conversation as it is. False without a local runner,
  // while it runs, or with no turn to take.
  bool DropLastTurnForThread(const std::string& thread_id);
  // Replaces the thread's queue; the plain form looks the active thread up
  // in the runtime table.
  void SetQueuedUserNudges(const std::vector<QueuedNudge>& nudges);
  void SetQueuedUserNudgesForThread(const std::string& thread_id,
                                    const std::vector<QueuedNudge>& nudges);
  // The window's queue as the agent's: messages trimmed, attached files
  // listed under the message and each opened to the runtime's context.
  std::vector<agent::QueuedNudge> convertQueuedNudges(const std::shared_ptr<threadRuntime>& rt,
                                                      const std::vector<QueuedNudge>& nudges);

 private:
  std::shared_ptr<desktopRunner> activeRunnerForAnswer();
  std::shared_ptr<desktopRunner> threadRunnerForAnswer(const std::string& thread_id);

  RunAnswersHost host_;
};

}  // namespace vorlan::desktop::app
