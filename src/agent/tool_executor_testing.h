// The test door of tool execution: what the executor keeps private, for
// tests that check a gate's or a store's own state. Only tests include this.
#pragma once

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/tool_executor.h"

namespace vorlan::agent {

struct ToolExecutorTestAccess {
  // The result store itself, for a test that no tool worker runs beside.
  static std::map<std::string, std::string>& resultStore(ToolExecutor& x) { return x.resultStore; }
  // The kept whole text of a result, "" for none.
  static std::string stored(ToolExecutor& x, const std::string& id) {
    std::shared_lock lock(x.resultStoreMu);
    auto it = x.resultStore.find(id);
    return it == x.resultStore.end() ? std::string() : it->second;
  }
  static void store(ToolExecutor& x, const std::string& id, std::string text) {
    std::unique_lock lock(x.resultStoreMu);
    x.resultStore[id] = std::move(text);
  }
  static std::vector<pathpolicy::ExternalPathDetail> detect(ToolExecutor& x, const ToolCall& call) {
    return x.detectExternalAccess(call);
  }
  static bool needsConfirmation(ToolExecutor& x, const std::string& name) { return x.needsConfirmation(name); }
  static std::vector<std::string> writePaths(ToolExecutor& x, const ToolCall& call, const tools::Json& result) {
    return x.extractWritePaths(call, result);
  }
  static void lspBudget(ToolExecutor& x, base::Duration d) { x.lspWriteDiagnosticsBudget = d; }
};

}  // namespace vorlan::agent
