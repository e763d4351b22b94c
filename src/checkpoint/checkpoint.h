// The checkpoint contract the agent holds: git-backed snapshots of what a
// run changed in the workspace, and the file changes the tools recorded.
//
// An agent has no checkpoint creator until its owner sets one; the git
// checkpoint store (checkpoint/manager.h) provides the real one, Adapter,
// which can also squash. RunGate is how the agent's run guard keeps runs and
// checkpoint undo, redo and squash apart.
//
// Threads: implementations are called from the agent's turn loop and from
// its tool workers; they must accept concurrent calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace vorlan::checkpoint {

struct CheckpointResult {
  std::string ID;
  std::vector<std::string> Files;
  int64_t Turn = 0;
  int64_t LinesAdded = 0;
  int64_t LinesRemoved = 0;
  // Why the checkpoint is not on the branch ("" when it is).
  std::string KeptAside;
  // Its files the user's ignore rules exclude, kept outside git.
  std::vector<std::string> Ignored;
  // Paths the run deleted or changed whose earlier version could not be
  // kept: undo leaves them as they are.
  std::vector<std::string> NotKept;
};

class CheckpointCreator {
 public:
  virtual ~CheckpointCreator() = default;
  virtual base::Result<CheckpointResult> CreateCheckpoint(const std::vector<std::string>& files,
                                                          int64_t turn, const std::string& model,
                                                          const std::string& lastUserMessage,
                                                          const std::string& modelThinking) = 0;
  virtual void RecordFileChange(const std::string& path, const std::string& content,
                                bool created) = 0;
  virtual void RecordFileDeletion(const std::string& path) = 0;
  // A run starts: its checkpoint holds what changes in the workspace from
  // here on (for some stores from its first BeforeChange), whoever changes
  // it. Stores that see only recorded changes
  // ignore it. The result: checkpoints made now of earlier runs that ended
  // without theirs, for the agent to announce like its own; a failure (the
  // store cannot keep what the run would do) stops the run before it starts.
  virtual base::Result<std::vector<CheckpointResult>> BeginRun() { return std::vector<CheckpointResult>{}; }
  // A step of the run that may change files (a tool call that declares an
  // effect, the external coding agent's turn) is about to start: a store
  // that reads the workspace only for runs that may change it reads it now,
  // so what changed before is not the run's. A failure (the store cannot
  // keep the run's record) stops that step before it changes anything.
  virtual base::Result<void> BeforeChange() { return base::Ok(); }
  // A tool call of the run starts and ends (what it was asked, its
  // arguments as text): a store that shares the workspace with other runs
  // tells their changes from this run's by the calls that made them.
  // Stores that see only recorded changes ignore them.
  virtual void ToolCallStarted(const std::string& callID, const std::string& what) {
    (void)callID;
    (void)what;
  }
  virtual void ToolCallEnded(const std::string& callID) { (void)callID; }
  // The absolute paths changed in the workspace since the run began, by
  // whatever means (a shell command included); stores that see only
  // recorded changes answer none.
  virtual std::vector<std::string> ChangedSinceBaseline() { return {}; }
  // As ChangedSinceBaseline, read only as far as the language servers need
  // it: every tracked path, the untracked files the run's start read in
  // full (all of them in a tree of a few thousand), and the untracked and
  // ignored files that lie directly in the folder of one of files
  // (absolute paths). Other untracked files (new ones elsewhere, those of a
  // large tree known by name alone) are not looked at, so its cost follows
  // the tracked files and those folders rather than the whole tree.
  virtual std::vector<std::string> ChangedSinceBaselineBeside(const std::vector<std::string>& files) {
    (void)files;
    return ChangedSinceBaseline();
  }
};

// A checkpoint store that can fold a session's checkpoint commits into one.
// Stores without it cannot squash. The agent knows it as
// agent::CheckpointSquasher.
class CheckpointSquasher {
 public:
  virtual ~CheckpointSquasher() = default;
  // (summary, detail) reach the commit-title function only; the squash
  // subject, or "" when there was nothing to squash.
  virtual base::Result<std::string> SquashCheckpoints(const std::string& summary,
                                                      const std::string& detail) = 0;
};

// Keeps runs of an agent and changes of its checkpoints (undo, redo,
// squash) from overlapping. TryHold never waits: it fails while a run holds
// the gate. While it is held, a run that starts waits for Release. Safe
// from any thread.
class RunGate {
 public:
  virtual ~RunGate() = default;
  virtual bool TryHoldForCheckpoints() = 0;
  virtual void ReleaseForCheckpoints() = 0;
};


}  // namespace vorlan::checkpoint
