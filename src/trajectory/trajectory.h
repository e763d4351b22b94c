// Trajectory recording: one agent run as a trajectory document ("ATIF-v1.4")
// of ordered steps (the user's prompts; each model response with its
// reasoning, tool calls, token metrics and the outputs of those calls), who
// produced it and, once closed, totals. The document is written to
// <dir>/trajectory.json as it goes: after every change the file holds the
// run so far, and only the newest step (which its observations join) is
// held in memory; each write rewrites that step and the text after it, so a
// step costs its own size however long the run. The rewrite goes through a
// spare copy whose name is exchanged with the file's (base::TwinFile): a
// reader, or a kill at any point, finds the file whole, holding every step
// recorded before. Close drops the spare.
//
// The file is the protobuf JSON form of trajectorypb.ATIFTrajectory
// (trajectorypb/trajectory.proto): the proto's field names, two-space
// indent, defaults left out, set optional fields written, int64 values as
// decimal strings. The generated protobuf types stay inside this package.
//
// The folder is made 0700 when missing and the file is mode 0600: a
// trajectory holds the whole conversation. A file removed or replaced by
// someone else is written anew from what the recorder still holds.
//
// Threads: a recorder's one lock (mu) guards the document and the step
// counter; every recording call holds it for its whole work, the file write
// included, so steps are numbered and written in one order. Path and Dir
// take no lock. The agent calls the recorder from its turn loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_session.h"
#include "agent/events/seams_startup.h"
#include "base/error.h"

namespace trajectorypb {
class ATIFTrajectory;
class ATIFStep;
}

namespace vorlan::base {
class TwinFile;
}

namespace vorlan::trajectory {

inline constexpr std::string_view kSchemaVersion = "ATIF-v1.4";
inline constexpr std::string_view kTrajectoryFile = "trajectory.json";

using ToolCall = agent::TrajectoryToolCall;

// Token counts summed over steps, for final_metrics.
struct TrajectoryTotals {
  int64_t prompt = 0, completion = 0, cached = 0;
  bool sawCached = false;
};

class TrajectoryRecorder final : public agent::ClosableTrajectoryRecorder {
 public:
  ~TrajectoryRecorder() override;
  TrajectoryRecorder(const TrajectoryRecorder&) = delete;
  TrajectoryRecorder& operator=(const TrajectoryRecorder&) = delete;

  std::string Dir() const override { return dir; }
  // dir joined with trajectory.json.
  std::string Path() const;

  // A write failure after a step is logged ("trajectory: incremental write
  // failed after ...") and the step stays in memory for the next write.
  void RecordUserStep(const std::string& message) override;
  void RecordAgentStep(const responses::Response* response, const std::vector<ToolCall>& calls,
                       const std::string& model, const std::string& reasoning) override;
  void AttachObservations(const std::vector<agent::WindowItem>& items) override;
  // The next write on applies redact to the document's text, the steps
  // already written included.
  void SetRedaction(std::function<std::string(std::string_view)> redact) override;
  // Computes final_metrics and writes the file; returns the write's error.
  // The spare copy goes; a later step makes it anew.
  base::Result<void> Close() override;

 private:
  friend base::Result<std::shared_ptr<TrajectoryRecorder>> NewTrajectoryRecorder(
      const std::string& dir, const std::string& sessionID, const std::string& agentName,
      const std::string& agentVersion, const std::string& modelName);
  explicit TrajectoryRecorder(std::string dir);

  base::Result<void> writeSnapshotLocked();

  std::mutex mu;
  std::function<std::string(std::string_view)> redact;  // guarded by mu
  const std::string dir;
  // ---- guarded by mu ----
  // The document without its steps: header, then final_metrics once closed.
  std::unique_ptr<trajectorypb::ATIFTrajectory> trajectory;
  // The steps not yet on disk for good: the newest, and any whose write
  // failed before it.
  std::vector<trajectorypb::ATIFStep> pending;
  int32_t nextStepID = 1;
  int64_t committedEnd = 0;    // where the text of the steps on disk for good ends; 0: nothing is
  int64_t committedSteps = 0;  // how many steps those are
  std::unique_ptr<base::TwinFile> file;
  TrajectoryTotals totals;     // their token counts
  bool redactWritten = false;  // a new redaction still to be applied to them
};

// Makes dir (and missing parents, 0700) and writes the first snapshot.
// Errors: "create trajectory dir: %w", then the write's ("marshal
// trajectory: %w", "write trajectory: %w").
base::Result<std::shared_ptr<TrajectoryRecorder>> NewTrajectoryRecorder(const std::string& dir,
                                                                        const std::string& sessionID,
                                                                        const std::string& agentName,
                                                                        const std::string& agentVersion,
                                                                        const std::string& modelName);

// The agent's factory for real recorders (the Seams table's trajectory).
std::shared_ptr<agent::TrajectoryRecorderFactory> NewRecorderFactory();

}  // namespace vorlan::trajectory
