// The runner of a "browser" sub-agent: not a child agent but a run of the
// browser-use agent over one DevTools session. The runner picks the
// endpoint at each run, turns to the managed Chrome (browseruse/
// managed_chrome.h: found running by its profile, else started on a port of
// its own) once when nothing answers at the default local endpoint, waits
// until the endpoint answers, keeps one connected session
// for all its runs and hands each task to a new browser-use agent.
//
// The browser-use agent and its session belong to the browser-automation
// subsystem and are reached through BrowserUse. DefaultBrowserUse connects
// real DevTools sessions (browseruse::BrowserSession) and runs the real
// browser-use agent (browseruse::Agent), its model client built from the
// runner's ModelClientOptions (the public OpenAI endpoint without a base URL;
// without options the agent reads OPENAI_API_KEY).
//
// Threads: the manager runs one task per runner at a time. sessionMu_
// guards the session and the managed endpoint only; Chrome's start, the
// probe and the connect run without it. The managed Chrome is sought at
// most once per runner (std::once_flag) and never stopped by the runner;
// it ends with the engine.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "context/context.h"
#include "http/transport/transport.h"
#include "tools/subagent/records.h"

namespace vorlan::subagentrun {

inline constexpr const char* kDefaultBrowserModel = "gemini-3-flash-preview";
inline constexpr const char* kDefaultCDPEndpoint = "http://localhost:9222";
inline constexpr const char* kLoopbackCDPEndpoint = "http://127.0.0.1:9222";

// What the browser-use agent's model client is built from, in the order
// the options apply.
struct ModelClientOptions {
  std::string apiKey;
  std::string baseURL;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::shared_ptr<http::transport::HTTPClient> httpClient;
};

class BrowserSessionHandle {
 public:
  virtual ~BrowserSessionHandle() = default;
  virtual base::Result<void> Connect(const base::Context& ctx) = 0;
  // Stops the session's DevTools client; no error when it has none.
  virtual base::Result<void> Stop() = 0;
};

struct BrowserAgentSettings {
  std::string task;
  std::string model;
  std::shared_ptr<BrowserSessionHandle> session;
  std::shared_ptr<const ModelClientOptions> client;
  int64_t maxSteps = 0;
  int64_t maxActionsPerStep = 0;
  std::string screenshotMode;
};

class BrowserTaskAgent {
 public:
  virtual ~BrowserTaskAgent() = default;
  // The agent's final text.
  virtual base::Result<std::string> Run(const base::Context& ctx) = 0;
};

class BrowserUse {
 public:
  virtual ~BrowserUse() = default;
  // A session for the endpoint with no extra headers; nothing is contacted.
  virtual std::shared_ptr<BrowserSessionHandle> NewBrowserSession(const std::string& endpoint) = 0;
  virtual base::Result<std::shared_ptr<BrowserTaskAgent>> NewAgent(const BrowserAgentSettings& settings) = 0;
};

std::shared_ptr<BrowserUse> DefaultBrowserUse();

// A loaded machine can take many seconds to bring the managed browser up.
inline constexpr auto kManagedChromeStartLimit = std::chrono::seconds(60);

struct BrowserRunnerOptions {
  context::AppContextPtr app;  // forked for this sub-agent; may be null
  std::string cdpURL;          // chosen at creation; may be empty
  std::string model;           // "" : kDefaultBrowserModel
  std::string baseURL;
  std::shared_ptr<const ModelClientOptions> client;
  std::shared_ptr<BrowserUse> browserUse;  // null: DefaultBrowserUse()
  std::string agentHome;                   // Chrome's profile goes in <agentHome>/chrome; "": the agent home
};

class BrowserAgentRunner final : public tools::subagent::AgentRunner, public tools::subagent::ClosableRunner {
 public:
  explicit BrowserAgentRunner(BrowserRunnerOptions options);

  tools::subagent::RunOutcome Run(const base::Context& ctx, const std::string& systemPromptID,
                                  const std::string& prompt, const std::vector<std::string>& imageURLs) override;
  void SetToolEventCallback(tools::subagent::ToolEventCallback callback) override;
  // The browser-use agent has a fixed action set: ignored.
  void AddCustomTool(std::shared_ptr<tools::Tool>) override {}
  std::vector<std::string> GetFilesRead() override { return {}; }
  std::vector<std::string> GetFilesEdited() override { return {}; }
  int64_t GetToolCallsCount() override { return toolCallsCount_.load(); }
  int64_t GetTokensUsed() override { return 0; }
  base::Result<void> Close() override;

  const std::string& CDPURL() const { return options_.cdpURL; }
  const std::string& Model() const { return options_.model; }
  const std::string& BaseURL() const { return options_.baseURL; }
  const std::shared_ptr<const ModelClientOptions>& Client() const { return options_.client; }
  const context::AppContextPtr& App() const { return options_.app; }

  // The probe's tries, per-try timeout and pause after each failed try.
  int probeTries = 10;
  base::Duration probeTimeout = std::chrono::seconds(3);
  base::Duration probePause = std::chrono::milliseconds(300);

  // Private steps, public for the tests.
  base::Result<std::shared_ptr<BrowserSessionHandle>> getOrCreateSession(const base::Context& ctx,
                                                                          const std::string& endpoint);
  // The endpoint to use: the given one once it answers; for the default
  // endpoint, when nothing answers there, the managed browser
  // (browseruse/managed_chrome.h), started or found once per runner.
  base::Result<std::string> ensureCDPAvailable(const base::Context& ctx, const std::string& endpoint);

 private:
  base::Result<void> probe(const base::Context& ctx, const std::string& endpoint, int tries) const;
  base::Result<std::string> startManagedChrome(const base::Context& ctx);

  BrowserRunnerOptions options_;
  std::mutex sessionMu_;
  std::shared_ptr<BrowserSessionHandle> session_;  // guarded by sessionMu_
  std::string managedEndpoint_;                    // guarded by sessionMu_
  std::once_flag chromeOnce_;
  std::mutex callbackMu_;
  tools::subagent::ToolEventCallback toolEventCallback_;  // guarded by callbackMu_; stored, never called
  std::atomic<int64_t> toolCallsCount_{0};
};

}  // namespace vorlan::subagentrun
