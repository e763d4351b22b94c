// The checkpoint contract the agent holds: git-backed snapshots of the files
// a turn edited, and the file changes recorded for them.
//
// An agent has no checkpoint creator until its owner sets one; the git
// checkpoint store (checkpoint/manager.h) provides the real one, Adapter.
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
};

}  // namespace vorlan::checkpoint
