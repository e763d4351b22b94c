// The browser-use layer's connection to one running browser that speaks the
// DevTools protocol: the endpoint resolved to its WebSocket URL, the client
// and the target session manager, flattened auto-attach on, the page the
// agent works on (AgentFocusTarget) and the agent's scratch folder. A
// session never starts or ends a browser process; there is no reconnect.
//
// Threads: driven by one step loop at a time, no lock of its own; the client
// and manager it holds are safe from several threads.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "browseruse/browser_state.h"
#include "browseruse/cdp.h"
#include "browseruse/filesystem.h"
#include "browseruse/page.h"
#include "browseruse/session_manager.h"

namespace vorlan::browseruse {

// Go's textproto.CanonicalMIMEHeaderKey: "x-probe-id" -> "X-Probe-Id"; a
// name with a byte that is not a header token character stays as given.
std::string CanonicalHeaderKey(std::string_view name);

// What the model has been told of the browser's tabs: the page tabs as the
// last action's answer left them, each with the tab that opened it ("" for
// none), and those it was told a page opened.
struct ToldTabs {
  std::map<std::string, std::string> open;
  std::set<std::string> announced;
};

class BrowserSession {
 public:
  // Fills the endpoint and headers and makes the default scratch folder
  // (none when that fails). Nothing is contacted.
  BrowserSession(std::string cdpURL, std::optional<std::map<std::string, std::string>> headers);
  ~BrowserSession();
  BrowserSession(const BrowserSession&) = delete;
  BrowserSession& operator=(const BrowserSession&) = delete;

  // Resolves the endpoint, starts the client and the manager, turns on
  // auto-attach and focuses the first page target (or a new about:blank).
  base::Result<void> Connect(const base::Context& ctx);
  // "ws..." unchanged; else the endpoint's /json/version document's
  // "webSocketDebuggerUrl".
  base::Result<std::string> resolveWebSocketURL(const base::Context& ctx,
                                                const std::string& endpoint) const;
  base::Result<CDPSession> GetOrCreateSession(const base::Context& ctx,
                                              const std::string& targetId, bool focus);
  base::Result<void> ClosePage(const base::Context& ctx, const std::string& targetId);

  FileSystem* GetFileSystem() { return fileSystem_ ? &*fileSystem_ : nullptr; }
  void SetFileSystem(std::optional<FileSystem> fs) { fileSystem_ = std::move(fs); }

  // Stops the client when there is one; no error otherwise. Kill is Close.
  base::Result<void> Close();
  base::Result<void> Kill() { return Close(); }

  // Pages. NewPage opens a tab ("about:blank" for an empty url) and leaves
  // the focus alone; GetPages lists the manager's page and tab targets;
  // GetCurrentPage is a fresh page for the focus target (none without one).
  base::Result<Page> NewPage(const base::Context& ctx, const std::string& url);
  std::vector<Page> GetPages();
  std::optional<Page> GetCurrentPage();

  // The page state (browser_state.h). A failed extraction leaves the last
  // state as it was; a failed screenshot leaves lastBrowserState but the
  // numbering already holds the new extraction.
  base::Result<BrowserStateSummary> GetBrowserStateSummary(const base::Context& ctx, bool screenshot);
  std::string BrowserStateText() const;
  std::optional<std::string> SelectorForIndex(int index) const;

  CDPClient* Client() { return client_.get(); }
  SessionManager* Sessions() { return sessionManager_.get(); }

  std::string CDPURL;
  std::optional<std::map<std::string, std::string>> Headers;
  std::string AgentFocusTarget;
  // How long a tab's attach may take once the browser has accepted it. A
  // busy machine's browser can take seconds to send the attach event.
  std::chrono::milliseconds AttachWait = std::chrono::seconds(10);
  // Kept by the actions (actions.h); unset before the first.
  std::optional<ToldTabs> Told;

 private:
  browserStatePayload fallbackBrowserStatePayload(const base::Context& ctx, Page& page);
  std::string safeEvaluateString(const base::Context& ctx, Page& page, const std::string& expression);
  std::vector<Target> sessionManagerTargets() const;

  std::optional<FileSystem> fileSystem_;
  // The last extraction (one step loop at a time, so no lock).
  std::optional<BrowserStateSummary> lastBrowserState_;
  std::set<std::string> lastSelectors_;
  std::map<int, IndexedElement> elementsByIndex_;
  // Declared before the client so that the client (and its handler threads,
  // which call into the manager) goes first.
  std::unique_ptr<SessionManager> sessionManager_;
  std::unique_ptr<CDPClient> client_;
};

inline std::unique_ptr<BrowserSession> NewBrowserSession(
    std::string cdpURL, std::optional<std::map<std::string, std::string>> headers = std::nullopt) {
  return std::make_unique<BrowserSession>(std::move(cdpURL), std::move(headers));
}

}  // namespace vorlan::browseruse
