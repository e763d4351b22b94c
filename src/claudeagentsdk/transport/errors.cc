/*
 * Builds the transport's errors and reads them back. The per-kind functions fill only the Failure
 * fields their kind uses and pass it to MakeError, which renders the text, attaches the Failure as
 * detail and links the causes. AsFailure gives callers that detail, so they can branch on the kind
 * instead of parsing the text.
 */
#include "claudeagentsdk/transport/errors.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace vorlan::claudeagentsdk::transport {

std::string FailureText(const Failure& f) {
  switch (f.Kind) {
    case FailureKind::kCLIConnection: return f.Message;
    case FailureKind::kCLINotFound:
      return f.CLIPath.empty() ? f.Message : fmt::format("{}: {}", f.Message, f.CLIPath);
    case FailureKind::kProcess: {
      std::string text = f.Message;
      // Tests for presence, not for a nonzero value, so an exit code of 0 would be printed too.
      // The stderr part is added independently of the code.
      if (f.ExitCode) text = fmt::format("{} (exit code: {})", text, *f.ExitCode);
      if (!f.Stderr.empty()) text = fmt::format("{}\nError output: {}", text, f.Stderr);
      return text;
    }
    case FailureKind::kCLIJSONDecode: {
      std::string_view line = f.Line;
      return fmt::format("Failed to decode JSON: {}...", line.substr(0, std::min<size_t>(line.size(), 100)));
    }
  }
  // Reached only if Kind holds a value outside the enum, since each kind returns above.
  return f.Message;
}

base::Error MakeError(Failure f, std::optional<base::Error> cause) {
  std::vector<base::Error> causes;
  if (f.OriginalError) causes.push_back(*f.OriginalError);
  if (cause) causes.push_back(*cause);
  // Rendered before the call below, because the order in which arguments are evaluated is not
  // fixed and f might already have been moved from.
  std::string text = FailureText(f);
  return base::Error::WithDetail(std::move(text), std::move(f), std::move(causes));
}

const Failure* AsFailure(const base::Error& err) { return err.Detail<Failure>(); }

base::Error CLIConnectionError(std::string message, std::optional<base::Error> cause) {
  Failure f;
  f.Kind = FailureKind::kCLIConnection;
  f.Message = std::move(message);
  return MakeError(std::move(f), std::move(cause));
}

base::Error CLINotFoundError(std::string message, std::string cli_path) {
  Failure f;
  f.Kind = FailureKind::kCLINotFound;
  f.Message = std::move(message);
  f.CLIPath = std::move(cli_path);
  return MakeError(std::move(f));
}

base::Error ProcessError(std::string message, std::optional<int> exit_code, std::string stderr_text) {
  Failure f;
  f.Kind = FailureKind::kProcess;
  f.Message = std::move(message);
  f.ExitCode = exit_code;
  f.Stderr = std::move(stderr_text);
  return MakeError(std::move(f));
}

base::Error CLIJSONDecodeError(std::string line, base::Error original) {
  Failure f;
  f.Kind = FailureKind::kCLIJSONDecode;
  f.Line = std::move(line);
  f.OriginalError = std::move(original);
  return MakeError(std::move(f));
}

}  // namespace vorlan::claudeagentsdk::transport
