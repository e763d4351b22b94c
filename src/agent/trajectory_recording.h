// The trajectory of the session's runs while trajectory mode is on: the
// recorder (package trajectory through the Seams table, else the snapshot
// stand-in of agent/events/seams_startup.h) and the folder it writes to.
// TrajectoryRecording makes the recorder at the start of the first run that
// has none (a failed start is logged and tried again by the next run), hands
// it to the turn loop to record the user's and the agent's steps, and closes
// it when the agent closes.
//
// What it needs of the agent comes at construction (TrajectoryRecordingHost),
// read when a run starts, never while the agent is being built.
//
// Threads: no lock. The turn loop's task owns the recorder during a run;
// Close runs when the agent closes, after its runs.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/events/secret_redaction.h"
#include "agent/events/seams_startup.h"
#include "agent/events/startup_hooks.h"
#include "base/error.h"

namespace vorlan::agent {

struct TrajectoryRecordingHost {
  // Whether the session records its runs (trajectory mode).
  std::function<bool()> enabled;
  // What a new recorder is made with; the folder is the part's.
  std::function<TrajectorySettings()> settings;
  // The recorder factory; null: the snapshot stand-in.
  std::function<TrajectoryRecorderFactory*()> factory;
  // The values the user gave, redacted from every document written.
  std::function<std::shared_ptr<SecretValues>()> secrets;
};

class TrajectoryRecording {
 public:
  explicit TrajectoryRecording(TrajectoryRecordingHost host) : host_(std::move(host)) {}
  TrajectoryRecording(const TrajectoryRecording&) = delete;
  TrajectoryRecording& operator=(const TrajectoryRecording&) = delete;

  // At the start of a run: a recorder when trajectory mode is on and there
  // is none yet.
  void BeginRun();
  // The recorder; null while none records.
  TrajectoryRecorder* Recorder() const { return recorder_.get(); }
  // Closes a recorder that holds something open (ClosableTrajectoryRecorder,
  // agent_session.h) and returns its error; Ok without one.
  base::Result<void> Close();

 private:
  friend struct TrajectoryRecordingTestAccess;

  TrajectoryRecordingHost host_;
  std::shared_ptr<TrajectoryRecorder> recorder_;
  // The folder a test names; empty: the session's (startup_hooks.h).
  std::string dir_;
};

}  // namespace vorlan::agent
