// The language servers' background start (agent/language_servers.h).
#include "agent/language_servers.h"

namespace vorlan::agent {

void LanguageServers::Start() {
  std::shared_ptr<lsp::Manager> manager = manager_;
  if (!manager) return;
  std::call_once(startOnce_, [&] {
    std::lock_guard lock(startMu_);
    startThread_ = std::thread([manager, closed = until_()] {
      auto [ctx, cancel] = base::WithTimeout(closed, kLSPStartLimit);
      // The servers start too, so the first read or edit finds them up.
      (void)manager->StartServers(ctx);
      cancel();
    });
  });
}

base::Result<void> LanguageServers::Restart(const base::Context& ctx) {
  if (!manager_) return base::Fail("lsp manager unavailable");
  return manager_->Start(ctx);
}

void LanguageServers::Join() {
  std::thread start;
  {
    std::lock_guard lock(startMu_);
    start = std::move(startThread_);
  }
  if (start.joinable()) start.join();
}

}  // namespace vorlan::agent
