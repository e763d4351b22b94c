/*
 * Drives a browser over the DevTools protocol on behalf of the model. Exec wraps each tool call:
 * it takes in tabs that pages opened or closed, dispatches to the handler, looks at the tabs
 * again, and merges what happened meanwhile into the answer. Most handlers decode their arguments
 * and get the active tab from ensureActiveTab, which connects on first use and replaces a tab that
 * no longer answers. The connection, its target watch, the tab map and the active id share mu_,
 * and calls to the pages are made without it, on copied shared pointers that are compared again
 * before anything is stored.
 */
#include "tools/browser/browser.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>

#include "agentfs/agentfs.h"
#include "browseruse/devtools_version.h"
#include "browseruse/dialogs.h"
#include "browseruse/managed_chrome.h"
#include "base/base64.h"
#include "base/gostr.h"
#include "base/json.h"
#include "pathpolicy/pathpolicy.h"
#include "tools/args.h"
#include "tools/browser/screenshot_budget.h"

namespace vorlan::tools::browser {
namespace {

// Bounds one request to the browser's version endpoint, not the whole series of attempts.
constexpr auto kDiscoveryLimit = std::chrono::seconds(3);
constexpr auto kAttemptPause = std::chrono::milliseconds(300);
// With connections refused at once, ensureAllocator gives up after about 10 x 300 ms = 3 s; when
// each request runs into kDiscoveryLimit, after about 10 x 3.3 s = 33 s.
constexpr int kAttempts = 10;
// A loaded machine can take many seconds to bring a browser up.
constexpr auto kManagedStartLimit = std::chrono::seconds(60);
// Bounds the check made on the active tab before a tool acts. A tab that misses it is treated as
// lost, so a page busy in a script for longer than this is replaced.
constexpr auto kPingLimit = std::chrono::milliseconds(1500);
// Clicks, fills, navigation and element captures stop here at the latest.
constexpr auto kActionLimit = std::chrono::seconds(30);
// How long wait_for_selector waits by default, and how long the other tools
// wait for the element they act on before they answer that none matches.
constexpr auto kDefaultWait = std::chrono::seconds(10);
// go_to_url answers by then, on the call's clock, with a page that has not
// finished loading read as it stands.
constexpr auto kLoadLimit = std::chrono::seconds(20);
// After a click or key press that asks for a navigation (or on a download
// link): how long to wait for the navigation to commit or turn into a
// download. A download that began is then waited for to the action's end.
constexpr auto kSettleLimit = std::chrono::seconds(10);
// Answering a dialog has a clock of its own, apart from that of the tool call the dialog may be
// blocking.
constexpr auto kDialogAnswerLimit = std::chrono::seconds(10);

// type is a JSON Schema type name and goes into the tool's parameters unchanged.
struct Param {
  const char* name;
  const char* type;
  const char* description;
};

// One row of the tool table; a tool without params still gets an object schema, with no
// properties.
struct Def {
  const char* name;
  const char* description;
  std::vector<Param> params;
};

// The one list of tools: definitions() builds the schemas from it and Has() searches it. A tool
// added here also needs a branch in dispatch, or calling it answers "unknown tool".
const std::vector<Def>& defs() {
  static const std::vector<Def> d = {
      {"new_browser_tab", "Open a new browser tab and make it the active tab", {}},
      {"go_to_url", "Navigate the browser to a URL", {{"url", "string", "URL to navigate to"}}},
      {"click_element", "Click on an element identified by a CSS selector",
       {{"selector", "string", "CSS selector for the element to click"}}},
      {"key_press", "Press a key on the keyboard (e.g., 'Enter', 'Tab', 'Escape')",
       {{"key", "string", "Key name to press (e.g., 'Enter', 'Tab', 'Escape')"}}},
      {"fill_form_field", "Fill a form input field with a value",
       {{"selector", "string", "CSS selector for the input field"}, {"value", "string", "Value to fill in the field"}}},
      {"select_dropdown_option", "Select an option from a dropdown/select element",
       {{"selector", "string", "CSS selector for the select element"}, {"value", "string", "Option value to select"}}},
      {"set_checked", "Set the checked state of a checkbox or radio button",
       {{"selector", "string", "CSS selector for the checkbox/radio element"},
        {"checked", "boolean", "Whether to check (true) or uncheck (false) the element"}}},
      {"hover_element", "Hover over an element identified by a CSS selector",
       {{"selector", "string", "CSS selector for the element to hover over"}}},
      {"screenshot_browser", "Take a screenshot of the current page or a specific element",
       {{"selector", "string", "Optional CSS selector to screenshot a specific element"},
        {"full_page", "boolean", "Whether to capture the full page (true) or just the viewport (false)"}}},
      {"evaluate_javascript", "Execute JavaScript code in the browser and return the result",
       {{"expression", "string", "JavaScript code to evaluate"}}},
      {"wait_for_selector", "Wait for an element matching the selector to appear on the page",
       {{"selector", "string", "CSS selector to wait for"},
        {"timeout", "integer", "Maximum time to wait in milliseconds"}}},
      {"get_page_text", "Get the text content of the entire page", {}},
      {"get_element_text", "Get the text content of a specific element",
       {{"selector", "string", "CSS selector for the element"}}},
      {"assert_text", "Assert that specific text exists on the page",
       {{"text", "string", "Text to assert exists on the page"}}},
      {"set_local_storage", "Set a value in the browser's localStorage",
       {{"key", "string", "localStorage key"}, {"value", "string", "Value to store"}}},
      {"get_cookies", "Get all cookies for the current page", {}},
      {"get_console_logs", "Get the browser console logs", {}},
      {"scroll_up", "Scroll the page up by a number of pixels",
       {{"pixels", "integer", "Number of pixels to scroll up (default: 100)"}}},
      {"scroll_down", "Scroll the page down by a number of pixels",
       {{"pixels", "integer", "Number of pixels to scroll down (default: 100)"}}},
      {"scroll_element_into_view", "Scroll an element into the visible viewport",
       {{"selector", "string", "CSS selector for the element to scroll into view"}}},
  };
  return d;
}

// Built on the first call and shared afterwards; the initialization of a local static runs once
// even with several threads.
const std::vector<ToolDefinition>& definitions() {
  static const std::vector<ToolDefinition> out = [] {
    std::vector<ToolDefinition> v;
    for (const Def& d : defs()) {
      Json props = Json::object();
      Json required = Json::array();
      for (const Param& p : d.params) {
        props[p.name] = Json{{"type", p.type}, {"description", p.description}};
        // Each parameter is listed as required, even those the argument structs mark optional,
        // such as pixels and full_page. Their decoders therefore also give a meaning to 0, false
        // and the empty string.
        required.push_back(p.name);
      }
      ToolDefinition t;
      t.name = d.name;
      t.description = d.description;
      t.strict = true;
      t.parameters = Json{{"type", "object"},
                          {"properties", std::move(props)},
                          {"required", std::move(required)},
                          {"additionalProperties", false}};
      v.push_back(std::move(t));
    }
    return v;
  }();
  return out;
}

// Decodes into a fresh R, so the defaults written in the struct are the starting values.
template <class R>
base::Result<R> decode(const Json& args) {
  R r;
  if (auto ok = UnmarshalArgs(args, &r); !ok) return base::Fail(ok.error());
  return r;
}

// The names in kArgFields are the link between the JSON and the members. They must equal the
// parameter names in defs(), here and in the structs below.
struct URLArg {
  std::string url;
  static constexpr auto kArgFields = std::make_tuple(Arg("url", &URLArg::url));
};
// Shared by the tools that take nothing but a selector: click, hover, reading an element's text
// and scrolling to it.
struct SelectorArg {
  std::string selector;
  static constexpr auto kArgFields = std::make_tuple(Arg("selector", &SelectorArg::selector));
};
struct KeyArg {
  std::string key;
  static constexpr auto kArgFields = std::make_tuple(Arg("key", &KeyArg::key));
};
// Shared by fill_form_field and select_dropdown_option; for a file input, value is a path.
struct SelectorValueArgs {
  std::string selector;
  std::string value;
  static constexpr auto kArgFields =
      std::make_tuple(Arg("selector", &SelectorValueArgs::selector), Arg("value", &SelectorValueArgs::value));
};
struct CheckArgs {
  std::string selector;
  bool checked = false;
  static constexpr auto kArgFields =
      std::make_tuple(Arg("selector", &CheckArgs::selector), Arg("checked", &CheckArgs::checked));
};
// An empty selector means no element was asked for; full_page is looked at only then.
struct ShotArgs {
  std::string selector;
  bool full_page = false;
  static constexpr auto kArgFields =
      std::make_tuple(Arg("selector,optional", &ShotArgs::selector), Arg("full_page,optional", &ShotArgs::full_page));
};
struct ExprArg {
  std::string expression;
  static constexpr auto kArgFields = std::make_tuple(Arg("expression", &ExprArg::expression));
};
// timeout is in milliseconds; 0 or less selects kDefaultWait.
struct WaitSelArgs {
  std::string selector;
  int64_t timeout = 0;
  static constexpr auto kArgFields =
      std::make_tuple(Arg("selector", &WaitSelArgs::selector), Arg("timeout", &WaitSelArgs::timeout));
};
struct TextArg {
  std::string text;
  static constexpr auto kArgFields = std::make_tuple(Arg("text", &TextArg::text));
};
struct KeyValueArgs {
  std::string key;
  std::string value;
  static constexpr auto kArgFields =
      std::make_tuple(Arg("key", &KeyValueArgs::key), Arg("value", &KeyValueArgs::value));
};
// 0 or less selects the default distance in execScroll.
struct PixelsArg {
  int64_t pixels = 0;
  static constexpr auto kArgFields = std::make_tuple(Arg("pixels,optional", &PixelsArg::pixels));
};
struct NoArgs {
  static constexpr auto kArgFields = std::make_tuple();
};

// The three fields a protocol key event carries: the DOM key value, the physical key's code and
// the Windows virtual key code.
struct KeyDef {
  const char* key;
  const char* code;
  int vk;
};

// Expects a name already in lower case. "esc" and "escape" lead to the same key, and for a name
// not listed the caller inserts the text instead of pressing a key.
std::optional<KeyDef> namedKey(const std::string& lower) {
  static const std::map<std::string, KeyDef> keys = {
      {"enter", {"Enter", "Enter", 13}},         {"tab", {"Tab", "Tab", 9}},
      {"esc", {"Escape", "Escape", 27}},         {"escape", {"Escape", "Escape", 27}},
      {"space", {" ", "Space", 32}},             {"backspace", {"Backspace", "Backspace", 8}},
      {"arrowup", {"ArrowUp", "ArrowUp", 38}},   {"arrowdown", {"ArrowDown", "ArrowDown", 40}},
      {"arrowleft", {"ArrowLeft", "ArrowLeft", 37}}, {"arrowright", {"ArrowRight", "ArrowRight", 39}},
  };
  auto it = keys.find(lower);
  if (it == keys.end()) return std::nullopt;
  return it->second;
}

// Changes A to Z only, so the bytes of other UTF-8 characters pass through untouched.
std::string lowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// A protocol remote object as compact JSON with its fields in the protocol's
// order, empty ones left out.
std::string remoteObjectJSON(const Json& obj) {
  // The ordered object keeps the order of the key list below, whatever order the event's own JSON
  // has.
  base::OrderedJson out = base::OrderedJson::object();
  for (const char* key : {"type", "subtype", "className", "value", "unserializableValue", "description",
                          "deepSerializedValue", "objectId", "preview", "customPreview"}) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) continue;
    // An empty value is kept because it is what the page logged, while the other fields say
    // nothing when empty.
    if (it->is_string() && it->get<std::string>().empty() && std::string_view(key) != "value") continue;
    // The two JSON types differ, so the field is carried over as text and parsed again.
    out[key] = base::OrderedJson::parse(it->dump());
  }
  auto text = base::MarshalGo(out);
  // If the encoder reports an error, the plain dump is used, so a log line is still produced.
  return text ? *text : out.dump();
}

std::string goJSON(const Json& v) {
  auto text = base::MarshalGo(v);
  return text ? *text : v.dump();
}

// Shared by get_page_text and assert_text, so what one returns is what the other searches. A
// document without a body falls back to its root element, and one without either gives an empty
// string rather than an error.
const std::string kPageTextScript =
    "(() => { const b = document.body; if (b) return b.innerText || ''; "
    "const d = document.documentElement; return d ? (d.innerText || '') : ''; })()";

// A page's select may hold thousands of options; the model needs a few.
constexpr size_t kListedOptions = 50;

// "no option of <selector> has the value "x"; its options: "a" (A), ..."
// from the page's [value, text] pairs.
std::string noSuchOption(const std::string& selector, const std::string& value, const Json& options) {
  // For the pairs ["a", "A"] and ["b", "b"] and the value "x" the list reads "a" (A), "b": the
  // visible text is added only when it is there and differs from the value.
  std::string out = fmt::format("no option of {} has the value {}", selector, base::GoQuote(value));
  if (options.empty()) return out + "; it has no options";
  out += "; its options:";
  const char* sep = " ";
  size_t listed = 0;
  for (const Json& o : options) {
    // With 60 options, 50 are gone through and the text ends in " and 10 more".
    if (listed == kListedOptions) {
      out += fmt::format(" and {} more", options.size() - listed);
      break;
    }
    // Counted before the pair's shape is checked, so that a skipped entry does not make the number
    // of remaining ones wrong.
    ++listed;
    if (!o.is_array() || o.size() != 2 || !o[0].is_string() || !o[1].is_string()) continue;
    out += sep + base::GoQuote(o[0].get<std::string>());
    const std::string text = base::TrimSpace(o[1].get<std::string>());
    if (!text.empty() && text != o[0].get<std::string>()) out += " (" + text + ")";
    // The first entry follows the colon after a space, the later ones after a comma.
    sep = ", ";
  }
  return out;
}

// A screenshot kept where the model can name it again (read_file, an
// upload): <agent home>/captures/browser_<unix ns>_<n>.jpg.
base::Result<std::string> saveScreenshot(base::FileSystem& fs, std::string_view jpeg) {
  const std::string dir = agentfs::VorlanHome() + "/captures";
  if (auto r = fs.MkdirAll(dir, 0755); !r) return base::Fail(base::Error("save screenshot", r.error()));
  // Two calls in the same nanosecond (parallel tabs) still get two files.
  static std::atomic<uint64_t> serial{0};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // fetch_add returns the count before the addition, so the first file of a process ends in _1.
  const std::string path = fmt::format("{}/browser_{}_{}.jpg", dir, ns, serial.fetch_add(1) + 1);
  if (auto r = base::WriteFile(fs, path, jpeg, 0644); !r) {
    return base::Fail(base::Error("save screenshot", r.error()));
  }
  return path;
}

// Calls fn on the first element matching selector as the page is now (no
// waiting), with its value answered by value; no match fails with the one
// no-element text every tool gives.
base::Result<Json> callOn(Tab& tab, const base::Context& ctx, const std::string& selector, const char* fn,
                          Json arguments = Json::array()) {
  // Inside fn the element is "this". The arguments are protocol call arguments, an array of
  // objects such as {"value": x}, passed as data and not pasted into the script.
  auto node = tab.Find(ctx, selector);
  if (!node) return base::Fail(node.error());
  return tab.CallFunction(ctx, *node, fn, std::move(arguments));
}

// "tab_<unix ns>", never the same twice in a process.
std::string newTabID() {
  static std::mutex mu;
  static int64_t last = 0;
  std::lock_guard lock(mu);
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  // A clock that stands still or steps back must not repeat an id: with last at 1000 and the clock
  // at 990, the next one is 1001. Rising ids also keep the newest tab last in the ordered tabs_
  // map, which reconcileTabs relies on.
  if (ns <= last) ns = last + 1;
  last = ns;
  return "tab_" + std::to_string(ns);
}

// Answers [address, title] once the page's document has been parsed.
constexpr const char* kReadyPageScript =
    "new Promise(r => { const done = () => r([location.href, document.title]); "
    "if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', done, {once: true}); "
    "else done(); })";

}  // namespace

// Turns a page event into one console line, or nullopt for events that give none, such as a
// console call without arguments. Both kinds of event reach it from the listener set in
// watchSession.
std::optional<std::string> ConsoleLine(const std::string& method, const Json& params) {
  if (!params.is_object()) return std::nullopt;
  if (method == "Runtime.consoleAPICalled") {
    std::string line;
    bool any = false;
    if (params.contains("args") && params["args"].is_array()) {
      for (const Json& arg : params["args"]) {
        if (!arg.is_object()) continue;
        // Strings are written as their JSON value alone and other arguments as the whole remote
        // object. console.log("a", 1) gives "a" in quotes, a space, and an object with the type,
        // value and description of 1.
        std::string part = arg.value("type", "") == "string" && arg.contains("value") ? goJSON(arg["value"])
                                                                                      : remoteObjectJSON(arg);
        if (any) line += ' ';
        line += part;
        any = true;
      }
    }
    if (!any) return std::nullopt;
    return line;
  }
  if (method == "Runtime.exceptionThrown") {
    auto it = params.find("exceptionDetails");
    if (it == params.end() || !it->is_object()) return std::nullopt;
    const Json& details = *it;
    auto ex = details.find("exception");
    // A thrown primitive carries its value: throw "x" gives EXCEPTION: "x". A thrown object
    // arrives as a reference without one, so the event's text is used.
    if (ex != details.end() && ex->is_object() && ex->contains("value")) {
      return "EXCEPTION: " + goJSON((*ex)["value"]);
    }
    return "EXCEPTION: " + details.value("text", "");
  }
  return std::nullopt;
}

// Until the page's events have given an address, the one read when reconcileTabs took the tab in
// is used. For a tab the tool opened itself, both can be empty.
std::string Session::URL() const {
  std::string url = events.URL();
  return url.empty() ? openedAt : url;
}

// Returns a copy, because the event listener may add lines while the caller reads.
std::vector<std::string> Session::logs() const {
  std::lock_guard lock(mu_);
  return consoleLogs_;
}

// Makes room before adding. A full buffer has size - (cap - 1) = 1 line erased from its front, so
// after the push it is at the cap again with the oldest line gone.
void Session::addConsoleLog(std::string line) {
  std::lock_guard lock(mu_);
  if (consoleLogs_.size() >= kConsoleLogCap) {
    consoleLogs_.erase(consoleLogs_.begin(), consoleLogs_.begin() + (consoleLogs_.size() - (kConsoleLogCap - 1)));
  }
  consoleLogs_.push_back(std::move(line));
}

// Reading clears the note, so a replaced tab is reported by one call only.
std::optional<std::string> Session::takeReplaced() {
  std::lock_guard lock(mu_);
  return std::exchange(replaced_, std::nullopt);
}

// Set by ensureActiveTab on the fresh tab, for whichever tool call gets that tab next.
void Session::setReplaced(std::string what) {
  std::lock_guard lock(mu_);
  replaced_ = std::move(what);
}

// Nothing is connected here; the first call that needs the browser does that through
// ensureAllocator.
Tool::Tool(std::string cdpURL, std::string root)
    : cdpURL_(base::TrimSpace(cdpURL)), fs_(base::NewOsFs()), root_(std::move(root)) {}

Tool::~Tool() {
  // Tabs the tool opened stay open in the browser, as after any reset; only
  // the connection goes.
  std::shared_ptr<Allocator> alloc;
  {
    // The allocator is moved out under the lock and cancelled after it is released, so Cancel
    // never runs with mu_ held.
    std::unique_lock lock(mu_);
    alloc = std::move(allocator_);
    tabs_.clear();
  }
  if (alloc) alloc->Cancel();
}

std::shared_ptr<Tool> New(std::string cdpURL, std::string root) {
  return std::make_shared<Tool>(std::move(cdpURL), std::move(root));
}

std::vector<ToolDefinition> Tool::Definitions() { return definitions(); }

bool Tool::Has(const std::string& name) {
  for (const Def& d : defs()) {
    if (name == d.name) return true;
  }
  return false;
}

std::optional<ToolEffects> Tool::DeclaredEffects(const std::string& name) {
  if (!Has(name)) return std::nullopt;
  return ToolEffects::None();
}

// The upload settings have a mutex of their own. ensureAllocator can hold mu_ for as long as a
// browser takes to start, and a change of workspace does not wait for that.
void Tool::SetRoot(std::string root) {
  std::lock_guard lock(settingsMu_);
  root_ = std::move(root);
}

void Tool::SetExternalAllowlist(std::vector<std::string> paths) {
  std::lock_guard lock(settingsMu_);
  allowlist_ = std::move(paths);
}

std::string Tool::endpoint() const { return cdpURL_.empty() ? std::string(kDefaultCDPURL) : cdpURL_; }


base::Result<std::string> Tool::resolveWebSocketURL(const std::string& endpoint) {
  // Uses a background context with its own limit, so cancelling the tool call does not cut the
  // lookup short.
  auto version = browseruse::GetDevToolsVersion(base::Context::Background(), endpoint, {.timeout = kDiscoveryLimit});
  if (!version) {
    const std::string url = browseruse::DevToolsVersionURL(endpoint);
    return base::Fail(base::Error::Wrapped(fmt::format("failed to get {}: {}", url, version.error().Message()),
                                           version.error()));
  }
  // A reply with an error status is reported by its status, before its body is looked at.
  if (version->status < 200 || version->status > 299) {
    return base::Fail("unexpected status {} from {}", version->status, version->url);
  }
  if (version->body_error) {
    return base::Fail(base::Error::Wrapped(
        fmt::format("failed to get {}: {}", version->url, version->body_error->Message()), *version->body_error));
  }
  auto socket = version->SocketURL();
  if (socket) return socket;
  // Tells a well-formed reply that names no socket from one that cannot be parsed.
  if (socket.error().Is(browseruse::kNoDevToolsSocket)) return base::Fail("webSocketDebuggerUrl not found in json/version");
  return base::Fail("failed to parse json/version: {}", socket.error().Message());
}

base::Result<std::string> Tool::startManagedChrome() {
  auto chrome = browseruse::ManagedChrome::Find((std::filesystem::path(agentfs::VorlanHome()) / "chrome").string());
  if (!chrome) return base::Fail("failed to start Chrome with remote debugging: {}", chrome.error().Message());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kManagedStartLimit);
  // The readiness probe is the lookup ensureAllocator makes next, so an address that passes it has
  // already given a socket URL once.
  auto url = browseruse::EnsureManagedChrome(
      ctx, *chrome, [this](const std::string& ep) { return resolveWebSocketURL(ep).has_value(); });
  cancel();
  if (!url) return base::Fail("failed to start Chrome with remote debugging: {}", url.error().Message());
  return url;
}

base::Result<void> Tool::ensureAllocator() {
  {
    // The usual case needs only the shared lock. The check is repeated under the exclusive one
    // because another call may have connected in between.
    std::shared_lock lock(mu_);
    if (allocator_) return {};
  }
  // Held through the start of a browser and all attempts, so calls that arrive meanwhile wait for
  // this connection instead of starting a second browser.
  std::unique_lock lock(mu_);
  if (allocator_) return {};
  std::string ep = endpoint();
  // A browser is started only for these two local addresses, and only if nothing answers there.
  // With any other endpoint, a browser that does not answer is an error after the attempts below.
  if (ep == "http://localhost:9222" || ep == "http://127.0.0.1:9222") {
    if (!resolveWebSocketURL(ep)) {
      auto managed = startManagedChrome();
      if (!managed) return base::Fail(managed.error());
      // The started browser may listen at another address, so the attempts use the one it
      // reported.
      ep = *managed;
    }
  }
  base::Error last("no attempt");
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto ws = resolveWebSocketURL(ep);
    if (ws) {
      // allocator_ and watch_ are set together and dropped together in resetBrowserConnection, so
      // each watch belongs to one connection.
      allocator_ = std::make_shared<Allocator>(*ws);
      watch_ = std::make_shared<TargetWatch>();
      // The callback holds the watch weakly, so an event that arrives after a reset finds it gone
      // and is dropped.
      allocator_->OnTargets([watch = std::weak_ptr<TargetWatch>(watch_)](const browseruse::CDPEvent& ev) {
        if (auto w = watch.lock()) w->OnTargetEvent(ev);
      });
      return {};
    }
    last = ws.error();
    std::this_thread::sleep_for(kAttemptPause);
  }
  // Only the last attempt's error is returned; it is the one that describes the browser's latest
  // state.
  return base::Fail(last);
}

// Null both when no tab is active and when the active id is no longer in the map. The returned
// pointer keeps the session alive without the lock, though a reset may cancel its tab meanwhile.
std::shared_ptr<Session> Tool::getActiveTab() {
  std::shared_lock lock(mu_);
  if (activeTabID_.empty()) return nullptr;
  auto it = tabs_.find(activeTabID_);
  return it == tabs_.end() ? nullptr : it->second;
}

// Runs a small script, so it checks that the page still executes JavaScript and not merely that
// the connection is open. An error and any answer other than true both count as a failed ping.
base::Result<void> Tool::pingTab(const Session& s) {
  auto [ctx, cancel] = base::WithTimeout(CallContext(), kPingLimit);
  auto r = s.tab->Evaluate(ctx, "typeof document.readyState === 'string' && document.readyState.length > 0");
  cancel();
  if (!r) return base::Fail(r.error());
  if (!r->is_boolean() || !r->get<bool>()) return base::Fail("page not ready");
  return {};
}

void Tool::resetBrowserConnection() {
  std::map<std::string, std::shared_ptr<Session>> tabs;
  std::shared_ptr<Allocator> alloc;
  {
    // Everything is taken out in one step, so other calls see either the old connection with its
    // tabs or none at all. The next ensureAllocator then connects anew.
    std::unique_lock lock(mu_);
    tabs = std::exchange(tabs_, {});
    activeTabID_.clear();
    alloc = std::exchange(allocator_, nullptr);
    watch_.reset();
  }
  // Closing pages talks to the browser; no lock is held for that. Calls
  // still holding these objects now fail with the cancellation.
  for (auto& [id, s] : tabs) s->tab->Cancel();
  if (alloc) alloc->Cancel();
}

// Opens a tab, makes it active and returns it. The session enters tabs_ only after its events are
// being watched, so a tab whose setup failed is never listed.
base::Result<std::shared_ptr<Session>> Tool::newTab() {
  if (auto r = ensureAllocator(); !r) return base::Fail(r.error());
  std::shared_ptr<Allocator> alloc;
  {
    std::shared_lock lock(mu_);
    alloc = allocator_;
  }
  // A reset can slip in between ensureAllocator and this copy; the call then fails as cancelled.
  if (!alloc) return base::Fail(base::kCanceled);
  auto s = std::make_shared<Session>();
  s->tab = std::make_shared<Tab>(alloc);
  s->id = newTabID();
  if (auto r = watchSession(s, CallContext()); !r) {
    s->tab->Cancel();
    return base::Fail(r.error());
  }
  std::unique_lock lock(mu_);
  // The comparison and the insertion share one lock, so a tab can never be added to the map of a
  // newer connection.
  if (allocator_ != alloc) {
    // A reset came in meanwhile; this tab belongs to the old connection.
    lock.unlock();
    s->tab->Cancel();
    return base::Fail(base::kCanceled);
  }
  tabs_[s->id] = s;
  activeTabID_ = s->id;
  return s;
}

// Returns a tab that has just answered a ping, or a newly opened one. If the active tab fails the
// ping, a tab opened by a page first gets the chance to fall back to another; otherwise the whole
// connection is dropped and a blank tab opened.
base::Result<std::shared_ptr<Session>> Tool::ensureActiveTab() {
  if (auto r = ensureAllocator(); !r) return base::Fail(r.error());
  if (auto active = getActiveTab()) {
    auto ping = pingTab(*active);
    if (ping) return active;
    if (!active->openerTab.empty()) {
      // A page another tab opened may have been closed by its page a moment
      // ago: the tools then go back to its opener rather than start over.
      std::shared_ptr<Allocator> alloc;
      {
        std::shared_lock lock(mu_);
        alloc = allocator_;
      }
      // Sync lets events still on their way arrive, so that reconcileTabs can see that the page
      // was closed.
      if (alloc) alloc->Sync(CallContext());
      reconcileTabs();
      // A different active tab means reconcileTabs moved on. If that one does not answer either,
      // it becomes the tab reported as lost.
      if (auto now = getActiveTab(); now && now != active) {
        if (pingTab(*now)) return now;
        active = now;
      }
    }
    // Whatever the model saw on that page is gone with it: the next call says
    // so rather than act on the blank page that replaces it.
    const std::string url = active->URL();
    resetBrowserConnection();
    if (auto r = ensureAllocator(); !r) return base::Fail(r.error());
    auto fresh = newTab();
    // A tab that was blank or had no known address held nothing the model could miss, so it is
    // replaced without a note.
    if (fresh && !url.empty() && url != "about:blank") {
      const std::string why = active->tab->Gone() ? std::string("its page was closed")
                              : ping.error().Is(base::kDeadlineExceeded)
                                  ? fmt::format("it did not answer a script within {}", base::FormatDuration(kPingLimit))
                                  : ping.error().Message();
      (*fresh)->setReplaced(fmt::format("the tab that showed {} stopped answering ({}) and was closed; the browser is "
                                        "on a new blank tab now",
                                        url, why));
    }
    return fresh;
  }
  return newTab();
}

// Does the connecting and opening ahead of the first tool call. Any note about a replaced tab
// stays on the session for that call.
base::Result<void> Tool::Warmup() {
  auto s = ensureActiveTab();
  if (!s) return base::Fail(s.error());
  return {};
}

base::Result<void> Tool::watchSession(const std::shared_ptr<Session>& s, const base::Context& ctx) {
  std::weak_ptr<TargetWatch> watch;
  {
    // Copied under the lock, because the listener below runs later on another thread, when watch_
    // may belong to a newer connection.
    std::shared_lock lock(mu_);
    watch = watch_;
  }
  // The session owns the tab and the tab holds the listener; a strong pointer in the listener
  // would close the circle and keep both alive for good.
  std::weak_ptr<Session> weak = s;
  // The listener is in place before the domains are enabled below, so events that enabling sets
  // off are not missed.
  s->tab->Listen([weak, watch](const browseruse::CDPEvent& ev) {
    auto session = weak.lock();
    if (!session) return;
    if (ev.method == "Runtime.consoleAPICalled" || ev.method == "Runtime.exceptionThrown") {
      if (auto line = ConsoleLine(ev.method, ev.params)) session->addConsoleLog(std::move(*line));
      return;
    }
    if (ev.method == "Page.windowOpen") {
      // Only noted here. Exec compares the number of windows asked for before and after a call to
      // learn whether one was refused.
      if (auto w = watch.lock()) w->OnWindowOpen(ev.params.is_object() ? ev.params.value("url", "") : "");
      return;
    }
    // A dialog blocks the page (and every command sent to it) until it is
    // answered, so it is answered here, on the client's handler thread.
    std::weak_ptr<Tab> tab = session->tab;
    session->events.OnEvent(ev, session->tab->TargetID(), [tab](Json params) {
      auto t = tab.lock();
      if (!t) return;
      // A background context, since the tool call's own time may be running out while the dialog
      // blocks it.
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kDialogAnswerLimit);
      (void)t->Send(ctx, "Page.handleJavaScriptDialog", std::move(params));
      cancel();
    });
  });
  // Page events carry the dialogs, downloads, navigations and new windows.
  for (const char* domain : {"Runtime.enable", "Network.enable", "Page.enable"}) {
    // One domain that cannot be enabled makes the whole setup fail; the caller then drops the tab
    // or reports that it could not be reached.
    if (auto r = s->tab->Send(ctx, domain); !r) {
      return base::Fail(base::Error::Wrapped("failed to enable domains: " + r.error().Message(), r.error()));
    }
  }
  return {};
}

// Collects items under a key such as "new_tabs" until Exec takes them. reconcileTabs also runs
// inside ensureActiveTab, in the middle of a call, so its findings have to wait somewhere.
void Tool::addTabReport(const char* key, Json item) {
  std::lock_guard lock(reportsMu_);
  if (!tabReports_.contains(key)) tabReports_[key] = Json::array();
  tabReports_[key].push_back(std::move(item));
}

// Leaves an empty object behind, so each report is delivered with one answer.
Json Tool::takeTabReports() {
  std::lock_guard lock(reportsMu_);
  return std::exchange(tabReports_, Json::object());
}

void Tool::reconcileTabs() {
  // The pair is copied once for the whole pass. Each later step compares it with the current
  // members and stops if a reset has come in, because the targets then belong to the old browser.
  std::shared_ptr<TargetWatch> watch;
  std::shared_ptr<Allocator> alloc;
  {
    std::shared_lock lock(mu_);
    watch = watch_;
    alloc = allocator_;
  }
  if (!watch || !alloc) return;
  auto add = [this](const char* key, Json item) { addTabReport(key, std::move(item)); };
  // Walks tabs_, so the caller must hold mu_; the same goes for describe below.
  auto byTarget = [this](const std::string& targetId) -> std::shared_ptr<Session> {
    for (const auto& [id, s] : tabs_) {
      if (s->tab->TargetID() == targetId) return s;
    }
    return nullptr;
  };
  auto describe = [this](const std::string& id) {
    auto it = tabs_.find(id);
    if (it == tabs_.end()) return id;
    const std::string url = it->second->URL();
    return url.empty() ? id : id + " (" + url + ")";
  };

  // Pages the page closed: the tools go back to the tab that opened it. The
  // browser detaches a page before it says the page is gone.
  std::vector<std::string> closed = watch->TakeClosed();
  {
    std::shared_lock lock(mu_);
    // A target can end up in closed twice this way. The second time byTarget finds nothing and the
    // loop moves on.
    for (const auto& [id, s] : tabs_) {
      if (!s->openerTab.empty() && s->tab->Gone()) closed.push_back(s->tab->TargetID());
    }
  }
  for (const std::string& targetId : closed) {
    std::shared_ptr<Session> gone;
    std::string now;
    {
      std::unique_lock lock(mu_);
      if (watch_ != watch) break;
      gone = byTarget(targetId);
      // A tab the tool opened itself that went is found by the next ping.
      if (!gone || gone->openerTab.empty()) continue;
      tabs_.erase(gone->id);
      if (activeTabID_ == gone->id) {
        // The opener is preferred, then the tab with the highest id, which is the newest, and an
        // empty id if no tab is left. Closing a tab that was not the active one changes nothing
        // here.
        activeTabID_ = tabs_.contains(gone->openerTab) ? gone->openerTab
                       : tabs_.empty()                 ? std::string()
                                                       : tabs_.rbegin()->first;
      }
      // Built while the lock is still held, because describe reads the map; the report itself is
      // added after the lock is released.
      now = activeTabID_.empty() ? std::string() : describe(activeTabID_);
    }
    gone->tab->Cancel();
    add("closed_tabs", Json{{"tab_id", gone->id},
                            {"url", gone->URL()},
                            {"note", now.empty() ? std::string("closed by the page; the next call opens a blank tab")
                                                 : "closed by the page; the browser tools act on " + now + " again"}});
  }

  // Pages the tool's tabs opened: each becomes the active tab.
  for (const TargetWatch::Page& page : watch->TakeOpened()) {
    std::shared_ptr<Session> opener;
    {
      std::shared_lock lock(mu_);
      if (watch_ != watch) break;
      // The opener must be known, since its id is what the tools return to when the new page
      // closes.
      opener = byTarget(page.openerId);
    }
    if (!opener) continue;  // opened by a page that is not the tool's
    auto s = std::make_shared<Session>();
    s->id = newTabID();
    s->openerTab = opener->id;
    // Attaches to the target the page already opened, unlike newTab, which gives the Tab no
    // target.
    s->tab = std::make_shared<Tab>(alloc, page.targetId);
    // One limit covers the setup, the wait for the address and the reading of the title, so a slow
    // new page holds up the call by a bounded time.
    auto [ctx, cancel] = base::WithTimeout(CallContext(), kSettleLimit);
    auto taken = watchSession(s, ctx);
    // The page is not added to tabs_ and the active tab stays as it was, but the model is still
    // told that a window exists.
    if (!taken) {
      cancel();
      add("new_tabs", Json{{"url", page.asked.empty() ? page.url : page.asked},
                           {"opened_by", opener->id},
                           {"note", "the page opened it, but it could not be reached: " + taken.error().Message()}});
      continue;
    }
    // A page asked for at an address starts blank and commits that address
    // a moment later.
    if (!page.asked.empty() && page.asked != "about:blank") watch->WaitCommitted(ctx, page.targetId);
    // These stand if the page does not answer the script below in time; the tab is taken in all
    // the same.
    std::string url = page.asked.empty() ? page.url : page.asked;
    std::string title = page.title;
    if (auto ready = s->tab->EvaluateAwaited(ctx, kReadyPageScript);
        ready && ready->is_array() && ready->size() == 2 && (*ready)[0].is_string() && (*ready)[1].is_string()) {
      url = browseruse::CapPageText((*ready)[0].get<std::string>());
      title = browseruse::CapPageText((*ready)[1].get<std::string>());
    }
    cancel();
    s->openedAt = url;
    {
      std::unique_lock lock(mu_);
      // The reset happened while the page was being read. The tab is cancelled outside the lock,
      // and the remaining pages are skipped, since they came from the same old connection.
      if (allocator_ != alloc) {
        lock.unlock();
        s->tab->Cancel();
        break;
      }
      tabs_[s->id] = s;
      // With several pages opened at once, the last one handled ends up active.
      activeTabID_ = s->id;
    }
    add("new_tabs", Json{{"tab_id", s->id},
                         {"url", url},
                         {"title", title},
                         {"opened_by", opener->id},
                         {"note", "the browser tools act on this tab now; when the page closes it they act on " +
                                      opener->id + " again"}});
  }
}

// The frame around each tool: the handler's own result comes from dispatch, and everything pages
// did around it is added here, to a success as well as to a failure.
base::Result<Json> Tool::Exec(const std::string& name, Json args) {
  // A call without arguments is treated like one with an empty object, so the decoders see an
  // object.
  if (args.is_null()) args = Json::object();
  // Tabs the pages opened or closed since the last call are taken in first,
  // so that this one acts on the tab it is meant for.
  reconcileTabs();
  std::shared_ptr<TargetWatch> watch;
  {
    std::shared_lock lock(mu_);
    watch = watch_;
  }
  // Taken before dispatch, so that only windows asked for during this call count as new below.
  const uint64_t asked = watch ? watch->WindowsAsked() : 0;
  auto r = dispatch(name, args);
  std::shared_ptr<Allocator> alloc;
  {
    std::shared_lock lock(mu_);
    // If the handler reset the connection, the count above belongs to a watch that is gone and
    // cannot be compared.
    if (watch != watch_) watch = nullptr;
    alloc = allocator_;
  }
  if (watch && alloc && watch->WindowsAsked() > asked) {
    // The browser makes a window before the page that asked for it goes
    // on, so once it has told its pages up to now, a window the call made
    // the page open is known, and one that did not come was refused.
    alloc->Sync(CallContext());
    for (const std::string& url : watch->TakeUnopened()) {
      addTabReport("new_tabs", Json{{"url", url},
                                      {"note", "the page asked for a new window at this address, but the browser "
                                               "opened none (a popup blocker refuses one a script opens without a "
                                               "click: click_element on what opens it)"}});
    }
  }
  // The second pass takes in windows this call opened, so its own answer already names the tab
  // that is active now.
  reconcileTabs();
  Json tabs = takeTabReports();
  // What the pages did meanwhile (dialogs answered, downloads) goes with
  // whatever this call answers.
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::shared_lock lock(mu_);
    // The sessions are copied so that their events can be taken without holding mu_.
    for (const auto& [id, s] : tabs_) sessions.push_back(s);
  }
  Json reports = Json::object();
  for (const auto& s : sessions) {
    Json taken = s->events.Take();
    for (auto& [key, list] : taken.items()) {
      if (!reports.contains(key)) reports[key] = Json::array();
      for (auto& item : list) {
        // The tab is named only when there is more than one and the item would otherwise be
        // ambiguous.
        if (sessions.size() > 1) item["tab_id"] = s->id;
        reports[key].push_back(std::move(item));
      }
    }
  }
  // Tab reports use keys of their own and are moved in whole, next to the lists taken from the
  // pages' events.
  for (auto& [key, list] : tabs.items()) reports[key] = std::move(list);
  if (reports.empty()) return r;
  // A failed call still tells what happened, for example a dialog that was answered. The reports
  // go into the message, and the original error stays attached as the cause.
  if (!r) {
    return base::Fail(base::Error::Wrapped(r.error().Message() + " (meanwhile " + DescribeReports(reports) + ")",
                                           r.error()));
  }
  if (!r->is_object()) return r;
  for (auto& [key, list] : reports.items()) {
    // A missing key is created as null and then turned into an array. Where the handler already
    // filled the list, as click_element does with downloads, the new items go behind the existing
    // ones.
    Json& into = (*r)[key];
    if (!into.is_array()) into = Json::array();
    for (auto& item : list) into.push_back(std::move(item));
  }
  return r;
}

// The names must match defs(). Both scroll tools share one handler, told apart by the direction
// flag.
base::Result<Json> Tool::dispatch(const std::string& name, const Json& args) {
  if (name == "new_browser_tab") return execNewBrowserTab();
  if (name == "go_to_url") return execGoToURL(args);
  if (name == "click_element") return execClickElement(args);
  if (name == "key_press") return execKeyPress(args);
  if (name == "fill_form_field") return execFillFormField(args);
  if (name == "select_dropdown_option") return execSelectDropdownOption(args);
  if (name == "set_checked") return execSetChecked(args);
  if (name == "hover_element") return execHoverElement(args);
  if (name == "screenshot_browser") return execScreenshotBrowser(args);
  if (name == "evaluate_javascript") return execEvaluateJavaScript(args);
  if (name == "wait_for_selector") return execWaitForSelector(args);
  if (name == "get_page_text") return execGetPageText();
  if (name == "get_element_text") return execGetElementText(args);
  if (name == "assert_text") return execAssertText(args);
  if (name == "set_local_storage") return execSetLocalStorage(args);
  if (name == "get_cookies") return execGetCookies();
  if (name == "get_console_logs") return execGetConsoleLogs();
  if (name == "scroll_up") return execScroll(args, false);
  if (name == "scroll_down") return execScroll(args, true);
  if (name == "scroll_element_into_view") return execScrollElementIntoView(args);
  return base::Fail("unknown tool");
}

// The active tab; a call that would land on a new blank tab in place of a
// page that stopped answering fails with that instead (go_to_url goes on).
#define VORLAN_BROWSER_TAB_NOTED(var, replaced)       \
  auto var##_r = ensureActiveTab();                   \
  if (!var##_r) return base::Fail(var##_r.error());   \
  std::shared_ptr<Session> var = *var##_r;            \
  std::optional<std::string> replaced = var->takeReplaced()
// Declares variables and may return, so it belongs at the top level of a function that returns a
// base::Result. It comes after the arguments are decoded, so a malformed call neither touches the
// browser nor uses up the note.
#define VORLAN_BROWSER_TAB(var)                                                              \
  VORLAN_BROWSER_TAB_NOTED(var, var##_replaced);                                             \
  if (var##_replaced) {                                                                      \
    return base::Fail("{}: load the page again with go_to_url before acting on it", *var##_replaced); \
  }

// Goes straight to newTab, so the active tab is not pinged, and tabs opened earlier stay in the
// map.
base::Result<Json> Tool::execNewBrowserTab() {
  auto s = newTab();
  if (!s) return base::Fail(s.error());
  return Json{{"tab_id", (*s)->id}};
}

base::Result<Json> Tool::execGoToURL(const Json& args) {
  auto a = decode<URLArg>(args);
  if (!a) return base::Fail(a.error());
  // Loading a page is the way out of a replaced tab, so the note does not stop this call. It
  // travels in the answer as replaced_tab, or in front of the error.
  VORLAN_BROWSER_TAB_NOTED(s, replaced);
  auto [ctx, cancel] = base::WithTimeout(CallContext(), kActionLimit);
  // The load limit of 20 s lies below the action limit of 30 s, which leaves Navigate time to
  // answer with a half-loaded page before the context ends.
  auto r = s->tab->Navigate(ctx, a->url, kLoadLimit, s->events.URL());
  cancel();
  if (!r) {
    if (replaced) return base::Fail("{}; then: {}", *replaced, r.error().Message());
    return base::Fail(r.error());
  }
  Json out{{"navigated", true}, {"url", a->url}};
  // loaded is set to false in these two cases only; an ordinary load carries neither loaded nor
  // note.
  if (r->end == Tab::Navigation::End::Loading) {
    out["loaded"] = false;
    out["note"] = fmt::format(
        "the page is still loading after {}; what it has shown so far can be read and used like a loaded page "
        "(get_page_text, get_element_text, click_element, ...)",
        base::FormatDuration(kLoadLimit));
  } else if (r->end == Tab::Navigation::End::Usable) {
    out["loaded"] = false;
    out["note"] = fmt::format(
        "the document is ready (its DOMContentLoaded came) but its load event had not come {} later, as the page "
        "still waits for the requests under pending_requests; it can be read and used as it stands",
        base::FormatDuration(Tab::kUsableAfter));
  }
  if (!r->pending.empty()) out["pending_requests"] = r->pending;
  if (replaced) out["replaced_tab"] = *replaced;
  return out;
}

// Clicks and then waits for what the click sets off, so that the next tool call meets the
// resulting page and not the one being left.
base::Result<Json> Tool::execClickElement(const Json& args) {
  auto a = decode<SelectorArg>(args);
  if (!a) return base::Fail(a.error());
  VORLAN_BROWSER_TAB(s);
  auto [ctx, cancel] = base::WithTimeout(CallContext(), kActionLimit);
  auto run = [&]() -> base::Result<void> {
    // The true asks for a visible element, since a click goes to a place on the page. The selector
    // may match up to kDefaultWait later.
    auto node = s->tab->WaitElement(ctx, a->selector, true, kDefaultWait);
    if (!node) return base::Fail(node.error());
    // A download link starts its download only after the click's events
    // are through; the click waits for it to begin.
    auto link = s->tab->CallFunction(ctx, *node, "function() { return !!this.closest('a[download]'); }");
    if (!link) return base::Fail(link.error());
    const bool downloadLink = link->is_boolean() && link->get<bool>();
    // Taken before the click, so a navigation that starts at once is still counted as its result
    // by Settle.
    const PageEvents::Mark mark = s->events.Now();
    if (auto r = s->tab->Click(ctx, *node); !r) return r;
    // A navigation the click asks for is told a moment after the click's
    // own answer.
    s->tab->Sync(ctx);
    s->events.Settle(ctx, mark, downloadLink, kSettleLimit);
    return {};
  };
  auto r = run();
  cancel();
  // A click that made the page close itself did what it was asked.
  if (!r && !s->tab->Gone()) return base::Fail(r.error());
  Json out{{"clicked", true}};
  // A download still running at the action's limit is told as it stands.
  Json running = s->events.TakeAll();
  for (auto& [key, list] : running.items()) out[key] = std::move(list);
  return out;
}

// A named key is sent as key events, anything else as inserted text. Both go to whatever has the
// focus in the page.
base::Result<Json> Tool::execKeyPress(const Json& args) {
  auto a = decode<KeyArg>(args);
  if (!a) return base::Fail(a.error());
  VORLAN_BROWSER_TAB(s);
  const std::string key = base::TrimSpace(a->key);
  if (key.empty()) return base::Fail("key cannot be empty");
  auto [ctx, cancel] = base::WithTimeout(CallContext(), kActionLimit);
  // Runs the cancel function on each return below, the early error returns included.
  struct End {
    base::CancelFunc& fn;
    ~End() { fn(); }
  } end{cancel};
  // Enter may submit a form, which may navigate or download.
  const PageEvents::Mark mark = s->events.Now();
  if (auto k = namedKey(lowerASCII(key))) {
    // A press is two events, down and then up. For "enter" both carry the virtual key code 13, and
    // only the first has the text.
    for (const char* type : {"keyDown", "keyUp"}) {
      Json ev{{"type", type}, {"key", k->key}, {"code", k->code}, {"windowsVirtualKeyCode", k->vk}};
      // Without its text the browser takes Enter for a bare key-down and
      // never submits a form or inserts a line break.
      if (k->vk == 13 && std::string_view(type) == "keyDown") ev["text"] = "\r";
      auto r = s->tab->Send(ctx, "Input.dispatchKeyEvent", std::move(ev));
      if (!r) return base::Fail(r.error());
    }
  } else {
    // The whole string is inserted at once, without key events, so "a" appears in a focused field
    // but key handlers do not run.
    auto r = s->tab->Send(ctx, "Input.insertText", Json{{"text", key}});
    if (!r) return base::Fail(r.error());
  }
  s->tab->Sync(ctx);
  s->events.Settle(ctx, mark, false, kSettleLimit);
  return Json{{"dispatched", true}};
}

// Turns the path given for a file input into one the path policy accepts, checked against the
// workspace root and the allowlist. Without a root, no upload is possible.
base::Result<std::string> Tool::resolveUpload(const std::string& value) {
  std::string root;
  std::vector<std::string> allow;
  {
    std::lock_guard lock(settingsMu_);
    // Copied so that the path is resolved without holding the settings lock.
    root = root_;
    allow = allowlist_;
  }
  if (root.empty()) return base::Fail("file uploads need a workspace");
  return pathpolicy::ResolvePathWithAllowlist(*fs_, root, value, allow);
}

// Treats two kinds of field differently: a file input gets a checked path, any other field is
// emptied and then typed into.
base::Result<Json> Tool::execFillFormField(const Json& args) {
  auto a = decode<SelectorValueArgs>(args);
  if (!a) return base::Fail(a.error());
  VORLAN_BROWSER_TAB(s);
  auto [ctx, cancel] = base::WithTimeout(CallContext(), kActionLimit);
  auto run = [&]() -> base::Result<void> {
    // Presence is enough here, not visibility, because a file input may be hidden; other fields
    // are waited for as visible further down.
    auto node = s->tab->WaitElement(ctx, a->selector, false, kDefaultWait);
    if (!node) return base::Fail(node.error());
    // A file input takes a path: only one the agent may read goes to the page.
    auto kind = s->tab->Send(ctx, "Runtime.callFunctionOn",
                             Json{{"objectId", *node},
                                  {"functionDeclaration",
                                   "function() { return this.nodeName + '|' + (this.getAttribute('type') || ''); }"},
                                  {"returnByValue", true}});
    if (!kind) return base::Fail(kind.error());
    // The script joins the tag name and the type attribute, so one round trip settles both: a file
    // input answers "INPUT|file", a text area "TEXTAREA|".
    const bool file = (*kind)["result"].value("value", "") == "INPUT|file";
    if (file) {
      // File inputs are often hidden behind a styled button; the files are
      // set on the node, so there is nothing to wait for.
      auto resolved = resolveUpload(a->value);
      if (!resolved) return base::Fail(resolved.error());
      return s->tab->Type(ctx, *node, *resolved);
    }
    if (auto r = s->tab->Focus(ctx, *node); !r) return r;
    // The old content is removed first; typing alone would add to it.
    if (auto r = s->tab->SetValue(ctx, *node, ""); !r) return r;
    // The element is looked up again after focusing and clearing. If the page swapped the input in
    // response, the text goes into the new one.
    auto visible = s->tab->WaitElement(ctx, a->selector, true, kDefaultWait);
    if (!visible) return base::Fail(visible.error());
    return s->tab->Type(ctx, *visible, a->value);
  };
  auto r = run();
  cancel();
  if (!r) return base::Fail(r.error());
  return Json{{"filled", true}};
}

base::Result<Json> Tool::execSelectDropdownOption(const Json& args) {
  auto a = decode<SelectorValueArgs>(args);
  if (!a) return base::Fail(a.error());
  VORLAN_BROWSER_TAB(s);
  // A value no option has would leave the select with no selection at all,
  // so the options are checked first and the field is then left alone.
  auto r = callOn(*s->tab, CallContext(), a->selector,
                  "function(val) { const el = this; "
                  "if (el.options && !Array.from(el.options).some(o => o.value === val)) "
                  "return Array.from(el.options).map(o => [o.value, o.text]); "
                  "el.value = val; "
                  "el.dispatchEvent(new Event('input', {bubbles: true})); "
                  "el.dispatchEvent(new Event('change', {bubbles: true})); return true; }",
                  Json::array({Json{{"value", a->value}}}));
  if (!r) return base::Fail(r.error());
  // An array means that nothing was changed; the pairs go into the error so the model can pick a
  // value that exists.
  if (r->is_array()) return base::Fail(base::Error(noSuchOption(a->selector, a->value, *r)));
  return Json{{"selected", true}};
}

base::Result<Json> Tool::execSetChecked(const Json& args) {
  auto a = decode<CheckArgs>(args);
  if (!a) return base::Fail(a.error());
  VORLAN_BROWSER_TAB(s);
  // Sets the state instead of toggling it, so a repeated call leaves the same result. The change
  // event is dispatched by hand because the assignment fires none.
  auto r = callOn(*s->tab, CallContext(), a->selector,
                  "function(on) { this.checked = on; "
                  "this.dispatchEvent(new Event('change', {bubbles: true})); return true; }",
                  Json::array({Json{{"value", a->checked}}}));
  if (!r) return base::Fail(r.error());
  return Json{{"set", true}};
}

base::Result<Json> Tool::execHoverElement(const Json& args) {
  auto a = decode<SelectorArg>(args);
  if (!a) return base::Fail(a.error());
  VORLAN_BROWSER_TAB(s);
  const base::Context ctx = CallContext();
  auto node = s->tab->Find(ctx, a->selector);
  if (!node) return base::Fail(node.error());
  // The box is given in viewport coordinates, the same ones the mouse event below takes.
  auto box = s->tab->Send(ctx, "DOM.getBoxModel", Json{{"objectId", *node}});
  if (!box) return base::Fail(box.error());
  const Json& content = (*box)["model"]["content"];
  // The content quad is eight numbers, x and y for four corners; an element that is not laid out
  // may have none.
  if (!content.is_array() || content.size() < 8) return base::Fail("no box model for selector: {}", a->selector);
  // Corners 0 and 2 lie opposite each other, so their mean is the center. For a box from (10, 20)
  // to (110, 60), x is (10 + 110) / 2 = 60 and y is (20 + 60) / 2 = 40.
  const double x = (content[0].get<double>() + content[4].get<double>()) * 0.5;
  const double y = (content[1].get<double>() + content[5].get<double>()) * 0.5;
  auto r = s->tab->Send(ctx, "Input.dispatchMouseEvent", Json{{"type", "mouseMoved"}, {"x", x}, {"y", y}});
  if (!r) return base::Fail(r.error());
  return Json{{"hovered", true}};
}

// Captures an element, the whole page or the viewport, shrinks the image to the budget, saves it
// and returns it. A selector takes precedence over full_page.
base::Result<Json> Tool::execScreenshotBrowser(const Json& args) {
  auto a = decode<ShotArgs>(args);
  if (!a) return base::Fail(a.error());
  VORLAN_BROWSER_TAB(s);
  auto [ctx, cancel] = base::WithTimeout(CallContext(), kActionLimit);
  auto capture = [&]() -> base::Result<Json> {
    // Fixes the viewport at 1280 by 900 with a scale of 1, so image pixels equal CSS pixels
    // whatever the window's size. It comes before any measuring, because a new width can move the
    // layout.
    if (auto r = s->tab->Send(ctx, "Emulation.setDeviceMetricsOverride",
                              Json{{"width", 1280}, {"height", 900}, {"deviceScaleFactor", 1}, {"mobile", false}});
        !r) {
      return r;
    }
    if (auto r = s->tab->Send(ctx, "Emulation.setTouchEmulationEnabled", Json{{"enabled", false}}); !r) return r;
    if (!a->selector.empty()) {
      auto node = s->tab->WaitElement(ctx, a->selector, true, kDefaultWait);
      if (!node) return base::Fail(node.error());
      // The clip needs page coordinates, while getBoundingClientRect gives viewport ones.
      // Subtracting the root element's position removes the scroll offset: an element at -300 with
      // the root at -500 lies at 200 on the page.
      auto rect = s->tab->Send(
          ctx, "Runtime.callFunctionOn",
          Json{{"objectId", *node},
               {"functionDeclaration",
                "function() { const r = this.getBoundingClientRect(); "
                "const d = document.documentElement.getBoundingClientRect(); "
                "return [Math.round(r.left - d.left), Math.round(r.top - d.top), Math.round(r.width), "
                "Math.round(r.height)]; }"},
               {"returnByValue", true}});
      if (!rect) return rect;
      const Json& v = (*rect)["result"]["value"];
      if (!v.is_array() || v.size() != 4) return base::Fail("element has no bounding box");
      return s->tab->Send(ctx, "Page.captureScreenshot",
                          Json{{"format", "png"},
                               {"captureBeyondViewport", true},
                               {"fromSurface", true},
                               {"clip", {{"x", v[0]}, {"y", v[1]}, {"width", v[2]}, {"height", v[3]}, {"scale", 1}}}});
    }
    if (a->full_page) {
      auto metrics = s->tab->Send(ctx, "Page.getLayoutMetrics");
      if (!metrics) return metrics;
      // The size in CSS pixels is preferred, as the clip is measured in them; contentSize serves
      // browsers that do not report the other.
      const Json& size = metrics->contains("cssContentSize") ? (*metrics)["cssContentSize"] : (*metrics)["contentSize"];
      // Rounded up so that a fraction of a pixel at the edge is not cut off: 1234.4 becomes 1235.
      const double w = std::ceil(size.value("width", 0.0));
      const double h = std::ceil(size.value("height", 0.0));
      return s->tab->Send(ctx, "Page.captureScreenshot",
                          Json{{"format", "png"},
                               {"captureBeyondViewport", true},
                               {"fromSurface", true},
                               {"clip", {{"x", 0}, {"y", 0}, {"width", w}, {"height", h}, {"scale", 1}}}});
    }
    // Without a clip the browser captures just the viewport; the format is left to the protocol's
    // default, PNG.
    return s->tab->Send(ctx, "Page.captureScreenshot", Json{{"fromSurface", true}});
  };
  auto shot = capture();
  cancel();
  if (!shot) return base::Fail(shot.error());
  auto bytes = base::DecodeBase64(shot->value("data", ""));
  if (!bytes) return base::Fail(bytes.error());
  auto text = DownscaleAndEncodeJPEGBase64(*bytes, kScreenshotBudget);
  if (!text) return base::Fail(text.error());
  // The encoded text goes into the answer and its decoded bytes into the file, so the model and
  // the saved copy have the same image.
  auto jpeg = base::DecodeBase64(*text);
  if (!jpeg) return base::Fail(jpeg.error());
  auto path = saveScreenshot(*fs_, *jpeg);
  if (!path) return base::Fail(path.error());
  const std::string what = !a->selector.empty() ? "the element " + a->selector
                           : a->full_page       ? std::string("the whole page")
                                                : std::string("the visible part of the page");
  // The agent puts data_uri in front of the model as an image, with the
  // caption; the text result keeps the rest.
  return Json{{"data_uri", "data:image/jpeg;base64," + *text},
              {"capture_instruction_text", "Browser screenshot of " + what + ", saved at " + *path},
              {"path", *path},
              {"format", "jpeg"}};
}

base::Result<Json> Tool::execEvaluateJavaScript(const Json& args) {
  auto a = decode<ExprArg>(args);
  if (!a) return base::Fail(a.error());
  VORLAN_BROWSER_TAB(s);
  auto [ctx, cancel] = base::WithTimeout(CallContext(), kActionLimit);
  auto r = s->tab->EvaluateAwaited(ctx, a->expression);
  // Tells this tool's own limit from the end of the whole call: the inner context is done while
  // the outer one is not. It must be worked out before cancel(), which ends the inner context
  // itself.
  const bool limitPassed = !r && ctx.IsDone() && !CallContext().IsDone();
  cancel();
  // A window the script asked for is told a moment after its answer.
  if (r) s->tab->Sync(CallContext());
  if (limitPassed) {
    return base::Fail("no answer within {}: the script is still running or the promise it returned has not settled",
                      base::FormatDuration(kActionLimit));
  }
  if (!r) return base::Fail(r.error());
  return Json{{"result", *r}};
}

base::Result<Json> Tool::execWaitForSelector(const Json& args) {
  auto a = decode<WaitSelArgs>(args);
  if (!a) return base::Fail(a.error());
  VORLAN_BROWSER_TAB(s);
  // Both branches are cast to nanoseconds because the conditional needs one type. A timeout of
  // 1500 gives 1.5 s; 0 or a negative number gives the 10 s default.
  const auto limit = a->timeout > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::milliseconds(a->timeout))
                                    : std::chrono::duration_cast<std::chrono::nanoseconds>(kDefaultWait);
  auto r = s->tab->WaitElement(CallContext(), a->selector, true, limit);
  if (!r) return base::Fail(r.error());
  return Json{{"visible", true}};
}

base::Result<Json> Tool::execGetPageText() {
  VORLAN_BROWSER_TAB(s);
  auto r = s->tab->Evaluate(CallContext(), kPageTextScript);
  if (!r) return base::Fail(r.error());
  // A result that is not a string becomes an empty text, so the answer has the same shape for any
  // page.
  return Json{{"text", r->is_string() ? *r : Json("")}};
}

base::Result<Json> Tool::execGetElementText(const Json& args) {
  auto a = decode<SelectorArg>(args);
  if (!a) return base::Fail(a.error());
  VORLAN_BROWSER_TAB(s);
  // Reads the element as it is now, without waiting; wait_for_selector is the tool for one that
  // has yet to appear.
  auto r = callOn(*s->tab, CallContext(), a->selector, "function() { return this.innerText || ''; }");
  if (!r) return base::Fail(r.error());
  return Json{{"text", r->is_string() ? *r : Json("")}};
}

base::Result<Json> Tool::execAssertText(const Json& args) {
  auto a = decode<TextArg>(args);
  if (!a) return base::Fail(a.error());
  VORLAN_BROWSER_TAB(s);
  auto r = s->tab->Evaluate(CallContext(), kPageTextScript);
  if (!r) return base::Fail(r.error());
  const std::string text = r->is_string() ? r->get<std::string>() : "";
  // An exact, case-sensitive substring search over the rendered text. A text that is not there
  // makes the call fail instead of answering false.
  if (text.find(a->text) == std::string::npos) return base::Fail("text not found: {}", a->text);
  return Json{{"asserted", true}};
}

base::Result<Json> Tool::execSetLocalStorage(const Json& args) {
  auto a = decode<KeyValueArgs>(args);
  if (!a) return base::Fail(a.error());
  VORLAN_BROWSER_TAB(s);
  // Key and value become part of the script's source, so both are written as JavaScript string
  // literals; a bare quote would end the string early. The closing true is the script's result,
  // reached only if setItem did not throw.
  auto r = s->tab->Evaluate(CallContext(), "localStorage.setItem(" + JSStringLiteral(a->key) + ", " +
                                               JSStringLiteral(a->value) + "); true;");
  if (!r) return base::Fail(r.error());
  return Json{{"set", r->is_boolean() ? r->get<bool>() : false}};
}

// Asks the browser and not document.cookie, so cookies hidden from scripts are listed too, with
// their value withheld. Fields the browser left out get empty or false defaults.
base::Result<Json> Tool::execGetCookies() {
  VORLAN_BROWSER_TAB(s);
  auto r = s->tab->Send(CallContext(), "Network.getCookies");
  if (!r) return base::Fail(r.error());
  Json cookies = Json::array();
  if (r->contains("cookies") && (*r)["cookies"].is_array()) {
    for (const Json& c : (*r)["cookies"]) {
      const bool httpOnly = c.value("httpOnly", false);
      // Session tokens the page keeps from scripts stay out of the model's
      // context (and the provider's and the session files').
      cookies.push_back(Json{{"name", c.value("name", "")},
                             {"value", httpOnly ? std::string("[redacted]") : c.value("value", "")},
                             {"domain", c.value("domain", "")},
                             {"path", c.value("path", "")},
                             {"httpOnly", httpOnly},
                             {"secure", c.value("secure", false)},
                             {"expires", c.value("expires", 0.0)}});
    }
  }
  return Json{{"cookies", std::move(cookies)}};
}

base::Result<Json> Tool::execGetConsoleLogs() {
  VORLAN_BROWSER_TAB(s);
  auto logs = s->logs();
  // Answers null and not an empty array when nothing was logged. Reading does not clear the lines,
  // so a later call returns them again.
  if (logs.empty()) return Json{{"logs", nullptr}};
  return Json{{"logs", logs}};
}

base::Result<Json> Tool::execScroll(const Json& args, bool down) {
  auto a = decode<PixelsArg>(args);
  if (!a) return base::Fail(a.error());
  VORLAN_BROWSER_TAB(s);
  // px is positive from here on, with 100 standing in for 0 or less. The sign therefore comes from
  // the direction alone: scroll_up with 250 runs window.scrollBy(0, -250).
  const int64_t px = a->pixels > 0 ? a->pixels : 100;
  auto r = s->tab->Evaluate(CallContext(),
                            "window.scrollBy(0, " + std::string(down ? "" : "-") + std::to_string(px) + "); true;");
  if (!r) return base::Fail(r.error());
  return Json{{"scrolled", true}, {"pixels", px}};
}

base::Result<Json> Tool::execScrollElementIntoView(const Json& args) {
  auto a = decode<SelectorArg>(args);
  if (!a) return base::Fail(a.error());
  VORLAN_BROWSER_TAB(s);
  // Centers the element vertically and scrolls sideways only as far as needed. As with the other
  // callOn tools, a selector that matches nothing fails at once.
  auto r = callOn(*s->tab, CallContext(), a->selector,
                  "function() { this.scrollIntoView({block: 'center', inline: 'nearest'}); return true; }");
  if (!r) return base::Fail(r.error());
  return Json{{"scrolled", true}};
}

#undef VORLAN_BROWSER_TAB
#undef VORLAN_BROWSER_TAB_NOTED

}  // namespace vorlan::tools::browser
