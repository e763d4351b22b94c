// Questions and secret requests: the agent's side of the question and
// secret-request families, and the answers the window sends back.
//
// A question or secret call registers its wait on the bus before its
// request event goes out, so an answer given inside that event's delivery is
// not lost; each wait also ends with the tool call's context (the run's).
// Answers are matched by tool call id: a secret answer for another call is
// passed over, and a question answer without an id goes to the oldest
// question still open. Values read from ".env" files never reach an event
// or a log line: the request event names the keys and files only, and the
// values are handed to the tool once the user has approved.
//
// Locks: openQuestionsMu_ guards the open questions; a leaf, never held
// while waiting or publishing. Threads: none of its own; the tool calls
// wait on their own (tool worker) threads, answers come from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/events/event_bus.h"
#include "agent/events/stream_event.h"
#include "agent/events/secret_redaction.h"
#include "base/context.h"
#include "base/error.h"
#include "planmode/planmode.h"
#include "tools/work_callbacks.h"

namespace vorlan::agent {

struct UserRequestsHost {
  std::function<std::shared_ptr<EventBus>()> eventBus;
  // One stream event of the turn onto the bus.
  std::function<void(StreamEvent)> publish;
  // The context answers are published under.
  std::function<base::Context()> busContext;
  // The agent's working root and project root (".env" files are looked up
  // from the project root, else from the working root's repository).
  std::function<std::string()> root;
  std::function<std::string()> projectRoot;
  // The values the user handed over, redacted wherever the conversation is
  // written out.
  std::function<std::shared_ptr<SecretValues>()> givenSecrets;
};

class UserRequests {
 public:
  explicit UserRequests(UserRequestsHost host) : host_(std::move(host)) {}
  UserRequests(const UserRequests&) = delete;
  UserRequests& operator=(const UserRequests&) = delete;

  // The question tool's and the secret tool's callbacks; ctx is the call's.
  base::Result<std::vector<planmode::QuestionnaireResult>> HandleQuestionnaire(
      const base::Context& ctx, const std::string& toolCallID,
      const std::vector<planmode::QuestionnaireItem>& questions);
  base::Result<tools::requestsecrets::Result> HandleSecretRequest(const base::Context& ctx, const std::string& message,
                                                                  const std::vector<std::string>& keys,
                                                                  const std::string& toolCallID);

  // The user's answers. An empty tool call id answers the oldest open
  // question only.
  void SendQuestionnaireResponse(std::vector<QuestionnaireResult> answers, std::string toolCallID = "");
  void SendSecretResponse(std::string toolCallID, std::map<std::string, std::string> secrets, bool cancelled);

 private:
  struct resolvedSecrets {
    std::map<std::string, std::string> found;
    std::vector<std::string> missing;
    // The file of each found key, relative to the lookup folder.
    std::vector<EnvFileKey> files;
  };
  resolvedSecrets resolveSecretsFromRepoEnvFiles(const std::vector<std::string>& keys) const;
  std::string secretLookupRoot() const;

  const UserRequestsHost host_;
  // The question calls waiting for answers, oldest first.
  std::mutex openQuestionsMu_;
  std::vector<std::string> openQuestions_;  // guarded by openQuestionsMu_
};

// Keys trimmed, blank ones dropped, repeats dropped (the first keeps its
// place).
std::vector<std::string> normalizeSecretKeys(const std::vector<std::string>& keys);

}  // namespace vorlan::agent
