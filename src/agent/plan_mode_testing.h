// Plan mode's test door: the switch and the planning tool set without their
// side effects, and what the artifact path keeps private.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "agent/plan_mode.h"

namespace vorlan::agent {

struct PlanModeTestAccess {
  // The flag alone: no tool lists, no instructions, no planning tool.
  static std::atomic<bool>& active(PlanMode& p) { return p.active_; }
  static std::atomic<bool>& planOnlyDone(PlanMode& p) { return p.planOnlyDone_; }
  // The plan itself, unlocked: for a test that owns the agent alone.
  static std::string& content(PlanMode& p) { return p.content_; }
  static ToolPtr& planningTool(PlanMode& p) { return p.planningTool_; }
  static std::shared_ptr<planmode::PlanFileManager>& planFileManager(PlanMode& p) { return p.planFileManager_; }
  static void artifact(PlanMode& p, const std::string& plan) { p.emitCurrentPlanArtifact(plan); }
  static std::string artifactKey(PlanMode& p) {
    std::lock_guard lock(p.contentMu_);
    return p.lastPublishedArtifactKey_;
  }
};

}  // namespace vorlan::agent
