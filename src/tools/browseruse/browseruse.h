// The browser delegation tools: "browser_action" and "browser_screenshot"
// hand a whole browsing task to a sub-agent of type "browser" (run by the
// agent's sub-agent manager with the browser-use agent) and answer a summary
// of its completion record. The tool keeps talking to the same browser
// sub-agent across calls: a finished one gets the next task as a follow-up,
// a removed or refusing one is replaced by a new start, and a busy one makes
// the call fail rather than drop the task.
//
// A run is started on a context of its own, so ending the caller's turn
// does not stop it; only the manager's own time limits bound it.
//
// Threads: none of its own. Exec may run on several threads at once; the
// remembered sub-agent id sits under one mutex held only around its reads
// and writes, so calls never wait for each other's runs. A call blocks its
// thread until the sub-agent's run has ended.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tools/subagent/manager.h"
#include "tools/tool.h"
#include "tools/effects.h"

namespace vorlan::tools::browseruse {

inline constexpr const char* kBrowserAction = "browser_action";
inline constexpr const char* kBrowserScreenshot = "browser_screenshot";
inline constexpr const char* kBrowserSubagentType = "browser";

// What the tool needs of the agent's sub-agent manager; safe for concurrent
// use. ManagerOf adapts the real one.
class SubagentManager {
 public:
  virtual ~SubagentManager() = default;
  // The latest-started sub-agent of type that still has a runner and was not
  // killed.
  virtual std::optional<std::string> FindLatestReusableSubagent(std::string_view type) = 0;
  virtual std::optional<subagent::SubagentInstance> GetSubagent(const std::string& id) = 0;
  // A follow-up task for a finished sub-agent; waits for its completion.
  virtual base::Result<std::optional<subagent::SubagentCompletionPayload>> ContinueSubagent(
      const base::Context& ctx, const std::string& id, const std::string& task) = 0;
  // Not in the background: waits until the run has ended.
  virtual base::Result<subagent::SubagentManager::StartResult> StartSubagent(
      const base::Context& ctx, const std::string& task, const std::string& type, bool run_in_background,
      bool read_only, const std::vector<int64_t>& image_indices, const std::string& parent_tool_call_id,
      const std::string& short_label) = 0;
};

// The agent's manager behind the interface; null for a null manager.
std::shared_ptr<SubagentManager> ManagerOf(std::shared_ptr<subagent::SubagentManager> manager);

class Tool final : public tools::EffectsDeclaringTool {
 public:
  // manager may be null: every call then fails.
  explicit Tool(std::shared_ptr<SubagentManager> manager) : subagentMgr_(std::move(manager)) {}

  // "browser_screenshot", then "browser_action".
  std::vector<ToolDefinition> Definitions() override;
  bool Has(const std::string& name) override;
  std::optional<ToolEffects> DeclaredEffects(const std::string& name) override;
  base::Result<Json> Exec(const std::string& name, Json args) override;

  // The id of the browser sub-agent the next call will try first.
  std::string LastBrowserAgentID() const;

 private:
  struct Ran {
    std::string id;
    std::optional<subagent::SubagentCompletionPayload> payload;
  };
  base::Result<Ran> runBrowserSubagent(const std::string& task);
  base::Result<Json> execBrowserAction(const Json& args);
  base::Result<Json> execBrowserScreenshot(const Json& args);

  const std::shared_ptr<SubagentManager> subagentMgr_;
  mutable std::mutex mu_;
  std::string lastBrowserAgentID_;  // guarded by mu_
};

std::shared_ptr<Tool> New(std::shared_ptr<SubagentManager> manager);

// The task texts the sub-agent is given; url may be empty.
std::string BrowserActionTask(std::string_view action, std::string_view url);
std::string BrowserScreenshotTask(std::string_view prompt, std::string_view url);

// The first white-space separated piece of output that, without the quotes,
// brackets, braces and commas around it, is more than 100 bytes of standard
// padded base64; empty when there is none.
std::string extractScreenshotFromOutput(std::string_view output);

}  // namespace vorlan::tools::browseruse
