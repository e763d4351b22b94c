// Test access to the working roots as stored, set without what follows a
// change. Only tests include this.
#pragma once

#include <string>

#include "agent/workspace_roots.h"

namespace vorlan::agent {

struct WorkspaceRootsTestAccess {
  static std::string& root(WorkspaceRoots& r) { return r.root_; }
  static std::string& projectRoot(WorkspaceRoots& r) { return r.projectRoot_; }
};

}  // namespace vorlan::agent
