// The local API envelope: an in-process route table that the shell's
// scheme handler hands every request to, the request-body coercions every
// route shares, the reply writers, and the guard that keeps the API to the
// application's own web views.
//
// A request is served only when it is a POST from one of our web views
// whose "X-Vorlan-Token" header equals the per-launch token and whose Origin
// header, when present, is the application origin; anything else gets 403
// {"error": "forbidden"} and a warning, and no route runs. Handlers run on
// the caller's thread and may run concurrently.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "desktop/app/app.h"
#include "desktop/records/codec.h"
#include "desktop/shell/shell.h"

namespace vorlan::desktop::app {

inline constexpr std::string_view kAppVersion = "0.0.15";
inline constexpr std::string_view kAppOrigin = "vorlan://app";
inline constexpr std::string_view kAPITokenHeader = "X-Vorlan-Token";

// The window events the desktop emits (the packages below the app name
// their own: desktop/updates/updates.h, desktop/voice/voice.h,
// desktop/phonelink/on_the_go.h).
namespace events {
inline constexpr const char* kAgentEvent = "agent:event";
inline constexpr const char* kAgentFinished = "agent:finished";
inline constexpr const char* kAuthChanged = "auth:changed";
inline constexpr const char* kThemeChanged = "theme:changed";
inline constexpr const char* kSuggestedTasksUpdated = "suggested_tasks:updated";
inline constexpr const char* kAttentionOpenThread = "attention:open-thread";
inline constexpr const char* kThreadDetached = "thread:detached";
inline constexpr const char* kThreadReattached = "thread:reattached";
inline constexpr const char* kDesktopFileDrop = "desktop:file-drop";
inline constexpr const char* kEnvironmentBuildLog = "environment:build-log";
inline constexpr const char* kCallResult = "shell:call-result";
}  // namespace events

// The shell's own request and response: the local API is served inside the
// shell's scheme handler.
using ApiRequest = shell::Request;
using ApiResponse = shell::Response;
using ApiHandler = shell::Handler;
using Body = base::Json;  // always an object

// ---- body reading and coercions ----
Body readBody(const ApiRequest& req);
std::string bodyStringSimple(const Body& body, const std::string& key);
int64_t bodyInt(const Body& body, const std::string& key, int64_t def);
bool bodyBool(const Body& body, const std::string& key);
std::vector<std::string> bodyStringSlice(const Body& body, const std::string& key);
// Decodes body[key] (or the whole body when the key is empty, missing or
// null) into a record; fields whose type does not fit stay zero.
template <class R>
void bodyStruct(const Body& body, const std::string& key, R& target) {
  const base::Json* src = &body;
  if (!key.empty()) {
    auto it = body.find(key);
    if (it != body.end() && !it->is_null()) src = &*it;
  }
  (void)FromJSON(*src, &target);
}

// ---- replies: one document and a line feed, "<>&" escaped ----
void writeJSON(ApiResponse& w, const base::OrderedJson& value);
void writeError(ApiResponse& w, int status, const base::Error& err);
void writeErrorOrOK(ApiResponse& w, const base::Result<void>& res);

// The three handler shapes.
ApiHandler jsonRoute(std::function<base::Result<base::OrderedJson>(const Body&)> op);
ApiHandler okRoute(std::function<base::Result<void>(const Body&)> op);
ApiHandler fixedRoute(std::function<base::OrderedJson(const Body&)> op);

class RouteTable {
 public:
  // An exact path; registering a path again replaces its handler.
  void Handle(std::string path, ApiHandler h);
  // The prefix and every path below it (exact paths win).
  void HandlePrefix(std::string prefix, ApiHandler h);
  void Serve(const ApiRequest& req, ApiResponse& resp) const;
  // The registered paths and prefixes, in registration order.
  const std::vector<std::string>& Paths() const { return paths_; }

 private:
  std::map<std::string, ApiHandler> exact_;
  std::vector<std::pair<std::string, ApiHandler>> prefixes_;
  std::vector<std::string> paths_;
};

// Why a request was refused, or empty when it may be served.
std::string apiRequestRefusal(const ApiRequest& req, std::string_view token);

// resolveWindowThemes: "dark" and "light" (trimmed, any case) give that
// window theme and its Mac appearance name; anything else the system theme.
std::pair<shell::WindowTheme, std::string> resolveWindowThemes(std::string_view mode);

// The middleware in front of the asset server: "/api/" paths go to a route
// table built for this middleware (guarded as above), everything else to next.
using Middleware = shell::Handler;
Middleware APIBridgeMiddleware(App& app, Middleware next);
// The same dispatch and sender check over a table already built.
Middleware guardAPI(App& app, std::shared_ptr<const RouteTable> table, Middleware next);

// Every route of the application (registerAPIRoutes, then
// registerOrchestrationRoutes, over the application's operations), then the
// test program's own routes.
void registerAppRoutes(App& app, RouteTable& table);

}  // namespace vorlan::desktop::app
