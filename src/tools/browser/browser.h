// The DevTools browser tool set: twenty tools that drive a Chrome-family
// browser over the DevTools protocol (cdp_actions.h), for agents whose
// runtime context has no browser-view bridge.
//
// Connection: the endpoint given at construction (blank means
// http://localhost:9222) is resolved to its WebSocket URL through
// /json/version. A silent default endpoint gets the managed browser
// (managed_chrome.h: the first of google-chrome, google-chrome-stable,
// chromium, chromium-browser on PATH, profile <agent home>/chrome, on a port
// the system picks, never stopped by the tool, ended with the engine); then
// up to 10 attempts 300 ms apart at the endpoint that answered.
// Tabs are "tab_<unix ns>"; every call but new_browser_tab first pings the
// active tab (1.5 s) and, when it does not answer, resets everything and
// opens a new tab. Each tab keeps its last 200 console lines.
//
// Changes against the plain operations: a file input given to
// fill_form_field only takes a path inside the workspace (or on the user's
// allow-list), resolved like read_file's paths, and is not waited for to be
// visible; get_cookies answers the value of an httpOnly cookie as
// "[redacted]". Clicks, fills, navigation and element captures are bounded
// by the call's context and 30 s; the element they act on is waited for
// 10 s (wait_for_selector: its timeout). Every tool that takes a selector
// fails the same way when nothing matches (NoElementText: "no element
// matches <selector>", naming the open shadow root or readable frame that
// holds a match, or else where one may hide); get_element_text no longer
// answers "" for a missing element; a selector the browser cannot parse
// (">>>" among them) fails with "invalid selector ...". A select takes only
// a value one of its options has: any other fails, listing the options, and
// leaves the field as it was.
//
// A page a tab opens (window.open, a target=_blank link) is taken in as a
// tab of the tool's and becomes the active tab; the answer of the call that
// opened it lists it under "new_tabs" (its id, address, title, opener),
// and a window the browser refused to open is listed there too. When the
// page closes it, "closed_tabs" says so and the tab that opened it is
// active again. The tool set has no tool to pick a tab: the active one is
// the last opened.
//
// What the page does besides (page_events.h) comes with the answer of the
// call during or after which it happened: JavaScript dialogs are answered
// the moment they open (so no command waits behind one) and listed under
// "dialogs"; downloads under "downloads" with the file's path and size. A
// click or key press that asks for a navigation waits until it commits or
// becomes a download (at most 10 s), a click on a download link until the
// download begins, and either then until the file is complete (within the
// 30 s). go_to_url answers at the page's load event, or 1 s after its
// DOMContentLoaded when the load event has not come by then (a sub-resource
// that never ends), or at 20 s for a page still loading, all on the call's
// clock; the last two with "loaded": false, the requests still open under
// "pending_requests" and a note that the page can be read as it stands. One
// that sent nothing by 20 s is stopped, the tab keeping its page.
// evaluate_javascript awaits a promise the expression returns (within the
// 30 s) and answers its value, or fails with its rejection's reason. A
// call that finds the active tab hung or gone, when that tab showed a page,
// says so once instead of acting on the blank tab that replaces it
// (go_to_url goes on and names it under "replaced_tab").
//
// Threads: Exec runs on many threads at once. mu_ (reader-writer) guards
// the allocator, its target watch, the tab table and the active id;
// connecting holds it for writing throughout. The tabs to tell (new and
// closed) sit behind reportsMu_, taken after mu_ or alone. Actions in a tab run without it. Sessions and the
// allocator are shared_ptr: a reset cancels them (a running call then fails
// with "context canceled") but never frees what a call still holds. Each
// session's console lines sit behind its own mutex, appended on the
// client's handler threads. The only files the tool writes are its
// screenshots, under <agent home>/captures; a screenshot's result carries the
// JPEG as "data_uri" (which the agent shows the model as an image) and names
// the file.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/vfs.h"
#include "tools/browser/cdp_actions.h"
#include "tools/browser/page_events.h"
#include "tools/capabilities.h"
#include "tools/tool.h"
#include "tools/effects.h"

namespace vorlan::tools::browser {

inline constexpr const char* kDefaultCDPURL = "http://localhost:9222";
inline constexpr std::size_t kConsoleLogCap = 200;

struct Session {
  std::string id;
  std::shared_ptr<Tab> tab;
  // For a page one of the tool's tabs opened: that tab's id, and the
  // address it had when the tool took it in.
  std::string openerTab;
  std::string openedAt;
  // The address the page shows.
  std::string URL() const;
  // Dialogs, downloads and the address of the tab's page.
  PageEvents events;

  // Set on a tab opened in place of one that stopped answering: the page the
  // model was on, said once by the next call.
  std::optional<std::string> takeReplaced();
  void setReplaced(std::string what);

  std::vector<std::string> logs() const;
  void addConsoleLog(std::string line);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> consoleLogs_;  // guarded by mu_
  std::optional<std::string> replaced_;   // guarded by mu_
};

class Tool final : public tools::EffectsDeclaringTool, public ToolBase, public RootAwareTool, public ExternalAccessTool {
 public:
  // cdpURL is trimmed; root is the workspace a file input may take files from.
  Tool(std::string cdpURL, std::string root);
  ~Tool() override;

  std::vector<ToolDefinition> Definitions() override;
  bool Has(const std::string& name) override;
  std::optional<ToolEffects> DeclaredEffects(const std::string& name) override;
  base::Result<Json> Exec(const std::string& name, Json args) override;
  void SetRoot(std::string root) override;
  void SetExternalAllowlist(std::vector<std::string> paths) override;

  // ensureActiveTab's error only.
  base::Result<void> Warmup();

  // Exposed for tests and for the operations.
  base::Result<std::string> resolveWebSocketURL(const std::string& endpoint);
  base::Result<std::shared_ptr<Session>> ensureActiveTab();
  base::Result<std::shared_ptr<Session>> newTab();
  void resetBrowserConnection();
  std::string endpoint() const;

 private:
  base::Result<void> ensureAllocator();
  // The managed browser's endpoint (managed_chrome.h).
  base::Result<std::string> startManagedChrome();
  std::shared_ptr<Session> getActiveTab();
  // Records what the tab's page says (console, dialogs, downloads, windows
  // it opens) and enables the domains that tell it.
  base::Result<void> watchSession(const std::shared_ptr<Session>& s, const base::Context& ctx);
  // Takes in the pages the tool's tabs opened (each becomes the active tab)
  // and drops those the page closed, keeping what to tell for the answer.
  void reconcileTabs();
  void addTabReport(const char* key, Json item);
  // {"new_tabs": [...], "closed_tabs": [...]} with the keys that have
  // entries, not told before.
  Json takeTabReports();
  base::Result<void> pingTab(const Session& s);
  base::Result<std::string> resolveUpload(const std::string& value);

  base::Result<Json> execNewBrowserTab();
  base::Result<Json> execGoToURL(const Json& args);
  base::Result<Json> execClickElement(const Json& args);
  base::Result<Json> execKeyPress(const Json& args);
  base::Result<Json> execFillFormField(const Json& args);
  base::Result<Json> execSelectDropdownOption(const Json& args);
  base::Result<Json> execSetChecked(const Json& args);
  base::Result<Json> execHoverElement(const Json& args);
  base::Result<Json> execScreenshotBrowser(const Json& args);
  base::Result<Json> execEvaluateJavaScript(const Json& args);
  base::Result<Json> execWaitForSelector(const Json& args);
  base::Result<Json> execGetPageText();
  base::Result<Json> execGetElementText(const Json& args);
  base::Result<Json> execAssertText(const Json& args);
  base::Result<Json> execSetLocalStorage(const Json& args);
  base::Result<Json> execGetCookies();
  base::Result<Json> execGetConsoleLogs();
  base::Result<Json> execScroll(const Json& args, bool down);
  base::Result<Json> execScrollElementIntoView(const Json& args);
  base::Result<Json> dispatch(const std::string& name, const Json& args);

  const std::string cdpURL_;
  base::FileSystemPtr fs_;

  std::mutex settingsMu_;
  std::string root_;                    // guarded by settingsMu_
  std::vector<std::string> allowlist_;  // guarded by settingsMu_

  std::shared_mutex mu_;
  std::shared_ptr<Allocator> allocator_;                     // guarded by mu_
  std::map<std::string, std::shared_ptr<Session>> tabs_;     // guarded by mu_
  std::string activeTabID_;                                  // guarded by mu_
  std::shared_ptr<TargetWatch> watch_;                       // guarded by mu_; with allocator_

  std::mutex reportsMu_;
  Json tabReports_ = Json::object();  // guarded by reportsMu_
};

std::shared_ptr<Tool> New(std::string cdpURL, std::string root);

// The console line for one Runtime.consoleAPICalled or exceptionThrown
// event; nullopt when it yields none.
std::optional<std::string> ConsoleLine(const std::string& method, const Json& params);

}  // namespace vorlan::tools::browser
