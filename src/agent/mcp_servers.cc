// The MCP servers of an agent (agent/mcp_servers.h has the locking rules).
#include "agent/mcp_servers.h"

#include <set>
#include <thread>

#include "agent/tool_sets.h"
#include "llog/llog.h"

namespace vorlan::agent {
namespace {

std::set<std::string> definitionNames(const std::shared_ptr<mcp::Tool>& tool) {
  std::set<std::string> out;
  for (const auto& def : tool->Definitions()) {
    if (!def.name.empty()) out.insert(def.name);
  }
  return out;
}

}  // namespace

MCPServers::MCPServers(Host host) : host_(std::move(host)) {}

std::shared_ptr<mcp::Tool> MCPServers::Tool() const {
  std::lock_guard lock(toolMu_);
  return tool_;
}

void MCPServers::SetTool(std::shared_ptr<mcp::Tool> tool) {
  std::lock_guard lock(toolMu_);
  tool_ = std::move(tool);
}

// The old family must still be in tool_ when SwapTool runs, so the assignment comes last. Both
// happen under toolMu_, so a caller of Tool() never sees the new reference before the swap is
// finished.
void MCPServers::Use(std::shared_ptr<mcp::Tool> tool) {
  if (!tool) return;
  std::lock_guard lock(toolMu_);
  host_.tools.SwapTool(tool_, tool);
  tool_ = std::move(tool);
}

bool MCPServers::WaitStartup(base::Duration limit) const {
  std::unique_lock lock(startup_->mu);
  // Without this check a start-up that never began would cost the caller the whole limit, as
  // nothing would ever set done.
  if (!startup_->started) return true;
  return startup_->cv.wait_for(lock, limit, [&] { return startup_->done; });
}

std::function<void()> MCPServers::BeginStartup() {
  {
    std::lock_guard lock(startup_->mu);
    startup_->started = true;
  }
  // The answer holds the shared state and not this object, so it may be called after the
  // MCPServers is gone.
  return [state = startup_] {
    std::lock_guard lock(state->mu);
    state->done = true;
    state->cv.notify_all();
  };
}

base::Result<void> MCPServers::Reload(const base::Context& ctx) {
  config::MCPServerMap servers;
  {
    // The table is copied out so that the reconnect below runs without serversMu_ and SetServers
    // is not held up by it.
    std::lock_guard lock(serversMu_);
    const std::shared_ptr<config::Config> cfg = host_.config();
    if (!cfg || !cfg->Properties) return base::Ok();
    if (cfg->Properties->MCP.Servers) servers = *cfg->Properties->MCP.Servers;
  }

  std::shared_ptr<mcp::Tool> mcp;
  {
    // toolMu_ stays held from the look at tool_ to its assignment, so two reloads cannot both find
    // it null and each keep a family of their own. host_.make() therefore must not call back into
    // Tool() or SetTool(), which take the same mutex.
    std::lock_guard lock(toolMu_);
    std::shared_ptr<mcp::Tool> made;
    host_.tools.EnsureTool(
        tool_,
        [&]() -> ToolSets::ToolPtr {
          made = host_.make();
          return made;
        },
        !host_.inPlanMode());
    if (!tool_) tool_ = std::move(made);
    mcp = tool_;
  }
  if (!mcp) return base::Ok();

  // Read before the reload, because ForgetLoadedMCPTools needs the names from before and after it.
  // A failed reload returns before anything is forgotten or invalidated.
  const std::set<std::string> previous = host_.tools.LoadedMCPToolNames();

  if (auto reloaded = mcp->Reload(ctx, servers); !reloaded) return reloaded;
  host_.tools.List().InvalidateDefinitions();
  const std::set<std::string> current = definitionNames(mcp);

  host_.tools.ForgetLoadedMCPTools(previous, current);
  if (previous == current) return base::Ok();
  host_.tools.MarkMCPToolsChanged();
  triggerReconnect();
  return base::Ok();
}

void MCPServers::SetReconnect(ReconnectFunc fn) {
  std::lock_guard lock(reconnectMu_);
  reconnect_ = std::move(fn);
}

void MCPServers::triggerReconnect() {
  ReconnectFunc hook;
  {
    std::lock_guard lock(reconnectMu_);
    hook = reconnect_;
  }
  if (!hook) return;
  // The debug flag is read here, on the calling thread, so the detached thread touches nothing of
  // this object.
  std::thread([hook = std::move(hook), debug = host_.debug()] {
    if (auto done = hook("agent"); !done && debug) llog::Debug("mcp reconnect of the external agent failed: ", done.error().what());
  }).detach();
}

void MCPServers::SetServers(std::optional<config::MCPServerMap> servers) {
  std::lock_guard lock(serversMu_);
  const std::shared_ptr<config::Config> cfg = host_.config();
  if (!cfg) return;
  if (!cfg->Properties) cfg->Properties = std::make_shared<config::VorlanCliConfig>();
  cfg->Properties->MCP.Servers = servers ? std::move(*servers) : config::MCPServerMap{};
}

std::vector<mcp::ServerStatus> MCPServers::Status() const {
  std::shared_ptr<mcp::Tool> mcp = Tool();
  return mcp ? mcp->Status() : std::vector<mcp::ServerStatus>{};
}

}  // namespace vorlan::agent
