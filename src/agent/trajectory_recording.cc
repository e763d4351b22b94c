/*
 * Makes the recorder on demand, with redaction attached as soon as it exists, and closes it if its
 * type can be closed.
 */
#include "agent/trajectory_recording.h"

#include <string_view>
#include <utility>

#include "agent/agent_session.h"

namespace vorlan::agent {

void TrajectoryRecording::BeginRun() {
  if (!host_.enabled() || recorder_) return;
  SnapshotTrajectoryRecorderFactory standIn;
  TrajectoryRecorderFactory* given = host_.factory();
  TrajectoryRecorderFactory& factory = given ? *given : standIn;
  TrajectorySettings settings = host_.settings();
  settings.trajectory_dir = dir_;
  recorder_ = initTrajectoryRecorder(settings, factory);
  if (recorder_) {
    // The callback shares ownership of the secrets object, so that object lives as long as the
    // callback.
    recorder_->SetRedaction([secrets = host_.secrets()](std::string_view text) { return secrets->Redact(text); });
  }
}

base::Result<void> TrajectoryRecording::Close() {
  // A dynamic_cast of null gives null, so having no recorder also ends in Ok.
  if (auto* closable = dynamic_cast<ClosableTrajectoryRecorder*>(recorder_.get())) return closable->Close();
  return base::Ok();
}

}  // namespace vorlan::agent
