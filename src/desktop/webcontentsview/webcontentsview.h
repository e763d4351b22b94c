// A native web view that lives inside a window of the window shell, beside
// the window's own front-end view (the desktop keeps one: its browser
// view), and the automation record that makes it a target of the
// automation server: its target id "wv-<id>", its description
// (TargetInfo), its observers.
//
// On this platform the view is a WebKitGTK web view of the default web
// context (so never one of the shell's application views: no bridge script,
// and the shell's scheme is not served to it). Page-level automation
// (evaluation, forwarded methods, cookies, PDF, inspection) goes through an
// optional native contract that this platform does not offer, so those
// members answer errAutomationUnsupported.
//
// Threads: GTK and WebKit are touched only on the UI thread. Every public
// operation may be called from any thread: the view hands its native step
// to the UI thread through the invoker it was made with and waits for it
// (inline when already there); no lock of the view is held while waiting.
// The automation record has its own reader-writer lock; observers are called
// after it is released, on the thread that caused the event.
//
// Beside the view: the loopback automation server that exposes the
// registered views to clients (automation_server.h; sessions in
// automation_session.h, the protocol's envelopes and dispatcher in
// automation_protocol.h, the Boost.Beast listener with its loopback and
// token admission behind automation_listener.h).
//
// After Detach the view never touches its widget again (GetURL and
// TakeSnapshot answer ""; SetURL still records the URL). The view keeps a
// reference on the widget until it is released itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "desktop/shell/gtk_shell.h"
#include "desktop/shell/shell.h"

namespace vorlan::desktop::webcontentsview {

using OptionalBool = shell::OptionalBool;

struct WebPreferences {
  OptionalBool DevTools;    // developer extras on unless disabled
  OptionalBool Javascript;  // on unless disabled
  OptionalBool WebSecurity;
  OptionalBool AllowRunningInsecureContent;
  OptionalBool Images;  // automatic image loading on unless disabled
  OptionalBool TextAreasAreResizable;
  OptionalBool WebGL;
  OptionalBool Plugins;
  double ZoomFactor = 0;
  OptionalBool NavigateOnDragDrop;
  int DefaultFontSize = 0;
  int DefaultMonospaceFontSize = 0;
  int MinimumFontSize = 0;
  std::string DefaultEncoding;
  std::string UserAgent;  // carried, not applied
};

struct WebContentsViewOptions {
  std::string Name;  // the automation target's name
  std::string URL;   // loaded when the view is attached
  std::string HTML;  // not used on this platform
  // width x height is the size request; x, y the place in the window's
  // overlay (the page's coordinates) once attached over the page.
  shell::Rect Bounds;
  webcontentsview::WebPreferences WebPreferences;
};

// The one error the automation server compares against (base::Is).
extern const base::Error errAutomationUnsupported;

// ---- Automation records ----

enum class automationEventScope : uint8_t {
  automationScopeAll = 0,      // every client, no session id
  automationScopeTarget = 1,   // clients attached to the target
  automationScopeConsole = 2,  // ... that enabled Console for it
  automationScopeNetwork = 3,  // ... that enabled Network for it
};

struct automationTargetEvent {
  std::string TargetID;
  std::string Method;
  base::OrderedJson Params;
  automationEventScope Scope = automationEventScope::automationScopeAll;
};

using automationObserver = std::function<void(const automationTargetEvent&)>;

struct TargetInfo {
  std::string TargetID;
  std::string Type;
  std::string Name;
  std::string URL;
  std::string Title;
  bool Loading = false;
  bool Attached = false;
  bool InspectionEnabled = false;
  std::string Platform;
  bool operator==(const TargetInfo&) const = default;
};
base::OrderedJson ToJSON(const TargetInfo& v);

struct automationNativeCapabilities {
  bool PageRuntime = false;
  bool AutomationRuntime = false;
  bool AsyncRuntime = false;
  bool DOM = false;
  bool Storage = false;
  bool Cookies = false;
  bool NetworkBasic = false;
  bool NetworkProxy = false;
  bool Accessibility = false;
  bool Inspection = false;
  bool PDF = false;
  bool operator==(const automationNativeCapabilities&) const = default;
};
base::OrderedJson ToJSON(const automationNativeCapabilities& v);

enum class automationExecutionWorld { page, automation };

struct automationRemoteObject {
  std::string Type;
  std::string Subtype;
  base::OrderedJson Value;
  std::string Description;
};

struct AutomationCookie {
  std::string Name, Value, Domain, Path;
  int64_t Expires = 0;
  bool Secure = false, HTTPOnly = false, SessionOnly = false;
  std::string SameSite;
};

struct AutomationConsoleMessage {
  std::string Level, Text;
  std::vector<std::string> Args;
  int64_t Timestamp = 0;
  std::string Stack, Source;
  int64_t Line = 0, Column = 0;
};

// The optional native automation layer of a platform part.
class automationNativeCapable {
 public:
  virtual ~automationNativeCapable() = default;
  virtual base::Result<void> automationClearCookies() = 0;
  virtual base::Result<std::string> automationCreatePDF() = 0;
  virtual base::Result<bool> automationDeleteCookie(const std::string& name, const std::string& domain,
                                                    const std::string& path) = 0;
  virtual base::Result<void> automationEnsureReady() = 0;
  virtual base::Result<automationRemoteObject> automationEvaluate(const std::string& expression,
                                                                  automationExecutionWorld world,
                                                                  bool await_promise) = 0;
  virtual base::Result<std::vector<AutomationCookie>> automationGetCookies() = 0;
  virtual base::Result<base::OrderedJson> automationInvoke(const std::string& method, const std::string& params) = 0;
  virtual webcontentsview::automationNativeCapabilities automationNativeCapabilities() = 0;
  virtual base::Result<void> automationSetCookie(const AutomationCookie& cookie) = 0;
  virtual base::Result<void> automationSetInspectable(bool on) = 0;
};

// What the automation server's dispatcher calls on every target. Safe to
// call from any thread.
class automationTarget {
 public:
  virtual ~automationTarget() = default;
  virtual uint64_t addAutomationObserver(automationObserver observer) = 0;
  virtual std::vector<AutomationConsoleMessage> bufferedConsoleMessages() = 0;
  virtual base::Result<std::string> captureScreenshot() = 0;
  virtual base::Result<void> clearCookies() = 0;
  virtual base::Result<bool> deleteCookie(const std::string& name, const std::string& domain,
                                          const std::string& path) = 0;
  virtual base::Result<void> ensureAutomationReady() = 0;
  virtual base::Result<automationRemoteObject> evaluate(const std::string& expression, automationExecutionWorld world,
                                                        bool await_promise) = 0;
  virtual base::Result<std::vector<AutomationCookie>> getCookies() = 0;
  virtual base::Result<base::OrderedJson> invoke(const std::string& method, const std::string& params) = 0;
  virtual base::Result<void> navigate(const std::string& url) = 0;
  virtual base::Result<std::string> printToPDF() = 0;
  virtual void removeAutomationObserver(uint64_t id) = 0;
  virtual base::Result<void> setCookie(const AutomationCookie& cookie) = 0;
  virtual base::Result<void> setInspectable(bool on) = 0;
  virtual automationNativeCapabilities targetCapabilities() = 0;
  virtual std::string targetID() = 0;
  virtual TargetInfo targetInfo() = 0;
};

// Runs a step on the UI thread and returns once it has run (inline when
// called there). An empty invoker runs the step inline.
using UIInvoker = std::function<void(const std::function<void()>&)>;

class webContentsViewImpl;  // the platform part (view_impl.h)
class WebContentsView;

// The automation record of one view. mu guards the observer table and every
// recorded field; nextObserver is atomic.
class automationState {
 public:
  automationState(WebContentsView* view, std::string target_id, std::string url);

  uint64_t addObserver(automationObserver observer);
  void removeObserver(uint64_t id);
  // Calls every observer (copied under the read lock) after releasing it.
  void emitAutomationEvent(const std::string& target_id, const std::string& method, base::OrderedJson params,
                           automationEventScope scope);
  TargetInfo targetInfo();
  std::vector<AutomationConsoleMessage> console();
  void setURL(std::string url);
  void setAttached(bool attached);
  void setInspectable(bool on);
  const std::string& targetID() const { return targetID_; }

 private:
  WebContentsView* view_;
  const std::string targetID_;
  std::atomic<uint64_t> nextObserver_{0};
  std::shared_mutex mu_;
  std::map<uint64_t, automationObserver> observers_;  // guarded by mu_
  std::string url_;                                   // guarded by mu_
  std::string title_;                                 // guarded by mu_
  bool attached_ = false;                             // guarded by mu_
  bool loading_ = false;                              // guarded by mu_
  bool inspectable_ = false;                          // guarded by mu_
  std::vector<AutomationConsoleMessage> console_;     // guarded by mu_
};

class WebContentsView : public automationTarget {
 public:
  ~WebContentsView() override;
  WebContentsView(const WebContentsView&) = delete;
  WebContentsView& operator=(const WebContentsView&) = delete;

  uint64_t ID() const { return id_; }
  // A copy of the options as they are now (SetBounds and SetURL keep them).
  WebContentsViewOptions Options() const;

  void SetBounds(const shell::Rect& bounds);
  void SetURL(const std::string& url);
  void ExecJS(const std::string& script);
  void GoBack();
  std::string GetURL();
  // A "data:image/png;base64,..." URL of the visible part, or "" (nothing
  // loaded, detached, or the snapshot failed).
  std::string TakeSnapshot();
  // Puts the widget over the window's page, at the place its bounds give
  // (in a window whose content box holds no overlay, packs it at the box's
  // start), and loads the options' URL; the target reports attached in
  // every case (also for a null window or one without a native handle).
  void Attach(const std::shared_ptr<shell::Window>& window);
  void Detach();

  // The WebKitWebView, for tests that inspect it; UI thread only.
  void* NativeWidget() const;

  // Extras of the automation record.
  automationState& ensureAutomationState() { return *automation_; }
  void updateAutomationURL(const std::string& url);
  void updateAutomationAttached(bool attached);
  void emitAutomationEvent(const std::string& target_id, const std::string& method, base::OrderedJson params,
                           automationEventScope scope);
  // The recorded URL becomes what GetURL reports (the server calls this as
  // it registers the view).
  void syncAutomationState();

  // automationTarget
  uint64_t addAutomationObserver(automationObserver observer) override;
  std::vector<AutomationConsoleMessage> bufferedConsoleMessages() override;
  base::Result<std::string> captureScreenshot() override;
  base::Result<void> clearCookies() override;
  base::Result<bool> deleteCookie(const std::string& name, const std::string& domain,
                                  const std::string& path) override;
  base::Result<void> ensureAutomationReady() override;
  base::Result<automationRemoteObject> evaluate(const std::string& expression, automationExecutionWorld world,
                                                bool await_promise) override;
  base::Result<std::vector<AutomationCookie>> getCookies() override;
  base::Result<base::OrderedJson> invoke(const std::string& method, const std::string& params) override;
  base::Result<void> navigate(const std::string& url) override;
  base::Result<std::string> printToPDF() override;
  void removeAutomationObserver(uint64_t id) override;
  base::Result<void> setCookie(const AutomationCookie& cookie) override;
  base::Result<void> setInspectable(bool on) override;
  automationNativeCapabilities targetCapabilities() override;
  std::string targetID() override;
  TargetInfo targetInfo() override;

 private:
  friend std::shared_ptr<WebContentsView> NewWebContentsView(const WebContentsViewOptions&, UIInvoker);
  WebContentsView(const WebContentsViewOptions& options, uint64_t id, UIInvoker ui);
  void OnUI(const std::function<void()>& step);
  // The native layer when the platform part offers it, else null.
  automationNativeCapable* native();

  mutable std::mutex optionsMu_;
  WebContentsViewOptions options_;  // guarded by optionsMu_
  const uint64_t id_;
  UIInvoker ui_;
  std::unique_ptr<webContentsViewImpl> impl_;  // used on the UI thread only
  std::unique_ptr<automationState> automation_;
};

// A new view, on the UI thread: options copied, the next id of the process
// (1, 2, ... never reused), its widget made and held. ui hands the view's
// later native steps to the UI thread.
std::shared_ptr<WebContentsView> NewWebContentsView(const WebContentsViewOptions& options, UIInvoker ui);

}  // namespace vorlan::desktop::webcontentsview
