// The account service as a loopback server, and a context wired to it, for
// the remote-sync and artifact tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent/events/event_bus.h"
#include "base/clock.h"
#include "context/context.h"
#include "http/client.h"
#include "telemetry/sessionpersist/sessionpersist.h"
#include "telemetry/sessionpersist/test_support.h"
#include "testing/http_server.h"

namespace vorlan::telemetry::sessionpersist::testing {

inline constexpr const char* kToken = "tok-SECRET-42";

// Sets or unsets environment variables for one test, restoring them after.
class EnvGuard {
 public:
  EnvGuard() = default;
  ~EnvGuard() {
    // Undone newest first, so a name set twice ends at its oldest saved value. With USER unset at
    // the start, Set("USER", "a") saves nullopt and Set("USER", "b") saves "a"; the loop puts back
    // "a", then unsets USER.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }
  // A copy would restore the same saved values a second time when it is destroyed, perhaps over a
  // newer Set.
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  void Set(const std::string& name, std::optional<std::string> value) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied into a string before setenv runs, since that call may invalidate the
    // pointer getenv returned.
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A home, a work folder, the fake account service and an engine on a context
// that has everything remote sync needs.
class AccountServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed start returns from SetUp here. TearDown still runs then, with engine null.
    ASSERT_TRUE(server.Start());
    env.Set("USER", "alice");
    env.Set("USERNAME", std::nullopt);
    work = home.Dir() + "/work";
    std::filesystem::create_directories(work);
    clock = std::make_shared<base::FakeClock>(kServiceStart);
    bus = std::make_shared<agent::EventBus>();
    ctx = NewServiceContext();
  }
  void TearDown() override {
    // Close must come before Stop: it ends the remote session, which needs the service still
    // answering. The engine is null in a test that never called StartEngine.
    if (engine) engine->Close();
    server.Stop();
  }

  context::AppContextPtr NewServiceContext() {
    auto c = context::NewContext();
    c->WithSessionID("sess1").WithStartTime(kServiceStart).WithCWD(work);
    c->SetMode("agent");
    c->WithReasoningEffort("high");
    c->WithCurrentUser(context::CurrentUser{.ID = "u1", .TeamID = "team-1"});
    c->WithAPIEndpoint(server.url());
    c->WithAuthToken(kToken);
    c->WithHTTPClient(http::Client::NewClient(server.url(), kToken, "vorlan-test"));
    return c;
  }
  // Left to the test rather than SetUp, so that ctx can be changed and routes added before the
  // engine sees them.
  void StartEngine() { engine = New(ctx, bus, clock); }

  void ServeSessions(std::string id = "rs-1") {
    server.Route("POST", "/sessions")
        .Always(vorlan::testing::Reply::Json(200, {{"success", true}, {"item", {{"id", id}}}}));
  }
  // Copies of the requests whose path equals path exactly, in the order the server lists them; a
  // request to "/sessions/rs-1" is not among those for "/sessions".
  std::vector<vorlan::testing::Request> RequestsTo(const std::string& path) const {
    std::vector<vorlan::testing::Request> out;
    for (auto& r : server.Requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  // 2025-01-02T06:40:00Z
  static constexpr base::TimePoint kServiceStart{std::chrono::seconds(1735800000)};

  // Members are destroyed in reverse order, so the fixture lets go of engine, ctx, bus and clock
  // before the server, the environment and the home folder go.
  TempHome home;
  EnvGuard env;
  vorlan::testing::HttpServer server;
  std::string work;
  std::shared_ptr<base::FakeClock> clock;
  std::shared_ptr<agent::EventBus> bus;
  context::AppContextPtr ctx;
  std::shared_ptr<Engine> engine;
};

}  // namespace vorlan::telemetry::sessionpersist::testing
