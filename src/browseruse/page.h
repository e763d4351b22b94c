// Pages, elements and the pointer: the handles through which the browser-use
// layer acts on one tab over its flattened DevTools session.
//
// A Page is one page target: it resolves its session lazily through
// GetOrCreateSession without moving the focus, navigates, evaluates scripts,
// waits by polling every 200 ms, takes screenshots, types, and looks elements
// up by CSS selector. An Element is known by its backend node id alone; node
// ids and remote object ids are asked for afresh by every operation. A Mouse
// sends pointer events to its page's session.
//
// A script that throws inside the page (an evaluation, or a function called
// on an element) fails the operation with "javascript exception: <text>".
//
// Threads: no locks. Elements and mice hold no mutable state; a Page fills
// its session id and mouse without synchronisation, so one page record is
// used by one thread at a time. The CDPClient underneath takes commands from
// many threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <chrono>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace vorlan::browseruse {

class BrowserSession;

// How long Goto waits for the document to be interactive (on the context's
// clock).
inline constexpr auto kNavigationWait = std::chrono::seconds(10);

// The cause of every "javascript exception: ..." error.
extern const base::Error kJavaScriptException;

// A rectangle in CSS pixels.
struct BoundingBox {
  double X = 0;
  double Y = 0;
  double Width = 0;
  double Height = 0;
  bool operator==(const BoundingBox&) const = default;
};

class Element {
 public:
  Element(BrowserSession* browser, int64_t backendNodeID, std::string sessionID)
      : browser_(browser), backendNodeID_(backendNodeID), sessionID_(std::move(sessionID)) {}

  base::Result<int64_t> getNodeID(const base::Context& ctx) const;
  base::Result<std::string> resolveObjectID(const base::Context& ctx) const;

  base::Result<void> Focus(const base::Context& ctx) const;
  base::Result<void> Hover(const base::Context& ctx) const;
  base::Result<void> Fill(const base::Context& ctx, const std::string& text, bool clear) const;
  base::Result<void> Click(const base::Context& ctx) const;
  // Calls functionDeclaration with the element as `this` (promises are not
  // awaited); text values as they are, others as JSON, null/undefined "".
  base::Result<std::string> Evaluate(const base::Context& ctx, const std::string& functionDeclaration,
                                     const std::vector<base::Json>& args = {}) const;
  base::Result<void> ScrollIntoView(const base::Context& ctx) const;
  base::Result<void> SetFileInputFiles(const base::Context& ctx, const std::vector<std::string>& files) const;
  // The value of the first attribute named exactly name; "" when absent.
  base::Result<std::string> GetAttribute(const base::Context& ctx, const std::string& name) const;
  // The axis-aligned rectangle around the content quad.
  base::Result<BoundingBox> GetBoundingBox(const base::Context& ctx) const;

  int64_t BackendNodeID() const { return backendNodeID_; }
  const std::string& SessionID() const { return sessionID_; }

 private:
  base::Result<base::Json> send(const base::Context& ctx, const std::string& method,
                                const std::optional<base::Json>& params) const;
  base::Result<base::Json> callOn(const base::Context& ctx, base::Json params) const;

  BrowserSession* browser_;
  int64_t backendNodeID_;
  std::string sessionID_;
};

class Mouse {
 public:
  Mouse(BrowserSession* browser, std::string sessionID, std::string targetID)
      : browser_(browser), sessionID_(std::move(sessionID)), targetID_(std::move(targetID)) {}

  // Empty button means "left", a count of 0 means 1; no release after a
  // failed press.
  base::Result<void> Click(const base::Context& ctx, int x, int y, const std::string& button, int clickCount) const;
  // At (0, 0), the count as given.
  base::Result<void> Down(const base::Context& ctx, const std::string& button, int clickCount) const;
  base::Result<void> Up(const base::Context& ctx, const std::string& button, int clickCount) const;
  base::Result<void> Move(const base::Context& ctx, int x, int y) const;
  // A wheel event; when refused the scroll gesture; when that is refused too,
  // window.scrollBy, whose outcome is the result.
  base::Result<void> Scroll(const base::Context& ctx, int x, int y, int deltaX, int deltaY) const;

  const std::string& SessionID() const { return sessionID_; }
  const std::string& TargetID() const { return targetID_; }

 private:
  base::Result<base::Json> send(const base::Context& ctx, const std::string& method, base::Json params) const;
  base::Result<void> button(const base::Context& ctx, const char* type, const std::string& button,
                            int clickCount) const;

  BrowserSession* browser_;
  std::string sessionID_;
  std::string targetID_;
};

class Page {
 public:
  Page(BrowserSession* browser, std::string targetID) : browser_(browser), targetID_(std::move(targetID)) {}

  base::Result<std::string> ensureSession(const base::Context& ctx);

  // Navigates, then waits up to 10 s for the document.
  base::Result<void> Goto(const base::Context& ctx, const std::string& url);
  base::Result<void> GoBack(const base::Context& ctx);
  base::Result<void> Reload(const base::Context& ctx);

  // Evaluates expression (an arrow function is called, with the arguments
  // when there are any; another expression given arguments reads them as
  // `args`); promises are awaited. Text values as they are, booleans and
  // numbers in the short general form ("1e+06"), other values as JSON,
  // null/undefined "".
  base::Result<std::string> Evaluate(const base::Context& ctx, const std::string& expression,
                                     const std::vector<base::Json>& args = {});

  // Poll every 200 ms (the first check at the first tick); a time-out of
  // zero or less means 5 s.
  base::Result<void> WaitForReadyState(const base::Context& ctx, base::Duration timeout);
  base::Result<Element> WaitForSelector(const base::Context& ctx, const std::string& selector,
                                        base::Duration timeout);

  // Base64 image data as the browser sends it; format "" means "webp".
  base::Result<std::string> Screenshot(const base::Context& ctx, const std::string& format,
                                       std::optional<int> quality, int width, int height);
  // 1 whenever the ratio cannot be read.
  double DevicePixelRatio(const base::Context& ctx);
  base::Result<void> InsertText(const base::Context& ctx, const std::string& text);
  // "Control+Shift+a": modifiers down in order, the key down and up,
  // modifiers up in reverse.
  base::Result<void> Press(const base::Context& ctx, const std::string& keys);
  base::Result<void> SetViewportSize(const base::Context& ctx, int width, int height);
  base::Result<std::string> GetURL(const base::Context& ctx);
  base::Result<std::string> GetTitle(const base::Context& ctx);
  base::Result<std::vector<Element>> GetElementsByCSSSelector(const base::Context& ctx, const std::string& selector);
  base::Result<Element> GetElementByCSSSelector(const base::Context& ctx, const std::string& selector);
  // The page's mouse, made on first use and kept (the same pointer after).
  base::Result<browseruse::Mouse*> Mouse(const base::Context& ctx);

  const std::string& TargetID() const { return targetID_; }
  const std::string& SessionID() const { return sessionID_; }

 private:
  base::Result<base::Json> send(const base::Context& ctx, const std::string& method,
                                const std::optional<base::Json>& params);

  BrowserSession* browser_;
  std::string targetID_;
  std::string sessionID_;
  std::optional<browseruse::Mouse> mouse_;
};

// How Page::Evaluate sends expression (trimmed) with its arguments' JSON
// texts joined by ", " (empty when there are none).
std::string EvaluationText(const std::string& expression, const std::string& joinedArgs, bool hasArgs);

// The text form of a Runtime reply's "result" value for Page::Evaluate.
std::string PageValueText(const base::Json& result);

}  // namespace vorlan::browseruse
