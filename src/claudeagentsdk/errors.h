// The library's failure kinds. Each failure is a base::Error whose text is
// its kind's text and whose detail (AsSDKFailure) holds the kind and its
// fields. A match test compares kinds only: every kind matches
// kClaudeSDKError, and a CLINotFoundError also matches kCLIConnectionError.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace vorlan::claudeagentsdk {

enum class ErrorKind {
  kClaudeSDKError,
  kCLIConnectionError,
  kCLINotFoundError,
  kProcessError,
  kCLIJSONDecodeError,
  kMessageParseError,
};

struct SDKFailure {
  ErrorKind Kind = ErrorKind::kClaudeSDKError;
  std::string Message;
  std::string CLIPath;                       // CLINotFoundError
  std::optional<int> ExitCode;               // ProcessError
  std::string Stderr;                        // ProcessError
  std::string Line;                          // CLIJSONDecodeError
  std::optional<base::Error> OriginalError;  // CLIJSONDecodeError
  std::optional<base::Json> Data;            // MessageParseError
};

const SDKFailure* AsSDKFailure(const base::Error& err);
// True when err (or what it wraps) is of a kind that matches target.
bool IsKind(const base::Error& err, ErrorKind target);

base::Error ClaudeSDKError(std::string message);
base::Error CLIConnectionError(std::string message);
base::Error CLINotFoundError(std::string message, std::string cli_path);
base::Error ProcessError(std::string message, std::optional<int> exit_code, std::string stderr_text);
base::Error CLIJSONDecodeError(std::string line, base::Error original);
base::Error MessageParseError(std::string message, std::optional<base::Json> data);

// The transport's failures as the library's kinds; anything else unchanged.
base::Error mapInternalTransportError(const base::Error& err);
template <typename T>
base::Result<T> mapResult(base::Result<T> r) {
  if (r) return r;
  return base::Fail(mapInternalTransportError(r.error()));
}

}  // namespace vorlan::claudeagentsdk
