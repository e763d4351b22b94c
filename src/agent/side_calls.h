// The side calls: the short, non-streamed requests to the title model that
// name things beside the conversation (a session's title, a summary of a
// block of tool calls, a git branch name for a task). Each forces one
// function tool (agent/side_naming.h has their fixed parts, the extractors
// and the branch-name sanitiser) and reads the answer from its arguments.
//
// Ownership: each Agent holds one (Agent::Side()). The part owns nothing
// beyond its host: the references are to fields of the agent that holds it
// (the title model, the model access the requests go through, the
// missing-login error, the application context that names the user and the
// values the user gave through request_secrets), so they live as long as it
// does.
//
// Threads: the calls run on their caller's thread (a title task, the
// desktop's summary and branch tasks) and read only what is set while the
// agent is built or between runs. The part takes no lock and starts no
// thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/events/secret_redaction.h"
#include "agent/model/model_access.h"
#include "agent/side_naming.h"
#include "base/context.h"
#include "base/error.h"
#include "context/context.h"
#include "responses/responses.h"

namespace vorlan::agent {

// What the side calls read of the agent.
struct SideCallsHost {
  // The model the calls go to ("" for "title").
  const std::string& titleModel;
  // The route, the request tags and the service tier of each call, and the
  // error it answers when no client serves the title model.
  ModelAccess& models;
  const std::optional<base::Error>& authError;
  // Names the user on the branch call; may be null.
  const context::AppContextPtr& appContext;
  // Redacted from the summary call's input and answer.
  const std::shared_ptr<SecretValues>& givenSecrets;
};

class SideCalls {
 public:
  explicit SideCalls(SideCallsHost host) : host_(host) {}
  SideCalls(const SideCalls&) = delete;
  SideCalls& operator=(const SideCalls&) = delete;

  // A blank input sends nothing and gives "". The session's title: the
  // instructions, the user's first request as input and the forced
  // name_session tool; the title from that call, trimmed.
  base::Result<std::string> GenerateSessionTitle(const base::Context& ctx, const std::string& instructions,
                                                 const std::string& prompt);
  base::Result<std::string> GenerateToolBlockSummary(const base::Context& ctx, const std::string& instructions,
                                                     const std::string& input);
  // Never fails: without a usable answer, the task sanitised.
  base::Result<std::string> GenerateBranchName(const base::Context& ctx, const std::string& task);

 private:
  // One side naming request to the title model, tool forced.
  base::Result<responses::Response> send(const base::Context& ctx, const SideNamingCall& call,
                                         const std::string& instructions, const std::string& input);

  const SideCallsHost host_;
};

}  // namespace vorlan::agent
