// The run settings of threads (run_settings.cc): the setters of the active
// or a named thread, orchestration agents, the plan switches and the launch
// settings a prompt brings.
//
// Every setter follows one order: check the value; under the desktop
// state's lock (write) write the application's copies and the runtime
// profile, save settings.json and mirror the active runtime; then, with the
// lock let go, tell the runner. A failed save is returned and no runner is
// told. No lock of its own; a model setter of the active thread holds the
// configuration file's lock (desktopConfigFileMu) before the state's.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "desktop/app/desktop_state.h"
#include "desktop/records/launch.h"

namespace vorlan::config {
class Config;
struct RuntimeTeamControls;
}  // namespace vorlan::config

namespace vorlan::desktop::app {

struct ThreadRunSettingsHost {
  DesktopState& state;
  // The configuration loaded afresh with the team's model controls
  // attached; a file that exists but does not load is the error.
  std::function<base::Result<std::shared_ptr<config::Config>>()> configWithTeamControls;
  // Applies an orchestration agent to the profile; its model, trimmed.
  std::function<base::Result<std::string>(threadProfile& profile, const std::string& agent_id)>
      resolveOrchestrationAgent;
};

class ThreadRunSettings {
 public:
  explicit ThreadRunSettings(ThreadRunSettingsHost host) : host_(std::move(host)) {}

  base::Result<void> SetMode(const std::string& mode);
  base::Result<void> SetModel(const std::string& model);
  base::Result<void> SetOrchestrationAgent(const std::string& agent_id);
  base::Result<void> SetReasoningEffort(const std::string& effort);
  base::Result<void> SetSystemPromptID(const std::string& id);
  base::Result<void> SetModeForThread(const std::string& thread_id, const std::string& mode);
  base::Result<void> SetModelForThread(const std::string& thread_id, const std::string& model);
  base::Result<void> SetOrchestrationAgentForThread(const std::string& thread_id,
                                                    const std::string& agent_id);
  base::Result<void> SetReasoningEffortForThread(const std::string& thread_id,
                                                 const std::string& effort);
  base::Result<void> SetSystemPromptIDForThread(const std::string& thread_id,
                                                const std::string& id);
  base::Result<void> SetMultiPlan(bool on);
  base::Result<void> SetMultiPlanForThread(const std::string& thread_id, bool on);
  base::Result<void> ToggleMultiPlan();
  bool GetMultiPlanEnabled();
  bool GetMultiPlanEnabledForThread(const std::string& thread_id);
  base::Result<void> SetAutoAcceptPlans(bool on);
  base::Result<void> SetAutoAcceptPlansForThread(const std::string& thread_id, bool on);
  bool GetAutoAcceptPlans();
  bool GetAutoAcceptPlansForThread(const std::string& thread_id);
  bool isMultiPlanActiveForCurrentThread();
  bool isAutoApprovePlanActiveForCurrentThread();
  // The seams' bodies. locked: the caller holds the state's lock (the
  // experience mode is then read under its hold).
  base::Result<void> applyPromptLaunchSettingsToProfileImpl(threadProfile& profile,
                                                            const DesktopPromptLaunchSettings* ls,
                                                            bool locked);
  base::Result<void> applyPromptLaunchSettingsToRuntimeImpl(
      const std::shared_ptr<threadRuntime>& rt, const DesktopPromptLaunchSettings* ls);

 private:
  base::Result<void> setModelOn(const std::string* thread_id, const std::string& value);
  base::Result<std::shared_ptr<config::Config>> checkModelAllowed(const std::string& model);

  ThreadRunSettingsHost host_;
};

}  // namespace vorlan::desktop::app
