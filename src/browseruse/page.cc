/*
 * Drives one browser tab through DevTools protocol commands: navigation, script evaluation,
 * element lookup, waits, screenshots and input. Commands go through send, which attaches to the
 * tab on first use and keeps the session id for later calls. Evaluate turns an expression or arrow
 * function into text to run and its result into a string; the URL, title, pixel ratio and
 * ready-state methods are built on it. Both waits share pollEveryTick, which repeats a check until
 * it holds, time runs out or the caller's context ends.
 */
#include "browseruse/page.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/gostr.h"
#include "base/json.h"
#include "browseruse/browser_session.h"
#include "browseruse/reply_values.h"

namespace vorlan::browseruse {

namespace {

using replies::AsInt;
using replies::Field;

constexpr auto kPollTick = std::chrono::milliseconds(200);
// Used when a wait is given a zero or negative time-out.
constexpr auto kDefaultWait = std::chrono::seconds(5);

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The cast keeps isalnum defined for bytes that are negative as char. Bytes from 0x80 up count as
// identifier parts, so names in UTF-8 pass without decoding.
bool isIdentByte(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// Skips a string, template or comment starting at text[i]; returns the
// index just past it, or i when none starts there.
size_t skipLiteral(std::string_view text, size_t i) {
  char c = text[i];
  if (c == '\'' || c == '"' || c == '`') {
    for (size_t j = i + 1; j < text.size(); ++j) {
      if (text[j] == '\\') {
        // Together with the loop's own step this passes the escaped character, so the quote in
        // 'it\'s' doesn't end the string.
        ++j;
      } else if (text[j] == c) {
        return j + 1;
      }
    }
    // An unterminated literal takes the rest of the text, so no bracket inside it is counted.
    return text.size();
  }
  if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
    size_t end = text.find('\n', i);
    return end == std::string_view::npos ? text.size() : end + 1;
  }
  if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
    size_t end = text.find("*/", i + 2);
    return end == std::string_view::npos ? text.size() : end + 2;
  }
  return i;
}

// The index of the bracket closing the one at text[open], or npos.
size_t matchingClose(std::string_view text, size_t open) {
  // One depth serves all three bracket kinds, without checking that they pair up. In "(a, (b))" it
  // runs 1, 2, 1, 0 and the answer is index 7; a bracket inside a literal is skipped before it
  // could count.
  int depth = 0;
  for (size_t i = open; i < text.size();) {
    size_t past = skipLiteral(text, i);
    if (past != i) {
      i = past;
      continue;
    }
    char c = text[i];
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') {
      if (--depth == 0) return i;
    }
    ++i;
  }
  return std::string_view::npos;
}

// The result points into the caller's text, which must outlive it.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// An arrow function that begins with its parameter list ("(a, b) =>",
// "x =>", optionally "async"), or such a function wrapped whole in
// parentheses.
bool isArrowFunction(std::string_view text) {
  text = trimmed(text);
  if (text.empty()) return false;
  if (text.front() == '(') {
    size_t close = matchingClose(text, 0);
    if (close == std::string_view::npos) return false;
    // The closing bracket is the last character, as in "((x) => x)", so the inside is tested by
    // itself. For "(1 + 2)" the inside is no function and the text after the bracket is empty, so
    // the answer is false.
    if (close == text.size() - 1) {
      std::string_view inner = text.substr(1, close - 1);
      if (isArrowFunction(inner)) return true;
    }
    return trimmed(text.substr(close + 1)).starts_with("=>");
  }
  // A space or "(" must follow, or a parameter named "asyncJob" would lose its first letters. In
  // "async => 1" the rest starts with "=", so it falls through and async is taken as the
  // parameter's name.
  if (text.starts_with("async") && text.size() > 5 && (isSpace(text[5]) || text[5] == '(')) {
    std::string_view rest = trimmed(text.substr(5));
    if (!rest.empty() && (rest.front() == '(' || isIdentByte(rest.front()))) return isArrowFunction(rest);
  }
  size_t n = 0;
  while (n < text.size() && isIdentByte(text[n])) ++n;
  // An identifier can't start with a digit, so "1 => x" is refused.
  if (n == 0 || std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  return trimmed(text.substr(n)).starts_with("=>");
}

}  // namespace

// Builds the text to run. "() => document.title" becomes "(() => document.title)()", and "(a) =>
// a" with the arguments 1 becomes "((a) => a)(1)". A plain expression without arguments goes
// through trimmed but otherwise unchanged.
std::string EvaluationText(const std::string& expression, const std::string& joinedArgs, bool hasArgs) {
  std::string_view text = trimmed(expression);
  std::string_view fn = text;
  // A semicolon inside the parentheses added below would be a syntax error, so one at the end is
  // dropped before the function test.
  if (fn.ends_with(";")) fn = trimmed(fn.substr(0, fn.size() - 1));
  if (isArrowFunction(fn)) {
    return hasArgs ? fmt::format("({})({})", fn, joinedArgs) : fmt::format("({})()", fn);
  }
  // Lets a plain expression reach its arguments as args: "args[0] + 1" with 5 becomes
  // "(function(...args){ return (args[0] + 1); })(5)". The doubled braces are fmt's escape for
  // single ones.
  if (hasArgs) return fmt::format("(function(...args){{ return ({}); }})({})", text, joinedArgs);
  return std::string(text);
}

// Strings come back bare, without quotes, while arrays and objects come back as JSON. A null and
// an empty string both give "", so a caller can't tell them apart.
std::string PageValueText(const base::Json& result) {
  if (!result.is_object()) return "";
  const base::Json& value = Field(result, "value");
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number()) return base::FormatFloatG(value.get<double>());
  auto encoded = base::MarshalGo(value);
  if (encoded) return *encoded;
  return base::DumpJSON(value);
}

// Attaches on the first call and remembers the id. A failure stores nothing, so the next call
// tries again.
base::Result<std::string> Page::ensureSession(const base::Context& ctx) {
  if (!sessionID_.empty()) return sessionID_;
  if (browser_ == nullptr) return base::Fail(base::Error("session manager not initialized"));
  auto session = browser_->GetOrCreateSession(ctx, targetID_, false);
  if (!session) return base::Fail(session.error());
  sessionID_ = session->sessionId;
  return sessionID_;
}

base::Result<base::Json> Page::send(const base::Context& ctx, const std::string& method,
                                    const std::optional<base::Json>& params) {
  auto session = ensureSession(ctx);
  if (!session) return base::Fail(session.error());
  return replies::Send(browser_, ctx, method, params, *session);
}

base::Result<void> Page::Goto(const base::Context& ctx, const std::string& url) {
  auto reply = send(ctx, "Page.navigate", base::Json{{"url", url}});
  if (!reply) return base::Fail(reply.error());
  // The reply to Page.navigate comes before the document has loaded, hence the wait; its time-out
  // is returned as the navigation's error.
  return WaitForReadyState(ctx, kNavigationWait);
}

base::Result<void> Page::GoBack(const base::Context& ctx) {
  auto history = send(ctx, "Page.getNavigationHistory", std::nullopt);
  if (!history) return base::Fail(history.error());
  auto current = AsInt(Field(*history, "currentIndex"));
  if (!current) return base::Fail(base::Error("navigation history missing"));
  const base::Json& entries = Field(*history, "entries");
  if (!entries.is_array() || entries.empty()) return base::Fail(base::Error("navigation entries missing"));
  // With currentIndex 2 the target is entry 1. At index 0 there is nothing to go back to, which
  // counts as success and sends nothing. The range check guards the array access below against an
  // index that doesn't fit the list.
  int64_t position = *current - 1;
  if (position < 0) return base::Ok();
  if (position >= static_cast<int64_t>(entries.size())) {
    return base::Fail(base::Error("navigation history position out of range"));
  }
  // The browser wants the entry's own id, which isn't its position in the list.
  auto id = AsInt(Field(entries[static_cast<size_t>(position)], "id"));
  if (!id) return base::Fail(base::Error("entry id missing"));
  auto reply = send(ctx, "Page.navigateToHistoryEntry", base::Json{{"entryId", *id}});
  if (!reply) return base::Fail(reply.error());
  return base::Ok();
}

// Returns once the command is accepted; a caller that needs the loaded page must call
// WaitForReadyState itself.
base::Result<void> Page::Reload(const base::Context& ctx) {
  auto reply = send(ctx, "Page.reload", std::nullopt);
  if (!reply) return base::Fail(reply.error());
  return base::Ok();
}

base::Result<std::string> Page::Evaluate(const base::Context& ctx, const std::string& expression,
                                         const std::vector<base::Json>& args) {
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) {
    auto encoded = base::MarshalGo(args[i]);
    if (!encoded) return base::Fail(encoded.error());
    if (i > 0) joined += ", ";
    // JSON text is also valid JavaScript, so the arguments 1 and "a" are joined to the call list
    // 1, "a".
    joined += *encoded;
  }
  const std::string text = EvaluationText(expression, joined, !args.empty());
  // returnByValue asks for the value itself instead of a handle to an object in the page;
  // awaitPromise makes an async function give its result, not its promise.
  auto reply = send(ctx, "Runtime.evaluate",
                    base::Json{{"expression", text}, {"returnByValue", true}, {"awaitPromise", true}});
  if (!reply) return base::Fail(reply.error());
  // A script that throws still gets a successful protocol reply, so the exception has to be looked
  // for separately.
  if (auto thrown = replies::ScriptException(*reply)) return base::Fail(*thrown);
  return PageValueText(Field(*reply, "result"));
}

namespace {

// Runs check at every 200 ms tick (the first one tick after the start) until
// it answers true, the time-out passes (timeoutError) or ctx ends (its
// error). The check gets a context that ends with the wait.
base::Result<void> pollEveryTick(const base::Context& ctx, base::Duration timeout, const base::Error& timeoutError,
                                 const std::function<bool(const base::Context&)>& check) {
  if (timeout <= base::Duration::zero()) timeout = kDefaultWait;
  auto [waitCtx, cancel] = base::WithTimeout(ctx, timeout);
  // The ticks are deadlines on the context's clock, as the time-out is.
  const auto start = ctx.GetClock()->Now();
  for (int tick = 1;; ++tick) {
    // Deadlines count from the start (200 ms, 400 ms, ...), so the time a check takes doesn't
    // shift later ones. After a check that ran past the next tick, the following one starts
    // without a pause.
    auto [tickCtx, endTick] = base::WithDeadline(waitCtx, start + tick * kPollTick);
    tickCtx.Wait();
    endTick();
    // The tick's context also ends with waitCtx, so this tells a due tick from the end of the
    // wait. A time-out shorter than one tick ends here before any check has run.
    if (waitCtx.IsDone()) break;
    if (check(waitCtx)) {
      cancel();
      return base::Ok();
    }
  }
  cancel();
  // The caller's own context goes first: its cancellation must not be reported as a plain
  // time-out.
  if (auto err = ctx.Err()) return base::Fail(*err);
  return base::Fail(timeoutError);
}

}  // namespace

base::Result<void> Page::WaitForReadyState(const base::Context& ctx, base::Duration timeout) {
  return pollEveryTick(ctx, timeout, base::kDeadlineExceeded, [&](const base::Context& c) {
    // A failed evaluation, as may happen while documents are being swapped, counts as not ready
    // and is tried again. "interactive" is enough: the document is parsed, though images may still
    // be loading.
    auto state = Evaluate(c, "document.readyState");
    return state && (*state == "complete" || *state == "interactive");
  });
}

base::Result<Element> Page::WaitForSelector(const base::Context& ctx, const std::string& selector,
                                            base::Duration timeout) {
  if (selector.empty()) return base::Fail(base::Error("selector required"));
  std::optional<Element> found;
  auto waited = pollEveryTick(ctx, timeout, base::Error("no elements found"), [&](const base::Context& c) {
    auto elements = GetElementsByCSSSelector(c, selector);
    // Any lookup error counts as no match yet, so a selector the browser rejects also ends as "no
    // elements found" at the time-out.
    if (!elements || elements->empty()) return false;
    found = elements->front();
    return true;
  });
  if (!waited) return base::Fail(waited.error());
  // The check sets found before it answers true, so it holds an element whenever the wait
  // succeeded.
  return *found;
}

base::Result<std::string> Page::Screenshot(const base::Context& ctx, const std::string& format,
                                           std::optional<int> quality, int width, int height) {
  // Attaching first reports a session failure as such; within the metrics call below it would be
  // passed over.
  auto session = ensureSession(ctx);
  if (!session) return base::Fail(session.error());
  const std::string fmtName = format.empty() ? "webp" : format;
  const std::string lower = base::ToLowerASCII(fmtName);
  const bool lossy = lower == "jpeg" || lower == "webp";
  base::Json params{{"format", fmtName}, {"captureBeyondViewport", false}};
  // Quality applies to the lossy formats only, so a given value is dropped for PNG.
  if (lossy) params["quality"] = quality.value_or(60);
  if (auto metrics = send(ctx, "Page.getLayoutMetrics", std::nullopt)) {
    if (auto size = replies::ViewportSize(*metrics)) {
      double w = width <= 0 ? 1280 : width;
      double h = height <= 0 ? 720 : height;
      // The clip never exceeds the viewport. With no size given and a viewport of 1000.5 by 600,
      // it is 1000 by 600 instead of 1280 by 720.
      w = std::min(w, std::trunc(size->first));
      h = std::min(h, std::trunc(size->second));
      if (w > 0 && h > 0) {
        params["clip"] = base::Json{{"x", 0}, {"y", 0}, {"width", static_cast<int64_t>(w)},
                                    {"height", static_cast<int64_t>(h)}, {"scale", 1}};
      }
    }
  } else if (ctx.IsDone()) {
    // Missing metrics merely cost the clip, but once the context has ended the capture would fail
    // too, so the error is returned now.
    return base::Fail(metrics.error());
  }
  auto reply = send(ctx, "Page.captureScreenshot", params);
  if (!reply) return base::Fail(reply.error());
  const base::Json& data = Field(*reply, "data");
  if (!data.is_string()) return base::Fail(base::Error("screenshot data missing"));
  return data.get<std::string>();
}

double Page::DevicePixelRatio(const base::Context& ctx) {
  auto text = Evaluate(ctx, "window.devicePixelRatio");
  if (!text) return 1;
  std::string t = base::TrimSpace(*text);
  if (t.empty()) return 1;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  // The whole text must be a positive finite number. !(v > 0) also catches NaN, which v <= 0 would
  // let through; whatever is refused counts as a ratio of 1.
  if (end != t.c_str() + t.size() || !(v > 0) || !std::isfinite(v)) return 1;
  return v;
}

base::Result<void> Page::InsertText(const base::Context& ctx, const std::string& text) {
  auto reply = send(ctx, "Input.insertText", base::Json{{"text", text}});
  if (!reply) return base::Fail(reply.error());
  return base::Ok();
}

// Presses a chord split at "+". "Control+Shift+A" sends down Control, Shift, A and then up A,
// Shift, Control, so the modifiers are held while the last key is struck.
base::Result<void> Page::Press(const base::Context& ctx, const std::string& keys) {
  if (keys.empty()) return base::Ok();
  std::vector<std::string> names;
  size_t start = 0;
  for (;;) {
    size_t plus = keys.find('+', start);
    names.push_back(keys.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  auto key = [&](const char* type, const std::string& name) -> base::Result<void> {
    auto reply = send(ctx, "Input.dispatchKeyEvent", base::Json{{"type", type}, {"key", name}});
    if (!reply) return base::Fail(reply.error());
    return base::Ok();
  };
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    if (auto r = key("keyDown", names[i]); !r) return r;
  }
  if (auto r = key("keyDown", names.back()); !r) return r;
  if (auto r = key("keyUp", names.back()); !r) return r;
  // The decrement sits in the condition because i is unsigned: with three names the body sees 1,
  // then 0, and stops without wrapping.
  for (size_t i = names.size() - 1; i-- > 0;) {
    if (auto r = key("keyUp", names[i]); !r) return r;
  }
  return base::Ok();
}

base::Result<void> Page::SetViewportSize(const base::Context& ctx, int width, int height) {
  // A scale factor of 1 makes one CSS pixel one device pixel, so screenshots have the size asked
  // for here.
  auto reply = send(ctx, "Emulation.setDeviceMetricsOverride",
                    base::Json{{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}});
  if (!reply) return base::Fail(reply.error());
  return base::Ok();
}

base::Result<std::string> Page::GetURL(const base::Context& ctx) { return Evaluate(ctx, "() => window.location.href"); }

base::Result<std::string> Page::GetTitle(const base::Context& ctx) { return Evaluate(ctx, "() => document.title"); }

base::Result<std::vector<Element>> Page::GetElementsByCSSSelector(const base::Context& ctx,
                                                                  const std::string& selector) {
  // The root is fetched anew for each lookup, since node ids belong to one document and a
  // navigation makes old ones useless.
  auto document = send(ctx, "DOM.getDocument", base::Json{{"depth", 1}});
  if (!document) return base::Fail(document.error());
  const base::Json& root = Field(*document, "root");
  if (!root.is_object()) return base::Fail(base::Error("root missing"));
  auto rootId = AsInt(Field(root, "nodeId"));
  if (!rootId) return base::Fail(base::Error("nodeId missing"));
  auto found = send(ctx, "DOM.querySelectorAll", base::Json{{"nodeId", *rootId}, {"selector", selector}});
  if (!found) return base::Fail(found.error());
  std::vector<Element> elements;
  const base::Json& ids = Field(*found, "nodeIds");
  if (!ids.is_array()) return elements;
  for (const auto& raw : ids) {
    auto id = AsInt(raw);
    if (!id) return base::Fail(base::Error("node id not a number"));
    auto described = send(ctx, "DOM.describeNode", base::Json{{"nodeId", *id}});
    if (!described) {
      if (ctx.IsDone()) return base::Fail(described.error());
      // A node may leave the page between the query and this call; it is skipped so that the
      // others still count.
      continue;
    }
    auto backend = AsInt(Field(Field(*described, "node"), "backendNodeId"));
    if (!backend) continue;
    // Elements keep the backend id, which stays valid when the document is requested again, unlike
    // the node id. sessionID_ is set by now, as the calls above went through ensureSession.
    elements.emplace_back(browser_, *backend, sessionID_);
  }
  return elements;
}

// Looks once, without waiting, and takes the first match in document order; WaitForSelector is the
// one that retries.
base::Result<Element> Page::GetElementByCSSSelector(const base::Context& ctx, const std::string& selector) {
  auto elements = GetElementsByCSSSelector(ctx, selector);
  if (!elements) return base::Fail(elements.error());
  if (elements->empty()) return base::Fail(base::Error("no elements found"));
  return elements->front();
}

// Made on first use and then reused. The pointer leads into this Page, which keeps ownership, so
// it must not be used after the Page is gone.
base::Result<browseruse::Mouse*> Page::Mouse(const base::Context& ctx) {
  if (mouse_) return &*mouse_;
  auto session = ensureSession(ctx);
  if (!session) return base::Fail(session.error());
  mouse_.emplace(browser_, *session, targetID_);
  return &*mouse_;
}

}  // namespace vorlan::browseruse
