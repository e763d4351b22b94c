// The Safari operations: the browser view driven through the automation
// bridge (safari_automation.h) for the agent's Safari-style tools (through
// safariBridge, the SafariBridge of every session context the desktop
// builds) and the local API's "/api/Safari*" routes. Going back and reading
// the URL use the browser view directly.
#include <utility>

#include "base/gostr.h"
#include "context/context.h"
#include "desktop/safari/safari_automation.h"

namespace vorlan::desktop::safari {
namespace {

// Carries the Safari operations from the agent's bridge and the local API to one browser view and
// its automation manager. Page commands such as navigate, reload and evaluate end in the manager's
// call, while going back, reading the URL and destroying the view use the host callbacks directly.
// The manager is made on first need under mu_ and handed out as a shared pointer, so mu_ is free
// again while a call runs. safariBridge forwards to the same Operations and turns ordered JSON
// results into base::Json.
constexpr const char* kSafariViewNotOpen = "safari view is not open";
constexpr const char* kBlankPage = "about:blank";

// An error passes through unchanged; a value is copied into the JSON type that the context
// interface uses.
base::Result<base::Json> Plain(base::Result<base::OrderedJson> r) {
  if (!r) return std::unexpected(r.error());
  return base::Json(*r);
}

// The agent's bridge: each member is the operation of the same name.
class safariBridge final : public context::SafariBridge {
 public:
  explicit safariBridge(Operations& ops) : ops_(ops) {}
  base::Result<base::Json> Call(const std::string& method, const base::Json& params) override {
    return Plain(ops_.Call(method, base::OrderedJson(params)));
  }
  base::Result<void> Close() override { return ops_.Close(); }
  base::Result<base::Json> Evaluate(const std::string& expression, const std::string& world,
                                    bool await_promise) override {
    return Plain(ops_.Evaluate(expression, world, await_promise));
  }
  base::Result<base::Json> GetStatus() override { return Plain(ops_.GetStatus()); }
  base::Result<std::string> GetURL() override { return ops_.GetURL(); }
  base::Result<base::Json> GoBack() override { return Plain(ops_.GoBack()); }
  base::Result<base::Json> Navigate(const std::string& url) override { return Plain(ops_.Navigate(url)); }
  base::Result<base::Json> Open(const std::string& url) override { return Plain(ops_.Open(url)); }
  base::Result<base::Json> Reload() override { return Plain(ops_.Reload()); }

 private:
  // Borrowed: the Operations must outlive the bridge, although callers hold the bridge by shared
  // pointer.
  Operations& ops_;
};

}  // namespace

std::shared_ptr<context::SafariBridge> newSafariBridge(Operations& ops) {
  return std::make_shared<safariBridge>(ops);
}

Operations::Operations(SafariHost host) : host_(std::move(host)) {}

// The check and the creation share one lock, so two first callers at the same moment get the same
// manager.
std::shared_ptr<desktopSafariAutomationManager> Operations::Manager() {
  std::lock_guard lock(mu_);
  if (!manager_) {
    safariAutomationOptions o;
    o.appVersion = host_.version;
    o.ensureView = host_.ensureView;
    manager_ = std::make_shared<desktopSafariAutomationManager>(std::move(o));
  }
  return manager_;
}

// May return null. Shutdown uses this instead of Manager(), which would create a manager just to
// close it.
std::shared_ptr<desktopSafariAutomationManager> Operations::CurrentManager() {
  std::lock_guard lock(mu_);
  return manager_;
}

// The previous manager is dropped here, not closed. An operation already running keeps its own
// shared pointer to it.
void Operations::UseManager(std::shared_ptr<desktopSafariAutomationManager> manager) {
  std::lock_guard lock(mu_);
  manager_ = std::move(manager);
}

// Without a view this answers open=false before a manager is created. With one it starts the
// server if needed, but makes no WebSocket connection.
base::Result<base::OrderedJson> Operations::GetStatus() {
  if (!host_.hasView()) return base::OrderedJson{{"open", false}};
  auto m = Manager();
  // Held to the end, since the Locked members below rely on it and the endpoint and capabilities
  // must come from the same server.
  std::lock_guard lock(m->mu);
  if (auto r = m->ensureServerLocked(); !r) return std::unexpected(r.error());
  const auto& ep = m->endpointLocked();
  base::OrderedJson out = base::OrderedJson::object();
  out["open"] = true;
  out["targetId"] = m->targetIDLocked();
  out["url"] = host_.url();
  // The token stays inside the process: the status reaches the front end,
  // conversations and their stored sessions.
  out["automationEndpoint"] = base::OrderedJson{{"url", ep.URL}, {"protocolVersion", ep.ProtocolVersion}};
  out["capabilities"] = webcontentsview::ToJSON(m->serverLocked()->Capabilities());
  return out;
}

// The view must exist before the navigation. A blank url becomes about:blank, because an empty one
// would be refused as missing.
base::Result<base::OrderedJson> Operations::Open(const std::string& url) {
  if (auto r = host_.openView(); !r) return std::unexpected(r.error());
  return Navigate(base::TrimSpace(url).empty() ? std::string(kBlankPage) : url);
}

// The manager closes first. If that fails, the error returns before destroyView and the view stays
// in place.
base::Result<void> Operations::Close() {
  if (auto r = Manager()->close(); !r) return r;
  host_.destroyView();
  return base::Ok();
}

base::Result<base::OrderedJson> Operations::Navigate(const std::string& url) {
  return Manager()->call("Page.navigate", base::OrderedJson{{"url", base::TrimSpace(url)}});
}

// A navigation to the current URL, not a reload command to the view; a view with no URL goes to
// about:blank.
base::Result<base::OrderedJson> Operations::Reload() {
  std::string url = host_.url();
  return Navigate(base::TrimSpace(url).empty() ? std::string(kBlankPage) : url);
}

// The ok reply says that the step back was requested, not that the earlier page has loaded.
base::Result<base::OrderedJson> Operations::GoBack() {
  if (!host_.hasView()) return base::Fail(kSafariViewNotOpen);
  host_.goBack();
  return base::OrderedJson{{"ok", true}};
}

base::Result<std::string> Operations::GetURL() {
  if (!host_.hasView()) return base::Fail(kSafariViewNotOpen);
  return host_.url();
}

base::Result<base::OrderedJson> Operations::Evaluate(const std::string& expression, const std::string& world,
                                                     bool await_promise) {
  base::OrderedJson params{{"expression", expression}, {"awaitPromise", await_promise}};
  // A blank world is left out of the request altogether rather than sent as an empty string.
  if (std::string w = base::TrimSpace(world); !w.empty()) params["world"] = std::move(w);
  return Manager()->call("Runtime.evaluate", params);
}

base::Result<base::OrderedJson> Operations::Call(const std::string& method, const base::OrderedJson& params) {
  // Null params, as the bridge passes for a method without arguments, are sent as an empty object.
  return Manager()->call(method, params.is_null() ? base::OrderedJson::object() : params);
}

base::Result<void> Operations::CloseForShutdown() {
  auto m = CurrentManager();
  if (!m) return base::Ok();
  return m->close();
}

}  // namespace vorlan::desktop::safari
