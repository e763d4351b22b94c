// The session's checkpoints from the agent's side: the checkpoint store the
// owner installs, the list of the files the session edited, the checkpoint
// taken at the end of a run and announced as "checkpoint_created", the
// squash of the session's checkpoint commits, and the commit namer's side
// call (agent/window/checkpoint_naming.h has the texts and the schema).
//
// Ownership: each Agent holds one (Agent::Checkpoints()). It owns the store
// pointer and the edited-files function; the store itself is shared with
// whoever installed it. What it needs of the agent comes in its host: the
// conversation's window and model (read, never written), the title model,
// the model access the namer calls through, the missing-login error, the
// agent's event publisher and the run guard it installs as a git store's
// run gate.
//
// Threads: mu guards the store and the edited-files function, which the
// owner may set while a run goes on; it is never held while calling out
// (the store, the function, the bus). Create, Squash and the exchange reads
// run on the task that owns the turn loop, or between runs; the namer runs
// on the store's amend task and reads only what the turn loop sets before
// a run. The part starts no thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/events/stream_event.h"
#include "agent/model/model_access.h"
#include "agent/window/window_items.h"
#include "base/context.h"
#include "base/error.h"
#include "checkpoint/checkpoint.h"

namespace vorlan::agent {

using EditedFilesFunc = std::function<std::vector<std::string>()>;

// What the checkpoints read of the agent. The references are to fields of
// the agent that holds the part (the window is its conversation's), so they
// live as long as it does.
struct CheckpointsHost {
  // The conversation, as the turn loop leaves it.
  const Window& window;
  // The conversation's model (named, as the provider's id, in each
  // checkpoint) and the model commit names are asked of ("" for "title").
  const std::string& model;
  const std::string& titleModel;
  // The route the commit namer's request goes by, and the error it answers
  // when no client serves the title model.
  ModelAccess& models;
  const std::optional<base::Error>& authError;
  // One event onto the agent's bus, under its application context.
  std::function<void(StreamEvent)> publish;
  // Installed on a git store's Manager when the store is set.
  std::shared_ptr<checkpoint::RunGate> runGate;
};

class SessionCheckpoints {
 public:
  explicit SessionCheckpoints(CheckpointsHost host) : host_(std::move(host)) {}
  SessionCheckpoints(const SessionCheckpoints&) = delete;
  SessionCheckpoints& operator=(const SessionCheckpoints&) = delete;

  // The store and the edited files' list; null for none. Setting a store
  // installs the run gate on it when it is a git store's Manager.
  void SetStore(std::shared_ptr<checkpoint::CheckpointCreator> store);
  std::shared_ptr<checkpoint::CheckpointCreator> Store() const;
  void SetEditedFilesFunc(EditedFilesFunc fn);
  // The files the session edited; none without a list.
  std::vector<std::string> EditedFiles() const;

  // The run guard as the checkpoint store's run gate (undo, redo and squash
  // wait for no run, and runs wait for them). SetStore installs it on a git
  // store's Manager; owners install it on Managers they build themselves,
  // such as one rebuilt from the session folder.
  std::shared_ptr<checkpoint::RunGate> RunGate() const { return host_.runGate; }

  // Takes a checkpoint of the session's edited files when a store is
  // installed; every failure is silent.
  void Create(int64_t turn);
  // Publishes "checkpoint_created" for a checkpoint the store made.
  void Announce(const checkpoint::CheckpointResult& made);
  // Folds the session's checkpoint commits into one. Errors: "commit history
  // is not enabled for this session", "this session does not support
  // squashing commits", or the store's.
  base::Result<std::string> Squash();

  // (the last user request, the model's thinking and answers since it).
  std::pair<std::string, std::string> LastUserAndModelThinking() const;
  // The conversation as plain text for a squash, at most 8000 bytes.
  std::string FullConversationSummary() const;

  // The commit namer's message for the latest exchange, trimmed.
  std::string GenerateCommitMessage();
  // One non-streamed request to the title model for a commit title and
  // body; a blank input gives "" without a request.
  base::Result<std::string> GenerateCommitName(const base::Context& ctx, const std::string& instructions,
                                               const std::string& input);

 private:
  CheckpointsHost host_;
  mutable std::mutex mu_;
  std::shared_ptr<checkpoint::CheckpointCreator> store_;  // guarded by mu_
  EditedFilesFunc editedFiles_;                           // guarded by mu_
};

}  // namespace vorlan::agent
