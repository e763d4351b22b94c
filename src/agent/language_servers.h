// The agent's language servers: the manager and its background start.
//
// LanguageServers owns the reference to the language-server manager (built
// by New or shared with a parent, and then never replaced; the manager is
// borrowed when shared) and the thread that starts its servers. The Agent
// holds one and hands it out (Agent::LSP()); the tools, the edits'
// diagnostics and the re-rooting read the manager through it.
//
// Locks: startMu_ guards the start thread; the manager keeps its own.
//
// Threads: Start builds the servers' set once, on a thread of its own, for
// at most kLSPStartLimit and no longer than the context the host gives
// (the agent's closing one); Join ends the wait by that context's end and
// joins it, so the thread never outlives the agent.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "lsp/lsp.h"

namespace vorlan::agent {

// How long building the language-server set may take (the start ahead).
inline constexpr base::Duration kLSPStartLimit = std::chrono::seconds(45);

class LanguageServers {
 public:
  // The context a start runs under at most (the agent's closing one).
  explicit LanguageServers(std::function<base::Context()> until) : until_(std::move(until)) {}
  LanguageServers(const LanguageServers&) = delete;
  LanguageServers& operator=(const LanguageServers&) = delete;
  ~LanguageServers() { Join(); }

  // Null when the agent has none. Set while the agent is built, read after.
  const std::shared_ptr<lsp::Manager>& Manager() const { return manager_; }
  void SetManager(std::shared_ptr<lsp::Manager> manager) { manager_ = std::move(manager); }

  // At most once, in the background, with the start limit; nothing without
  // a manager.
  void Start();
  // Errors: "lsp manager unavailable", or the manager's.
  base::Result<void> Restart(const base::Context& ctx);
  // Waits for the start thread (its context ended first by the caller).
  void Join();

 private:
  const std::function<base::Context()> until_;
  std::shared_ptr<lsp::Manager> manager_;
  std::once_flag startOnce_;
  std::mutex startMu_;
  std::thread startThread_;  // guarded by startMu_
};

}  // namespace vorlan::agent
