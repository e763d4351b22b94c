// Private to the environment operations (cloud_env_*.cc).
#pragma once

#include <mutex>
#include <string>

#include "base/error.h"
#include "desktop/cloudenv/cloudenv.h"

namespace vorlan::desktop::app {

// Held across every read-change-write of a repository's defaults.json by
// the environment operations (one lock for the process: the file belongs
// to the repository, not to a workspace). A leaf lock.
std::mutex& environmentDefaultsMu();

// The default-environment record that names the canonical default, with
// remote_error set to the given text.
DesktopEnvironmentDefaultResult desktopEnvironmentDefaultResult(const desktopEnvironmentContext& ctx,
                                                                const std::string& remote_error);

template <class R>
base::Result<R> CloudEnvironments::emitResult(const char* op, base::Result<R> r) {
  if (r) {
    host_.callResult(op, ToJSON(*r), nullptr);
  } else {
    host_.callResult(op, base::OrderedJson(nullptr), &r.error());
  }
  return r;
}

inline base::Result<void> CloudEnvironments::emitResult(const char* op, base::Result<void> r) {
  host_.callResult(op, base::OrderedJson(nullptr), r ? nullptr : &r.error());
  return r;
}

}  // namespace vorlan::desktop::app
