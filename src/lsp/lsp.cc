#include "lsp/lsp.h"

#include <fmt/format.h>

namespace vorlan::lsp {

Manager::~Manager() = default;

base::Result<FileDiagnostics> Manager::Diagnostics(const base::Context&, const std::string& path) {
  return NoServerFor(path);
}

base::Result<FileDiagnostics> NoServerFor(const std::string& path) {
  return base::Fail(base::Error(fmt::format("no LSP server configured for {}", path)));
}

RecordingManager::RecordingManager(std::string root, RepoConfigPtr config)
    : root_(std::move(root)), config_(std::move(config)) {}

base::Result<void> RecordingManager::Start(const base::Context&) {
  std::lock_guard lock(mu_);
  calls_.emplace_back("Start");
  return base::Ok();
}

base::Result<void> RecordingManager::EnsureStarted(const base::Context&) {
  std::lock_guard lock(mu_);
  calls_.emplace_back("EnsureStarted");
  return base::Ok();
}

void RecordingManager::UpdateRepoConfig(RepoConfigPtr config) {
  std::lock_guard lock(mu_);
  config_ = std::move(config);
  calls_.emplace_back("UpdateRepoConfig");
}

void RecordingManager::UpdateRoot(std::string root) {
  std::lock_guard lock(mu_);
  calls_.push_back("UpdateRoot " + root);
  root_ = std::move(root);
}

std::string RecordingManager::Root() const {
  std::lock_guard lock(mu_);
  return root_;
}

base::Result<FileDiagnostics> RecordingManager::Diagnostics(const base::Context&, const std::string& path) {
  std::lock_guard lock(mu_);
  calls_.push_back("Diagnostics " + path);
  return NoServerFor(path);
}

RepoConfigPtr RecordingManager::RepoConfig() const {
  std::lock_guard lock(mu_);
  return config_;
}

std::vector<std::string> RecordingManager::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::shared_ptr<Manager> NewManager(std::string root, RepoConfigPtr config) {
  return std::make_shared<RecordingManager>(std::move(root), std::move(config));
}

}  // namespace vorlan::lsp
