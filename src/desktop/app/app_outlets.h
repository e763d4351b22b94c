// What the parts of the application use to reach the window and the log:
// the window's emitters and logger (window_outlets.h), which copy the shell
// under the desktop state's lock and call it after letting the lock go, so
// a part never calls them while it holds that lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vorlan::desktop::app {

struct AppOutlets {
  // One window event; skipped for a blank name, before the shell is
  // attached and once quitting.
  std::function<void(const std::string& name, const base::OrderedJson& payload)> emitEvent;
  // "shell:call-result" of op; err set on failure.
  std::function<void(const std::string& op, const base::OrderedJson& result,
                     const base::Error* err)>
      emitCallResult;
  // Whether a call result emitted now reaches a window: a large result is
  // built only then.
  std::function<bool()> callResultsHeard;
  // "warn" and "error" log at those levels, anything else at info.
  std::function<void(std::string_view level, const std::string& message)> log;
};

}  // namespace vorlan::desktop::app
