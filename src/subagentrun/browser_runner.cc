// The browser sub-agent's runner (browser_runner.h).
#include "subagentrun/browser_runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/gostr.h"
#include "agentfs/agentfs.h"
#include "browseruse/agent.h"
#include "browseruse/browser_session.h"
#include "browseruse/devtools_version.h"
#include "browseruse/managed_chrome.h"
#include "responses/responses.h"

namespace vorlan::subagentrun {
namespace {

// Owns the DevTools session behind the handle. Session() only lends a raw pointer, valid as long
// as this object lives, so whoever takes it must also keep the handle.
class realBrowserSession final : public BrowserSessionHandle {
 public:
  explicit realBrowserSession(const std::string& endpoint) : session_(browseruse::NewBrowserSession(endpoint)) {}
  base::Result<void> Connect(const base::Context& ctx) override { return session_->Connect(ctx); }
  base::Result<void> Stop() override {
    if (!session_->Client()) return base::Ok();
    return session_->Client()->Stop();
  }
  browseruse::BrowserSession* Session() { return session_.get(); }

 private:
  std::unique_ptr<browseruse::BrowserSession> session_;
};

// The model client of the browser-use agent, from the options in the order
// they apply; without a base URL the public OpenAI endpoint.
std::shared_ptr<const responses::Client> modelClient(const ModelClientOptions& o) {
  http::transport::RequestOptions options;
  options.push_back(http::transport::WithBaseURL(o.baseURL.empty() ? "https://api.openai.com/v1" : o.baseURL));
  // An empty key adds no option at all, rather than an option carrying an empty key.
  if (!o.apiKey.empty()) options.push_back(http::transport::WithAPIKey(o.apiKey));
  for (const auto& [name, value] : o.headers) options.push_back(http::transport::WithHeader(name, value));
  if (o.httpClient) options.push_back(http::transport::WithHTTPClient(o.httpClient));
  return std::make_shared<responses::Client>(std::move(options));
}

// One browser-use agent over a session the runner keeps; the handle is held
// so the session outlives the run.
class realBrowserAgent final : public BrowserTaskAgent {
 public:
  realBrowserAgent(std::shared_ptr<BrowserSessionHandle> session, std::unique_ptr<browseruse::Agent> agent)
      : session_(std::move(session)), agent_(std::move(agent)) {}
  base::Result<std::string> Run(const base::Context& ctx) override { return agent_->Run(ctx); }

 private:
  // Declared before agent_ on purpose: members are destroyed in reverse order, so the agent, which
  // was given the raw session pointer, goes before the session it points to.
  std::shared_ptr<BrowserSessionHandle> session_;
  std::unique_ptr<browseruse::Agent> agent_;
};

// Real DevTools sessions and the real browser-use agent.
class defaultBrowserUse final : public BrowserUse {
 public:
  std::shared_ptr<BrowserSessionHandle> NewBrowserSession(const std::string& endpoint) override {
    return std::make_shared<realBrowserSession>(endpoint);
  }
  base::Result<std::shared_ptr<BrowserTaskAgent>> NewAgent(const BrowserAgentSettings& s) override {
    // A null handle, or one made by another BrowserUse, fails the cast and the agent's settings
    // get a null session.
    auto* real = dynamic_cast<realBrowserSession*>(s.session.get());
    browseruse::AgentSettings settings;
    settings.task = s.task;
    settings.model = s.model;
    settings.session = real ? real->Session() : nullptr;
    if (s.client) settings.client = modelClient(*s.client);
    // The limits are int64_t here and int in the agent, so they are clamped before the cast
    // instead of wrapping: -5 becomes 0 and 3000000000 becomes 2147483647.
    settings.maxSteps = static_cast<int>(std::clamp<int64_t>(s.maxSteps, 0, INT32_MAX));
    settings.maxActionsPerStep = static_cast<int>(std::clamp<int64_t>(s.maxActionsPerStep, 0, INT32_MAX));
    settings.useVision = s.screenshotMode;
    auto agent = browseruse::NewAgent(std::move(settings));
    if (!agent) return base::Fail(agent.error());
    return std::shared_ptr<BrowserTaskAgent>(std::make_shared<realBrowserAgent>(s.session, std::move(*agent)));
  }
};

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// One instance serves all callers. It is built at the first call, which C++ makes thread-safe, and
// it can be shared because defaultBrowserUse has no fields.
std::shared_ptr<BrowserUse> DefaultBrowserUse() {
  static const auto kDefault = std::make_shared<defaultBrowserUse>();
  return kDefault;
}

// From here on browserUse is not null; Run and getOrCreateSession use it without a check.
BrowserAgentRunner::BrowserAgentRunner(BrowserRunnerOptions options) : options_(std::move(options)) {
  if (!options_.browserUse) options_.browserUse = DefaultBrowserUse();
}

void BrowserAgentRunner::SetToolEventCallback(tools::subagent::ToolEventCallback callback) {
  std::lock_guard lock(callbackMu_);
  toolEventCallback_ = std::move(callback);
}

// The prompt ID and the image URLs are ignored: the task is the prompt alone. Session errors go
// out as they are, while errors of making or running the agent get a prefix that tells the two
// apart.
tools::subagent::RunOutcome BrowserAgentRunner::Run(const base::Context& ctx, const std::string&,
                                                    const std::string& prompt, const std::vector<std::string>&) {
  // The first non-empty source wins: cdpURL, then the app's setting, then the default. Only the
  // app's value is trimmed here, so a cdpURL of blanks still beats the app's and turns into the
  // default in ensureCDPAvailable.
  std::string endpoint = options_.cdpURL;
  if (endpoint.empty() && options_.app) endpoint = base::TrimSpace(options_.app->BrowserCDPURL());
  if (endpoint.empty()) endpoint = kDefaultCDPEndpoint;

  // A kept session is returned whatever the endpoint is, so a changed app setting takes effect
  // only after Close.
  auto session = getOrCreateSession(ctx, endpoint);
  if (!session) return {"", session.error()};

  BrowserAgentSettings settings;
  settings.task = prompt;
  settings.model = options_.model.empty() ? std::string(kDefaultBrowserModel) : options_.model;
  settings.session = *session;
  settings.client = options_.client;
  settings.maxSteps = 50;
  settings.maxActionsPerStep = 1;
  settings.screenshotMode = "auto";
  auto agent = options_.browserUse->NewAgent(settings);
  if (!agent) return {"", base::Error("failed to create browser agent", agent.error())};
  auto text = (*agent)->Run(ctx);
  if (!text) return {"", base::Error("browser agent execution failed", text.error())};
  // Set, not added: two successful runs still report 1, and a failed run leaves the earlier value.
  toolCallsCount_ = 1;
  return {*text, std::nullopt};
}

// The lock is released between the look at session_ and the store, so two calls at once could both
// connect. One run at a time per runner is what keeps it to a single session.
base::Result<std::shared_ptr<BrowserSessionHandle>> BrowserAgentRunner::getOrCreateSession(
    const base::Context& ctx, const std::string& endpoint) {
  {
    std::lock_guard lock(sessionMu_);
    if (session_) return session_;
  }
  // The answer may differ from the endpoint asked for, as when the managed browser listens on its
  // own port, so only *available is used from here on.
  auto available = ensureCDPAvailable(ctx, endpoint);
  if (!available) return base::Fail(available.error());
  auto session = options_.browserUse->NewBrowserSession(*available);
  if (auto connected = session->Connect(ctx); !connected) {
    return base::Fail(base::Error(fmt::format("failed to connect to browser at {}", *available), connected.error()));
  }
  std::lock_guard lock(sessionMu_);
  // Stored only once connected: after a failed probe or connect session_ stays empty and the next
  // run tries again.
  session_ = session;
  return session;
}

base::Result<std::string> BrowserAgentRunner::ensureCDPAvailable(const base::Context& ctx, const std::string& given) {
  std::string endpoint = base::TrimSpace(given);
  if (endpoint.empty()) endpoint = kDefaultCDPEndpoint;
  // Compared as exact text after trimming, so only these two spellings lead to the managed
  // browser.
  if (endpoint == kDefaultCDPEndpoint || endpoint == kLoopbackCDPEndpoint) {
    std::optional<base::Error> startErr;
    // The lambda returns normally even when the start fails, which uses up the flag. Later runs
    // skip it, and since startErr is local, only the run that tried reports the failure.
    std::call_once(chromeOnce_, [&] {
      // A browser the user runs on the default port is used as it is.
      if (probe(ctx, endpoint, 1)) return;
      auto started = startManagedChrome(ctx);
      if (!started) {
        startErr = started.error();
        return;
      }
      // The mutex is not recursive, so callers must not hold sessionMu_ on entry;
      // getOrCreateSession has let it go by now.
      std::lock_guard lock(sessionMu_);
      managedEndpoint_ = *started;
    });
    if (startErr) return base::Fail(base::Error("failed to start Chrome with remote debugging", *startErr));
    std::lock_guard lock(sessionMu_);
    // Empty when a browser already answered at the default port or an earlier start failed; the
    // given endpoint is then kept and the probe below decides.
    if (!managedEndpoint_.empty()) endpoint = managedEndpoint_;
  }
  if (auto ok = probe(ctx, endpoint, probeTries); !ok) return base::Fail(ok.error());
  return trimTrailingSlashes(endpoint);
}

// Succeeds at the first 2xx answer, else returns the error of the last try. With the defaults, ten
// refused tries wait nine pauses of 300 ms, 2.7 s in all; ten that each time out at 3 s take about
// 32.7 s.
base::Result<void> BrowserAgentRunner::probe(const base::Context& ctx, const std::string& endpoint, int tries) const {
  const std::string url = browseruse::DevToolsVersionURL(endpoint);
  std::optional<base::Error> last;
  for (int i = 0; i < tries; ++i) {
    auto version = browseruse::GetDevToolsVersion(ctx, endpoint, {.timeout = probeTimeout});
    if (version) {
      if (version->status >= 200 && version->status <= 299) return base::Ok();
      last = base::Error(fmt::format("unexpected status {} from {}", version->status, url));
    } else {
      last = version.error();
    }
    if (i + 1 == tries) break;
    // A context that ends during the pause stops the probe with the pause's error, not the last
    // try's.
    if (auto slept = base::SleepFor(ctx, probePause); !slept) return base::Fail(slept.error());
  }
  // With tries at 0 or below the loop never runs, and *last would read an empty optional.
  if (!last) last = base::Error(fmt::format("no probe of {} was tried", url));
  return base::Fail(*last);
}

base::Result<std::string> BrowserAgentRunner::startManagedChrome(const base::Context& ctx) {
  // A home of blanks counts as none; any other value is used untrimmed.
  const std::string home = base::TrimSpace(options_.agentHome).empty() ? agentfs::VorlanHome() : options_.agentHome;
  auto chrome = browseruse::ManagedChrome::Find((std::filesystem::path(home) / "chrome").string());
  if (!chrome) return base::Fail(chrome.error());
  // The limit covers the whole start, including the probes in the callback, which run on the same
  // context.
  auto [start, cancel] = base::WithTimeout(ctx, kManagedChromeStartLimit);
  auto url = browseruse::EnsureManagedChrome(start, *chrome,
                                             [&](const std::string& ep) { return probe(start, ep, 1).has_value(); });
  cancel();
  return url;
}

// The managed endpoint and chromeOnce_ are left alone, so a run after Close reconnects to the same
// managed browser without a second start.
base::Result<void> BrowserAgentRunner::Close() {
  std::shared_ptr<BrowserSessionHandle> session;
  {
    std::lock_guard lock(sessionMu_);
    // Taken out under the lock and stopped outside it. The session is forgotten even if Stop
    // fails, so a second Close has nothing to do.
    session = std::exchange(session_, nullptr);
  }
  if (!session) return base::Ok();
  return session->Stop();
}

}  // namespace vorlan::subagentrun
