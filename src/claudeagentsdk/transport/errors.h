// The transport's failure kinds. Each is a base::Error whose text is the
// kind's text and whose detail (Error::Detail<Failure>()) holds the kind and
// its fields; the client maps them onto its own kinds.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace vorlan::claudeagentsdk::transport {

enum class FailureKind { kCLIConnection, kCLINotFound, kProcess, kCLIJSONDecode };

struct Failure {
  FailureKind Kind = FailureKind::kCLIConnection;
  std::string Message;               // every kind but kCLIJSONDecode
  std::string CLIPath;               // kCLINotFound
  std::optional<int> ExitCode;       // kProcess
  std::string Stderr;                // kProcess
  std::string Line;                  // kCLIJSONDecode
  std::optional<base::Error> OriginalError;  // kCLIJSONDecode
};

// The text of a failure as its kind prints it.
std::string FailureText(const Failure& f);
// The error carrying f; a decode failure wraps its original error, and any
// cause given is kept in the chain (a start failure's system error).
base::Error MakeError(Failure f, std::optional<base::Error> cause = std::nullopt);
const Failure* AsFailure(const base::Error& err);

base::Error CLIConnectionError(std::string message,
                               std::optional<base::Error> cause = std::nullopt);
base::Error CLINotFoundError(std::string message, std::string cli_path);
base::Error ProcessError(std::string message, std::optional<int> exit_code, std::string stderr_text);
base::Error CLIJSONDecodeError(std::string line, base::Error original);

}  // namespace vorlan::claudeagentsdk::transport
