// Checkpoints from the agent's side and the commit namer.
//
// At the end of a run with a final answer the agent hands the session's
// edited files, the turn, the model and its latest exchange (the user's
// request, the model's thinking and answers) to its checkpoint store and
// announces the result as "checkpoint_created" (SessionCheckpoints::Create,
// agent/checkpoints.h).
// The commit namer is a short side call: the user's request and the
// model's thinking in, a Conventional Commit title and body out, through a
// strict JSON-schema output named "commit_name"; every failure gives "" and
// the commit keeps the store's message.
//
// Threads: Create runs on the agent's turn task and waits for the
// store's commit. A namer from BuildCommitNamer holds its agent weakly and
// runs on the store's amend task, at most 20 s; GenerateCommitName reads
// only fields the turn loop sets before a run. The free functions here are
// pure.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "agent/window/window_items.h"
#include "base/error.h"
#include "base/json.h"
#include "checkpoint/manager.h"
#include "responses/responses.h"

namespace vorlan::agent {

class Agent;

inline constexpr std::chrono::seconds kCommitNamerTimeout{20};
inline constexpr const char* kCommitNameSchemaName = "commit_name";
inline constexpr const char* kCheckpointFeatureTag = "feature:checkpoint";
inline constexpr size_t kCommitTitleMaxBytes = 200;
inline constexpr size_t kCommitBodyMaxBytes = 2000;
inline constexpr size_t kThinkingAnswersMaxBytes = 2000;
inline constexpr size_t kConversationSummaryMaxBytes = 8000;

// The schema of the "commit_name" output: "title" and "body", both required.
base::OrderedJson commitNameSchema();

// (user message, thinking text) of the window's latest exchange.
std::pair<std::string, std::string> lastUserAndModelThinking(const Window& window);
// The window as "--- User (turn n) ---" / "--- Assistant ---" /
// "--- Thinking ---" blocks, its last 8000 bytes.
std::string fullConversationSummary(const Window& window);

// The concatenated output_text parts of the response's output, read as
// {"title", "body"}; a null or empty response gives "".
base::Result<std::string> extractCommitMessageFromStructuredOutput(
    const responses::Response* response);
// Title and body trimmed and cut (200 and 2000 bytes, at code-point
// boundaries); "" without a title; the body after a blank line.
std::string normalizeCommitMessage(std::string_view title, std::string_view body);

// The namer a checkpoint store calls after each commit.
checkpoint::CommitNameFunc BuildCommitNamer(const std::shared_ptr<Agent>& agent);

}  // namespace vorlan::agent
