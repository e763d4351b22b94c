// The per-workspace language-server manager, as the agent, the file tools
// and the desktop see it.
//
// This build has no language-server client yet: NewManager gives a
// RecordingManager, which starts no server and notes each call it gets, in
// order, so the agent's use of it can be checked. It answers as a manager
// with no configured server does: EnsureStarted succeeds and Diagnostics
// fails with "no LSP server configured for <path>". The real manager
// replaces it behind the same interface.
//
// Threads: a Manager is shared by the agent, its tools and the desktop; every
// member is safe to call from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "repoconfig/repoconfig.h"

namespace vorlan::lsp {

using RepoConfigPtr = std::shared_ptr<const repoconfig::Config>;

// What the servers reported for one file: their diagnostics (protocol
// records, 0-based positions), the document version they are for, and
// whether any server answered for the file at all.
struct FileDiagnostics {
  std::vector<base::Json> diagnostics;
  int64_t version = 0;
  bool available = false;
};

class Manager {
 public:
  virtual ~Manager();
  // Stops running clients and recomputes the servers to use.
  virtual base::Result<void> Start(const base::Context& ctx) = 0;
  // Start, only when no server state and no client exist yet.
  virtual base::Result<void> EnsureStarted(const base::Context& ctx) = 0;
  // Swaps the repository configuration (and with it the idle timeout).
  virtual void UpdateRepoConfig(RepoConfigPtr config) = 0;
  // Stops every running server and takes the new root.
  virtual void UpdateRoot(std::string root) = 0;
  virtual std::string Root() const = 0;
  // Opens path in every matching server (or refreshes it), waits for their
  // diagnostics until ctx ends, and reports them. The base answers that no
  // server handles the file (NoServerFor).
  virtual base::Result<FileDiagnostics> Diagnostics(const base::Context& ctx, const std::string& path);
};

class RecordingManager final : public Manager {
 public:
  RecordingManager(std::string root, RepoConfigPtr config);

  base::Result<void> Start(const base::Context& ctx) override;
  base::Result<void> EnsureStarted(const base::Context& ctx) override;
  void UpdateRepoConfig(RepoConfigPtr config) override;
  void UpdateRoot(std::string root) override;
  std::string Root() const override;
  base::Result<FileDiagnostics> Diagnostics(const base::Context& ctx, const std::string& path) override;

  RepoConfigPtr RepoConfig() const;
  // "Start", "EnsureStarted", "UpdateRepoConfig", "UpdateRoot <root>",
  // "Diagnostics <path>".
  std::vector<std::string> Calls() const;

 private:
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::string root_;
  RepoConfigPtr config_;
  std::vector<std::string> calls_;
};

// The failure of Diagnostics for a file no configured server handles.
base::Result<FileDiagnostics> NoServerFor(const std::string& path);

// The manager for root and the resolved repository configuration (absent
// when none resolved).
std::shared_ptr<Manager> NewManager(std::string root, RepoConfigPtr config);

}  // namespace vorlan::lsp
