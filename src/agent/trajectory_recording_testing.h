// Test access to the trajectory recording's recorder and folder. Only tests
// include this.
#pragma once

#include <memory>
#include <string>

#include "agent/trajectory_recording.h"

namespace vorlan::agent {

struct TrajectoryRecordingTestAccess {
  static std::shared_ptr<TrajectoryRecorder>& recorder(TrajectoryRecording& t) { return t.recorder_; }
  static std::string& dir(TrajectoryRecording& t) { return t.dir_; }
};

}  // namespace vorlan::agent
