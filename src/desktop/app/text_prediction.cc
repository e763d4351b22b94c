// Ghost-text prediction for the composer: one model request per qualifying
// draft, the answer kept under a fresh token until the front end reports
// it shown and then accepted or rejected; both reports go to analytics.
//
// The two tables keep kTextPredictionTableLimit entries each, the oldest
// dropped first: every pause in typing issues a token the front end may
// never report back, and each entry holds the transcript and the access
// token.
#include <openssl/rand.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "base/gostr.h"
#include "config/config.h"
#include "desktop/analytics/analytics.h"
#include "desktop/app/app.h"
#include "desktop/records/desktop_ops.h"
#include "desktop/app/envelope.h"

namespace vorlan::desktop::app {
namespace {

void dropToken(std::vector<std::string>& order, const std::string& token) {
  if (auto it = std::find(order.begin(), order.end(), token); it != order.end()) order.erase(it);
}

// Stores entry under token, dropping the oldest entries beyond the limit.
void keepBounded(std::map<std::string, desktopTextPredictionCandidate>& table, std::vector<std::string>& order,
                 const std::string& token, desktopTextPredictionCandidate entry) {
  dropToken(order, token);
  table[token] = std::move(entry);
  order.push_back(token);
  while (order.size() > kTextPredictionTableLimit) {
    table.erase(order.front());
    order.erase(order.begin());
  }
}

}  // namespace

base::Result<std::string> newTextPredictionToken() {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  unsigned char bytes[12];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return base::Fail("text prediction token: random source failed");
  std::string out = "tp_";
  for (unsigned char b : bytes) out.push_back(kAlphabet[b % 36]);
  return out;
}

DesktopTextPredictionResult App::GetTextPrediction(const std::string& prompt, const std::string& thread_id,
                                                   const std::string& mode_in) {
  const std::string text = base::TrimSpace(prompt);
  if (!textprediction::ShouldRequest(text)) return {};
  std::shared_ptr<config::Config> cfg;
  if (configFactory) cfg = configFactory();
  if (!cfg) {
    cfg = config::NewConfig();
    (void)cfg->Load();
  }
  ResolvedAuth auth = resolveAuthStatus(cfg, true);
  const std::string token = base::TrimSpace(auth.token);
  if (token.empty()) return {};

  std::string mode_text = base::TrimSpace(mode_in);
  const std::string thread = base::TrimSpace(thread_id);
  std::shared_ptr<desktopRunner> thread_runner;
  {
    std::shared_lock lock(desktopState.mu);
    std::shared_ptr<threadRuntime> rt;
    if (desktopState.runtimes) {
      auto find = [&](const std::string& id) -> std::shared_ptr<threadRuntime> {
        if (id.empty()) return nullptr;
        auto it = desktopState.runtimes->find(id);
        return it == desktopState.runtimes->end() ? nullptr : it->second;
      };
      rt = find(thread);
      if (!rt) rt = find(base::TrimSpace(desktopState.activeThreadID));
    }
    if (mode_text.empty()) mode_text = rt ? std::string(rt->profile.Mode) : std::string(desktopState.mode);
    if (rt) thread_runner = rt->runner;
  }
  std::string transcript;
  if (thread_runner) {
    auto snap = thread_runner->SnapshotConversation();
    transcript = textprediction::BuildContextTranscript(snap ? &*snap : nullptr);
  }

  textprediction::Request req;
  req.BaseText = text;
  req.ContextText = std::move(transcript);
  req.BaseURL = desktopInferenceBaseURL(cfg.get());
  req.APIKey = token;
  req.TeamID = base::TrimSpace(auth.status.TeamID);
  req.UserID = base::TrimSpace(auth.status.UserID);
  req.Version = std::string(kAppVersion);
  req.Mode = mode_text;

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), textPredictionLimit);
  auto raw = textPredictionExecute ? textPredictionExecute(ctx, req, textPredictionLimit)
                                   : textprediction::Execute(ctx, req, textPredictionLimit);
  cancel();
  if (!raw) return {};
  std::string suggestion = textprediction::Normalize(text, *raw);
  if (suggestion.empty()) return {};
  auto tok = newTextPredictionToken();
  if (!tok) return {};
  {
    std::unique_lock lock(desktopState.mu);
    keepBounded(textPredictionCandidates, textPredictionCandidateOrder, *tok, {req, suggestion, 0});
  }
  return {*tok, suggestion};
}

void App::ShowTextPrediction(const std::string& token_in, int64_t context_window_tokens) {
  const std::string token = base::TrimSpace(token_in);
  if (token.empty()) return;
  std::optional<desktopTextPredictionCandidate> entry;
  std::shared_ptr<DesktopTelemetryConsumer> consumer;
  {
    std::unique_lock lock(desktopState.mu);
    if (auto it = textPredictionCandidates.find(token); it != textPredictionCandidates.end()) {
      entry = std::move(it->second);
      textPredictionCandidates.erase(it);
      dropToken(textPredictionCandidateOrder, token);
      entry->ContextWindowTokens = context_window_tokens;
      keepBounded(textPredictionShown, textPredictionShownOrder, token, *entry);
    }
    consumer = telemetryConsumer;
  }
  if (!entry || !consumer) return;
  textprediction::TelemetryRecord rec;
  rec.Status = "shown";
  rec.Request = entry->Request;
  rec.Suggestion = entry->Suggestion;
  rec.ContextWindowTokens = context_window_tokens;
  consumer->CaptureTextPrediction(rec);
}

void App::ResolveTextPrediction(const std::string& token_in, bool accepted, const std::string& action) {
  const std::string token = base::TrimSpace(token_in);
  if (token.empty()) return;
  std::optional<desktopTextPredictionCandidate> entry;
  std::shared_ptr<DesktopTelemetryConsumer> consumer;
  {
    std::unique_lock lock(desktopState.mu);
    if (textPredictionCandidates.erase(token) > 0) dropToken(textPredictionCandidateOrder, token);
    if (auto it = textPredictionShown.find(token); it != textPredictionShown.end()) {
      entry = std::move(it->second);
      textPredictionShown.erase(it);
      dropToken(textPredictionShownOrder, token);
    }
    consumer = telemetryConsumer;
  }
  if (!entry || !consumer) return;
  textprediction::TelemetryRecord rec;
  rec.Status = accepted ? "accepted" : "rejected";
  rec.Request = entry->Request;
  rec.Suggestion = entry->Suggestion;
  rec.ContextWindowTokens = entry->ContextWindowTokens;
  rec.Action = base::TrimSpace(action);
  consumer->CaptureTextPrediction(rec);
}

}  // namespace vorlan::desktop::app
