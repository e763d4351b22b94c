#include "desktop/analytics/analytics.h"

#include <fmt/format.h>

#include "agent/events/event_bus.h"
#include "agent/events/stream_event.h"
#include "base/gostr.h"
#include "config/config.h"
#include "context/context.h"
#include "textprediction/textprediction.h"

#ifndef VORLAN_ANALYTICS_RELEASE_KEY
#define VORLAN_ANALYTICS_RELEASE_KEY ""
#endif
#ifndef VORLAN_ANALYTICS_NONRELEASE_KEY
#define VORLAN_ANALYTICS_NONRELEASE_KEY ""
#endif
#ifndef VORLAN_ANALYTICS_KEY_OVERRIDE
#define VORLAN_ANALYTICS_KEY_OVERRIDE VORLAN_ANALYTICS_RELEASE_KEY
#endif
#ifndef VORLAN_ANALYTICS_ENDPOINT
#define VORLAN_ANALYTICS_ENDPOINT ""
#endif

namespace vorlan::desktop::app {

namespace {

constexpr const char* kAnalyticsListenerKey = "desktop-posthog-consumer";

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::unique_ptr<analytics::Client> newPosthogClient(const std::string& version, const AnalyticsClientSetup& setup) {
  analytics::ClientOptions o;
  o.api_key = selectPosthogAPIKey(version);
  o.endpoint = std::string(analyticsEndpoint());
  if (setup) setup(o);
  if (auto c = analytics::Client::New(o)) return std::move(*c);
  // Once more with an empty key and the built-in settings.
  analytics::ClientOptions fallback;
  fallback.endpoint = std::string(analyticsEndpoint());
  if (auto c = analytics::Client::New(fallback)) return std::move(*c);
  return nullptr;
}

}  // namespace

std::string_view analyticsReleaseKey() { return VORLAN_ANALYTICS_RELEASE_KEY; }
std::string_view analyticsNonReleaseKey() { return VORLAN_ANALYTICS_NONRELEASE_KEY; }
std::string_view analyticsKeyOverride() { return VORLAN_ANALYTICS_KEY_OVERRIDE; }
std::string_view analyticsEndpoint() { return VORLAN_ANALYTICS_ENDPOINT; }

bool isSemver(std::string_view v) {
  std::string t = base::TrimSpace(v);
  if (t.empty()) return false;
  std::string_view s = t;
  if (s.starts_with('v')) s.remove_prefix(1);
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  if (auto dash = s.find('-'); dash != std::string_view::npos) s = s.substr(0, dash);
  int parts = 0;
  for (;;) {
    auto dot = s.find('.');
    if (!allDigits(s.substr(0, dot))) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts == 3;
}

std::string selectPosthogAPIKey(std::string_view version, std::string_view override_key) {
  std::string o = base::TrimSpace(override_key);
  if (!o.empty()) return o;
  return std::string(isSemver(version) ? analyticsReleaseKey() : analyticsNonReleaseKey());
}

DesktopTelemetryConsumer::~DesktopTelemetryConsumer() {
  if (client) client->Close(base::Duration::zero());
}

void DesktopTelemetryConsumer::capture(const std::string& event, const base::OrderedJson* props) {
  if (!enabled || !client) return;
  analytics::Event e;
  e.name = event;
  e.distinct_id = distinctID;
  e.properties = base::OrderedJson::object();
  e.properties["$geoip_disable"] = false;
  if (props && props->is_object()) {
    for (const auto& [k, v] : props->items()) e.properties[k] = v;
  }
  if (!source.empty()) e.properties["source"] = source;
  if (!teamID.empty()) e.groups["team"] = teamID;
  client->Enqueue(std::move(e));
}

std::function<void()> DesktopTelemetryConsumer::SubscribeToAgent(const std::shared_ptr<agent::EventBus>& bus) {
  if (!bus) return [] {};
  std::weak_ptr<DesktopTelemetryConsumer> weak = weak_from_this();
  auto remove = bus->Subscribe(kAnalyticsListenerKey, [weak](const base::Context&, const agent::Event& ev) {
    if (auto self = weak.lock()) self->handleEvent(ev);
  });
  return [remove] {
    if (remove) remove();
  };
}

void DesktopTelemetryConsumer::handleEvent(const agent::Event& ev) {
  if (ev.Kind == agent::kEventStream) {
    handleStreamEvent(ev.StreamEvent());
  } else if (ev.Kind == agent::kEventPlanAccept) {
    const auto* result = std::get_if<agent::PlanAcceptResult>(&ev.Payload());
    if (!result) return;
    base::OrderedJson p = {{"accepted", result->Accepted}};
    capture("desktop_plan_accept", &p);
  } else if (ev.Kind == agent::kEventConfirmation) {
    capture("desktop_confirmation", nullptr);
  } else if (ev.Kind == agent::kEventPlanConfirm) {
    capture("desktop_plan_confirm", nullptr);
  } else if (ev.Kind == agent::kEventQuestionnaire) {
    capture("desktop_questionnaire_response", nullptr);
  }
}

void DesktopTelemetryConsumer::handleStreamEvent(const agent::StreamEvent& ev) {
  const std::string& t = ev.Type;
  if (t == "error") {
    if (!ev.Error) return;
    base::OrderedJson p = {{"message", ev.Error->Message()}};
    capture("desktop_error", &p);
  } else if (t == "complete") {
    capture("desktop_run_completed", nullptr);
  } else if (t == "tool_result") {
    base::OrderedJson p = {{"tool_name", ev.ToolName}};
    if (ev.ToolName == "code_edit") {
      if (!ev.CodeEditOperation.empty()) p["operation"] = ev.CodeEditOperation;
      if (ev.CodeEditLinesAdded > 0) p["lines_added"] = ev.CodeEditLinesAdded;
      if (ev.CodeEditLinesDeleted > 0) p["lines_deleted"] = ev.CodeEditLinesDeleted;
    }
    capture("desktop_tool_result", &p);
  } else if (t == "tool_call_complete") {
    base::OrderedJson p = {{"tool_name", ev.ToolName}};
    capture("desktop_tool_call", &p);
  } else if (t == "checkpoint_created") {
    base::OrderedJson p = base::OrderedJson::object();
    p["checkpoint_turn"] = ev.CheckpointTurn;
    p["file_count"] = static_cast<int64_t>(ev.CheckpointFiles ? ev.CheckpointFiles->size() : 0);
    p["lines_added"] = ev.CheckpointLinesAdded;
    p["lines_removed"] = ev.CheckpointLinesRemoved;
    capture("desktop_checkpoint", &p);
  } else if (t == "compaction_started") {
    capture("desktop_compaction_started", nullptr);
  } else if (t == "compaction_complete") {
    capture("desktop_compaction_complete", nullptr);
  } else if (t == "plan_mode_entered") {
    capture("desktop_plan_mode_entered", nullptr);
  } else if (t == "plan_mode_exited") {
    capture("desktop_plan_mode_exited", nullptr);
  }
}

void DesktopTelemetryConsumer::CaptureTextPrediction(const textprediction::TelemetryRecord& record) {
  base::OrderedJson p = base::OrderedJson::object();
  for (const auto& [k, v] : record.Properties()) {
    std::visit([&](const auto& x) { p[k] = x; }, v);
  }
  capture("desktop_text_prediction", &p);
}

void DesktopTelemetryConsumer::Close(base::Duration wait) {
  {
    std::lock_guard lock(closeMu);
    if (closed) return;
    closed = true;
  }
  int64_t seconds = 0;
  if (appContext) seconds = std::chrono::duration_cast<std::chrono::seconds>(appContext->SessionDuration()).count();
  base::OrderedJson p = {{"duration_seconds", seconds}};
  capture("desktop_session_end", &p);
  if (unsubscribe) unsubscribe();
  if (client) client->Close(wait);
}

std::shared_ptr<DesktopTelemetryConsumer> NewDesktopTelemetryConsumer(const config::Config* cfg,
                                                                      std::shared_ptr<context::AppContext> app_ctx,
                                                                      const std::string& version,
                                                                      const AnalyticsClientSetup& setup) {
  auto c = std::make_shared<DesktopTelemetryConsumer>();
  const std::string v = base::TrimSpace(version);
  if (!v.empty()) c->source = fmt::format("desktop-{}", v);
  c->client = newPosthogClient(version, setup);
  c->enabled = true;
  if (cfg && cfg->Properties) {
    c->distinctID = cfg->Properties->Auth.UserId;
    c->teamID = cfg->Properties->Auth.TeamID;
  }
  if (c->distinctID.empty()) c->distinctID = "anonymous";
  c->appContext = std::move(app_ctx);
  c->capture("desktop_session_start", nullptr);
  return c;
}

}  // namespace vorlan::desktop::app
