// The automation record of a view and the target contract it answers.
#include <utility>

#include "desktop/webcontentsview/view_impl.h"
#include "desktop/webcontentsview/webcontentsview.h"

namespace vorlan::desktop::webcontentsview {

// Returned by the native members below when the view's implementation does not provide
// automationNativeCapable, so a caller gets an ordinary failure rather than a crash on a null
// layer.
const base::Error errAutomationUnsupported("webcontentsview automation is not supported on this platform");

namespace {

constexpr const char* kTargetInfoChanged = "Target.targetInfoChanged";

}  // namespace

// The name, url and title keys are left out when empty, so a reader has to take a missing key as
// an empty value. The booleans are written either way, which keeps false explicit.
base::OrderedJson ToJSON(const TargetInfo& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["targetId"] = v.TargetID;
  j["type"] = v.Type;
  if (!v.Name.empty()) j["name"] = v.Name;
  if (!v.URL.empty()) j["url"] = v.URL;
  if (!v.Title.empty()) j["title"] = v.Title;
  j["loading"] = v.Loading;
  j["attached"] = v.Attached;
  j["inspectionEnabled"] = v.InspectionEnabled;
  j["platform"] = v.Platform;
  return j;
}

// Flags that are false are written too, so a view without the native layer still yields a complete
// object.
base::OrderedJson ToJSON(const automationNativeCapabilities& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["pageRuntime"] = v.PageRuntime;
  j["automationRuntime"] = v.AutomationRuntime;
  j["asyncRuntime"] = v.AsyncRuntime;
  j["dom"] = v.DOM;
  j["storage"] = v.Storage;
  j["cookies"] = v.Cookies;
  j["networkBasic"] = v.NetworkBasic;
  j["networkProxy"] = v.NetworkProxy;
  j["accessibility"] = v.Accessibility;
  j["inspection"] = v.Inspection;
  j["pdf"] = v.PDF;
  return j;
}

// ---- automationState ----

automationState::automationState(WebContentsView* view, std::string target_id, std::string url)
    : view_(view), targetID_(std::move(target_id)), url_(std::move(url)) {}

// The id comes from an atomic counter and is drawn before the lock is taken. Ids are not reused
// after a removal, so a stale id cannot remove somebody else's observer.
uint64_t automationState::addObserver(automationObserver observer) {
  const uint64_t id = nextObserver_.fetch_add(1) + 1;
  std::unique_lock lock(mu_);
  observers_[id] = std::move(observer);
  return id;
}

// An unknown id is ignored. An emit that copied its list before the removal can still call the
// observer after this returns, so whatever the callback captures must outlive such a call.
void automationState::removeObserver(uint64_t id) {
  std::unique_lock lock(mu_);
  observers_.erase(id);
}

// Copies the callbacks under the shared lock and calls them after releasing it. An observer may
// therefore add or remove observers, or ask for targetInfo, without deadlocking on mu_. Observers
// run on the emitting thread, one after another in the order of the map.
void automationState::emitAutomationEvent(const std::string& target_id, const std::string& method,
                                          base::OrderedJson params, automationEventScope scope) {
  std::vector<automationObserver> calls;
  {
    std::shared_lock lock(mu_);
    calls.reserve(observers_.size());
    for (const auto& [id, fn] : observers_) calls.push_back(fn);
  }
  const automationTargetEvent event{target_id, method, std::move(params), scope};
  for (const auto& fn : calls) {
    // Calling an empty std::function throws, so an observer registered without a target is passed
    // over.
    if (fn) fn(event);
  }
}

// The name belongs to the view, not to this record, so it is fetched before mu_ is taken and no
// call into the view happens under the lock.
TargetInfo automationState::targetInfo() {
  const std::string name = view_->Options().Name;
  std::shared_lock lock(mu_);
  // The fields are filled by position, so this list has to follow the order of TargetInfo's
  // declaration; two swapped booleans would still compile.
  return TargetInfo{targetID_, "webcontentsview", name,         url_,         title_,
                    loading_,  attached_,         inspectable_, "linux/amd64"};
}

// Hands out a copy made under the lock, so the caller can walk it while the record changes.
std::vector<AutomationConsoleMessage> automationState::console() {
  std::shared_lock lock(mu_);
  return console_;
}

void automationState::setURL(std::string url) {
  std::unique_lock lock(mu_);
  url_ = std::move(url);
}

void automationState::setAttached(bool attached) {
  std::unique_lock lock(mu_);
  attached_ = attached;
}

void automationState::setInspectable(bool on) {
  std::unique_lock lock(mu_);
  inspectable_ = on;
}

// ---- the view's side ----

void WebContentsView::updateAutomationURL(const std::string& url) { automation_->setURL(url); }

// The record is changed before targetInfo() is read, so the event carries the new attached value
// and not the one it replaces.
void WebContentsView::updateAutomationAttached(bool attached) {
  automation_->setAttached(attached);
  emitAutomationEvent(automation_->targetID(), kTargetInfoChanged, {{"targetInfo", ToJSON(targetInfo())}},
                      automationEventScope::automationScopeAll);
}

void WebContentsView::emitAutomationEvent(const std::string& target_id, const std::string& method,
                                          base::OrderedJson params, automationEventScope scope) {
  automation_->emitAutomationEvent(target_id, method, std::move(params), scope);
}

void WebContentsView::syncAutomationState() {
  // A detached view has no page to report; it keeps what it recorded.
  bool detached = false;
  std::string url;
  // The lambda writes to this function's locals by reference, so it has to be finished by the time
  // OnUI returns. The record is updated afterwards, outside the UI step.
  OnUI([&] {
    detached = impl_->detached();
    if (!detached) url = impl_->getURL();
  });
  if (!detached) automation_->setURL(url);
}

// Null when the implementation lacks the native automation interface; each caller checks for that
// before using the pointer.
automationNativeCapable* WebContentsView::native() { return dynamic_cast<automationNativeCapable*>(impl_.get()); }

uint64_t WebContentsView::addAutomationObserver(automationObserver observer) {
  return automation_->addObserver(std::move(observer));
}

void WebContentsView::removeAutomationObserver(uint64_t id) { automation_->removeObserver(id); }

std::vector<AutomationConsoleMessage> WebContentsView::bufferedConsoleMessages() { return automation_->console(); }

base::Result<std::string> WebContentsView::captureScreenshot() { return TakeSnapshot(); }

// Success means only that the URL was handed to SetURL. How the page load turns out is not
// reported through this result.
base::Result<void> WebContentsView::navigate(const std::string& url) {
  SetURL(url);
  return base::Ok();
}

std::string WebContentsView::targetID() { return automation_->targetID(); }

TargetInfo WebContentsView::targetInfo() { return automation_->targetInfo(); }

// Without a native layer the answer is a value-initialised set of capabilities, not an error, so a
// client can ask before it tries anything.
automationNativeCapabilities WebContentsView::targetCapabilities() {
  if (auto* n = native()) return n->automationNativeCapabilities();
  return {};
}

// The native members: the layer's readiness first, then the member itself;
// without the layer, the unsupported error.
#define VORLAN_WCV_NATIVE(call)                                          \
  do {                                                                   \
    automationNativeCapable* n = native();                               \
    if (n == nullptr) return base::Fail(errAutomationUnsupported);       \
    if (auto ready = n->automationEnsureReady(); !ready) {               \
      return std::unexpected(ready.error());                             \
    }                                                                    \
    return n->call;                                                      \
  } while (0)

// The macro returns on each of its paths, so a statement placed after it would not run. Its
// argument is pasted behind n->, which means the call and its arguments are evaluated only once
// the layer has reported ready.
base::Result<void> WebContentsView::clearCookies() { VORLAN_WCV_NATIVE(automationClearCookies()); }

base::Result<bool> WebContentsView::deleteCookie(const std::string& name, const std::string& domain,
                                                 const std::string& path) {
  VORLAN_WCV_NATIVE(automationDeleteCookie(name, domain, path));
}

// The same readiness step the macro takes, offered by itself for a caller that wants the layer
// prepared, or its error, before sending a command.
base::Result<void> WebContentsView::ensureAutomationReady() {
  automationNativeCapable* n = native();
  if (n == nullptr) return base::Fail(errAutomationUnsupported);
  return n->automationEnsureReady();
}

base::Result<automationRemoteObject> WebContentsView::evaluate(const std::string& expression,
                                                               automationExecutionWorld world, bool await_promise) {
  VORLAN_WCV_NATIVE(automationEvaluate(expression, world, await_promise));
}

base::Result<std::vector<AutomationCookie>> WebContentsView::getCookies() {
  VORLAN_WCV_NATIVE(automationGetCookies());
}

base::Result<base::OrderedJson> WebContentsView::invoke(const std::string& method, const std::string& params) {
  VORLAN_WCV_NATIVE(automationInvoke(method, params));
}

base::Result<std::string> WebContentsView::printToPDF() { VORLAN_WCV_NATIVE(automationCreatePDF()); }

base::Result<void> WebContentsView::setCookie(const AutomationCookie& cookie) {
  VORLAN_WCV_NATIVE(automationSetCookie(cookie));
}

#undef VORLAN_WCV_NATIVE

// Goes around the readiness step: the switch is passed to the native layer directly.
base::Result<void> WebContentsView::setInspectable(bool on) {
  automationNativeCapable* n = native();
  if (n == nullptr) return base::Fail(errAutomationUnsupported);
  // The record and the event follow only after the native layer has accepted the change. On
  // failure the recorded flag keeps its old value and observers hear nothing.
  if (auto set = n->automationSetInspectable(on); !set) return set;
  automation_->setInspectable(on);
  emitAutomationEvent(automation_->targetID(), kTargetInfoChanged, {{"targetInfo", ToJSON(targetInfo())}},
                      automationEventScope::automationScopeAll);
  return base::Ok();
}

}  // namespace vorlan::desktop::webcontentsview
