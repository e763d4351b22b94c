// A Manager whose answers a test scripts: the Diagnostics answer (or
// failure), and a record of the paths asked about and whether the contexts
// carried deadlines.
//
// Threads: every member is safe from any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lsp/lsp.h"

namespace vorlan::lsp {

class ScriptedManager final : public Manager {
 public:
  void AnswerDiagnostics(base::Result<FileDiagnostics> answer);

  base::Result<void> Start(const base::Context& ctx) override;
  base::Result<void> EnsureStarted(const base::Context& ctx) override;
  void UpdateRepoConfig(RepoConfigPtr config) override;
  void UpdateRoot(std::string root) override;
  std::string Root() const override;
  base::Result<FileDiagnostics> Diagnostics(const base::Context& ctx, const std::string& path) override;

  std::vector<std::string> DiagnosticsPaths() const;
  // True when any call's context had a deadline.
  bool SawDeadline() const;

 private:
  mutable std::mutex mu_;
  // Guarded by mu_.
  base::Result<FileDiagnostics> answer_ = FileDiagnostics{{}, 0, true};
  std::vector<std::string> paths_;
  bool sawDeadline_ = false;
  std::string root_;
};

}  // namespace vorlan::lsp
