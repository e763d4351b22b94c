/*
 * Hands one scripted answer to every Diagnostics call, under the mutex that also guards the record
 * of paths and the root. Starting always succeeds and starts nothing, and a new repo config is
 * dropped.
 */
#include "lsp/scripted_manager.h"

namespace vorlan::lsp {

void ScriptedManager::AnswerDiagnostics(base::Result<FileDiagnostics> answer) {
  std::lock_guard lock(mu_);
  answer_ = std::move(answer);
}

base::Result<void> ScriptedManager::Start(const base::Context&) { return base::Ok(); }

base::Result<void> ScriptedManager::EnsureStarted(const base::Context&) { return base::Ok(); }

void ScriptedManager::UpdateRepoConfig(RepoConfigPtr) {}

void ScriptedManager::UpdateRoot(std::string root) {
  std::lock_guard lock(mu_);
  root_ = std::move(root);
}

std::string ScriptedManager::Root() const {
  std::lock_guard lock(mu_);
  return root_;
}

base::Result<FileDiagnostics> ScriptedManager::Diagnostics(const base::Context& ctx, const std::string& path) {
  std::lock_guard lock(mu_);
  // Recorded before the answer is given, so a call scripted to fail leaves its path too, and
  // repeated paths are kept.
  paths_.push_back(path);
  if (ctx.Deadline()) sawDeadline_ = true;
  return answer_;
}

std::vector<std::string> ScriptedManager::DiagnosticsPaths() const {
  std::lock_guard lock(mu_);
  return paths_;
}

bool ScriptedManager::SawDeadline() const {
  std::lock_guard lock(mu_);
  return sawDeadline_;
}

}  // namespace vorlan::lsp
