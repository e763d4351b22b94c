// What the agent's session controls need of parts other subsystems own.
#pragma once

#include "agent/events/seams_startup.h"
#include "base/error.h"

namespace vorlan::agent {

// A trajectory recorder that holds something open until the session ends;
// the agent's trajectory recording (trajectory_recording.h) closes it when
// the agent closes and returns its error. Recorders without this
// capability have nothing to close.
class ClosableTrajectoryRecorder : public TrajectoryRecorder {
 public:
  virtual base::Result<void> Close() = 0;
};

}  // namespace vorlan::agent
