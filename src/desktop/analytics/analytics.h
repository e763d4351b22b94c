// Product analytics of the desktop: one consumer, built at start-up, that
// turns desktop sessions, agent bus events and text-prediction outcomes
// into analytics events queued on an analytics::Client.
//
// The project keys and the ingestion address are CMake cache settings
// (VORLAN_ANALYTICS_*, this folder's CMakeLists.txt); the program takes the
// environment's VORLAN_ANALYTICS_ENDPOINT over the built-in address when it
// is not blank (program.cc), which the program tests point at a loopback
// fake. The application subscribes the consumer to each local runtime's
// bus and closes it in ServiceShutdown, after the runtimes.
//
// Thread safety: every method may be called from any thread; the fields are
// fixed once built.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "analytics/client.h"
#include "base/json.h"

namespace vorlan::agent {
class Event;
class EventBus;
struct StreamEvent;
}  // namespace vorlan::agent
namespace vorlan::config {
class Config;
}
namespace vorlan::context {
class AppContext;
}
namespace vorlan::textprediction {
struct TelemetryRecord;
}

namespace vorlan::desktop::app {

// The project keys and the ingestion address this build was made with.
std::string_view analyticsReleaseKey();
std::string_view analyticsNonReleaseKey();
std::string_view analyticsKeyOverride();
std::string_view analyticsEndpoint();

// A plain semantic version: "1.2.3", with one leading "v" and a "-pre" or
// "+build" tail allowed.
bool isSemver(std::string_view v);
// The override when not blank, else the release key for a semantic
// version, else the non-release key.
std::string selectPosthogAPIKey(std::string_view version, std::string_view override_key = analyticsKeyOverride());

class DesktopTelemetryConsumer : public std::enable_shared_from_this<DesktopTelemetryConsumer> {
 public:
  ~DesktopTelemetryConsumer();

  // Subscribes handleEvent to bus; the removal function (one that does
  // nothing without a bus).
  std::function<void()> SubscribeToAgent(const std::shared_ptr<agent::EventBus>& bus);
  void CaptureTextPrediction(const textprediction::TelemetryRecord& record);
  // Sends "desktop_session_end", unsubscribes and closes the client, which
  // gets at most wait to deliver what is queued.
  void Close(base::Duration wait = std::chrono::seconds(2));

  void capture(const std::string& event, const base::OrderedJson* props);
  void handleEvent(const agent::Event& ev);
  void handleStreamEvent(const agent::StreamEvent& ev);

  std::unique_ptr<analytics::Client> client;
  std::function<void()> unsubscribe;
  std::string distinctID;
  std::string teamID;
  bool enabled = false;
  std::string source;
  std::shared_ptr<context::AppContext> appContext;

 private:
  std::mutex closeMu;
  bool closed = false;  // guarded by closeMu
};

// Client settings the tests replace (address, limits); applied to the
// built-in ones before the client is made.
using AnalyticsClientSetup = std::function<void(analytics::ClientOptions&)>;

// The consumer for cfg (may be null) and version; sends
// "desktop_session_start".
std::shared_ptr<DesktopTelemetryConsumer> NewDesktopTelemetryConsumer(const config::Config* cfg,
                                                                      std::shared_ptr<context::AppContext> app_ctx,
                                                                      const std::string& version,
                                                                      const AnalyticsClientSetup& setup = nullptr);

}  // namespace vorlan::desktop::app
