// Test helpers of model access: a session of plain values, model access on
// a loopback gateway, a recorder of the stream events a call emits, a call
// whose timers run on a fake clock, and loopback stand-ins of the three
// inference routes: the gateway ("/v1"), the Copilot proxy below it
// ("/v1/copilot") and the ChatGPT backend ("/backend-api/codex", the Codex
// base setting pointed at it), with the routes' sign-ins written into a
// temporary home. Only tests include this.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/model/debug_capture.h"
#include "agent/model/model_access.h"
#include "base/clock.h"
#include "base/context.h"
#include "buildsettings/buildsettings.h"
#include "config/config.h"
#include "config/test_fixture.h"
#include "copilot/copilot.h"
#include "openai/openai.h"
#include "responses/responses.h"
#include "testing/eventually.h"
#include "testing/responses_fake.h"

namespace vorlan::agent {

// What model access reads is what the test sets; what it reports is kept.
struct FakeModelSession final : ModelSession {
  // A client whose capture wrapper keeps the latest request id, as the
  // agent's has.
  FakeModelSession()
      : http(installDebugResponsesRoundTripper(nullptr, std::make_shared<debugResponsesRecorder>(nullptr, "", ""))) {}

  config::Config* Configuration() const override { return cfg.get(); }
  context::AppContextPtr AppContext() const override { return app; }
  std::shared_ptr<http::transport::HTTPClient> HTTPClient() const override { return http; }
  const std::string& BaseURL() const override { return baseURL; }
  const std::string& UpstreamBaseURL() const override { return upstreamBaseURL; }
  const std::map<std::string, base::Json>& ProviderContext() const override { return providerContext; }
  const std::string& Model() const override { return model; }
  const std::string& SelectionID() const override { return selectionID; }
  std::string TrainingInferenceModel() const override { return trainingModel; }
  RequestTagInputs TagInputs() const override { return tags; }
  const Window& ConversationWindow() const override { return window; }
  int64_t ServerSyncedWindowSize() const override { return syncedWindowSize; }
  void ForgetServerConversation() override {
    previousResponseID.clear();
    syncedWindowSize = 0;
  }
  void CaptureCallError(std::string_view scope, const std::optional<base::Error>&, const std::string&, int64_t, bool,
                        const std::shared_ptr<ResponsesClient>&, const std::map<std::string, std::string>&,
                        const std::map<std::string, std::optional<base::Json>>&) const override {
    errorScopes.emplace_back(scope);
  }
  void CaptureRecovery(std::string_view message, const std::string&, int64_t, bool,
                       const std::map<std::string, std::optional<base::Json>>& extraData) const override {
    base::Json data = base::Json::object();
    for (const auto& [key, value] : extraData) {
      if (value) data[key] = *value;
    }
    recoveries.push_back({std::string(message), std::move(data)});
  }

  std::shared_ptr<config::Config> cfg;
  context::AppContextPtr app;
  std::shared_ptr<http::transport::HTTPClient> http;
  std::string baseURL;
  std::string upstreamBaseURL;
  std::map<std::string, base::Json> providerContext;
  std::string model = "gpt-5.4";
  std::string selectionID = "vorlan:gpt-5.4";
  std::string trainingModel;
  RequestTagInputs tags{"manual", "human", {}};
  Window window;
  int64_t syncedWindowSize = 0;
  // Only ForgetServerConversation touches it, as it drops the agent's.
  std::string previousResponseID;

  struct Recovery {
    std::string message;
    base::Json data;
  };
  mutable std::vector<std::string> errorScopes;
  mutable std::vector<Recovery> recoveries;
};

// A temporary home whose configuration and sign-ins the real configuration
// and credential code read back.
class ModelHome {
 public:
  std::string VorlanDir() const { return home_.VorlanDir(); }
  void AuthJSON(const std::string& text) const { config::testfixture::PutFile(home_.AuthFile(), text); }
  void ConfigToml(const std::string& text) const { config::testfixture::PutFile(home_.ConfigFile(), text); }
  // The configuration as a host loads it.
  std::shared_ptr<config::Config> Load() const {
    auto cfg = config::NewConfig();
    auto loaded = cfg->Load();
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error().Message());
    return cfg;
  }

 private:
  config::testfixture::TempHome home_;
};

// The User-Agent the tests' clients are built with.
inline const std::string kTestUserAgent = "vorlan-test/1.2.3";

// Model access over a session signed in to a loopback gateway.
struct GatewayAccess {
  GatewayAccess() : fake([](const std::string& v) { ADD_FAILURE() << "gateway: " << v; }) {
    EXPECT_TRUE(fake.Start().has_value());
    home.AuthJSON(R"({"token": "tok-gw"})");
    session.cfg = home.Load();
    session.baseURL = fake.base_url();
    auto missing = access.BuildClients(kTestUserAgent);
    EXPECT_FALSE(missing.has_value()) << missing->Message();
  }
  ~GatewayAccess() { access.Close(); }

  // One logical request, as the turn loop makes it.
  base::Result<responses::Response> Call(const base::Context& ctx, const std::string& model, const StreamCallback& cb,
                                         const responses::CreateRequest& req, bool stateful = false) {
    return access.Call(ctx, model, {}, cb, req, stateful, {});
  }
  // One attempt through the gateway's client, as the model call makes it.
  base::Result<responses::Response> Attempt(const base::Context& ctx, const StreamCallback& cb,
                                            const responses::CreateRequest& req) {
    return access.Attempt(ctx, access.Clients().gateway, {}, cb, req, {});
  }

  ModelHome home;
  testing::ResponsesFake fake;
  FakeModelSession session;
  ModelAccess access{session};
};

// Model access over a session of the home's configuration on baseURL; Build
// makes its clients as New does and keeps what a run would report.
struct RoutedAccess {
  RoutedAccess(const ModelHome& home, std::string baseURL) {
    session.cfg = home.Load();
    session.baseURL = std::move(baseURL);
  }
  void Build(const std::string& userAgent = kTestUserAgent) { built = access.BuildClients(userAgent); }

  FakeModelSession session;
  ModelAccess access{session};
  std::optional<base::Error> built;
};

// Stream events with the time each arrived.
struct EventLog {
  struct Entry {
    StreamEvent ev;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Entry> entries;

  StreamCallback Callback() {
    return [this](const StreamEvent& ev) { entries.push_back({ev, std::chrono::steady_clock::now()}); };
  }
  std::vector<std::string> Types() const {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.ev.Type);
    return out;
  }
  std::vector<const Entry*> OfType(const std::string& type) const {
    std::vector<const Entry*> out;
    for (const auto& e : entries) {
      if (e.ev.Type == type) out.push_back(&e);
    }
    return out;
  }
};

// A model call on a thread of its own whose context runs on a fake clock:
// none of the call's timers (the first-response limit, the idle watchdog)
// fires before the test moves the clock, however slow the machine is.
class ClockedAttempt {
 public:
  using Call = std::function<base::Result<responses::Response>(const base::Context&, const StreamCallback&)>;

  explicit ClockedAttempt(Call call) {
    call_ = std::thread([this, call = std::move(call)] {
      auto done = call(base::Context::Background(clock), [this](const StreamEvent& ev) {
        std::lock_guard lock(mu_);
        types_.push_back(ev.Type);
        changed_.notify_all();
      });
      std::lock_guard lock(mu_);
      result_ = std::move(done);
      changed_.notify_all();
    });
  }
  // One attempt of req through the gateway's client.
  ClockedAttempt(GatewayAccess& g, responses::CreateRequest req)
      : ClockedAttempt([&g, req = std::move(req)](const base::Context& ctx, const StreamCallback& cb) {
          return g.Attempt(ctx, cb, req);
        }) {}
  ~ClockedAttempt() { call_.join(); }

  // Waits until an event of type has come; the limit only bounds a hang.
  bool Saw(const std::string& type) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, vorlan::testing::kHangLimit, [&] { return Count(type) > 0; });
  }
  size_t Events(const std::string& type) {
    std::lock_guard lock(mu_);
    return Count(type);
  }
  // The call's result once it has ended; none if it runs past the hang limit.
  std::optional<base::Result<responses::Response>> Result() {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, vorlan::testing::kHangLimit, [&] { return result_.has_value(); });
    return result_;
  }
  // Once the stream has sent its one text delta, moves the clock by silence
  // and checks that the call ended as a stream its idle watchdog cut.
  void ExpectCutAfterSilenceOf(base::Duration silence) {
    ASSERT_TRUE(Saw(kStreamEventTextDelta));
    clock->Advance(silence);
    auto res = Result();
    ASSERT_TRUE(res.has_value()) << "the watchdog did not cut the stream";
    ASSERT_FALSE(res->has_value());
    const std::string message = res->error().Message();
    EXPECT_EQ(message.rfind("upstream stream ended before response.completed", 0), 0u) << message;
    EXPECT_EQ(Events(kStreamEventTextDelta), 1u);
  }

  const std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();

 private:
  size_t Count(const std::string& type) const { return static_cast<size_t>(std::count(types_.begin(), types_.end(), type)); }

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> types_;                                // guarded by mu_
  std::optional<base::Result<responses::Response>> result_;       // guarded by mu_
  std::thread call_;
};

inline responses::CreateRequest TextRequest(std::string model = "gpt-5", std::string text = "hi") {
  responses::CreateRequest req;
  req.model = std::move(model);
  req.input = {testing::Json{{"type", "message"}, {"role", "user"}, {"content", text}}.dump()};
  return req;
}

// The three route stand-ins on loopback, each checking call/output pairing.
class RouteFakes {
 public:
  RouteFakes()
      : gateway([](const std::string& v) { ADD_FAILURE() << "gateway: " << v; }, "/v1"),
        copilot([](const std::string& v) { ADD_FAILURE() << "copilot: " << v; }, "/v1/copilot", gateway),
        chatgpt([](const std::string& v) { ADD_FAILURE() << "chatgpt: " << v; }, "/backend-api/codex") {
    EXPECT_TRUE(gateway.Start().has_value());
    EXPECT_TRUE(copilot.Start().has_value());
    EXPECT_TRUE(chatgpt.Start().has_value());
    codexBase = std::make_unique<buildsettings::ScopedSetting>(buildsettings::Setting::kCodexBaseURL,
                                                               chatgpt.base_url());
  }

  testing::ResponsesFake gateway;
  testing::ResponsesFake copilot;
  testing::ResponsesFake chatgpt;
  std::unique_ptr<buildsettings::ScopedSetting> codexBase;
};

// Subscription credentials in a home's .vorlan folder, written as a user's
// editor would (mode 0644), so a test sees what a renewal sets.
inline void WriteOpenAITokens(const std::string& vorlanDir, const std::string& access, base::TimePoint expiry,
                              const std::string& accountID = "acct-7") {
  openai::OAuthTokens t;
  t.AccessToken = access;
  t.RefreshToken = "refresh-1";
  t.Expiry = expiry;
  t.AccountID = accountID;
  config::testfixture::PutFile(vorlanDir + "/auth.openai.json", openai::MarshalTokens(t));
}
inline void WriteCopilotTokens(const std::string& vorlanDir, const std::string& access,
                               const std::string& copilotToken) {
  copilot::CopilotTokens t;
  t.AccessToken = access;
  t.CopilotToken = copilotToken;
  config::testfixture::PutFile(vorlanDir + "/auth.copilot.json", copilot::MarshalTokens(t));
}
inline constexpr const char* kOAuthConfig =
    "[auth.openai]\nauth_method = \"oauth\"\n[config]\nlogged_in_with_openai = true\n";

// One streamed request through a client, read to its end; the fake must
// have a reply pushed for it.
inline void SendThrough(const responses::Client& client, const std::string& model,
                        const http::transport::RequestOptions& opts = {},
                        const responses::CreateRequest* given = nullptr) {
  responses::CreateRequest req;
  if (given) req = *given;
  req.model = model;
  req.input_text = "hi";
  auto stream = client.NewStreaming(base::Context::Background(), req, opts);
  ASSERT_TRUE(stream.has_value()) << stream.error().Message();
  while ((*stream)->Next()) {
  }
  EXPECT_FALSE((*stream)->Err().has_value()) << (*stream)->Err()->Message();
}

}  // namespace vorlan::agent
