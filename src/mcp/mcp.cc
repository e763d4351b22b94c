/*
 * Implements a tool source whose results are set by its caller: it stores the definitions and
 * errors to give back, and records refresh and reload calls for later checks. One mutex, mu_,
 * guards all of its state, and cv_ wakes threads waiting for a call, a held reload or a release. A
 * caller can hold reloads, wait until one is blocked, then release it or end its context.
 */
#include "mcp/mcp.h"

#include <algorithm>

#include "base/gostr.h"

namespace vorlan::mcp {
namespace {

std::vector<std::string> serverNames(const config::MCPServerMap& servers) {
  std::vector<std::string> names;
  names.reserve(servers.size());
  // Names come in the map's own iteration order.
  for (const auto& [name, server] : servers) names.push_back(name);
  return names;
}

}  // namespace

std::vector<tools::ToolDefinition> ScriptedTool::Definitions() {
  std::lock_guard lock(mu_);
  return defs_;
}

bool ScriptedTool::Has(const std::string& name) {
  std::lock_guard lock(mu_);
  return std::any_of(defs_.begin(), defs_.end(), [&](const auto& d) { return d.name == name; });
}

base::Result<tools::Json> ScriptedTool::Exec(const std::string& name, tools::Json) {
  // Has locks mu_ itself and lets it go, so Exec must not hold it. Both paths fail, with different
  // texts for an unknown tool and a known one.
  if (!Has(name)) return base::Fail("unknown tool: {}", name);
  return base::Fail("mcp server for {} is not connected", name);
}

void ScriptedTool::Close() {
  std::lock_guard lock(mu_);
  ++closes_;
}

// The caller must hold mu_.
void ScriptedTool::record(Call call) {
  calls_.push_back(std::move(call));
  cv_.notify_all();
}

base::Result<void> ScriptedTool::RefreshExpiredOAuthTokens(const base::Context& ctx,
                                                           const config::MCPServerMap& servers) {
  std::lock_guard lock(mu_);
  // Recorded before the scripted error is looked at, so failed calls count too.
  record({"refresh", ctx.Deadline(), serverNames(servers)});
  if (refreshErr_) return base::Fail(*refreshErr_);
  return base::Ok();
}

base::Result<void> ScriptedTool::Reload(const base::Context& ctx, const config::MCPServerMap& servers) {
  std::unique_lock lock(mu_);
  record({"reload", ctx.Deadline(), serverNames(servers)});
  if (hold_) {
    // Announces the blocked reload to WaitForHeldReload before the wait begins.
    ++heldReloads_;
    cv_.notify_all();
    // The context's end wakes the wait through its callback, which runs at
    // once (and takes mu_) when the context is already done.
    lock.unlock();
    auto stop = ctx.AfterDone([this] {
      std::lock_guard inner(mu_);
      cv_.notify_all();
    });
    lock.lock();
    // The predicate is checked before sleeping, so a release or a context end during the unlocked
    // stretch is not missed.
    cv_.wait(lock, [&] { return !hold_ || ctx.IsDone(); });
    --heldReloads_;
    // A reload whose context ended stops here and leaves servers_ and defs_ as they were.
    if (auto err = ctx.Err()) return base::Fail(*err);
  }
  // The servers are stored even when a scripted error follows, so Status shows them; the
  // definitions change only on success.
  servers_ = servers;
  if (reloadErr_) return base::Fail(*reloadErr_);
  if (defsAfterReload_) defs_ = *defsAfterReload_;
  return base::Ok();
}

std::vector<ServerStatus> ScriptedTool::Status() {
  std::lock_guard lock(mu_);
  std::vector<ServerStatus> out;
  for (const auto& [name, server] : servers_) {
    ServerStatus s;
    s.Name = name;
    s.Enabled = !server.Disabled;
    out.push_back(std::move(s));
  }
  return out;
}

// Takes effect at the next successful Reload, whereas SetDefinitions applies at once.
void ScriptedTool::SetDefinitionsAfterReload(std::vector<tools::ToolDefinition> defs) {
  std::lock_guard lock(mu_);
  defsAfterReload_ = std::move(defs);
}

void ScriptedTool::SetDefinitions(std::vector<tools::ToolDefinition> defs) {
  std::lock_guard lock(mu_);
  defs_ = std::move(defs);
}

void ScriptedTool::FailRefresh(std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  refreshErr_ = std::move(err);
}

void ScriptedTool::FailReload(std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  reloadErr_ = std::move(err);
}

// Holds reloads that start from now on, until ReleaseReloads or the end of their context.
void ScriptedTool::HoldReloads() {
  std::lock_guard lock(mu_);
  hold_ = true;
}

void ScriptedTool::ReleaseReloads() {
  std::lock_guard lock(mu_);
  hold_ = false;
  cv_.notify_all();
}

std::vector<ScriptedTool::Call> ScriptedTool::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Counts all calls since the start, so it returns at once if n were already made; false means the
// time ran out.
bool ScriptedTool::WaitForCalls(size_t n, base::Duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
}

bool ScriptedTool::WaitForHeldReload(base::Duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return heldReloads_ > 0; });
}

int ScriptedTool::Closes() const {
  std::lock_guard lock(mu_);
  return closes_;
}


}  // namespace vorlan::mcp
