/*
 * Drives a browser's pages over one DevTools connection: an allocator owns the client and tabs
 * send it commands. Both work lazily: the first command of a tab opens its page, which in turn
 * connects the allocator. Replies return to the caller, while events go from the client's handlers
 * through route to a tab's deliver and on to its listeners. Contexts nest, so cancelling the
 * allocator ends its tabs, and commands run under the caller's context and the owner's together.
 * Element work goes in two steps: Find or WaitElement yields an object id, which Click, Focus,
 * SetValue, Type or CallFunction then takes.
 */
#include "tools/browser/cdp_actions.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/gostr.h"

namespace vorlan::tools::browser {
namespace {

using browseruse::CDPClient;
using browseruse::CDPEvent;

// The pause between two tries in WaitElement. Every try is a round trip to the page, so the real
// spacing is this plus the reply time.
constexpr auto kPollInterval = std::chrono::milliseconds(5);
// Bounds Target.closeTarget, which is sent without a caller's context and so needs a limit of its
// own.
constexpr auto kCloseLimit = std::chrono::seconds(2);
// Caps both Sync methods, even under a caller's context that has no deadline.
constexpr auto kSyncLimit = std::chrono::seconds(2);

// The events any tab may listen to; the client takes handlers per method
// name for its whole life, so the allocator registers them once and routes
// them by session.
constexpr const char* kRoutedEvents[] = {
    "Runtime.consoleAPICalled",        "Runtime.exceptionThrown",
    "Page.lifecycleEvent",             "Page.loadEventFired",
    "Page.frameStoppedLoading",        "Page.navigatedWithinDocument",
    "Page.frameNavigated",             "Page.frameRequestedNavigation",
    "Page.frameClearedScheduledNavigation", "Page.javascriptDialogOpening",
    "Page.downloadWillBegin",          "Browser.downloadWillBegin",
    "Browser.downloadProgress",        "Network.loadingFailed",
    "Network.requestWillBeSent",       "Network.loadingFinished",
    "Page.windowOpen",                 "Target.detachedFromTarget",
    "Target.targetCreated",            "Target.targetInfoChanged",
    "Target.targetDestroyed"};

// Set while this thread runs one of the client's handlers.
thread_local bool tOnHandler = false;
// Marks the thread for the lifetime of one handler call. The client's deleter in Allocator::Client
// reads the flag to decide which thread may run the delete.
struct OnHandler {
  OnHandler() { tOnHandler = true; }
  ~OnHandler() { tOnHandler = false; }
};

// How many of a page's open requests an answer names.
constexpr size_t kListedRequests = 20;
// Counted in bytes of the URL. A longer one is cut here and gets "..." before its type is added.
constexpr size_t kRequestURLCap = 300;

// Runs fn with a context that ends when ctx or any of the lifetimes ends.
template <class Fn>
auto within(const base::Context& ctx, std::initializer_list<base::Context> lifetimes, Fn&& fn) {
  // The reference captured by fn is to a context that ends with this call, so fn must finish its
  // work before it returns and must not keep the context.
  auto [bounded, cancel] = base::WithCancel(ctx);
  std::vector<std::shared_ptr<base::TimerHandle>> hooks;
  for (const base::Context& life : lifetimes) hooks.push_back(life.AfterDone(cancel));
  // The result is held in a local so that the hooks are dropped and the context is cancelled
  // before returning.
  auto out = fn(bounded);
  hooks.clear();
  cancel();
  return out;
}

// Builds one line from a CDP exceptionDetails object, for example: exception "Uncaught" (0:6):
// ReferenceError: x is not defined. A missing or non-numeric position is printed as 0, and the
// description is added when there is an exception object.
std::string exceptionText(const Json& details) {
  std::string text = details.value("text", std::string());
  int64_t line = details.contains("lineNumber") && details["lineNumber"].is_number()
                     ? static_cast<int64_t>(details["lineNumber"].get<double>())
                     : 0;
  int64_t col = details.contains("columnNumber") && details["columnNumber"].is_number()
                    ? static_cast<int64_t>(details["columnNumber"].get<double>())
                    : 0;
  std::string out = "exception " + base::GoQuote(text) + " (" + std::to_string(line) + ":" + std::to_string(col) + ")";
  if (details.contains("exception") && details["exception"].is_object()) {
    out += ": " + details["exception"].value("description", std::string());
  }
  return out;
}

// What a promise was rejected with: an error's description (its message
// and stack), else the value as JSON.
std::string rejectionReason(const Json& details) {
  // The order of the tests matters. An Error is an object with a description, so it gives message
  // and stack. Promise.reject("no") has a value and gives "no" with its JSON quotes. NaN has no
  // JSON form and comes as unserializableValue. A symbol has just a description, and undefined
  // ends at its type.
  auto ex = details.find("exception");
  if (ex == details.end() || !ex->is_object()) return details.value("text", std::string());
  if (std::string d = ex->value("description", std::string()); !d.empty() && ex->value("type", "") == "object") {
    return d;
  }
  if (ex->contains("value")) return (*ex)["value"].dump();
  if (std::string u = ex->value("unserializableValue", std::string()); !u.empty()) return u;
  if (std::string d = ex->value("description", std::string()); !d.empty()) return d;
  return ex->value("type", "undefined");
}

// A by-value reply's value (null for undefined); a thrown exception fails.
base::Result<Json> byValue(base::Result<Json> r) {
  // Transport errors pass through unchanged, so callers can hand over a Send result without
  // testing it first.
  if (!r) return r;
  if (r->contains("exceptionDetails") && (*r)["exceptionDetails"].is_object()) {
    return base::Fail(base::Error(exceptionText((*r)["exceptionDetails"])));
  }
  const Json& result = (*r)["result"];
  // CDP leaves "value" out for undefined, so undefined and a real null both come back as a JSON
  // null.
  if (!result.is_object() || !result.contains("value")) return Json();
  return result["value"];
}

// The ">>>" form gets its own text because the browser's parse error would not tell the caller
// that the whole approach is unsupported.
std::string invalidSelectorText(const std::string& selector, const std::string& why) {
  if (selector.find(">>>") != std::string::npos) {
    return fmt::format("invalid selector {}: the \">>>\" (shadow-piercing) form is not CSS and is not supported; "
                       "selectors match in the page's own document only, not inside shadow roots or frames",
                       base::GoQuote(selector));
  }
  return fmt::format("invalid selector {}: {}", base::GoQuote(selector), why);
}

// Called with the selector when it matches nothing in the document: looks
// for a match inside open shadow roots and frames the page can read (at
// most kLocateLimit elements), answering {"shadow": [hosts]} or {"frame":
// [path]} for the first found, else {"frames": n, "unreadable": n}.
constexpr const char* kLocateScript = R"JS((sel) => {
  let seen = 0;
  let frames = 0;
  let unreadable = 0;
  const desc = (el) => {
    let s = el.tagName.toLowerCase();
    if (el.id) s += '#' + el.id;
    else if (el.classList && el.classList.length) s += '.' + el.classList[0];
    return s;
  };
  const first = (root) => { try { return root.querySelector(sel); } catch (e) { return null; } };
  const search = (root, path) => {
    const walker = (root.ownerDocument || root).createTreeWalker(root, 1);
    for (let n = walker.nextNode(); n && seen < 20000; n = walker.nextNode()) {
      seen++;
      if (n.shadowRoot) {
        const here = path.concat(['the shadow root of ' + desc(n)]);
        if (first(n.shadowRoot)) return {shadow: here};
        const r = search(n.shadowRoot, here);
        if (r) return r;
      }
      if (n.tagName === 'IFRAME' || n.tagName === 'FRAME') {
        frames++;
        let doc = null;
        try { doc = n.contentDocument; } catch (e) {}
        if (!doc) { unreadable++; continue; }
        const src = n.getAttribute('src');
        const here = path.concat(['the frame ' + desc(n) + (src ? ' (src ' + JSON.stringify(src.slice(0, 200)) + ')' : '')]);
        if (first(doc)) return {frame: here};
        const r = search(doc, here);
        if (r) return r;
      }
    }
    return null;
  };
  return search(document, []) || {frames, unreadable};
})JS";

}  // namespace

// Turns the answer of the locate script into advice. The selector goes in as given, and waited is
// either empty or a ready suffix with its own leading space. A null where, as after a failed
// search, falls through to the general text.
std::string NoElementText(const std::string& selector, const std::string& waited, const Json& where) {
  std::string out = "no element matches " + selector + waited;
  auto path = [](const Json& parts) {
    std::string p;
    // The script lists containers from the outermost in, and the sentence reads from the innermost
    // out. ["the frame iframe#a", "the shadow root of x-b"] becomes "the shadow root of x-b,
    // inside the frame iframe#a".
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      if (!it->is_string()) continue;
      p += (p.empty() ? "" : ", inside ") + it->get<std::string>();
    }
    return p;
  };
  // A match under a shadow root is told apart from one in a frame because the way to reach it
  // differs. The script returns one of the two keys, named after the container that directly holds
  // the match.
  if (where.is_object() && where.contains("shadow") && where["shadow"].is_array()) {
    return out + ": one is inside " + path(where["shadow"]) +
           ", which selectors do not reach; evaluate_javascript can reach it through that element's shadowRoot";
  }
  if (where.is_object() && where.contains("frame") && where["frame"].is_array()) {
    return out + ": one is inside " + path(where["frame"]) +
           ", which these tools do not reach; go_to_url to the frame's address to work on it";
  }
  const int64_t unreadable = where.is_object() ? where.value("unreadable", int64_t{0}) : 0;
  if (unreadable == 1) {
    return out + "; it may be inside the page's frame from another origin, which cannot be searched, or inside a "
                 "closed shadow root";
  }
  if (unreadable > 1) {
    return out + fmt::format("; it may be inside one of the page's {} frames from other origins, which cannot be "
                             "searched, or inside a closed shadow root",
                             unreadable);
  }
  return out + "; if it is inside a frame or a shadow root, selectors cannot reach it, but no open shadow root or "
               "frame of the page holds one either";
}

// Quotes text for pasting into a script, so a selector such as a[href="x"] arrives as
// "a[href=\"x\"]" and does not end the literal early. Bytes of multi-byte characters are copied as
// they are.
std::string JSStringLiteral(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

// ---- Allocator ----

Allocator::Allocator(std::string wsURL) : url_(std::move(wsURL)) {
  // This context is the root for the allocator's work: tabs derive theirs from it, so Cancel
  // reaches them all.
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
}

Allocator::~Allocator() { Cancel(); }

base::Result<std::shared_ptr<CDPClient>> Allocator::Client(const base::Context& ctx) {
  // A cancelled allocator refuses from here on, even if client_ is still set, so it makes no
  // second connection.
  if (auto err = ctx_.Err()) return base::Fail(*err);
  // Held through the whole start, so two first callers share one connection rather than making
  // two. Cancel can still get the lock, because it cancels ctx_ first and that ends the requests
  // made below.
  std::lock_guard lock(mu_);
  if (client_) return client_;
  // The client joins its handler threads when it goes, so it must not go on
  // one of them: the last reference can be let go there (a handler that
  // held the allocator or the client while a reset dropped the rest).
  std::shared_ptr<CDPClient> client(new CDPClient(url_, browseruse::Headers{}), [](CDPClient* c) {
    // The flag is read when the last reference goes, on whichever thread that is. On a handler
    // thread the delete moves to a new thread, since a thread cannot join itself.
    if (tOnHandler) {
      std::thread([c] { delete c; }).detach();
    } else {
      delete c;
    }
  });
  // The allocator owns the client and the client owns these handlers, so a strong reference here
  // would be a cycle that keeps both alive.
  std::weak_ptr<Allocator> self = weak_from_this();
  for (const char* method : kRoutedEvents) {
    client->Register(method, [self](CDPEvent ev) {
      OnHandler mark;  // outlives a below
      if (auto a = self.lock()) a->route(ev);
    });
  }
  // Bound to ctx_ as well as the caller's context, so Cancel can interrupt a connection attempt
  // that hangs.
  auto started = within(ctx, {ctx_}, [&](const base::Context& c) { return client->Start(c); });
  if (!started) return base::Fail(started.error());
  // Downloads stay where the browser puts them; only their events are asked
  // for, so that a click that downloads can say so. A browser that refuses
  // still serves every other tool.
  (void)within(ctx, {ctx_}, [&](const base::Context& c) {
    return client->Send(c, "Browser.setDownloadBehavior", Json{{"behavior", "default"}, {"eventsEnabled", true}}, "");
  });
  // Pages the tabs open (popups, target=_blank) are told by discovery.
  auto discover = within(ctx, {ctx_}, [&](const base::Context& c) {
    return client->Send(c, "Target.setDiscoverTargets", Json{{"discover", true}}, "");
  });
  // Unlike the download setting, discovery is required: without it the target events would not
  // come. The half-ready client is stopped and not stored.
  if (!discover) {
    (void)client->Stop();
    return base::Fail(discover.error());
  }
  // Stored only after the setup has succeeded, so a failed attempt leaves client_ empty and the
  // next call starts afresh with a new client.
  client_ = client;
  return client_;
}

// Makes a harmless round trip and then waits for the client's handlers, so that events sent by the
// browser before the reply have been dealt with. Failures are ignored, and the call may return
// early when the limit passes.
void Allocator::Sync(const base::Context& ctx) {
  auto [bounded, cancel] = base::WithTimeout(ctx, kSyncLimit);
  if (auto client = Client(bounded)) {
    (void)within(bounded, {ctx_}, [&](const base::Context& c) { return (*client)->Send(c, "Target.getTargets", Json::object(), ""); });
    (void)(*client)->WaitHandled(bounded);
  }
  cancel();
}

void Allocator::OnTargets(std::function<void(const CDPEvent&)> listener) {
  // A mutex apart from mu_: target events can arrive as soon as discovery is switched on, while
  // Client still holds mu_. There is one listener, and a new one replaces the old.
  std::lock_guard lock(targetsMu_);
  targets_ = std::move(listener);
}

void Allocator::Cancel() {
  // Must come before taking mu_, because a Client call in progress holds that lock until its
  // requests end.
  cancel_();
  std::shared_ptr<CDPClient> client;
  {
    std::lock_guard lock(mu_);
    client = client_;
    // Later events find no tab and are dropped by route.
    tabs_.clear();
  }
  // Done outside mu_, since a handler that is still running may need that lock in route.
  if (client) (void)client->Stop();
}

void Allocator::adopt(const std::string& sessionId, const std::shared_ptr<Tab>& tab) {
  std::lock_guard lock(mu_);
  tabs_[sessionId] = tab;
}

void Allocator::forget(const std::string& sessionId) {
  std::lock_guard lock(mu_);
  tabs_.erase(sessionId);
}

void Allocator::route(const CDPEvent& ev) {
  // The prefix takes in targetCreated, targetInfoChanged and targetDestroyed.
  // Target.detachedFromTarget does not match and goes on to the tab lookup below.
  if (ev.sessionId.empty() && ev.method.starts_with("Target.target")) {
    std::function<void(const CDPEvent&)> targets;
    {
      std::lock_guard lock(targetsMu_);
      targets = targets_;
    }
    // Called on a copy with the lock released, so the listener may itself call OnTargets without a
    // deadlock.
    if (targets) targets(ev);
    return;
  }
  if (ev.sessionId.empty() && ev.method.starts_with("Browser.")) {
    // The browser's own download events: each tab tells its own apart.
    std::vector<std::shared_ptr<Tab>> all;
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, weak] : tabs_) {
        // The map holds weak references, so being registered does not keep a tab alive. The strong
        // ones taken here last until delivery is over.
        if (auto t = weak.lock()) all.push_back(std::move(t));
      }
    }
    for (const auto& t : all) t->deliver(ev);
    return;
  }
  std::shared_ptr<Tab> tab;
  // A detach event names the ended session in its params, and that id, not the event's own
  // session, finds the tab.
  std::string session = ev.sessionId;
  if (ev.method == "Target.detachedFromTarget" && ev.params.is_object()) {
    session = ev.params.value("sessionId", std::string());
  }
  {
    std::lock_guard lock(mu_);
    auto it = tabs_.find(session);
    if (it != tabs_.end()) tab = it->second.lock();
  }
  // Delivered without mu_ held, because a listener may come back into the allocator, for example
  // through Tab::Cancel and forget.
  if (tab) tab->deliver(ev);
}

// ---- Tab ----

Tab::Tab(std::shared_ptr<Allocator> alloc) : alloc_(std::move(alloc)) {
  // Nothing is sent to the browser yet; the page is made by the first command, in open. The
  // context hangs off the allocator's, so ending the allocator ends the tab.
  std::tie(ctx_, cancel_) = base::WithCancel(alloc_->Done());
}

// Takes over a page that exists already. open then skips the creation, and a failed attach does
// not close the page.
Tab::Tab(std::shared_ptr<Allocator> alloc, std::string targetId)
    : alloc_(std::move(alloc)), existing_(std::move(targetId)) {
  std::tie(ctx_, cancel_) = base::WithCancel(alloc_->Done());
}

// Ends commands under way but sends nothing, so the page itself stays open unless Cancel was
// called.
Tab::~Tab() { cancel_(); }

int Tab::Listen(Listener listener) {
  std::lock_guard lock(mu_);
  // Ids count up and are not reused, so a late Unlisten with an old id cannot remove a newer
  // listener.
  listeners_.emplace_back(++nextListener_, std::move(listener));
  return nextListener_;
}

void Tab::Unlisten(int id) {
  std::lock_guard lock(mu_);
  // A delivery that has already copied the list may still call this listener after Unlisten
  // returns. State captured by a listener must allow for that, as Navigate does with a weak
  // pointer.
  std::erase_if(listeners_, [id](const auto& l) { return l.first == id; });
}

void Tab::deliver(const CDPEvent& ev) {
  if (ev.method == "Target.detachedFromTarget") {
    // Nothing sent to the page answers any more.
    gone_ = true;
    // Ends the commands that are waiting on this tab. gone_ is set first, so a caller woken by the
    // cancel already sees the page as gone.
    cancel_();
  }
  std::vector<Listener> listeners;
  {
    std::lock_guard lock(mu_);
    // Copied so that listeners run without mu_ and can call Listen, Unlisten or Cancel themselves.
    for (const auto& [id, l] : listeners_) listeners.push_back(l);
  }
  for (const auto& l : listeners) l(ev);
}

// Returns the tab's session, making and attaching the page on first use. openMu_ is held
// throughout, so parallel first commands make one page, while mu_ is taken just for the fields and
// is free during the round trips.
base::Result<std::string> Tab::open(const base::Context& ctx) {
  std::lock_guard openLock(openMu_);
  {
    std::lock_guard lock(mu_);
    if (!sessionId_.empty()) return sessionId_;
  }
  if (auto err = ctx_.Err()) return base::Fail(*err);
  auto client = alloc_->Client(ctx);
  if (!client) return base::Fail(client.error());
  // Empty means that this tab makes its own page; the same test below decides whether a failed
  // attach closes it.
  std::string targetId = existing_;
  if (targetId.empty()) {
    auto created = within(ctx, {ctx_}, [&](const base::Context& c) {
      return (*client)->Send(c, "Target.createTarget", Json{{"url", "about:blank"}}, "");
    });
    if (!created) return base::Fail(created.error());
    targetId = created->value("targetId", std::string());
    if (targetId.empty()) return base::Fail("no target id for the new page");
  }
  // With flatten the session shares the one connection, and its messages are told apart by session
  // id. route depends on that.
  auto attached = within(ctx, {ctx_}, [&](const base::Context& c) {
    return (*client)->Send(c, "Target.attachToTarget", Json{{"targetId", targetId}, {"flatten", true}}, "");
  });
  if (!attached || attached->value("sessionId", std::string()).empty()) {
    // A page of the browser's own stays; one made here goes.
    if (existing_.empty()) {
      (void)(*client)->SendWithTimeout("Target.closeTarget", Json{{"targetId", targetId}}, "", kCloseLimit);
    }
    if (!attached) return base::Fail(attached.error());
    return base::Fail("no session for the new page");
  }
  const std::string sessionId = attached->value("sessionId", std::string());
  {
    std::lock_guard lock(mu_);
    sessionId_ = sessionId;
    targetId_ = targetId;
  }
  // Events of this session reach the tab from here on. The tab must be owned by a shared_ptr for
  // shared_from_this to work.
  alloc_->adopt(sessionId, shared_from_this());
  // A Cancel that ran before sessionId_ was set found nothing to close and returned. This check
  // catches that case. Calling Cancel here is fine for the locks, as it takes mu_ and not openMu_.
  if (ctx_.IsDone()) {
    // Cancelled while the page was being made: close what was just opened.
    Cancel();
    return base::Fail(base::kCanceled);
  }
  return sessionId;
}

// The path for all page commands. The caller's own end keeps its own error, while an end of the
// tab is reported as kCanceled, so callers can tell a timeout from a page that went away.
base::Result<Json> Tab::Send(const base::Context& ctx, const std::string& method, Json params) {
  auto session = open(ctx);
  if (!session) return base::Fail(session.error());
  auto client = alloc_->Client(ctx);
  if (!client) return base::Fail(client.error());
  return within(ctx, {ctx_}, [&](const base::Context& c) -> base::Result<Json> {
    auto r = (*client)->Send(c, method, params, *session);
    if (!r && r.error().Is(browseruse::kSessionDetached)) {
      // The client ends a command of a detached page before the detach
      // event reaches this tab: the page is gone from now on all the same,
      // so a caller asking Gone() after this answer is told so.
      gone_ = true;
      cancel_();
      return base::Fail(base::kCanceled);
    }
    // The joint context has ended but the caller's has not, so it was the tab that ended.
    if (!r && c.IsDone() && !ctx.IsDone()) return base::Fail(base::kCanceled);
    return r;
  });
}

void Tab::Sync(const base::Context& ctx) {
  auto [bounded, cancel] = base::WithTimeout(ctx, kSyncLimit);
  (void)Send(bounded, "Runtime.evaluate", Json{{"expression", "0"}, {"returnByValue", true}});
  if (auto client = alloc_->Client(bounded)) (void)(*client)->WaitHandled(bounded);
  cancel();
}

void Tab::Cancel() {
  // Cancelled first, so commands under way stop and a later open refuses to make another page.
  cancel_();
  std::string sessionId;
  std::string targetId;
  {
    std::lock_guard lock(mu_);
    // Emptying the ids under the lock lets one caller do the closing: a second Cancel finds no
    // session and returns. TargetID is empty afterwards.
    sessionId = std::exchange(sessionId_, std::string());
    targetId = std::exchange(targetId_, std::string());
  }
  if (sessionId.empty()) return;
  alloc_->forget(sessionId);
  // The connection may already be gone; closing the page is best effort.
  auto client = alloc_->Client(base::Context::Background());
  if (client) (void)(*client)->SendWithTimeout("Target.closeTarget", Json{{"targetId", targetId}}, "", kCloseLimit);
}

base::Result<Json> Tab::Evaluate(const base::Context& ctx, const std::string& expression) {
  // Does not wait for promises; EvaluateAwaited is the variant that does.
  return byValue(Send(ctx, "Runtime.evaluate",
                      Json{{"expression", expression}, {"returnByValue", true}, {"awaitPromise", false}}));
}

base::Result<Json> Tab::EvaluateAwaited(const base::Context& ctx, const std::string& expression) {
  auto r = Send(ctx, "Runtime.evaluate",
                Json{{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
  if (r && r->contains("exceptionDetails") && (*r)["exceptionDetails"].is_object()) {
    // A settled rejection is told by its reason; a script that threw keeps
    // the exception's own text.
    const Json& details = (*r)["exceptionDetails"];
    if (details.value("text", "").find("(in promise)") != std::string::npos) {
      return base::Fail(base::Error("the promise was rejected: " + rejectionReason(details)));
    }
  }
  return byValue(std::move(r));
}

// Runs fn with the object as its "this". The arguments are in CDP form, an array such as
// [{"value": 3}], not bare values.
base::Result<Json> Tab::CallFunction(const base::Context& ctx, const std::string& objectId, const std::string& fn,
                                     Json arguments) {
  return byValue(Send(ctx, "Runtime.callFunctionOn",
                      Json{{"objectId", objectId}, {"functionDeclaration", fn}, {"arguments", std::move(arguments)},
                           {"returnByValue", true}}));
}

std::string Tab::TargetID() const {
  std::lock_guard lock(mu_);
  return targetId_;
}

base::Result<std::string> Tab::Find(const base::Context& ctx, const std::string& selector) {
  // A zero limit means one try with no waiting, and a hidden match counts.
  return WaitElement(ctx, selector, false, base::Duration::zero());
}

// Polls the page until the first match is there and, if asked, laid out, then returns its object
// id. Without a limit it goes on until the caller's context or the tab ends. Only the first match
// is judged, so a hidden first match holds the wait up even if a later one is visible.
base::Result<std::string> Tab::WaitElement(const base::Context& ctx, const std::string& selector, bool visible,
                                           std::optional<base::Duration> limit) {
  // The script answers the element, or the text "hidden" for a first match
  // that is not laid out yet, "invalid:<why>" for a selector the browser
  // cannot parse, or null.
  const std::string script = "(() => { let e; try { e = document.querySelector(" + JSStringLiteral(selector) +
                             "); } catch (err) { return 'invalid:' + err.message; } if (!e) return null; " +
                             (visible ? "if (!(e.offsetWidth || e.offsetHeight || e.getClientRects().length)) "
                                        "return 'hidden'; "
                                      : "") +
                             "return e; })()";
  // Zero or a negative limit asks for a single try. No timeout is set then, since it would expire
  // before the try could answer.
  const bool once = limit && *limit <= base::Duration::zero();
  base::Context wait = ctx;
  base::CancelFunc stop = [] {};
  if (limit && !once) std::tie(wait, stop) = base::WithTimeout(ctx, *limit);
  struct Stop {
    base::CancelFunc& fn;
    ~Stop() { fn(); }
  } stopAtEnd{stop};
  bool seenHidden = false;
  // The wait's own limit passed while the caller's context still runs: the
  // element is not there, which is the answer, not a timeout of the call.
  auto notFound = [&]() -> base::Error {
    // With no limit, or once the caller or the tab has ended, the context's error is the answer
    // rather than a missing element.
    if (!limit || ctx.IsDone() || ctx_.IsDone()) return *wait.Err();
    const std::string waited = once ? std::string() : base::FormatDuration(*limit);
    if (seenHidden) {
      if (once) return base::Error(fmt::format("no visible element matches {}: the first match is hidden", selector));
      return base::Error(fmt::format(
          "no visible element matches {}: the first match stayed hidden (waited {} for it to become visible)",
          selector, waited));
    }
    // Where a match hides tells the model what to do instead.
    auto where = Evaluate(ctx, "(" + std::string(kLocateScript) + ")(" + JSStringLiteral(selector) + ")");
    const std::string suffix =
        once ? std::string()
             : fmt::format(" (waited {} for one to {})", waited, visible ? "appear and be visible" : "appear");
    return base::Error(NoElementText(selector, suffix, where ? *where : Json()));
  };
  for (;;) {
    // returnByValue is false so that an element comes back as a handle with an objectId. The text
    // answers still arrive as plain values.
    auto r = Send(wait, "Runtime.evaluate", Json{{"expression", script}, {"returnByValue", false}});
    // The limit can pass in the middle of a request as well as during the sleep, and both give the
    // same not-found answer.
    if (!r) return base::Fail(wait.IsDone() && wait.Err() ? notFound() : r.error());
    if (r->contains("exceptionDetails") && (*r)["exceptionDetails"].is_object()) {
      return base::Fail(base::Error(exceptionText((*r)["exceptionDetails"])));
    }
    const Json& result = (*r)["result"];
    // A null answer also has the type "object" but carries no objectId, so it does not pass for an
    // element.
    if (result.is_object() && result.value("type", "") == "object" && result.contains("objectId")) {
      return result["objectId"].get<std::string>();
    }
    const Json value = result.is_object() ? result.value("value", Json()) : Json();
    if (value.is_string() && value.get<std::string>().starts_with("invalid:")) {
      // The prefix "invalid:" is 8 characters long; what follows is the browser's own reason. A
      // bad selector fails at once, as waiting cannot mend it.
      return base::Fail(base::Error(invalidSelectorText(selector, value.get<std::string>().substr(8))));
    }
    // Overwritten on each try, so the final message describes the last state seen, not an earlier
    // one.
    seenHidden = value == "hidden";
    if (once) return base::Fail(notFound());
    if (auto slept = base::SleepFor(wait, kPollInterval); !slept) return base::Fail(notFound());
    if (auto err = ctx_.Err()) return base::Fail(*err);
  }
}

// Asks for the page and waits for the first of these: the load event, kUsableAfter past
// DOMContentLoaded, or loadLimit. The last two set out.end to Usable or Loading and list the
// requests still open. The wait's state is shared with a listener that runs on the client's
// threads.
base::Result<Tab::Navigation> Tab::Navigate(const base::Context& ctx, const std::string& url,
                                            base::Duration loadLimit, const std::string& shownBefore) {
  if (auto r = Send(ctx, "Page.enable"); !r) return base::Fail(r.error());
  if (auto r = Send(ctx, "Page.setLifecycleEventsEnabled", Json{{"enabled", true}}); !r) return base::Fail(r.error());

  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    std::string loaderId;     // set once Page.navigate answered
    bool started = false;     // the new document's "init" seen
    bool done = false;
    bool contentLoaded = false;  // the new document's DOMContentLoaded seen
    std::string failure;      // the main request's error text
    std::vector<CDPEvent> early;  // events before loaderId is known
    // The requests open since the navigation was asked for, in the order
    // they began: request id, "<url> (<type>)".
    std::vector<std::pair<std::string, std::string>> open;
  };
  // The listener gets a weak pointer, so a delivery that is still running after this call returns
  // finds no state and does nothing.
  auto w = std::make_shared<Wait>();
  std::weak_ptr<Wait> weak = w;
  auto judge = [](Wait& s, const CDPEvent& ev) {
    const Json& p = ev.params;
    if (!p.is_object()) return;
    if (ev.method == "Network.requestWillBeSent") {
      // A redirect goes on under the same id.
      const std::string id = p.value("requestId", "");
      std::string what = p.value("request", Json::object()).value("url", "");
      // The browser's own look for the site's icon is no part of the page.
      if (p.value("type", "") == "Other" && what.ends_with("/favicon.ico")) return;
      if (what.size() > kRequestURLCap) what = what.substr(0, kRequestURLCap) + "...";
      what += " (" + p.value("type", std::string("Other")) + ")";
      // A known id keeps its place in the list and just gets the new URL, so a redirect counts as
      // one request.
      auto it = std::find_if(s.open.begin(), s.open.end(), [&](const auto& r) { return r.first == id; });
      if (it == s.open.end()) {
        s.open.emplace_back(id, std::move(what));
      } else {
        it->second = std::move(what);
      }
      return;
    }
    if (ev.method == "Network.loadingFinished" || ev.method == "Network.loadingFailed") {
      const std::string id = p.value("requestId", "");
      // No return here: a loadingFailed must still reach the test further down, which looks for
      // the failure of the main request.
      std::erase_if(s.open, [&](const auto& r) { return r.first == id; });
    }
    if (ev.method == "Page.lifecycleEvent") {
      const std::string name = p.value("name", "");
      // The loader id ties the event to this navigation, so lifecycle events of the previous
      // document are ignored.
      if (p.value("loaderId", "") == s.loaderId) {
        if (name == "init") s.started = true;
        if (name == "DOMContentLoaded" && s.started) s.contentLoaded = true;
      }
    } else if (ev.method == "Network.loadingFailed") {
      // The main document's request has the loader id as its request id, while other failed
      // requests leave the page load alone. A cancelled main request ends the wait, and one that
      // failed otherwise has its error text reported afterwards.
      if (p.value("requestId", "") == s.loaderId) {
        if (p.value("canceled", false)) {
          s.done = true;
        } else {
          s.failure = p.value("errorText", "");
        }
      }
    } else if ((ev.method == "Page.loadEventFired" || ev.method == "Page.frameStoppedLoading") && s.started) {
      s.done = true;
    }
  };
  const int listener = Listen([weak, judge](const CDPEvent& ev) {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(s->mu);
    // The open requests are followed until the answer is made.
    if (s->done && !ev.method.starts_with("Network.")) return;
    // Until Page.navigate answers it is unknown which loader is ours, so events are kept in order
    // and judged once the id is there.
    if (s->loaderId.empty()) {
      s->early.push_back(ev);
      return;
    }
    judge(*s, ev);
    if (s->done || s->contentLoaded) s->cv.notify_all();
  });

  struct Unlisten {
    Tab* tab;
    int id;
    ~Unlisten() { tab->Unlisten(id); }
  } unlisten{this, listener};

  // One limit covers both the answer to Page.navigate and the load after it. If the answer takes 4
  // s of a 10 s limit, 6 s are left for loading.
  auto [load, endLoad] = base::WithTimeout(ctx, loadLimit);
  struct EndLoad {
    base::CancelFunc& fn;
    ~EndLoad() { fn(); }
  } endLoadAtEnd{endLoad};
  // The limit passed while the call itself goes on.
  auto limitPassed = [&] { return load.IsDone() && !ctx.IsDone() && !ctx_.IsDone(); };
  auto nav = Send(load, "Page.navigate", Json{{"url", url}});
  if (!nav && limitPassed()) {
    // Nothing came: the tab keeps the page it had rather than one that may
    // still turn up later.
    (void)Send(ctx, "Page.stopLoading");
    return base::Fail("page load error: no answer from {} within {}; loading was stopped and the tab still shows {}",
                      url, base::FormatDuration(loadLimit), shownBefore.empty() ? "a blank page" : shownBefore);
  }
  if (!nav) return base::Fail(nav.error());
  // The command can succeed while the navigation fails, as with a name that does not resolve; the
  // reason is then in errorText.
  if (std::string err = nav->value("errorText", ""); !err.empty()) return base::Fail("page load error {}", err);
  const std::string loaderId = nav->value("loaderId", "");
  {
    std::lock_guard lock(w->mu);
    if (loaderId.empty()) {
      w->done = true;  // same-document navigation
      w->open.clear();
    } else {
      w->loaderId = loaderId;
      // Replayed under the same lock that guards the listener, so no newer event can slip in
      // between the kept ones.
      for (const auto& ev : w->early) judge(*w, ev);
      w->early.clear();
    }
  }
  Navigation out;
  auto takeOpen = [&] {
    std::lock_guard lock(w->mu);
    for (const auto& [id, what] : w->open) out.pending.push_back(what);
    // With 23 open requests the list has the first 20 and then "and 3 more", so 21 entries.
    if (out.pending.size() > kListedRequests) {
      const size_t more = out.pending.size() - kListedRequests;
      out.pending.resize(kListedRequests);
      out.pending.push_back(fmt::format("and {} more", more));
    }
  };
  {
    // Hooks first: one that fires at once takes w->mu itself.
    auto [bounded, cancel] = base::WithCancel(load);
    auto hook = ctx_.AfterDone(cancel);
    auto wake = bounded.AfterDone([w] {
      std::lock_guard l(w->mu);
      w->cv.notify_all();
    });
    // Armed once the document's DOMContentLoaded is in: the load event
    // gets kUsableAfter more.
    std::optional<std::pair<base::Context, base::CancelFunc>> usable;
    std::shared_ptr<base::TimerHandle> wakeUsable;
    bool done = false;
    bool contentLoaded = false;
    std::string failure;
    {
      std::unique_lock lock(w->mu);
      for (;;) {
        // The third condition wakes the loop once to arm the extra timer. With usable set it no
        // longer holds, so the second wait ends on load, on the outer limit or on that timer.
        w->cv.wait(lock, [&] {
          return w->done || bounded.IsDone() || (w->contentLoaded && !usable) || (usable && usable->first.IsDone());
        });
        if (w->done || bounded.IsDone() || usable) break;
        // Released while the timer is armed, because its hook takes w->mu and may fire at once.
        lock.unlock();
        // Derived from bounded, so the extra time cannot run past loadLimit.
        usable = base::WithTimeout(bounded, kUsableAfter);
        wakeUsable = usable->first.AfterDone([w] {
          std::lock_guard l(w->mu);
          w->cv.notify_all();
        });
        lock.lock();
      }
      // Copied while the lock is held, since the listener goes on changing the shared state until
      // it is removed.
      done = w->done;
      contentLoaded = w->contentLoaded;
      w->done = true;  // later events are ignored
      failure = w->failure;
    }
    if (wakeUsable) wakeUsable->Stop();
    if (usable) usable->second();
    wake.reset();
    hook.reset();
    cancel();
    // The order decides what is reported. A passed limit comes first, then the caller's own end.
    // With DOMContentLoaded seen and the tab alive, the page counts as usable. What is left is a
    // tab that ended.
    if (!done) {
      // Committed, still loading: what is still open is what the page
      // waits for.
      if (limitPassed()) {
        out.end = Navigation::End::Loading;
      } else if (auto err = ctx.Err()) {
        return base::Fail(*err);
      } else if (contentLoaded && !ctx_.IsDone()) {
        out.end = Navigation::End::Usable;
      } else {
        return base::Fail(base::kCanceled);
      }
    }
    if (!failure.empty()) return base::Fail("page load error {}", failure);
    // Returns without the wait for body below, which has no limit of its own and could use up the
    // rest of the caller's time on a stalled page.
    if (out.end == Navigation::End::Loading) {
      takeOpen();
      return out;
    }
  }
  if (out.end == Navigation::End::Usable) {
    // What ended on the way in is not open any more.
    Sync(ctx);
    takeOpen();
  }
  // A loaded document may not have its body in reach yet, and callers go on to query it. This wait
  // is bounded by ctx alone.
  auto body = WaitElement(ctx, "body", false);
  if (!body) return base::Fail(body.error());
  return out;
}

// Clicks by real mouse input at the middle of the element, so whatever lies on top at that point
// gets the click. Scrolling comes first because the coordinates are relative to the viewport.
base::Result<void> Tab::Click(const base::Context& ctx, const std::string& objectId) {
  if (auto r = Send(ctx, "DOM.scrollIntoViewIfNeeded", Json{{"objectId", objectId}}); !r) return base::Fail(r.error());
  auto quads = Send(ctx, "DOM.getContentQuads", Json{{"objectId", objectId}});
  if (!quads) return base::Fail(quads.error());
  const Json& q = (*quads)["quads"];
  // A quad is four corners as x, y pairs, hence 8 numbers. An element with no box on the page has
  // none. Where there are several, as for a link wrapped over two lines, the first is used.
  if (!q.is_array() || q.empty() || !q[0].is_array() || q[0].size() < 8) {
    return base::Fail("element has no content quad");
  }
  double x = 0;
  double y = 0;
  // The mean of the corners: (10,20), (110,20), (110,60), (10,60) sum to 240 and 160, which gives
  // the point (60, 40).
  for (int i = 0; i < 8; i += 2) {
    x += q[0][i].get<double>();
    y += q[0][i + 1].get<double>();
  }
  x /= 4;
  y /= 4;
  for (const char* type : {"mousePressed", "mouseReleased"}) {
    auto r = Send(ctx, "Input.dispatchMouseEvent",
                  Json{{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}});
    if (!r) return base::Fail(r.error());
  }
  return {};
}

base::Result<void> Tab::Focus(const base::Context& ctx, const std::string& objectId) {
  auto r = Send(ctx, "DOM.focus", Json{{"objectId", objectId}});
  if (!r) return base::Fail(r.error());
  return {};
}

// Sets the value in one step without key events. Assigning it from a script fires no events, so
// input and change are sent by hand, and they bubble so that listeners on ancestors hear them too.
base::Result<void> Tab::SetValue(const base::Context& ctx, const std::string& objectId, const std::string& value) {
  auto r = Send(ctx, "Runtime.callFunctionOn",
                Json{{"objectId", objectId},
                     {"functionDeclaration",
                      "function(v) { this.value = v; "
                      "this.dispatchEvent(new Event('input', {bubbles: true})); "
                      "this.dispatchEvent(new Event('change', {bubbles: true})); }"},
                     {"arguments", Json::array({Json{{"value", value}}})}});
  if (!r) return base::Fail(r.error());
  // An exception thrown in the page comes inside a successful reply, so it has to be looked for
  // separately.
  if (r->contains("exceptionDetails")) return base::Fail(base::Error(exceptionText((*r)["exceptionDetails"])));
  return {};
}

// Enters text by key events, so the page's key handlers run as for a user. Text already in the
// field is not cleared. A failure halfway leaves the characters typed so far.
base::Result<void> Tab::Type(const base::Context& ctx, const std::string& objectId, const std::string& value) {
  auto kind = Send(ctx, "Runtime.callFunctionOn",
                   Json{{"objectId", objectId},
                        {"functionDeclaration",
                         "function() { return this.nodeName + '|' + (this.getAttribute('type') || ''); }"},
                        {"returnByValue", true}});
  if (!kind) return base::Fail(kind.error());
  const std::string k = (*kind)["result"].value("value", "");
  // A file input takes no typed text, so value is used as the path of the one file to choose.
  if (k == "INPUT|file") {
    auto r = Send(ctx, "DOM.setFileInputFiles", Json{{"objectId", objectId}, {"files", Json::array({value})}});
    if (!r) return base::Fail(r.error());
    return {};
  }
  if (auto r = Focus(ctx, objectId); !r) return r;
  // One key press per character (code points kept whole).
  for (size_t i = 0; i < value.size();) {
    // The first byte of a UTF-8 character gives its length: below 0xC0 it is 1, and "é", which
    // starts with 0xC3, takes 2. Sending the bytes one by one would break the character.
    size_t n = 1;
    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0xF0) n = 4;
    else if (c >= 0xE0) n = 3;
    else if (c >= 0xC0) n = 2;
    std::string ch = value.substr(i, n);
    i += n;
    // It is the text on keyDown that inserts the character; keyUp carries none.
    Json down{{"type", "keyDown"}, {"key", ch}, {"text", ch}, {"unmodifiedText", ch}};
    Json up{{"type", "keyUp"}, {"key", ch}};
    if (ch == "\n" || ch == "\r") {
      // A line break is sent as the Enter key with its key code, so a text area gets a new line,
      // while a one-line field may submit its form.
      down = Json{{"type", "keyDown"}, {"key", "Enter"}, {"code", "Enter"}, {"text", "\r"},
                  {"windowsVirtualKeyCode", 13}};
      up = Json{{"type", "keyUp"}, {"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13}};
    }
    if (auto r = Send(ctx, "Input.dispatchKeyEvent", down); !r) return base::Fail(r.error());
    if (auto r = Send(ctx, "Input.dispatchKeyEvent", up); !r) return base::Fail(r.error());
  }
  return {};
}

}  // namespace vorlan::tools::browser
