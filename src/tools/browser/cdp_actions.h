// The DevTools actions the browser tool set runs, over the protocol client of
// package browseruse.
//
// Allocator: one browser, reached at its WebSocket debugger URL. Making one
// contacts nothing; the first tab action dials the browser. Cancel stops the
// connection: every command waiting in any of its tabs fails, and later ones
// fail with "context canceled".
//
// Tab: one page of that browser. Its first action creates a blank target and
// attaches to it (flattened session); Cancel closes the page and ends every
// command still waiting in it with "context canceled". Listeners registered
// before the page exists receive all its events from its creation.
//
// Threads: both are shared through shared_ptr and safe from any thread. A
// cancelled Allocator or Tab stays valid for whoever still holds it; its
// calls just fail. Events reach listeners on the client's handler threads.
// Locks: Allocator::mu_ (connection and tab table) and Tab::mu_ (session id,
// listeners, waiters) are never held while sending or calling a listener,
// and never together.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "browseruse/cdp.h"

namespace vorlan::tools::browser {

using Json = base::Json;

class Tab;

class Allocator : public std::enable_shared_from_this<Allocator> {
 public:
  explicit Allocator(std::string wsURL);
  ~Allocator();

  const std::string& URL() const { return url_; }
  // The connected client (dialled on first use).
  base::Result<std::shared_ptr<browseruse::CDPClient>> Client(const base::Context& ctx);
  // Waits until what the browser said before now (its target events) has
  // reached the listeners: one round trip, then the client's handlers.
  void Sync(const base::Context& ctx);
  // Idempotent.
  void Cancel();
  base::Context Done() const { return ctx_; }

  // Receives the browser's Target.targetCreated, targetInfoChanged and
  // targetDestroyed events (discovery is asked for at the dial); set before
  // the first tab action.
  void OnTargets(std::function<void(const browseruse::CDPEvent&)> listener);

  // The tab table: events are routed by session id.
  void adopt(const std::string& sessionId, const std::shared_ptr<Tab>& tab);
  void forget(const std::string& sessionId);

 private:
  void route(const browseruse::CDPEvent& ev);

  const std::string url_;
  base::Context ctx_;
  base::CancelFunc cancel_;

  std::mutex mu_;
  std::shared_ptr<browseruse::CDPClient> client_;  // guarded by mu_
  std::map<std::string, std::weak_ptr<Tab>> tabs_;  // guarded by mu_
  // Its own lock: target events come while the dial holds mu_.
  std::mutex targetsMu_;
  std::function<void(const browseruse::CDPEvent&)> targets_;  // guarded by targetsMu_
};

using Listener = std::function<void(const browseruse::CDPEvent&)>;

class Tab : public std::enable_shared_from_this<Tab> {
 public:
  explicit Tab(std::shared_ptr<Allocator> alloc);
  // A page the browser already has (one a page opened): the first action
  // attaches to it.
  Tab(std::shared_ptr<Allocator> alloc, std::string targetId);
  ~Tab();

  // Before or after the page exists; the id ends it with Unlisten.
  int Listen(Listener listener);
  void Unlisten(int id);
  // One protocol command in the page; the first one opens the page. Bound by
  // ctx, the tab's and the allocator's lifetime.
  base::Result<Json> Send(const base::Context& ctx, const std::string& method, Json params = Json::object());
  // Waits until what the page said before now (its events) has reached the
  // listeners: one round trip to the page, whose reply follows those events,
  // then the client's handlers. Best effort, bounded by ctx and a short limit
  // of its own: a page that is going away may not answer.
  void Sync(const base::Context& ctx);
  // Closes the page (best effort) and ends every waiting command. Idempotent.
  void Cancel();
  bool Cancelled() const { return ctx_.IsDone(); }
  // The browser detached the page (it was closed, by its own script say):
  // every command waiting in it ended with "context canceled" then.
  bool Gone() const { return gone_.load(); }

  // Runtime.evaluate by value, promises not awaited: the result's value
  // (null for undefined). A thrown exception fails with
  // exception "<text>" (<line>:<column>)[: <description>].
  base::Result<Json> Evaluate(const base::Context& ctx, const std::string& expression);
  // As Evaluate, but a promise the expression returns is awaited (bounded by
  // ctx) and its value answered; a rejection fails with
  // "the promise was rejected: <the reason>".
  base::Result<Json> EvaluateAwaited(const base::Context& ctx, const std::string& expression);

  // The page's main frame ("" before the page exists).
  std::string TargetID() const;

  // Runtime.callFunctionOn on the object with the arguments (a list of call
  // arguments), the result by value as Evaluate answers it.
  base::Result<Json> CallFunction(const base::Context& ctx, const std::string& objectId, const std::string& fn,
                                  Json arguments = Json::array());

  // Polls every 5 ms until the first element matching selector exists
  // (visible=false) or is laid out with a size (visible=true); answers its
  // remote object id. Stops by ctx, whose error is then the answer, or once
  // limit has passed (a zero limit: after the first look), which fails with
  // NoElementError's text, or for a match that stayed hidden "no visible
  // element matches <selector>: ...". A selector the browser cannot parse
  // fails at once with "invalid selector ...".
  base::Result<std::string> WaitElement(const base::Context& ctx, const std::string& selector, bool visible,
                                        std::optional<base::Duration> limit = std::nullopt);
  // The first match as it is now (WaitElement with a zero limit).
  base::Result<std::string> Find(const base::Context& ctx, const std::string& selector);

  // How a navigation ended: at the load event; usable (its DOMContentLoaded
  // came, the load event had not kUsableAfter later); or still loading when
  // the load limit passed. pending: unless it loaded, the requests of the
  // page still open then, "<url> (<type>)", oldest first.
  struct Navigation {
    enum class End { Loaded, Usable, Loading };
    End end = End::Loaded;
    std::vector<std::string> pending;
  };
  static constexpr base::Duration kUsableAfter = std::chrono::seconds(1);
  // Page.navigate and the wait for the document; "page load error <text>"
  // on failure. A document whose DOMContentLoaded came is answered at its
  // load event or kUsableAfter later, whichever comes first, so one
  // sub-resource that never ends (an image, a tracker, a long poll) costs at
  // most that. All is bounded by loadLimit on ctx's clock (as kUsableAfter
  // is): a page that committed but is still loading then answers Loading
  // (it can be read and used as it stands); one that sent nothing is
  // stopped, leaving the tab on shownBefore, and fails with "page load
  // error: no answer from <url> within <limit>...".
  base::Result<Navigation> Navigate(const base::Context& ctx, const std::string& url, base::Duration loadLimit,
                                    const std::string& shownBefore);
  // Scroll into view, then press and release the left button at the centre of
  // the first content quad.
  base::Result<void> Click(const base::Context& ctx, const std::string& objectId);
  base::Result<void> Focus(const base::Context& ctx, const std::string& objectId);
  // Sets the value property and fires bubbling input and change events.
  base::Result<void> SetValue(const base::Context& ctx, const std::string& objectId, const std::string& value);
  // A file input gets value as its single file; any other element is
  // focused and sent key events per character.
  base::Result<void> Type(const base::Context& ctx, const std::string& objectId, const std::string& value);

 private:
  base::Result<std::string> open(const base::Context& ctx);
  void deliver(const browseruse::CDPEvent& ev);
  friend class Allocator;

  const std::shared_ptr<Allocator> alloc_;
  base::Context ctx_;
  base::CancelFunc cancel_;

  const std::string existing_;  // the page to attach to; "" makes one
  std::atomic<bool> gone_{false};
  std::mutex openMu_;  // serialises the page's creation; held while sending
  mutable std::mutex mu_;
  std::string sessionId_;   // guarded by mu_
  std::string targetId_;    // guarded by mu_
  std::vector<std::pair<int, Listener>> listeners_;  // guarded by mu_
  int nextListener_ = 0;                             // guarded by mu_
};

// "no element matches <selector><waited>" and where a match is, when one is
// inside an open shadow root or a frame of the same origin the page can read,
// or else a hint that a frame or shadow root may hide it. waited is "" or
// " (waited ...)".
std::string NoElementText(const std::string& selector, const std::string& waited, const Json& where);

// The quoted script literal for text: \\ \n \r \t \" escaped, all else kept.
std::string JSStringLiteral(std::string_view text);

}  // namespace vorlan::tools::browser
