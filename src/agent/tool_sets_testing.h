// Test access to the tool sets' source sets and loaded names, and the tool
// folders switched on. Only tests include this.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "agent/tool_sets.h"

namespace vorlan::agent {

struct ToolSetsTestAccess {
  static std::set<std::string> transient(const ToolSets& t) {
    std::shared_lock lock(t.mu_);
    return t.transientDisabled_;
  }
  static std::set<std::string> user(const ToolSets& t) {
    std::shared_lock lock(t.mu_);
    return t.userDisabled_;
  }
  static std::set<std::string> planModeDisabled(const ToolSets& t) {
    std::shared_lock lock(t.mu_);
    return t.planModeDisabled_;
  }
  static void setLoaded(ToolSets& t, std::optional<std::set<std::string>> names) {
    std::lock_guard lock(t.loadedMu_);
    t.loaded_ = std::move(names);
  }
  static std::optional<std::set<std::string>> loaded(const ToolSets& t) {
    std::lock_guard lock(t.loadedMu_);
    return t.loaded_;
  }
  static std::atomic<bool>& pendingMCPNudge(ToolSets& t) { return t.pendingMCPNudge_; }
  // Tool folders switched on, before the sets are used.
  static void enableFolders(ToolSets& t) { t.folders_ = std::make_unique<ToolFolders>(true); }
  static ToolFolders& folders(ToolSets& t) { return *t.folders_; }
};

}  // namespace vorlan::agent
