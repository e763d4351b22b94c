// Test access to the session persistence's seams: the scripted compaction,
// the compact endpoint's switch and route, and whether a run holds the run
// guard.
// Only tests include this.
#pragma once

#include <mutex>
#include <utility>

#include "agent/persistence.h"

namespace vorlan::agent {

struct SessionPersistenceTestAccess {
  // Null: compactContext.
  static auto& compactContextOverride(SessionPersistence& p) { return p.compactContextOverride_; }
  static bool& enableResponseCompact(SessionPersistence& p) { return p.enableResponseCompact_; }
  static base::Result<std::string> url(const SessionPersistence& p) { return p.responsesCompactURL(); }
  static base::Result<http::transport::Headers> headers(const SessionPersistence& p, const base::Context& ctx) {
    return p.responsesCompactHeaders(ctx);
  }
  static bool inRun(const SessionPersistence& p) {
    std::lock_guard lock(p.guardState_->mu);
    return p.guardState_->runs > 0;
  }
};

}  // namespace vorlan::agent
