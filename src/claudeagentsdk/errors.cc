/*
 * Builds the library's errors and reads them back. Each public constructor fills an SDKFailure
 * with the fields of its kind and passes it to make, which derives the text and attaches the
 * record as the error's detail. AsSDKFailure and IsKind work from that detail, never from the
 * text. Transport failures enter through mapInternalTransportError, which calls the same
 * constructors.
 */
#include "claudeagentsdk/errors.h"

#include <fmt/format.h>

#include "claudeagentsdk/transport/errors.h"

namespace vorlan::claudeagentsdk {

namespace {

// Borrows the transport's wording by copying the fields into a transport::Failure, so both layers
// print a failure alike.
std::string failureText(const SDKFailure& f) {
  transport::Failure t;
  t.Message = f.Message;
  t.CLIPath = f.CLIPath;
  t.ExitCode = f.ExitCode;
  t.Stderr = f.Stderr;
  t.Line = f.Line;
  switch (f.Kind) {
    case ErrorKind::kCLINotFoundError: t.Kind = transport::FailureKind::kCLINotFound; break;
    case ErrorKind::kProcessError: t.Kind = transport::FailureKind::kProcess; break;
    case ErrorKind::kCLIJSONDecodeError: t.Kind = transport::FailureKind::kCLIJSONDecode; break;
    // The remaining kinds have no extra fields to show, so the message is the whole text.
    default: return f.Message;
  }
  return transport::FailureText(t);
}

base::Error make(SDKFailure f) {
  std::vector<base::Error> causes;
  // Copied, since f is moved below: the original error ends up both in the detail and among the
  // causes.
  if (f.OriginalError) causes.push_back(*f.OriginalError);
  std::string text = failureText(f);
  return base::Error::WithDetail(std::move(text), std::move(f), std::move(causes));
}

}  // namespace

const SDKFailure* AsSDKFailure(const base::Error& err) { return err.Detail<SDKFailure>(); }

bool IsKind(const base::Error& err, ErrorKind target) {
  const SDKFailure* f = AsSDKFailure(err);
  if (f == nullptr) return false;
  if (target == ErrorKind::kClaudeSDKError || f->Kind == target) return true;
  // One way only: a not-found error is a connection error, but a connection error does not match
  // kCLINotFoundError.
  return target == ErrorKind::kCLIConnectionError && f->Kind == ErrorKind::kCLINotFoundError;
}

base::Error ClaudeSDKError(std::string message) {
  SDKFailure f;
  f.Message = std::move(message);
  return make(std::move(f));
}

base::Error CLIConnectionError(std::string message) {
  SDKFailure f;
  f.Kind = ErrorKind::kCLIConnectionError;
  f.Message = std::move(message);
  return make(std::move(f));
}

base::Error CLINotFoundError(std::string message, std::string cli_path) {
  SDKFailure f;
  f.Kind = ErrorKind::kCLINotFoundError;
  f.Message = std::move(message);
  f.CLIPath = std::move(cli_path);
  return make(std::move(f));
}

base::Error ProcessError(std::string message, std::optional<int> exit_code, std::string stderr_text) {
  SDKFailure f;
  f.Kind = ErrorKind::kProcessError;
  f.Message = std::move(message);
  f.ExitCode = exit_code;
  f.Stderr = std::move(stderr_text);
  return make(std::move(f));
}

base::Error CLIJSONDecodeError(std::string line, base::Error original) {
  SDKFailure f;
  f.Kind = ErrorKind::kCLIJSONDecodeError;
  // Message stays empty here; the text is built from Line.
  f.Line = std::move(line);
  f.OriginalError = std::move(original);
  return make(std::move(f));
}

base::Error MessageParseError(std::string message, std::optional<base::Json> data) {
  SDKFailure f;
  f.Kind = ErrorKind::kMessageParseError;
  f.Message = std::move(message);
  f.Data = std::move(data);
  return make(std::move(f));
}

base::Error mapInternalTransportError(const base::Error& err) {
  const transport::Failure* t = transport::AsFailure(err);
  if (t == nullptr) return err;
  switch (t->Kind) {
    case transport::FailureKind::kCLINotFound:
      return CLINotFoundError(t->Message.empty() ? "Claude Code not found" : t->Message, t->CLIPath);
    case transport::FailureKind::kCLIConnection: return CLIConnectionError(t->Message);
    case transport::FailureKind::kProcess: return ProcessError(t->Message, t->ExitCode, t->Stderr);
    case transport::FailureKind::kCLIJSONDecode:
      // The constructor needs an original error, so an absent one becomes an error with empty
      // text.
      return CLIJSONDecodeError(t->Line, t->OriginalError.value_or(base::Error("")));
  }
  return err;
}

}  // namespace vorlan::claudeagentsdk
