// The browser view driven through the desktop's own automation server, for
// the agent's Safari-style tools (the SafariBridge of every session context
// the desktop builds) and the local API's "/api/Safari*" routes.
// Operations is the door: it owns the bridge manager, made on first use,
// and reaches the browser view through SafariHost, which the application
// provides.
//
// The manager is the client: on first use it starts an in-process
// AutomationServer, registers the browser view with it (creating the view
// when there is a main window), dials the server over loopback with its
// token, waits for "App.connected", attaches to the view's target and then
// sends one request at a time, waiting for the reply with the same id. A
// failed step resets the connection. Setting up is tried once more; a
// request is sent again only when it never left (the connection had ended,
// or the write failed), never after a timed-out or failed reply: a
// navigation, a click or a cookie must not happen twice.
//
// Threads and locks: every Operations member may be called from any thread
// but the UI thread. Operations::mu_ guards only which manager there is and
// is never held during a call. The manager's mu is held for the whole of
// every operation, network waits included (one call may wait up to the dial
// limit plus several read limits). Lock order: mu, then the browser view
// manager's lock, then the UI thread. Nothing on the UI thread waits for mu.
// The request counter is atomic and never reset. The connection is blocking
// and runs on the calling task; Boost.Beast stays in safari_conn.cc.
//
// The operations themselves are safari_ops.cc (the status answers the
// endpoint without its token; newSafariBridge is the SafariBridge of every
// session context). The application's host, its operations and the
// shut-down are desktop/app/app_safari.cc; the window tests are in
// src/desktop/safari_bridge_test.cc.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "desktop/webcontentsview/automation_server.h"

namespace vorlan::context {
class SafariBridge;
}

namespace vorlan::desktop::safari {

inline constexpr std::string_view kSafariAutomationAppName = "Vorlan Desktop Safari Bridge";
// The largest message the bridge reads. Screenshots and PDFs travel as
// data URLs, so this is far above the server's own request limit.
inline constexpr size_t kSafariAutomationMaxMessageBytes = size_t{64} << 20;

// ---- The client's records of the protocol's envelope ----

struct safariAutomationError {
  int64_t Code = 0;
  std::string Message;
  base::OrderedJson Data;  // null when absent
};

struct safariAutomationRequest {
  int64_t ID = 0;                  // left out when 0
  std::string Method;              // always written
  base::OrderedJson Params;        // left out when null or an empty object
  std::string SessionID;           // left out when empty
};
std::string encodeSafariAutomationRequest(const safariAutomationRequest& req);

struct safariAutomationEnvelope {
  std::string ID;  // the raw JSON text of "id"; "" when absent
  std::string Method;
  base::OrderedJson Params;  // an object, or null when absent
  base::OrderedJson Result;  // an object, or null when absent
  std::optional<safariAutomationError> Error;
  std::string SessionID;
};
// Fails for text that is not a JSON object, and when "params" or "result"
// is present but not an object (null counts as absent), or a member has the
// wrong type.
base::Result<safariAutomationEnvelope> decodeSafariAutomationEnvelope(std::string_view text);

// A reply id: a JSON integer, or a JSON text holding a decimal integer with
// white space around it allowed. Anything else (absent included) is none.
std::optional<int64_t> parseAutomationResponseID(std::string_view raw);

// ---- Seams ----

using safariView = std::shared_ptr<webcontentsview::WebContentsView>;

// The server the bridge runs; AutomationServer answers it.
class safariAutomationServer {
 public:
  virtual ~safariAutomationServer() = default;
  virtual webcontentsview::AutomationCapabilities Capabilities() = 0;
  virtual webcontentsview::AutomationEndpoint Endpoint() = 0;
  virtual base::Result<void> RegisterView(const safariView& view) = 0;
  // Drops a view the front end destroyed, so no request reaches it.
  virtual void UnregisterView(const safariView& view) = 0;
  virtual base::Result<void> Start() = 0;
  virtual base::Result<void> Stop(base::Duration limit) = 0;
};

// One client connection to the server.
class safariAutomationConn {
 public:
  virtual ~safariAutomationConn() = default;
  // Sends a close frame with this code and reason.
  virtual base::Result<void> Close(int code, const std::string& reason) = 0;
  // Reads one message within limit and decodes it into out.
  virtual base::Result<void> Read(base::Duration limit, safariAutomationEnvelope& out) = 0;
  // Sends req as one text message within limit. A failure means the
  // message did not leave whole, so the server cannot have read it.
  virtual base::Result<void> Write(base::Duration limit, const safariAutomationRequest& req) = 0;
  // Reads and drops the messages that already wait (events, late replies)
  // without waiting for more; fails when the peer has ended the connection
  // (its idle limit closes it). A connection that cannot tell answers Ok.
  virtual base::Result<void> CheckOpen(base::Duration limit) {
    (void)limit;
    return base::Ok();
  }
};

// The real server: a fresh AutomationServer with the bridge's name and the
// desktop's version as version and build, every other option its default.
std::shared_ptr<safariAutomationServer> newSafariAutomationServer(const std::string& version);
// A Boost.Beast WebSocket client of url (ws:// only, no extra headers),
// connected and upgraded within limit; incoming messages up to
// kSafariAutomationMaxMessageBytes.
base::Result<std::shared_ptr<safariAutomationConn>> dialSafariAutomationConn(base::Duration limit,
                                                                             const std::string& url);

struct safariAutomationOptions {
  // The desktop's version, which the default server reports.
  std::string appVersion;
  std::function<std::shared_ptr<safariAutomationServer>()> newServer;
  std::function<base::Result<std::shared_ptr<safariAutomationConn>>(base::Duration, const std::string&)> dialConn;
  // The browser view to drive (Operations: SafariHost::ensureView).
  std::function<base::Result<safariView>()> ensureView;
  base::Duration dialLimit = std::chrono::seconds(5);
  base::Duration readLimit = std::chrono::seconds(10);
  base::Duration writeLimit = std::chrono::seconds(10);
  base::Duration stopLimit = std::chrono::seconds(5);
};

class desktopSafariAutomationManager {
 public:
  // newServer and dialConn default to the real ones when unset; ensureView
  // stays unset ("safari view resolver is not configured") unless given.
  explicit desktopSafariAutomationManager(safariAutomationOptions options);
  ~desktopSafariAutomationManager();
  desktopSafariAutomationManager(const desktopSafariAutomationManager&) = delete;
  desktopSafariAutomationManager& operator=(const desktopSafariAutomationManager&) = delete;

  // One request on the attached session; a null params is an empty map.
  // The reply's result, an empty map when it has none.
  base::Result<base::OrderedJson> call(const std::string& method, const base::OrderedJson& params);
  // Ends the connection and stops the server; a failed stop keeps the
  // server, endpoint and target id.
  base::Result<void> close();

  // ---- The steps; each needs mu held ----
  std::mutex mu;
  base::Result<safariView> ensureBrowserViewLocked();
  base::Result<void> ensureServerLocked();
  base::Result<void> ensureTargetIDLocked();
  base::Result<void> ensureConnectionLocked();
  base::Result<void> ensureSessionLocked();
  // sent (when given) tells whether the request was written whole.
  base::Result<base::OrderedJson> requestLocked(const std::string& method, const base::OrderedJson& params,
                                                const std::string& session_id, bool* sent = nullptr);
  void resetConnectionLocked();

  // Read with mu held.
  const std::string& targetIDLocked() const { return targetID_; }
  const webcontentsview::AutomationEndpoint& endpointLocked() const { return endpoint_; }
  const std::shared_ptr<safariAutomationServer>& serverLocked() const { return server_; }

 private:
  const safariAutomationOptions options_;
  std::shared_ptr<safariAutomationServer> server_;     // guarded by mu
  webcontentsview::AutomationEndpoint endpoint_;       // guarded by mu
  std::shared_ptr<safariAutomationConn> conn_;         // guarded by mu
  std::string targetID_;                               // guarded by mu
  std::string session_;                                // guarded by mu
  safariView registered_;                              // guarded by mu: the view last registered
  std::atomic<int64_t> nextID_{0};
};

// ---- The door ----

// The browser view as the operations need it; every member is set.
struct SafariHost {
  // The desktop's version, which the automation server reports.
  std::string version;
  // Whether a browser view is open now.
  std::function<bool()> hasView;
  // The view the bridge drives: the current one, else a new one when there
  // is a main window, else a failure saying why.
  std::function<base::Result<safariView>()> ensureView;
  // A view for the agent's bridge: the current one, or a new one on
  // about:blank in the main window.
  std::function<base::Result<void>()> openView;
  // The view's address ("" without a view), going back, and its end.
  std::function<std::string()> url;
  std::function<void()> goBack;
  std::function<void()> destroyView;
};

class Operations {
 public:
  explicit Operations(SafariHost host);

  // {"open": false} without a view; else the bridge set up, its target,
  // the view's address, the endpoint without its token (the status reaches
  // the front end, conversations and their stored sessions) and the
  // server's capabilities.
  base::Result<base::OrderedJson> GetStatus();
  // A view (on about:blank when url is blank), then a navigation to url.
  base::Result<base::OrderedJson> Open(const std::string& url);
  // The bridge closed, then the view destroyed.
  base::Result<void> Close();
  base::Result<base::OrderedJson> Navigate(const std::string& url);
  // A navigation to the view's address (about:blank without one).
  base::Result<base::OrderedJson> Reload();
  // The view itself, without the bridge: "safari view is not open"
  // without one.
  base::Result<base::OrderedJson> GoBack();
  base::Result<std::string> GetURL();
  // Runtime.evaluate with the world when it is not blank.
  base::Result<base::OrderedJson> Evaluate(const std::string& expression, const std::string& world,
                                           bool await_promise);
  // Any method; a null params is an empty map.
  base::Result<base::OrderedJson> Call(const std::string& method, const base::OrderedJson& params);
  // The stop sequence's step: closes the bridge when it was ever made; the
  // view stays. Ok when there is none.
  base::Result<void> CloseForShutdown();

  // The bridge manager, made on first use.
  std::shared_ptr<desktopSafariAutomationManager> Manager();
  // The manager there is, none before the first use.
  std::shared_ptr<desktopSafariAutomationManager> CurrentManager();
  // Test seam: the manager the operations drive from now on.
  void UseManager(std::shared_ptr<desktopSafariAutomationManager> manager);

 private:
  const SafariHost host_;
  std::mutex mu_;
  std::shared_ptr<desktopSafariAutomationManager> manager_;  // guarded by mu_
};

// The agent's bridge: each member is the operation of the same name.
std::shared_ptr<context::SafariBridge> newSafariBridge(Operations& ops);

}  // namespace vorlan::desktop::safari
