// Test access to the model call's side of an Agent, an agent on a loopback
// gateway, and a recorder of the stream events a call emits. Only tests
// include this.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/defaults/defaults.h"
#include "agent/agent.h"
#include "agent/agent_test_home.h"
#include "agent/model/responses_client.h"
#include "agent/model/responses_ws.h"
#include "base/clock.h"
#include "base/context.h"
#include "testing/eventually.h"
#include "testing/responses_fake.h"

namespace vorlan::agent {

template <typename Tag>
struct AgentAccess;

struct ModelCallTag {};

template <>
struct AgentAccess<ModelCallTag> {
  static auto& rateLimitConfig(Agent& a) { return a.models.Settings().rateLimit; }
  static auto& firstResponseTimeout(Agent& a) { return a.models.Settings().firstResponseTimeout; }
  static auto& disableStreaming(Agent& a) { return a.models.Settings().disableStreaming; }
  static auto& idleStreamLimit(Agent& a) { return a.models.Settings().idleStreamLimit; }
  static auto& idleStreamTick(Agent& a) { return a.models.Settings().idleStreamTick; }
  static auto& window(Agent& a) { return a.window; }
  static auto& previousResponseID(Agent& a) { return a.previousResponseID; }
  static auto& serverSyncedWindowSize(Agent& a) { return a.serverSyncedWindowSize; }
  static auto& responsesWebSocket(Agent& a) { return a.models.Settings().responsesWebSocket; }
  static bool wsSessionOpen(Agent& a) { return a.models.WebSocketSessionOpen(); }
  static auto& baseURL(Agent& a) { return a.baseURL; }
  static auto& upstreamBaseURL(Agent& a) { return a.upstreamBaseURL; }
  static auto& providerContext(Agent& a) { return a.providerContext; }
  static auto& appContext(Agent& a) { return a.appContext; }
  static auto& modelSelectionID(Agent& a) { return a.modelSelectionID; }
  static std::shared_ptr<ResponsesClient> defaultClient(Agent& a) { return a.models.Clients().gateway; }
  static std::shared_ptr<ResponsesClient> codexClient(Agent& a) { return a.models.Clients().chatgpt; }
  static void setCodexClient(Agent& a, std::shared_ptr<ResponsesClient> client) {
    InferenceClients clients = a.models.Clients();
    clients.chatgpt = std::move(client);
    a.models.SetClients(std::move(clients));
  }

  static base::Result<responses::Response> retry(Agent& a, const base::Context& ctx, const std::string& model,
                                                 const StreamCallback& cb, const responses::CreateRequest& req,
                                                 bool stateful = false) {
    return a.runStreamingWithRetry(ctx, model, {}, cb, req, stateful, {});
  }
  static base::Result<responses::Response> attempt(Agent& a, const base::Context& ctx, const StreamCallback& cb,
                                                   const responses::CreateRequest& req) {
    return a.models.Attempt(ctx, a.models.Clients().gateway, {}, cb, req, {});
  }
  static base::Result<responses::Response> overWS(Agent& a, const base::Context& ctx,
                                                  const std::shared_ptr<ResponsesClient>& client,
                                                  const StreamCallback& cb, const responses::CreateRequest& req,
                                                  const std::vector<base::Json>& contextManagement = {}) {
    return a.models.CallOverWebSocket(ctx, client, cb, contextManagement, req);
  }
  static bool shouldUseWS(Agent& a, const std::shared_ptr<ResponsesClient>& client) {
    return a.models.UsesWebSocket(client);
  }
  static base::Result<std::string> wsURL(Agent& a) { return responsesWebSocketURL(a.baseURL); }
  static base::Result<std::pair<std::string, http::transport::Headers>> connectionInfo(
      Agent& a, const std::shared_ptr<ResponsesClient>& client) {
    return a.models.WebSocketDialTarget(base::Context::Background(), client);
  }
};
using ModelCallPeer = AgentAccess<ModelCallTag>;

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

// A logged-in agent whose gateway is a ResponsesFake.
struct GatewayAgent {
  GatewayAgent() : fake([](const std::string& v) { ADD_FAILURE() << "gateway: " << v; }) {
    EXPECT_TRUE(fake.Start().has_value());
    home.AuthJSON(R"({"token": "tok-gw"})");
    agent = New(home.Workspace(), home.Load(), {WithBaseURL(fake.base_url()), WithSkipMCP(true)});
  }
  ~GatewayAgent() {
    if (agent) agent->Close();
  }

  FakeHome home;
  testing::ResponsesFake fake;
  AgentPtr agent;
};

// A model call on a thread of its own whose context runs on a fake clock:
// none of the call's timers (the first-response limit, the idle watchdog)
// fires before the test moves the clock, however slow the machine is.
class ClockedAttempt {
 public:
  ClockedAttempt(Agent& a, responses::CreateRequest req) {
    call_ = std::thread([this, &a, req = std::move(req)] {
      auto done = ModelCallPeer::attempt(
          a, base::Context::Background(clock),
          [this](const StreamEvent& ev) {
            std::lock_guard lock(mu_);
            types_.push_back(ev.Type);
            changed_.notify_all();
          },
          req);
      std::lock_guard lock(mu_);
      result_ = std::move(done);
      changed_.notify_all();
    });
  }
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

}  // namespace vorlan::agent
