// Failed model calls made readable, and the detectors that say which
// failures a caller can recover from.
//
// formatOpenAIError rewrites a provider error into one text: the request line,
// the provider's sentence without an OpenAI-compatible proxy's prefixes, and
// the stack of the code that asked; cancellation and deadline errors pass
// through untouched so callers can still recognise them. The detectors look
// at the error's text and, for an API error of the Responses client, at its
// raw JSON body and response body.
//
// Threads: every function is pure and safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "responses/responses.h"

namespace vorlan::agent {

inline constexpr std::string_view kVorlanRequestIDLabel = "vorlan-request-id";

std::optional<base::Error> formatOpenAIError(const std::optional<base::Error>& err);
std::optional<base::Error> formatOpenAIErrorWithRequestID(const std::optional<base::Error>& err,
                                                          std::string_view request_id);
std::optional<base::Error> appendVorlanRequestIDToError(const std::optional<base::Error>& err,
                                                        std::string_view request_id);

// "Stack trace:\n" and, per frame, "  <function>\n    <file>:<line>\n"; the
// first frame is skip frames above the caller of captureCallerStack. At most
// 20 frames; C-runtime frames and the capture's own are left out. Without
// debug information a frame names its module and offset instead of a file.
std::string captureCallerStack(int skip);

// A formatted error's text split at the block captureCallerStack wrote:
// the text without it (what follows the block, such as the request id,
// kept), and the block itself ("" when there is none).
struct StackSplit {
  std::string message;
  std::string stack;
};
StackSplit splitCallerStack(std::string_view text);

struct Cleaned {
  std::string text;
  bool cleaned = false;
};
Cleaned cleanLiteLLMMessage(std::string_view message);
Cleaned cleanLiteLLMErrorBody(std::string_view body);
Cleaned cleanLiteLLMErrorFromString(std::string_view text);

struct JSONSplit {
  std::string prefix;
  std::string json;
  bool found = false;
};
JSONSplit splitJSONMessage(std::string_view s);

// What follows the header block of the API error's response dump.
std::string extractResponseBody(const responses::APIError* api);

bool isPreviousResponseStateExpiredError(const std::optional<base::Error>& err);
bool isUnsupportedPreviousResponseIDError(const std::optional<base::Error>& err);
bool isAnthropicToolUseResultMismatchError(const std::optional<base::Error>& err);
bool isStatefulToolReplayMismatchError(const std::optional<base::Error>& err);
bool isInvalidEncryptedContentError(const std::optional<base::Error>& err);

struct FoundCallID {
  std::string call_id;
  bool found = false;
};
FoundCallID missingToolOutputCallID(const std::optional<base::Error>& err);
FoundCallID missingToolCallForOutputCallID(const std::optional<base::Error>& err);

// text is already lower case.
bool containsEncryptedContentError(std::string_view text);

// The raw JSON behind an error that carries one (a stream failure), or
// nullopt when the error carries none.
std::optional<std::string> errorRaw(const base::Error& err);

}  // namespace vorlan::agent
