// What the desktop-control tools share with the engine: the error a tool
// returns when the system refuses it a permission (screen recording).
//
// The error travels as a base::Error like any other; PermissionDeniedError
// rides inside it and is found again with From, also when the error was
// wrapped by further context on its way up.
//
// Threads: none. Pure values, safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace vorlan::computeruse {

// Matches (with Is) every error made by PermissionDeniedError::ToError.
extern const base::Error kPermissionDenied;

struct PermissionDeniedError {
  std::string ToolName;        // "os_screenshot_desktop"
  std::string PermissionType;  // "screen_recording"
  std::optional<base::Error> Cause;

  // "<tool>: <permission> permission denied", then ": <cause>" when there
  // is one.
  std::string Error() const;
  base::Error ToError() const;
  // The record carried by err or by an error it wraps; nullopt otherwise.
  static std::optional<PermissionDeniedError> From(const base::Error& err);
};

bool IsPermissionDenied(const base::Error& err);

}  // namespace vorlan::computeruse
