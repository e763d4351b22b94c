#include "base/gostr.h"
#include "textprediction/textprediction.h"

namespace vorlan::textprediction {

// The draft, the suggestion, the conversation and the user's final text
// carry code, secrets and personal data, and the analytics service takes
// free-form properties: only their sizes leave the machine.
std::map<std::string, TelemetryRecord::Value> TelemetryRecord::Properties() const {
  std::map<std::string, Value> p;
  p["status"] = base::TrimSpace(Status);
  p["mode"] = base::TrimSpace(Request.Mode);
  p["suggestion_model"] = std::string(kSuggestionModel);
  p["draft_chars"] = static_cast<int64_t>(Request.BaseText.size());
  p["suggestion_chars"] = static_cast<int64_t>(Suggestion.size());
  p["context_window_chars"] = static_cast<int64_t>(Request.ContextText.size());
  if (ContextWindowTokens > 0) p["context_window_tokens"] = ContextWindowTokens;
  return p;
}

}  // namespace vorlan::textprediction
