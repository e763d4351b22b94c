// Plan mode of one agent: whether it is on, the switches that decide how a
// plan is accepted (plan only, auto-accept, several plans pending), the plan
// the model wrote and its artifact, the planning tool and the plan files,
// and the planning tool's waits on the bus for the user's answers. The rules
// themselves (tool list, disabled names, texts, artifact key) are the
// planmode package's; what changes elsewhere in the agent as plan mode
// switches (the tool lists, the instructions, the window the implementation
// starts in) is the host's.
//
// Locks: contentMu_ guards the plan and the last artifact key,
// awaitingMu_ whether an acceptance is awaited; both are leaves, never held
// while a host function runs, the bus is awaited or an event is emitted. The
// flags are atomic. The planning tool and the plan file manager are set
// while the agent is built and when its model changes, between runs.
//
// Threads: none of its own. The planning tool's callbacks run on the tool
// call's thread and wait there for the user's answer.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agent/events/event_bus.h"
#include "base/context.h"
#include "base/error.h"
#include "context/context.h"
#include "planmode/planmode.h"
#include "tools/tool.h"

namespace vorlan::agent {

struct PlanModeTestAccess;
using ToolPtr = std::shared_ptr<tools::Tool>;

struct PlanModeHost {
  std::function<std::shared_ptr<EventBus>()> eventBus;
  // One stream event of the turn onto the bus.
  std::function<void(StreamEvent)> publish;
  // The context answers are published under.
  std::function<base::Context()> busContext;
  std::function<context::AppContextPtr()> appContext;
  // What the rest of the agent does as plan mode switches, called after
  // the flags changed: entered (the instructions for the plan state, then
  // plan mode's tool lists), left without a plan (the default tool lists,
  // then the instructions), and a plan accepted (the default tool lists,
  // the instructions rendered again, and the implementation's window:
  // replaced at the next turn when clearWindow, else kept).
  std::function<void()> entered;
  std::function<void()> left;
  std::function<void(bool clearWindow)> accepted;
  // The planning tool in or out of the default list (wanted), the active
  // list following the mode.
  std::function<void(const ToolPtr& planningTool, bool wanted, bool inPlanMode)> syncPlanningTool;
  // The user's first request of the session, which names a new plan file.
  std::function<std::string()> originalPrompt;
  // The session's plan folder; "" when there is none.
  std::function<std::string()> planDirectory;
  std::function<bool()> interactiveMode;
};

class PlanMode {
 public:
  explicit PlanMode(PlanModeHost host) : host_(std::move(host)) {}
  PlanMode(const PlanMode&) = delete;
  PlanMode& operator=(const PlanMode&) = delete;

  // The full entry: flags, instructions, tool lists, plan file, then
  // "plan_mode_entered".
  void Enter();
  // Plan mode on without a plan file and without the event.
  void ActivateTools();
  // Plan mode off without an approval: tool lists and instructions back.
  void Exit();
  // Switched while no run is going: ActivateTools or Exit.
  void SwitchTools(bool on);
  bool Active() const { return active_; }
  // Plan mode off as a loaded or cleared conversation says, the planning
  // tool told; nothing else changes.
  void SetActiveState(bool on);

  void SetAutoAcceptPlans(bool on);
  bool AutoAcceptPlans() const { return autoAcceptPlans_; }
  void SetPlanOnly(bool on) { planOnly_ = on; }
  // A plan-only run has its plan.
  bool PlanOnlyDone() const { return planOnlyDone_; }
  void SetMultiPlanPending(bool on) { multiPlanPending_ = on; }
  bool IsAwaitingPlanAccept() const;

  std::string Content() const;
  void SetContent(std::string plan);
  // The plan and the last artifact key forgotten.
  void ClearContent();

  // The planning tool and the plan file manager (null when not built).
  const ToolPtr& PlanningTool() const { return planningTool_; }
  void SetPlanningTool(ToolPtr tool) { planningTool_ = std::move(tool); }
  const std::shared_ptr<planmode::PlanFileManager>& PlanFileManager() const { return planFileManager_; }
  // Handed to the planning tool as well.
  void SetPlanFileManager(std::shared_ptr<planmode::PlanFileManager> manager);
  // The planning tool's place in the default list as the switches want it.
  void SyncPlanningToolRegistration();
  // Whether the switches want the planning tool offered.
  bool PlanningToolWanted() const;

  // "" and no error without a plan file manager.
  base::Result<std::string> CreatePlanFile(const base::Context& ctx, const std::string& task);
  void SetCurrentPlanFile(std::string path);
  std::string CurrentPlanFile() const;
  // The text naming the current and earlier plan files; "" without a plan
  // file manager.
  std::string PlanFilesContext() const;

  // The user's answers, published with origin "ui".
  void SendPlanModeConfirmation(bool enter);
  void SendPlanAcceptance(bool accepted, std::string feedback, bool clearWindow);

  // The planning tool's callbacks; ctx is the tool call's.
  bool HandleEnter(const base::Context& ctx, bool ask);
  planmode::ExitAnswer HandleExit(const base::Context& ctx, const std::string& plan);
  base::Result<std::string> EnsurePlanFile();
  // A plan the model updated: kept and announced.
  void PlanUpdated(const std::string& plan);

 private:
  friend struct PlanModeTestAccess;

  void enterInternal(bool clearArtifactKey);
  void exitWithPlan(const std::string& plan, bool clearWindow);
  void emitCurrentPlanArtifact(const std::string& plan);
  std::string syntheticPlanFilePath() const;
  void setAwaitingPlanAccept(bool on);

  const PlanModeHost host_;
  std::atomic<bool> active_{false};
  std::atomic<bool> autoAcceptPlans_{false};
  std::atomic<bool> planOnly_{false};
  std::atomic<bool> planOnlyDone_{false};
  std::atomic<bool> multiPlanPending_{false};
  mutable std::mutex contentMu_;
  std::string content_;                  // guarded by contentMu_
  std::string lastPublishedArtifactKey_;  // guarded by contentMu_
  mutable std::mutex awaitingMu_;
  bool awaitingPlanAccept_ = false;  // guarded by awaitingMu_
  ToolPtr planningTool_;
  std::shared_ptr<planmode::PlanFileManager> planFileManager_;
};

}  // namespace vorlan::agent
