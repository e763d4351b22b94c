// The sub-agent control's test door: the manager, its view and the tool set
// a test installs without building them through the seams.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "agent/subagent_control.h"

namespace vorlan::agent {

struct SubagentControlTestAccess {
  static void wire(SubagentControl& c, std::shared_ptr<tools::subagent::SubagentManager> core,
                   std::shared_ptr<SubagentManager> view) {
    std::lock_guard lock(c.mu_);
    c.core_ = std::move(core);
    c.view_ = std::move(view);
  }
  static void setView(SubagentControl& c, std::shared_ptr<SubagentManager> view) {
    std::lock_guard lock(c.mu_);
    c.view_ = std::move(view);
  }
  static void setTool(SubagentControl& c, ToolPtr tool) {
    std::lock_guard lock(c.mu_);
    c.tool_ = std::move(tool);
  }
};

}  // namespace vorlan::agent
