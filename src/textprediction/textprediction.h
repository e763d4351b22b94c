// Ghost text: an inline continuation of the message the user is typing.
//
// The desktop asks ShouldRequest about the draft, builds a Request with the
// thread's transcript (BuildContextTranscript), calls Execute under its
// deadline, passes the raw answer through Normalize (which vetoes answers
// that sound like the assistant) and Remaining, and reports what became of
// the suggestion through a TelemetryRecord's Properties.
//
// Threads: the package keeps no state; every function works on its
// arguments alone and Execute builds its own client per call, so any number
// of predictions may run at once from any threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "agent/window/window_save_payload.h"
#include "base/context.h"
#include "base/error.h"

namespace vorlan::textprediction {

inline constexpr std::string_view kSuggestionModel = "gemini-3.1-flash-lite-preview";
inline constexpr int kMaxOutputTokens = 48;
inline constexpr double kTemperature = 0.2;
inline constexpr std::chrono::seconds kRequestTimeout{8};
// The transcript keeps whole messages, newest first, within this many bytes
// (more only when the newest alone is longer).
inline constexpr size_t kMaxContextBytes = 16000;
inline constexpr size_t kMaxSuggestionRunes = 160;
inline constexpr size_t kMaxSuggestionLines = 2;

struct Request {
  std::string BaseText;     // the unsent draft
  std::string ContextText;  // from BuildContextTranscript
  std::string BaseURL;      // the inference gateway
  std::string APIKey;
  std::string TeamID;   // may be empty
  std::string UserID;   // may be empty
  std::string Version;  // the client version in the user-agent text
  std::string Mode;     // the thread's agent mode, sent as a tag
};

// The analytics report about one prediction ("desktop_text_prediction").
struct TelemetryRecord {
  std::string Status;  // "shown", "accepted", "rejected"
  textprediction::Request Request;
  std::string Suggestion;
  int64_t ContextWindowTokens = 0;  // 0: unknown
  std::string Action;               // the final text the user ended with

  using Value = std::variant<std::string, int64_t>;
  // Sizes and labels only: the draft, the suggestion, the conversation and
  // the user's final text are never sent to analytics.
  std::map<std::string, Value> Properties() const;
};

bool ShouldRequest(std::string_view draft);

// "User:\n..." / "Assistant:\n..." blocks of the window's messages joined by
// blank lines, oldest dropped to stay within kMaxContextBytes. Null or an
// empty window gives "".
std::string BuildContextTranscript(const agent::WindowSavePayload* snapshot);

std::string BuildPrompt(const Request& req);
// The system text of the request.
const std::string& Instructions();

// One non-streamed request; the raw output text. A blank draft gives "" and
// no request. Errors: "text prediction inference base URL not configured",
// "text prediction API key not configured", or the client's own (network,
// status, the deadline passing).
base::Result<std::string> Execute(const base::Context& ctx, const Request& req,
                                  base::Duration timeout = kRequestTimeout);

// The cleaned suggestion, or "" when there is none worth offering.
std::string Normalize(std::string_view draft, std::string_view raw);
// The part of suggestion not yet typed since the request, or "".
std::string Remaining(std::string_view current, std::string_view atRequest, std::string_view suggestion);

// Exposed for tests.
bool isLikelyUserMessageContinuation(std::string_view draft, std::string_view suggestion);
bool hasPlausibleBoundary(std::string_view draft, std::string_view suggestion);

}  // namespace vorlan::textprediction
