// How the agent enters compaction: the result of one compaction function
// call, the repeat-until-stable rule of the local loop, the run guard that
// keeps a forced compaction and a run of the turn loop off the window at the
// same time, and the optional squashing capability of a checkpoint manager.
//
// The loop itself and the entry points (ForceCompaction, the snapshot events,
// the response append) are the session persistence's (agent/persistence.h);
// this header holds what they share with their callers and tests.
//
// Threads: runGuardState is the only shared piece; its fields are guarded by
// its mutex. Everything else is plain values and pure functions.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/window/compaction_split.h"
#include "agent/window/window_items.h"
#include "base/context.h"
#include "base/error.h"
#include "checkpoint/checkpoint.h"

namespace vorlan::agent {

// What one compaction function call gives back when it did not fail.
struct CompactionOutcome {
  Window window;
  bool compacted = false;
  std::string summary;
};

// A compaction function: the window in, the (maybe) compacted window out, or
// the reason it failed (the window is then left as it was).
using CompactionFunc =
    std::function<base::Result<CompactionOutcome>(const base::Context& ctx, const Window& window)>;

// The inputs of one compaction call that vary between the agent's callers,
// as the agent's compaction function hands them on.
struct CompactionInputs {
  std::string model;
  int64_t contextWindowSize = 0;
  double threshold = 0;
  double keepFraction = kCompactionKeepFraction;
  int64_t overheadTokens = 0;
};

// The local loop's outcome: the final window, whether any pass compacted,
// the last non-blank summary, the number of passes done, and the first
// pass's error (later failures are logged, not returned).
struct LocalCompactionResult {
  Window window;
  bool compacted = false;
  std::string summary;
  int64_t passes = 0;
  std::optional<base::Error> err;
};

inline constexpr int kMaxLocalCompactionPasses = 3;
// A further pass is worth it only when the last one freed at least this many
// estimated tokens.
inline constexpr int kMinCompactionGainTokens = 512;

// Whether the local loop should run another pass: both windows non-empty,
// the pass freed at least kMinCompactionGainTokens, and the after-window
// still meets the compaction trigger. counter may be null (bytes / 4).
bool shouldContinueLocalCompaction(const Window& before, const Window& after, int64_t contextWindowSize,
                                   const TokenCounter* counter, int64_t preservedCount, double threshold,
                                   int64_t overheadTokens);

// A checkpoint manager that can fold a session's checkpoint commits into one.
// Managers without it cannot squash.
using CheckpointSquasher = checkpoint::CheckpointSquasher;

// Shared by RunStreaming and ForceCompaction of one agent. A run holding the
// guard refuses forced compactions; a run that starts during one cancels it
// and waits for it to end before it touches the window. It is also the
// checkpoint store's run gate: an undo, redo or squash holds it only while no
// run does, and a run that starts meanwhile waits for it
// (agent/persistence_run_guard.cc).
struct runGuardState : checkpoint::RunGate {
  std::mutex mu;
  std::condition_variable cv;
  int64_t runs = 0;             // runs holding the guard; guarded by mu
  bool compacting = false;      // a forced compaction is in progress; guarded by mu
  bool compactionCancelledByRun = false;  // guarded by mu
  base::CancelFunc cancelCompaction;      // the forced compaction's cancel; guarded by mu
  int64_t checkpointChanges = 0;          // undo, redo or squash in progress; guarded by mu

  bool TryHoldForCheckpoints() override;
  void ReleaseForCheckpoints() override;
};

// Held by a run for its whole length (RAII). Moving hands the hold over.
class runGuard {
 public:
  runGuard() = default;
  explicit runGuard(std::shared_ptr<runGuardState> state) : state_(std::move(state)) {}
  runGuard(runGuard&& other) noexcept : state_(std::move(other.state_)) {}
  runGuard& operator=(runGuard&& other) noexcept;
  runGuard(const runGuard&) = delete;
  runGuard& operator=(const runGuard&) = delete;
  ~runGuard() { release(); }
  void release();
  bool held() const { return state_ != nullptr; }

 private:
  std::shared_ptr<runGuardState> state_;
};

}  // namespace vorlan::agent
