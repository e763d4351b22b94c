// Ghost-text prediction for the composer: one model request per qualifying
// draft, the answer kept under a fresh token until the front end reports
// it shown and then accepted or rejected; both reports go to analytics (text_prediction.h).

#include <algorithm>
#include <mutex>

#include "base/gostr.h"
#include "base/random.h"
#include "config/config.h"
#include "desktop/analytics/analytics.h"
#include "desktop/app/text_prediction.h"
#include "desktop/records/desktop_ops.h"
#include "desktop/app/envelope.h"
#include "textprediction/textprediction.h"

namespace vorlan::desktop::app {
namespace {

// Turns a draft into a suggestion and follows it through two bounded tables. GetTextPrediction
// checks the draft and the sign-in, adds the conversation so far, makes the request and files the
// answer under a new token. ShowTextPrediction moves that entry from the candidates to the shown
// table, and ResolveTextPrediction takes it out. Each of these two reports to telemetry only when
// it found the entry, so a repeated or unknown token reports nothing. Each table has a list of its
// tokens, oldest first, and the two must change together under mu_.
void dropToken(std::vector<std::string>& order, const std::string& token) {
  if (auto it = std::find(order.begin(), order.end(), token); it != order.end()) order.erase(it);
}

// Stores entry under token, dropping the oldest entries beyond the limit.
void keepBounded(std::map<std::string, desktopTextPredictionCandidate>& table, std::vector<std::string>& order,
                 const std::string& token, desktopTextPredictionCandidate entry) {
  // Storing a token again moves it to the newest place. Left in the list twice, its older place
  // would later evict the live entry.
  dropToken(order, token);
  table[token] = std::move(entry);
  order.push_back(token);
  while (order.size() > kTextPredictionTableLimit) {
    // The table goes first, because the key is a reference into the list that the next line
    // erases.
    table.erase(order.front());
    order.erase(order.begin());
  }
}

}  // namespace

base::Result<std::string> newTextPredictionToken() {
  auto token = base::RandomToken(12, base::kBase36);
  if (!token) return base::Fail("text prediction token: {}", token.error().Message());
  return "tp_" + *token;
}

TextPredictions::TextPredictions(TextPredictionHost host) : host_(std::move(host)) {}

DesktopTextPredictionResult TextPredictions::GetTextPrediction(const std::string& prompt, const std::string& thread_id,
                                                               const std::string& mode_in) {
  const std::string text = base::TrimSpace(prompt);
  // The cheap test comes first, so a draft that does not qualify costs no config load, sign-in or
  // request.
  if (!textprediction::ShouldRequest(text)) return {};
  std::shared_ptr<config::Config> cfg = host_.config();
  auto [status, access_token] = host_.signIn(cfg);
  const std::string token = base::TrimSpace(access_token);
  if (token.empty()) return {};

  std::string mode_text = base::TrimSpace(mode_in);
  TextPredictionHost::Run run = host_.run(base::TrimSpace(thread_id));
  // A mode given by the caller wins; a blank one falls back to the run's.
  if (mode_text.empty()) mode_text = run.mode;
  std::shared_ptr<desktopRunner> thread_runner = std::move(run.runner);
  std::string transcript;
  if (thread_runner) {
    auto snap = thread_runner->SnapshotConversation();
    // A runner without a snapshot passes null here, and without a runner the transcript stays
    // empty.
    transcript = textprediction::BuildContextTranscript(snap ? &*snap : nullptr);
  }

  textprediction::Request req;
  req.BaseText = text;
  req.ContextText = std::move(transcript);
  req.BaseURL = host_.inferenceBaseURL(cfg.get());
  req.APIKey = token;
  req.TeamID = base::TrimSpace(status.TeamID);
  req.UserID = base::TrimSpace(status.UserID);
  req.Version = std::string(kAppVersion);
  req.Mode = mode_text;

  // The same limit is set as the context's deadline and handed to the request as an argument.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  auto raw = execute ? execute(ctx, req, limit) : textprediction::Execute(ctx, req, limit);
  // Called before the result is looked at, so the context is released on success and failure
  // alike.
  cancel();
  if (!raw) return {};
  std::string suggestion = textprediction::Normalize(text, *raw);
  // Nothing is stored and no token is made when normalizing leaves no text to suggest.
  if (suggestion.empty()) return {};
  auto tok = newTextPredictionToken();
  if (!tok) return {};
  {
    std::lock_guard lock(mu_);
    // The 0 is the context window size, which is not known until the suggestion is shown.
    keepBounded(candidates_, candidateOrder_, *tok, {req, suggestion, 0});
  }
  return {*tok, suggestion};
}

void TextPredictions::ShowTextPrediction(const std::string& token_in, int64_t context_window_tokens) {
  const std::string token = base::TrimSpace(token_in);
  if (token.empty()) return;
  std::optional<desktopTextPredictionCandidate> entry;
  {
    // Both tables change under one lock, so a concurrent resolve finds the token in one of them
    // and not in neither.
    std::lock_guard lock(mu_);
    if (auto it = candidates_.find(token); it != candidates_.end()) {
      entry = std::move(it->second);
      candidates_.erase(it);
      dropToken(candidateOrder_, token);
      entry->ContextWindowTokens = context_window_tokens;
      // Stored as a copy, since entry is still needed for the report after the lock is released.
      // The move happens even when there is no telemetry consumer.
      keepBounded(shown_, shownOrder_, token, *entry);
    }
  }
  std::shared_ptr<DesktopTelemetryConsumer> consumer = entry ? host_.telemetry() : nullptr;
  if (!entry || !consumer) return;
  textprediction::TelemetryRecord rec;
  rec.Status = "shown";
  rec.Request = entry->Request;
  rec.Suggestion = entry->Suggestion;
  rec.ContextWindowTokens = context_window_tokens;
  consumer->CaptureTextPrediction(rec);
}

void TextPredictions::ResolveTextPrediction(const std::string& token_in, bool accepted, const std::string& action) {
  const std::string token = base::TrimSpace(token_in);
  if (token.empty()) return;
  std::optional<desktopTextPredictionCandidate> entry;
  {
    std::lock_guard lock(mu_);
    // A suggestion resolved before it was shown is dropped without a report: entry is filled from
    // the shown table only.
    if (candidates_.erase(token) > 0) dropToken(candidateOrder_, token);
    if (auto it = shown_.find(token); it != shown_.end()) {
      entry = std::move(it->second);
      shown_.erase(it);
      dropToken(shownOrder_, token);
    }
  }
  std::shared_ptr<DesktopTelemetryConsumer> consumer = entry ? host_.telemetry() : nullptr;
  if (!entry || !consumer) return;
  textprediction::TelemetryRecord rec;
  rec.Status = accepted ? "accepted" : "rejected";
  rec.Request = entry->Request;
  rec.Suggestion = entry->Suggestion;
  // The size saved when the suggestion was shown, as this call is not given one.
  rec.ContextWindowTokens = entry->ContextWindowTokens;
  rec.Action = base::TrimSpace(action);
  consumer->CaptureTextPrediction(rec);
}

TextPredictions::Tables TextPredictions::Snapshot() {
  // One lock covers both copies, so a token in the middle of its move cannot appear in both or be
  // missing.
  std::lock_guard lock(mu_);
  return {candidates_, shown_};
}

}  // namespace vorlan::desktop::app
