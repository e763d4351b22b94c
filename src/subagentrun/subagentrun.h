// What a child agent's runner keeps while the child works, apart from the
// agent itself: the display argument of a tool, the token estimate and its
// throttled progress signal, the files the child read and edited, the file
// contents its checkpoints need (terminal commands included, found by
// comparing working-tree snapshots), and the digest of a QA child's
// findings. The agent's runner (agent/subagent/subagent_runner.h) feeds it the
// child's stream events; nothing here knows the agent.
//
// Threads: every member of ChildActivity may be called from any thread. One
// mutex guards the counters, the sets, the pending snapshot and the last
// signal time; the callback and the recorder are called with it released.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "checkpoint/checkpoint.h"
#include "checkpoint/worktree_snapshot.h"
#include "tools/subagent/records.h"

namespace vorlan::subagentrun {

// The status signals a runner sends with an empty argument.
inline constexpr const char* kStatusRunning = "__status_running";
inline constexpr const char* kStatusThinking = "__status_thinking";
inline constexpr const char* kStatusWaiting = "__status_waiting";
inline constexpr const char* kStatusStreaming = "__status_streaming";

inline constexpr base::Duration kTokenProgressInterval = std::chrono::milliseconds(500);

// The argument shown beside a tool's name while it runs; "" for none.
std::string ExtractToolArgForDisplay(std::string_view tool, const base::Json* args);

// Whether an edit result with this operation created its file.
bool CodeEditResultCreatesNewFile(std::string_view operation, bool hasBeforeContent);

// The digest of a QA child's findings; none for an empty list. A finding of
// severity critical, high or medium blocks whatever its status.
std::optional<tools::subagent::QAFindingsPayload> DigestFindings(
    const std::vector<tools::subagent::QAFindingItem>& findings);

// A QA findings tool as the runner reads it.
class FindingsSource {
 public:
  virtual ~FindingsSource() = default;
  virtual std::vector<tools::subagent::QAFindingItem> Findings() const = 0;
};

// Where the child works: its working root, and the folder terminal
// snapshots are taken of (its project root, else the working root).
struct Roots {
  std::string working;
  std::string snapshot;
};

class ChildActivity {
 public:
  // How a working tree is snapshot; checkpoint::SnapshotWorkingTree unless
  // a test brings its own.
  using SnapshotFunc = std::function<base::Result<checkpoint::WorkingTreeSnapshot>(const std::string& folder)>;

  ChildActivity();

  void SetCallback(tools::subagent::ToolEventCallback callback);
  // Null: nothing is recorded for checkpoints and no snapshot is taken.
  void SetRecorder(std::shared_ptr<checkpoint::CheckpointCreator> recorder);
  std::shared_ptr<checkpoint::CheckpointCreator> Recorder() const;
  void SetSnapshotFunc(SnapshotFunc fn);

  // A text or reasoning delta of this many bytes.
  void OnDelta(size_t bytes, base::TimePoint now);
  void OnTurnUsage(base::TimePoint now);
  void OnContextTotals(int64_t input, int64_t output, base::TimePoint now);
  // One of the status signals above.
  void OnStatus(const char* signal);
  void OnToolStart(const std::string& tool, const base::Json* args, const Roots& roots);
  void OnToolResult(const std::string& tool, const base::Json* data, const Roots& roots);

  // The context totals when they add up to more than 0, else the estimate.
  int64_t TokensUsed() const;
  std::vector<std::string> FilesRead() const;    // byte order
  std::vector<std::string> FilesEdited() const;  // byte order

 private:
  void emit(const std::string& tool, const std::string& arg) const;
  void maybeEmitTokenProgress(base::TimePoint now);
  void trackEdits(const base::Json& data);
  void recordForCheckpoint(const std::string& tool, const base::Json& data,
                           checkpoint::CheckpointCreator& recorder);
  void recordTerminalChanges(const Roots& roots, checkpoint::CheckpointCreator& recorder);

  mutable std::mutex mu_;
  // Guarded by mu_.
  tools::subagent::ToolEventCallback callback_;
  std::shared_ptr<checkpoint::CheckpointCreator> recorder_;
  SnapshotFunc snapshot_;
  int64_t liveTokens_ = 0;
  int64_t contextInput_ = 0;
  int64_t contextOutput_ = 0;
  std::optional<base::TimePoint> lastProgressEmit_;
  std::set<std::string> edited_;
  std::set<std::string> read_;
  std::optional<checkpoint::WorkingTreeSnapshot> preTerminalSnapshot_;
};

}  // namespace vorlan::subagentrun
