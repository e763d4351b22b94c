// Session title, snapshots, terminal pass-through and the small controls of
// the record.
#include "agent/agent.h"
#include "agent/session_title.h"
#include "base/gostr.h"

namespace vorlan::agent {

std::string Agent::SessionTitle() {
  std::lock_guard lock(sessionTitleMu);
  return sessionTitle;
}

void Agent::SetSessionTitle(const std::string& title) { setSessionTitle(base::TrimSpace(title)); }

void Agent::setSessionTitle(const std::string& title) {
  {
    std::lock_guard lock(sessionTitleMu);
    sessionTitle = title;
  }
  // Announced outside the lock so a listener may read the title back.
  if (auto bus = EventBus()) bus->EmitSessionTitleUpdated(base::Context::Background(), title);
}

}  // namespace vorlan::agent
