// Ghost-text prediction for the composer: one model request per qualifying
// draft, the answer kept under a fresh token until the front end reports
// it shown and then accepted or rejected; both reports go to analytics.
//
// The two tables keep kTextPredictionTableLimit entries each, the oldest
// dropped first: every pause in typing issues a token the front end may
// never report back, and each entry holds the transcript and the access
// token.
//
// Locks: mu_ guards the two tables and is a leaf: the model request, the
// host's look-ups and the analytics capture run outside it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "desktop/bridge/runner.h"
#include "desktop/records/desktop_ops.h"
#include "desktop/records/records.h"

namespace vorlan::config {
class Config;
}

namespace vorlan::desktop::app {

class DesktopTelemetryConsumer;

// What the predictions need of the application.
struct TextPredictionHost {
  // The user's configuration, loaded afresh.
  std::function<std::shared_ptr<config::Config>()> config;
  // The sign-in's status and access token for cfg, refreshed when due.
  std::function<std::pair<DesktopAuthStatus, std::string>(std::shared_ptr<config::Config> cfg)> signIn;
  // The run a draft belongs to: the named thread's runtime, else the active
  // thread's; its mode (the application's when there is none) and runner.
  struct Run {
    std::string mode;
    std::shared_ptr<desktopRunner> runner;
  };
  std::function<Run(const std::string& thread_id)> run;
  // The analytics consumer, or none.
  std::function<std::shared_ptr<DesktopTelemetryConsumer>()> telemetry;
  std::function<std::string(const config::Config*)> inferenceBaseURL;
};

class TextPredictions {
 public:
  explicit TextPredictions(TextPredictionHost host);

  // Never fails: every failure is the empty result.
  DesktopTextPredictionResult GetTextPrediction(const std::string& prompt, const std::string& thread_id,
                                                const std::string& mode);
  void ShowTextPrediction(const std::string& token, int64_t context_window_tokens);
  void ResolveTextPrediction(const std::string& token, bool accepted, const std::string& action);

  // The two tables as they are now, by token (for tests).
  struct Tables {
    std::map<std::string, desktopTextPredictionCandidate> candidates;
    std::map<std::string, desktopTextPredictionCandidate> shown;
  };
  Tables Snapshot();

  // Seam: the prediction request (textprediction::Execute when unset), and
  // its time limit.
  std::function<base::Result<std::string>(const base::Context&, const textprediction::Request&, base::Duration)>
      execute;
  base::Duration limit = std::chrono::seconds(8);

 private:
  const TextPredictionHost host_;

  std::mutex mu_;
  // Suggestions handed out and not yet shown, and shown and not yet
  // resolved, by token; each keeps its newest kTextPredictionTableLimit.
  std::map<std::string, desktopTextPredictionCandidate> candidates_;
  std::map<std::string, desktopTextPredictionCandidate> shown_;
  std::vector<std::string> candidateOrder_, shownOrder_;
};

}  // namespace vorlan::desktop::app
