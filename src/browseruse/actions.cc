// The browser-use action executor (actions.h).
#include "browseruse/actions.h"
#include "browseruse/dialogs.h"
#include "browseruse/downloads.h"

#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <cstdlib>
#include <thread>

#include "base/gostr.h"
#include "base/utf8.h"
#include "browseruse/agent.h"
#include "http/transport/url.h"

namespace vorlan::browseruse {
namespace {

// Shared by indexedElement and the scroll action. In scroll a selector that no longer matches can
// use up this wait before the page itself is scrolled instead.
constexpr auto kElementWait = std::chrono::seconds(5);
// Caps the path repeated in the upload refusal, so that an overlong path from the model does not
// fill the error text.
constexpr size_t kQuotedPathLimit = 200;

using Outcome = ActionOutcome;

Outcome fail(base::Error err) { return Outcome{{}, std::move(err)}; }
// Sets both halves of the outcome: Content says what was attempted, Err why it failed. A caller
// must test Err first, as a filled Content does not mean success.
Outcome failWith(std::string content, base::Error err) {
  Outcome o;
  o.Result.Content = std::move(content);
  o.Err = std::move(err);
  return o;
}
Outcome content(std::string text) {
  Outcome o;
  o.Result.Content = std::move(text);
  return o;
}
// The content message, with the last operation's error beside it.
Outcome finish(std::string message, const base::Result<void>& last) {
  if (!last) return failWith(std::move(message), last.error());
  return content(std::move(message));
}

// The pointer looks into params and is good only while params lives unchanged. A key that holds
// JSON null still gives a non-null pointer, so callers check the type as well. The null params
// that ExecuteAction passes to its first reportTabs call end at the is_object test.
const base::Json* param(const base::Json& params, const char* key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

// A missing key, a null and a value of another type all come back as "", so one empty() test in an
// action covers every way of not giving the text. A number is not turned into text: 5 gives "",
// not "5".
std::string textParam(const base::Json& params, const char* key) {
  const base::Json* v = param(params, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Default false: only a JSON true or the text "true".
bool flagOff(const base::Json& params, const char* key) {
  // Numbers and other spellings count as false: 1, "True" and "yes" all leave the flag off.
  const base::Json* v = param(params, key);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  return v->is_string() && v->get<std::string>() == "true";
}

// Default true: only a JSON false or the text "false".
bool flagOn(const base::Json& params, const char* key) {
  // The mirror of flagOff: null, 0 and "no" all leave the flag on, so a malformed value keeps the
  // default in both helpers.
  const base::Json* v = param(params, key);
  if (!v) return true;
  if (v->is_boolean()) return v->get<bool>();
  return !(v->is_string() && v->get<std::string>() == "false");
}

int64_t wholeNumber(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(v);
}

// Used for the message only; the path checks work on the full text.
std::string quotedPath(std::string_view path) {
  return std::string(base::TruncateUTF8(path, kQuotedPathLimit));
}

// The indexed element's selector, from the session's map.
base::Result<std::pair<int64_t, std::string>> indexedSelector(BrowserSession* session, const base::Json& params) {
  // toInt lets the model write the index as 7, 7.0 or "7"; all three find the same element.
  auto index = toInt(param(params, "index"));
  if (!index) return base::Fail("index required");
  std::optional<std::string> selector;
  // The range is tested before narrowing because an index such as 4294967297 would otherwise wrap
  // to 1 and pick an unrelated element. Out of range simply leaves the selector empty and ends in
  // the same "no element" error as an unknown index.
  if (*index >= INT_MIN && *index <= INT_MAX) selector = session->SelectorForIndex(static_cast<int>(*index));
  if (!selector) return base::Fail("no element for index {}", *index);
  return std::make_pair(*index, *selector);
}

// The indexed element, found again on the page within 5 s.
base::Result<std::pair<int64_t, Element>> indexedElement(const base::Context& ctx, BrowserSession* session,
                                                         Page& page, const base::Json& params) {
  // The index travels with the element so that callers can name it in their message without
  // parsing params again.
  auto sel = indexedSelector(session, params);
  if (!sel) return base::Fail(sel.error());
  auto el = page.WaitForSelector(ctx, sel->second, kElementWait);
  if (!el) return base::Fail(el.error());
  return std::make_pair(sel->first, *el);
}

// The scripts begin with a directive so that Page::Evaluate sends them as
// they are, whatever the texts embedded in them hold.
std::string script(std::string_view body) { return fmt::format("\"use strict\";\n(function () {{\n{}\n}})()", body); }

// The quoted form is pasted into the scripts as a complete literal, so the templates put no quotes
// of their own around it. A quote or backslash in the text is escaped and cannot end the literal
// early.
std::string jsString(std::string_view s) { return base::GoJSONQuote(s); }
std::string jsBool(bool b) { return b ? "true" : "false"; }

// Doubled braces in this and the other templates are fmt escapes for single ones; script() takes
// the finished body as an argument, so it needs no second doubling. The match is case-sensitive
// and made within one text node: "Hello world" is not found in "Hello <b>world</b>", whose words
// lie in two nodes. The first match in document order is centred in the view.
std::string findTextJS(const std::string& text) {
  return script(fmt::format(R"JS(  const needle = {};
  if (!document.body) return false;
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  let node;
  while ((node = walker.nextNode())) {{
    if ((node.textContent || "").includes(needle) && node.parentElement) {{
      node.parentElement.scrollIntoView({{block: "center", inline: "center"}});
      return true;
    }}
  }}
  return false;)JS",
                            jsString(text)));
}

// Answers with the text of a JSON array. A native SELECT lists its options' text as it stands,
// while a widget built from other elements lists its descendants with the option role, trimmed. An
// element that is gone gives "[]", the same answer as a list without options.
std::string dropdownOptionsJS(const std::string& selector) {
  return script(fmt::format(R"JS(  const el = document.querySelector({});
  if (!el) return "[]";
  if (el.tagName === "SELECT") {{
    return JSON.stringify(Array.from(el.options).map(function (o) {{ return o.text; }}));
  }}
  return JSON.stringify(Array.from(el.querySelectorAll('[role="option"]')).map(function (o) {{
    return (o.innerText || "").trim();
  }}));)JS",
                            jsString(selector)));
}

// For a SELECT the target may be the option's trimmed text or its value, and the first match wins.
// The change event is dispatched by hand because setting value from a script fires none, and page
// code listening for it would miss the choice. Other widgets are clicked instead. The outcomes,
// "not found" and "option not found" included, are plain strings that the action passes on as
// content, not as an error.
std::string selectDropdownJS(const std::string& selector, const std::string& text) {
  return script(fmt::format(R"JS(  const el = document.querySelector({});
  const target = {};
  if (!el) return "not found";
  if (el.tagName === "SELECT") {{
    const opt = Array.from(el.options).find(function (o) {{ return o.text.trim() === target || o.value === target; }});
    if (!opt) return "option not found";
    el.value = opt.value;
    el.dispatchEvent(new Event("change", {{bubbles: true}}));
    return "selected";
  }}
  const item = Array.from(el.querySelectorAll('[role="option"]')).find(function (o) {{
    return (o.innerText || "").trim() === target;
  }});
  if (!item) return "option not found";
  item.click();
  return "selected";)JS",
                            jsString(selector), jsString(text)));
}

// A key name send_keys presses: the DOM key, its code, its Windows key code
// and the text it enters.
struct NamedKey {
  std::string_view name;  // lower case
  std::string_view key;
  std::string_view code;
  int keyCode;
  std::string_view text;
};
// The first column must stay lower case, since namedKey compares it with lowered input and a
// capital there would never match. A row with text is sent as a key that enters characters, one
// without as a bare key press; see pressNamedKey.
constexpr std::array<NamedKey, 15> kNamedKeys = {{
    {"enter", "Enter", "Enter", 13, "\r"},       {"tab", "Tab", "Tab", 9, ""},
    {"escape", "Escape", "Escape", 27, ""},      {"esc", "Escape", "Escape", 27, ""},
    {"space", " ", "Space", 32, " "},             {"backspace", "Backspace", "Backspace", 8, ""},
    {"delete", "Delete", "Delete", 46, ""},      {"home", "Home", "Home", 36, ""},
    {"end", "End", "End", 35, ""},               {"pageup", "PageUp", "PageUp", 33, ""},
    {"pagedown", "PageDown", "PageDown", 34, ""}, {"arrowup", "ArrowUp", "ArrowUp", 38, ""},
    {"arrowdown", "ArrowDown", "ArrowDown", 40, ""}, {"arrowleft", "ArrowLeft", "ArrowLeft", 37, ""},
    {"arrowright", "ArrowRight", "ArrowRight", 39, ""},
}};

// The named key of keys, or nullopt; F1 to F12 are made on the fly.
std::optional<NamedKey> namedKey(std::string_view keys, std::string* fname) {
  // Lowering first makes "ENTER", "Enter" and "enter" the same key.
  const std::string lower = base::ToLowerASCII(keys);
  for (const NamedKey& k : kNamedKeys) {
    if (lower == k.name) return k;
  }
  // Admits "f" and one or two digits with no leading zero, so "f0", "f01" and "foo" drop out here.
  // It also means stoi sees at most two digits and cannot throw. "f13" passes this test and is
  // turned away by the range check below.
  if (lower.size() >= 2 && lower.size() <= 3 && lower[0] == 'f' && lower[1] != '0' &&
      std::all_of(lower.begin() + 1, lower.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const int n = std::stoi(lower.substr(1));
    if (n >= 1 && n <= 12) {
      *fname = "F" + std::to_string(n);
      // The key and code views point into *fname, so the caller's string must outlive the returned
      // NamedKey and stay unchanged. The key code is 111 plus the number: F5 gives 116 and F12
      // gives 123.
      return NamedKey{"", *fname, *fname, 111 + n, ""};
    }
  }
  return std::nullopt;
}

// Presses a named key on the page's session with everything a browser
// needs to act on it (the text makes Enter submit a form).
base::Result<void> pressNamedKey(const base::Context& ctx, BrowserSession* session, Page& page, const NamedKey& k) {
  // The events go to the page's own session, whose id is needed before anything can be sent.
  auto sid = page.ensureSession(ctx);
  if (!sid) return base::Fail(sid.error());
  CDPClient* cdp = session->Client();
  if (!cdp) return base::Fail("cdp client not started");
  // A keyDown with text makes the browser enter that text too; a rawKeyDown only reports the key.
  // Enter therefore goes as keyDown with "\r", and Tab as rawKeyDown.
  base::Json down = {{"type", k.text.empty() ? "rawKeyDown" : "keyDown"},
                     {"key", k.key},
                     {"code", k.code},
                     {"windowsVirtualKeyCode", k.keyCode},
                     {"nativeVirtualKeyCode", k.keyCode}};
  if (!k.text.empty()) {
    down["text"] = k.text;
    down["unmodifiedText"] = k.text;
  }
  if (auto r = cdp->Send(ctx, "Input.dispatchKeyEvent", down, *sid); !r) return base::Fail(r.error());
  // The release carries no text, as the text was entered on the way down. It is sent only once the
  // press succeeded, and an error here is returned although the page has already seen the press.
  base::Json up = {{"type", "keyUp"},
                   {"key", k.key},
                   {"code", k.code},
                   {"windowsVirtualKeyCode", k.keyCode},
                   {"nativeVirtualKeyCode", k.keyCode}};
  if (auto r = cdp->Send(ctx, "Input.dispatchKeyEvent", up, *sid); !r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  // realpath follows symbolic links and removes "." and "..", and it fails when the path does not
  // exist. Its output buffer must hold at least PATH_MAX bytes, which buf does.
  if (::realpath(path.c_str(), buf) == nullptr) return base::Fail(base::Error::FromErrno(errno, "stat", path));
  return std::string(buf);
}

// Both arguments must already be resolved, since this is a plain text comparison. The character
// after the root has to be a slash: "/data/up" holds "/data/up/a.txt" but not "/data/upper/a.txt",
// where a prefix test alone would say yes.
bool within(const std::string& path, const std::string& root) {
  // "/" ends in the separator itself, so the test below would look for a second slash and reject
  // "/etc".
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

}  // namespace

// Reads a whole number from a JSON integer, a float or a string of digits, and gives nullopt for
// everything else, null and booleans included. Callers treat nullopt as "not given": click falls
// back from coordinates to the index on it.
std::optional<int64_t> toInt(const base::Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_integer()) {
    // An unsigned value above INT64_MAX would turn negative when read as int64_t, so it saturates.
    if (value->is_number_unsigned() && value->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return INT64_MAX;
    return value->get<int64_t>();
  }
  if (value->is_number_float()) {
    const double d = value->get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    // Truncates toward zero: 3.9 gives 3 and -3.9 gives -3. A finite value beyond the int64 range
    // saturates in wholeNumber.
    return wholeNumber(std::trunc(d));
  }
  if (value->is_string()) {
    const std::string s = value->get<std::string>();
    if (s.empty()) return std::nullopt;
    // Skips one sign; a sign with nothing after it is refused on the next line.
    size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    // strtoll would skip leading blanks and stop quietly at the first non-digit, so " 7" and
    // "12px" would pass as 7 and 12. Checking each character first refuses both.
    for (size_t k = i; k < s.size(); ++k) {
      if (s[k] < '0' || s[k] > '9') return std::nullopt;
    }
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would be
    // taken for this call's. Digits that overflow give nullopt here, whereas an oversized JSON
    // number saturates.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno == ERANGE) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  return std::nullopt;
}

// Returns def for a missing value, a wrong type or text that is not entirely a number, so callers
// never see a parse error. Infinity can come back, from "inf" or "1e999", and callers bound it
// themselves: wait clamps it, and wholeNumber saturates it.
double toFloat(const base::Json* value, double def) {
  if (!value) return def;
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) {
    const std::string s = value->get<std::string>();
    // strtod skips leading whitespace on its own, so this test is what refuses " 3".
    if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return def;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(s.c_str(), &end);
    // The whole text must have been used: "3s" stops before the end and gives def, not 3.
    if (end != s.c_str() + s.size() || std::isnan(v)) return def;
    return v;
  }
  return def;
}

// Returns "" when the trimmed query is empty or the engine is not one of the three; the search
// action takes "" as a refusal and does not navigate.
std::string buildSearchURL(std::string_view query, std::string_view engine) {
  const std::string q = base::TrimSpace(query);
  if (q.empty()) return "";
  std::string escaped = http::transport::QueryEscape(q);
  std::string encoded;
  // In form encoding a plus sign stands for a space, while a literal plus is written %2B, so each
  // "+" left here can become %20. The query "a+b c" ends up as "a%2Bb%20c".
  for (char c : escaped) {
    if (c == '+') {
      encoded += "%20";
    } else {
      encoded += c;
    }
  }
  const std::string name = base::ToLowerASCII(engine);
  if (name == "bing") return "https://www.bing.com/search?q=" + encoded;
  if (name == "google") return "https://www.google.com/search?q=" + encoded + "&udm=14";
  if (name == "duckduckgo" || name.empty()) return "https://duckduckgo.com/?q=" + encoded;
  return "";
}

// The string only gives namedKey a place to build an F-key name. The key found points into it, so
// nothing but the yes or no leaves this function.
bool isNamedKey(std::string_view keys) {
  std::string fname;
  return namedKey(keys, &fname).has_value();
}

base::Result<std::string> resolveUploadPath(const std::string& path, const std::vector<std::string>& allowedRoots) {
  if (path.empty()) return base::Fail("path required");
  std::string full = path;
  // A relative path is taken from the working directory of this process, not from any of the
  // allowed roots.
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return base::Fail(base::Error::FromErrno(errno, "getwd"));
    full = std::string(cwd) + "/" + path;
  }
  // Links and ".." are resolved before the comparison, so a path is judged by where it leads:
  // "/data/up/../other/f" is compared as "/data/other/f" and does not count as inside "/data/up".
  // A file that does not exist fails here, before the roots are looked at.
  auto real = realPath(full);
  if (!real) return base::Fail(real.error());
  for (const std::string& root : allowedRoots) {
    if (root.empty()) continue;
    auto realRoot = realPath(root);
    // Roots are resolved too, otherwise a root reached through a link would never match. One that
    // cannot be resolved is passed over, leaving the others to decide. The resolved path is
    // returned, so the caller uploads the path that was compared and not the name it was given.
    if (realRoot && within(*real, *realRoot)) return *real;
  }
  return base::Fail("upload path outside the allowed folders: {}", quotedPath(path));
}

base::Result<std::string> runExtraction(const base::Context& ctx, const responses::Client* client,
                                        const std::string& model, const std::string& query,
                                        const std::string& pageText) {
  // With no model client the page text itself is the answer, and the query goes unused.
  if (!client) return pageText;
  responses::CreateRequest request;
  request.model = model;
  request.input_text = fmt::format("Extract the following information: {}\n\nContent:\n{}", query, pageText);
  auto response = client->New(ctx, request);
  if (!response) return base::Fail(response.error());
  return base::TrimSpace(extractOutputText(response->output));
}

// The numbers go into the script as they are. An empty cssScope searches the whole body, and a
// scope that matches nothing gives "[]". A maxResults of zero or less also gives "[]", since both
// loops test the count before they look for a match.
std::string buildSearchPageJS(const std::string& pattern, bool regex, bool caseSensitive, int64_t contextChars,
                              const std::string& cssScope, int64_t maxResults) {
  // Each match carries its surroundings: at index 10 with length 3 and contextChars 5, the context
  // is characters 5 to 17. Plain matches do not overlap, so "aa" in "aaaa" is found at 0 and 2,
  // and an empty pattern finds nothing. A regex may match the empty string without moving on; the
  // lastIndex step then keeps the loop from finding the same spot forever.
  return script(fmt::format(R"JS(  const pattern = {};
  const useRegex = {};
  const caseSensitive = {};
  const contextChars = {};
  const scope = {};
  const maxResults = {};
  const root = scope ? document.querySelector(scope) : document.body;
  if (!root) return "[]";
  const text = root.innerText || "";
  const out = [];
  const add = function (start, matched) {{
    const from = Math.max(0, start - contextChars);
    const to = Math.min(text.length, start + matched.length + contextChars);
    out.push({{match: matched, context: text.slice(from, to), index: start}});
  }};
  if (useRegex) {{
    const re = new RegExp(pattern, caseSensitive ? "g" : "gi");
    let m;
    while (out.length < maxResults && (m = re.exec(text)) !== null) {{
      add(m.index, m[0]);
      if (m[0].length === 0) re.lastIndex++;
    }}
  }} else {{
    const hay = caseSensitive ? text : text.toLowerCase();
    const needle = caseSensitive ? pattern : pattern.toLowerCase();
    let from = 0;
    while (needle.length > 0 && out.length < maxResults) {{
      const at = hay.indexOf(needle, from);
      if (at < 0) break;
      add(at, text.slice(at, at + needle.length));
      from = at + needle.length;
    }}
  }}
  return JSON.stringify(out);)JS",
                            jsString(pattern), jsBool(regex), jsBool(caseSensitive), contextChars,
                            jsString(cssScope), maxResults));
}

std::string buildFindElementsJS(const std::string& selector, const std::vector<std::string>& attributes,
                                int64_t maxResults, bool includeText) {
  std::vector<std::string> quoted;
  quoted.reserve(attributes.size());
  // Each name becomes a string literal of the script's array. With no names the array is empty and
  // the items carry no attrs field at all.
  for (const auto& a : attributes) quoted.push_back(jsString(a));
  // The inner try gives a bad selector its own message, the outer one catches the rest, and both
  // answer in the same shape as a success, so formatFindElementsResult handles all three. total
  // counts every match while elements stops at maxResults. Text is cut at 300 characters and
  // attribute values at 500 to bound the answer.
  return script(fmt::format(R"JS(  const selector = {};
  const attrNames = [{}];
  const maxResults = {};
  const includeText = {};
  try {{
    let nodes;
    try {{
      nodes = document.querySelectorAll(selector);
    }} catch (e) {{
      return {{error: "Invalid CSS selector: " + e.message, elements: [], total: 0}};
    }}
    const total = nodes.length;
    const limit = Math.min(total, maxResults);
    const elements = [];
    for (let i = 0; i < limit; i++) {{
      const el = nodes[i];
      const item = {{index: i, tag: el.tagName.toLowerCase()}};
      if (includeText) {{
        let t = (el.textContent || "").trim();
        if (t.length > 300) t = t.slice(0, 300) + "...";
        item.text = t;
      }}
      if (attrNames.length > 0) {{
        const attrs = {{}};
        for (const name of attrNames) {{
          if (el.hasAttribute(name)) {{
            let v = el.getAttribute(name) || "";
            if (v.length > 500) v = v.slice(0, 500) + "...";
            attrs[name] = v;
          }}
        }}
        item.attrs = attrs;
      }}
      item.children_count = el.children.length;
      elements.push(item);
    }}
    return {{elements: elements, total: total, showing: elements.length}};
  }} catch (e) {{
    return {{error: "find_elements error: " + e.message, elements: [], total: 0}};
  }})JS",
                            jsString(selector), fmt::join(quoted, ", "), maxResults, jsBool(includeText)));
}

// Turns the script's JSON answer into lines for the model. Every field is checked before use, and
// a wrong type anywhere returns the whole answer under the "unexpected result" text, so a
// half-read list is never shown.
std::string formatFindElementsResult(const std::string& answer, const std::string& selector) {
  const std::string unexpected = "find_elements returned unexpected result: " + answer;
  auto parsed = base::ParseJSON(answer);
  if (!parsed || !(parsed->is_object() || parsed->is_null())) return unexpected;
  // A null answer is read as an empty object, leaves total at 0 and ends as "No elements found".
  const base::Json doc = parsed->is_null() ? base::Json::object() : *parsed;
  // Returns false only for a value of the wrong type. A missing or null field is accepted and
  // leaves the caller's 0 in place.
  auto number = [&](const char* key, int64_t* out) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return true;
    if (!it->is_number()) return false;
    *out = wholeNumber(it->get<double>());
    return true;
  };
  int64_t total = 0, showing = 0;
  std::string error;
  if (!number("total", &total) || !number("showing", &showing)) return unexpected;
  if (auto it = doc.find("error"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return unexpected;
    error = it->get<std::string>();
  }
  struct Item {
    int64_t index = 0;
    std::string tag, text;
    std::vector<std::string> attrs;
    int64_t children = 0;
  };
  std::vector<Item> items;
  if (auto it = doc.find("elements"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return unexpected;
    for (const auto& e : *it) {
      // A null entry keeps its place as a blank item, printed as "[0] <> (0 children)".
      if (e.is_null()) {
        items.emplace_back();
        continue;
      }
      if (!e.is_object()) return unexpected;
      Item item;
      // Keys not named below are ignored, and a null value leaves the item's default.
      for (const auto& [key, value] : e.items()) {
        if (value.is_null()) continue;
        if (key == "index" || key == "children_count") {
          if (!value.is_number()) return unexpected;
          (key == "index" ? item.index : item.children) = wholeNumber(value.get<double>());
        } else if (key == "tag" || key == "text") {
          if (!value.is_string()) return unexpected;
          (key == "tag" ? item.tag : item.text) = value.get<std::string>();
        } else if (key == "attrs") {
          if (!value.is_object()) return unexpected;
          for (const auto& [name, v] : value.items()) {
            if (!v.is_string() && !v.is_null()) return unexpected;
            item.attrs.push_back(name + "=\"" + (v.is_string() ? v.get<std::string>() : "") + "\"");
          }
          // Sorted so that the printed line does not depend on the order in which the attributes
          // arrive.
          std::sort(item.attrs.begin(), item.attrs.end());
        }
      }
      items.push_back(std::move(item));
    }
  }
  // The find_elements action recognizes a failure by the "ERROR:" prefix, so the two must change
  // together. No other text returned from this function begins with it.
  if (!error.empty()) return "ERROR: find_elements: " + error;
  if (total == 0) return fmt::format("No elements found matching {}.", base::GoQuote(selector));

  std::vector<std::string> lines;
  lines.push_back(fmt::format("Found {} element{} matching {}:", total, total == 1 ? "" : "s", base::GoQuote(selector)));
  for (const Item& item : items) {
    // A finished line looks like: [0] <a> "Home" {href="/"} (2 children). The text and attribute
    // parts are left out when empty.
    std::string line = fmt::format("[{}] <{}>", item.index, item.tag);
    if (!item.text.empty()) {
      // Splitting into fields and joining with single blanks folds line breaks and indentation,
      // which keeps each element on one line. It comes before the cut so that the 120 bytes are
      // spent on words. Text of nothing but whitespace becomes empty and is dropped.
      const auto fields = base::Fields(item.text);
      std::string text = fmt::format("{}", fmt::join(fields, " "));
      if (text.size() > 120) text = std::string(base::TruncateUTF8(text, 120)) + "...";
      if (!text.empty()) line += " " + base::GoQuote(text);
    }
    if (!item.attrs.empty()) line += fmt::format(" {{{}}}", fmt::join(item.attrs, ", "));
    line += fmt::format(" ({} children)", item.children);
    lines.push_back(std::move(line));
  }
  // Added only when the list was cut short, for example 50 shown of 200. With nothing shown the
  // hint is left out.
  if (showing > 0 && showing < total) {
    lines.push_back(
        fmt::format("\nShowing {} of {} total elements. Increase max_results to see more.", showing, total));
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

namespace {

ActionOutcome executeAction(const base::Context& ctx, const std::string& name, const base::Json& params,
                            BrowserSession* session, FileSystem* fs, const responses::Client* client,
                            const std::string& model, const Sleeper& sleeper) {
  // The page is looked up before the name is examined, so even actions that do not touch it, such
  // as wait, done and the file actions, fail when there is no current page.
  std::optional<Page> current = session->GetCurrentPage();
  if (!current) return fail(base::Error("no current page"));
  Page& page = *current;

  if (name == "search") {
    const std::string query = textParam(params, "query");
    std::string engine = textParam(params, "engine");
    if (engine.empty()) engine = "duckduckgo";
    const std::string url = buildSearchURL(query, engine);
    if (url.empty()) {
      // This refusal goes into Result.Error and leaves Err unset, so ExecuteAction treats the
      // action as having run and adds its tab news to Content.
      Outcome o;
      o.Result.Error = "unsupported search engine";
      return o;
    }
    return finish(fmt::format("Searched {} for '{}'", engine, query), page.Goto(ctx, url));
  }
  if (name == "navigate") {
    const std::string url = textParam(params, "url");
    if (url.empty()) return fail(base::Error("url required"));
    const base::Json* newTab = param(params, "new_tab");
    // Only a JSON true opens a new tab; the text "true" does not. actsOnThePage makes the same
    // test and must stay in step, or a navigate would be judged by the wrong tab.
    if (newTab && newTab->is_boolean() && newTab->get<bool>()) {
      auto opened = session->NewPage(ctx, url);
      if (!opened) return fail(opened.error());
      // Later actions follow the focus to the new tab. It also tells reportTabs that the agent
      // opened this tab itself, so it is not announced as news.
      session->AgentFocusTarget = opened->TargetID();
      return content("Opened new tab");
    }
    if (auto went = page.Goto(ctx, url); !went) {
      // A document that never finishes is still there to be read: the wait
      // for it ran out, not the page.
      if (went.error().Is(base::kDeadlineExceeded) && !ctx.IsDone()) {
        auto state = page.Evaluate(ctx, "document.readyState");
        auto at = page.GetURL(ctx);
        // Still on about:blank means the new document never arrived, so there is nothing to read
        // and the original error is returned.
        if (state && *state == "loading" && at && *at != "about:blank") {
          return content(fmt::format("Navigated to {}; the page is still loading after {}: what it has shown so far "
                                     "can be read and used",
                                     *at, base::FormatDuration(kNavigationWait)));
        }
      }
      return fail(went.error());
    }
    return {};
  }
  if (name == "go_back") return finish("Navigated back", page.GoBack(ctx));
  if (name == "wait") {
    double seconds = toFloat(param(params, "seconds"), 3);
    // Bounds whatever the model asks for: -5 becomes 0, 90 and infinity become 30. The message
    // below reports the bounded value, which is the time actually waited.
    seconds = std::clamp(seconds, 0.0, 30.0);
    const auto d = std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(seconds));
    // A supplied sleeper replaces the real sleep and is called even for a zero wait.
    if (sleeper) {
      sleeper(d);
    } else if (d.count() > 0) {
      std::this_thread::sleep_for(d);
    }
    return content(fmt::format("Waited for {:.1f} seconds", seconds));
  }
  if (name == "click") {
    auto x = toInt(param(params, "coordinate_x"));
    auto y = toInt(param(params, "coordinate_y"));
    // Coordinates count only as a pair; with one missing or unreadable the click goes by index.
    if (x && y) {
      const std::string message = fmt::format("Clicked on coordinate {},{}", *x, *y);
      auto mouse = page.Mouse(ctx);
      if (!mouse) return fail(mouse.error());
      // Narrowing a large int64_t to int could wrap to a point inside the page, so the value is
      // pinned to the int range. The message keeps the numbers as given.
      const auto clampInt = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); };
      return finish(message, (*mouse)->Click(ctx, clampInt(*x), clampInt(*y), "left", 1));
    }
    auto el = indexedElement(ctx, session, page, params);
    if (!el) return fail(el.error());
    return finish(fmt::format("Clicked element {}", el->first), el->second.Click(ctx));
  }
  if (name == "input") {
    auto el = indexedElement(ctx, session, page, params);
    if (!el) return fail(el.error());
    return finish(fmt::format("Input text into element {}", el->first),
                  el->second.Fill(ctx, textParam(params, "text"), flagOn(params, "clear")));
  }
  if (name == "upload_file") {
    const std::string path = textParam(params, "path");
    if (path.empty()) return fail(base::Error("path required"));
    auto el = indexedElement(ctx, session, page, params);
    if (!el) return fail(el.error());
    // An upload may come from the session's own file system, the one passed in, or the working
    // directory. Each is added only when it is there; with none of them, every path is refused.
    std::vector<std::string> roots;
    if (FileSystem* own = session->GetFileSystem()) roots.push_back(own->Root());
    if (fs) roots.push_back(fs->Root());
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) roots.emplace_back(cwd);
    auto resolved = resolveUploadPath(path, roots);
    if (!resolved) return fail(resolved.error());
    return finish(fmt::format("Uploaded file {}", base::PathBase(path)),
                  el->second.SetFileInputFiles(ctx, {*resolved}));
  }
  if (name == "switch" || name == "close") {
    const std::string tab = textParam(params, "tab_id");
    if (tab.empty()) return fail(base::Error("tab_id required"));
    CDPClient* cdp = session->Client();
    if (!cdp) return fail(base::Error("cdp client not started"));
    const bool isSwitch = name == "switch";
    // Sent with an empty session id because these commands address the browser and name their
    // target in the parameters.
    auto sent = cdp->Send(ctx, isSwitch ? "Target.activateTarget" : "Target.closeTarget",
                          base::Json{{"targetId", tab}}, "");
    if (isSwitch) {
      if (!sent) return fail(sent.error());
      // The focus moves only after the browser has accepted the switch, so a wrong tab id leaves
      // the agent where it was.
      session->AgentFocusTarget = tab;
      return content(fmt::format("Switched to tab {}", tab));
    }
    // Closing does not choose a new current tab here. The reportTabs call that follows in
    // ExecuteAction sees the tab gone and moves the focus.
    if (!sent) return failWith(fmt::format("Closed tab {}", tab), sent.error());
    return content(fmt::format("Closed tab {}", tab));
  }
  if (name == "extract") {
    const std::string query = textParam(params, "query");
    if (query.empty()) return fail(base::Error("query required"));
    const int64_t start = wholeNumber(std::trunc(toFloat(param(params, "start_from_char"), 0)));
    auto text = page.Evaluate(ctx, "() => document.body ? document.body.innerText : ''");
    if (!text) return fail(text.error());
    std::string pageText = std::move(*text);
    if (start > 0 && static_cast<uint64_t>(start) < pageText.size()) {
      // Start at the next character boundary, never inside a character.
      size_t from = static_cast<size_t>(start);
      while (from < pageText.size() && base::CutIndexUTF8(pageText, from) != from) ++from;
      pageText = pageText.substr(from);
    }
    auto extracted = runExtraction(ctx, client, model, query, pageText);
    if (!extracted) return fail(extracted.error());
    return content(std::move(*extracted));
  }
  if (name == "search_page") {
    const int64_t contextChars = wholeNumber(std::trunc(toFloat(param(params, "context_chars"), 150)));
    const int64_t maxResults = wholeNumber(std::trunc(toFloat(param(params, "max_results"), 25)));
    auto answer = page.Evaluate(ctx, buildSearchPageJS(textParam(params, "pattern"), flagOff(params, "regex"),
                                                       flagOff(params, "case_sensitive"), contextChars,
                                                       textParam(params, "css_scope"), maxResults));
    if (!answer) return fail(answer.error());
    return content(std::move(*answer));
  }
  if (name == "find_elements") {
    const std::string selector = textParam(params, "selector");
    if (selector.empty()) return fail(base::Error("selector required"));
    std::vector<std::string> attributes;
    if (const base::Json* list = param(params, "attributes"); list && list->is_array()) {
      for (const auto& a : *list) {
        // Entries that are not strings are dropped without failing the action.
        if (a.is_string()) attributes.push_back(a.get<std::string>());
      }
    }
    const int64_t maxResults = wholeNumber(std::trunc(toFloat(param(params, "max_results"), 50)));
    auto answer = page.Evaluate(ctx, buildFindElementsJS(selector, attributes, maxResults,
                                                         flagOn(params, "include_text")));
    if (!answer) return fail(answer.error());
    std::string text = formatFindElementsResult(*answer, selector);
    // The prefix is made only by the error branch of formatFindElementsResult; substr(6) removes
    // exactly those six characters and the rest goes to Result.Error.
    if (text.starts_with("ERROR:")) {
      Outcome o;
      o.Result.Error = text.substr(6);
      return o;
    }
    return content(std::move(text));
  }
  if (name == "scroll") {
    // An index is optional here. With none given, an unknown one, or an element that does not turn
    // up in time, control falls through to scrolling the page.
    if (auto sel = indexedSelector(session, params)) {
      if (auto el = page.WaitForSelector(ctx, sel->second, kElementWait)) {
        (void)el->ScrollIntoView(ctx);
        return content(fmt::format("Scrolled to element {}", sel->first));
      }
    }
    double pages = toFloat(param(params, "pages"), 1);
    // Down is the default, and turning it off flips the sign: pages 2 with down false scrolls by
    // -2 window heights, and a negative pages value is flipped to downward.
    if (!flagOn(params, "down")) pages = -pages;
    auto scrolled = page.Evaluate(ctx, fmt::format("window.scrollBy(0, {:f} * window.innerHeight);", pages));
    if (!scrolled) return failWith("Scrolled page", scrolled.error());
    return content("Scrolled page");
  }
  if (name == "send_keys") {
    const std::string keys = textParam(params, "keys");
    if (keys.empty()) return fail(base::Error("keys required"));
    const std::string message = fmt::format("Sent keys {}", keys);
    std::string fname;
    // Named keys are tried first; "Enter" has five letters and would otherwise be typed out as
    // text by the next test. fname is declared outside the condition because an F key's views
    // point into it until the press is done.
    if (auto k = namedKey(keys, &fname)) return finish(message, pressNamedKey(ctx, session, page, *k));
    // Without a plus sign, more than four bytes are taken for text to type: "hello" is inserted at
    // once, while "abc" and "Control+A" go to Press as keys.
    if (keys.find('+') == std::string::npos && keys.size() > 4) return finish(message, page.InsertText(ctx, keys));
    return finish(message, page.Press(ctx, keys));
  }
  if (name == "find_text") {
    const std::string text = textParam(params, "text");
    if (text.empty()) return fail(base::Error("text required"));
    auto found = page.Evaluate(ctx, findTextJS(text));
    if (!found) return failWith(fmt::format("Searched for text '{}'", text), found.error());
    return content(fmt::format("Searched for text '{}'", text));
  }
  if (name == "screenshot") {
    const std::string fileName = textParam(params, "file_name");
    auto data = page.Screenshot(ctx, "webp", 60, 1280, 720);
    if (!data) return fail(data.error());
    // Without a file name the image travels back in the result itself, so only the saving path
    // needs a file system.
    if (fileName.empty()) {
      Outcome o;
      o.Result.Content = "Captured screenshot";
      o.Result.Screenshot = std::move(*data);
      return o;
    }
    if (!fs) return fail(base::Error("filesystem not available"));
    if (auto wrote = fs->WriteFile(fileName, *data, false, false, false); !wrote) return fail(wrote.error());
    return content(fmt::format("Saved screenshot to {}", fileName));
  }
  if (name == "dropdown_options") {
    auto sel = indexedSelector(session, params);
    if (!sel) return fail(sel.error());
    // The selector is used directly, with no wait for the element; the script answers for one that
    // is missing.
    auto answer = page.Evaluate(ctx, dropdownOptionsJS(sel->second));
    if (!answer) return fail(answer.error());
    return content(std::move(*answer));
  }
  if (name == "select_dropdown") {
    const std::string text = textParam(params, "text");
    if (text.empty()) return fail(base::Error("text required"));
    auto sel = indexedSelector(session, params);
    if (!sel) return fail(sel.error());
    auto answer = page.Evaluate(ctx, selectDropdownJS(sel->second, text));
    if (!answer) return fail(answer.error());
    return content(std::move(*answer));
  }
  if (name == "write_file" || name == "replace_file" || name == "read_file") {
    if (!fs) return fail(base::Error("filesystem not available"));
    const std::string fileName = textParam(params, "file_name");
    if (name == "write_file") {
      // Unless told otherwise, the file is replaced, not appended to, and the content gets a
      // trailing newline but no leading one.
      auto wrote = fs->WriteFile(fileName, textParam(params, "content"), flagOff(params, "append"),
                                 flagOn(params, "trailing_newline"), flagOff(params, "leading_newline"));
      if (!wrote) return fail(wrote.error());
      return content(fmt::format("Wrote file {}", fileName));
    }
    if (name == "replace_file") {
      auto replaced = fs->ReplaceFile(fileName, textParam(params, "old_str"), textParam(params, "new_str"));
      if (!replaced) return fail(replaced.error());
      return content(fmt::format("Replaced content in {}", fileName));
    }
    auto text = fs->ReadFile(fileName);
    if (!text) return fail(text.error());
    return content(std::move(*text));
  }
  if (name == "evaluate") {
    const std::string code = textParam(params, "code");
    if (code.empty()) return fail(base::Error("code required"));
    auto value = page.Evaluate(ctx, code);
    if (!value) return fail(value.error());
    return content(std::move(*value));
  }
  if (name == "done") return content(textParam(params, "text"));
  return fail(base::Error::Format("unknown action {}", name));
}

}  // namespace

namespace {

// How long the tab report waits for the browser to tell its pages up to now,
// and for a new tab's document.
constexpr auto kTabSyncLimit = std::chrono::seconds(2);
constexpr auto kNewTabReadLimit = std::chrono::seconds(5);

// Answers [address, title] once the document is parsed; a page still on the
// blank document a new window starts with is given half a second to leave
// it (its navigation then ends this script, and the next try reads the new
// document).
constexpr const char* kNewTabScript =
    "new Promise(r => { const done = () => r(JSON.stringify([location.href, document.title])); "
    "const ready = () => document.readyState === 'loading' ? "
    "document.addEventListener('DOMContentLoaded', done, {once: true}) : done(); "
    "if (location.href === 'about:blank') setTimeout(ready, 500); else ready(); })";

// Whether the action works on the page in the current tab, and so must not
// run in another tab when that one has gone.
bool actsOnThePage(const std::string& name, const base::Json& params) {
  // The list names the actions that may go ahead after the current tab has closed. Any name not on
  // it counts as page work and is held back, so a new action that leaves the page alone has to be
  // added here.
  if (name == "switch" || name == "close" || name == "wait" || name == "done" || name == "write_file" ||
      name == "replace_file" || name == "read_file") {
    return false;
  }
  const base::Json* newTab = param(params, "new_tab");
  return !(name == "navigate" && newTab && newTab->is_boolean() && newTab->get<bool>());
}

// The page tabs the browser holds now, each with the tab that opened it
// ("" for none). The browser's own list, taken once the events it sent
// before the list have been through the handlers, so that the manager knows
// each tab listed (the browser attaches a window before the page that asked
// for it goes on) and has dropped each one closed; the manager's list when
// the browser does not answer in time.
std::map<std::string, std::string> openTabs(const base::Context& ctx, BrowserSession* session) {
  // Used below without a test: ExecuteAction reports tabs only for a session that has a manager.
  SessionManager* sessions = session->Sessions();
  std::optional<std::vector<Target>> listed;
  if (CDPClient* cdp = session->Client()) {
    // One limit covers both the request and the wait for the handlers, so together they take no
    // more than two seconds.
    auto [c, cancel] = base::WithTimeout(ctx, kTabSyncLimit);
    auto reply = cdp->Send(c, "Target.getTargets", std::nullopt, "");
    if (reply && cdp->WaitHandled(c)) {
      if (auto targets = ListedTargets(*reply)) listed = std::move(*targets);
    }
    cancel();
  }
  std::map<std::string, std::string> ids;
  // An unset list means the browser gave no usable answer, while an empty one means that no tab is
  // open. Only the first falls back to the manager's list.
  if (!listed) {
    for (const auto& t : sessions->GetAllPageTargets()) ids[t->targetId] = t->openerId;
    return ids;
  }
  for (const Target& t : *listed) {
    // A tab can close between the browser's answer and this line. The manager has then seen it go,
    // and without this test it would be reported as open.
    if (IsPageTarget(t.type) && !sessions->TargetGone(t.targetId)) ids[t.targetId] = t.openerId;
  }
  return ids;
}

// Passes one comparison's findings to ExecuteAction. closed holds each tab that went, told or not,
// so that the caller can look up the one its action ran in.
struct TabReport {
  std::string told;          // "" when nothing is to be told
  bool currentClosed = false;  // the current tab was among the closed
  std::set<std::string> closed;
};

// "a new tab opened ..." for each tab that came since the last report and
// "tab ... was closed" for each one it told opened, or the current one, that
// went since; the agent's own opening and closing are not told. A current
// tab that went leaves the tab that opened it current, else another open
// one.
TabReport reportTabs(const base::Context& ctx, BrowserSession* session, const std::string& name,
                     const base::Json& params) {
  SessionManager* sessions = session->Sessions();
  std::map<std::string, std::string> now = openTabs(ctx, session);
  // The first report only takes stock: the tabs already open become the baseline and none of them
  // is announced.
  if (!session->Told) {
    session->Told = ToldTabs{now, {}};
    // A current tab already gone is found gone below.
    const std::string& current = session->AgentFocusTarget;
    // Entering the missing tab with no opener makes the second loop see it as open before and gone
    // now, which triggers the usual move to another tab.
    if (!current.empty() && !now.contains(current)) session->Told->open[current] = "";
  }
  ToldTabs& told = *session->Told;
  TabReport report;
  auto add = [&](const std::string& line) { report.told += (report.told.empty() ? "" : "; ") + line; };
  for (const auto& [id, opener] : now) {
    if (told.open.contains(id) || id == session->AgentFocusTarget) continue;
    auto target = sessions->GetTarget(id);
    // The manager's record serves as the answer when the script below never succeeds, so the tab
    // is announced in any case.
    std::string url = target ? target->url : "";
    std::string title = target ? target->title : "";
    auto [c, cancel] = base::WithTimeout(ctx, kNewTabReadLimit);
    // A navigation ends the running script and its read fails, hence the new tries. All three
    // share the one time limit of c. An about:blank answer is kept but does not end the loop,
    // since the real document may still come.
    for (int attempt = 0; attempt < 3 && !c.IsDone(); ++attempt) {
      Page page(session, id);
      auto read = page.Evaluate(c, kNewTabScript);
      if (!read) continue;
      auto pair = base::ParseJSON(*read);
      if (pair && pair->is_array() && pair->size() == 2 && (*pair)[0].is_string() && (*pair)[1].is_string()) {
        url = (*pair)[0].get<std::string>();
        title = (*pair)[1].get<std::string>();
        if (url != "about:blank") break;
      }
    }
    cancel();
    // Remembered so that this tab's later closing is told too; a tab the model never heard of
    // closes without a word unless it was current.
    told.announced.insert(id);
    add(fmt::format("a new tab opened: {} at {} (title {}); the switch action with tab_id {} moves there", id,
                    CapPageText(url), base::GoQuote(CapPageText(title)), id));
  }
  for (const auto& [id, opener] : told.open) {
    if (now.contains(id)) continue;
    report.closed.insert(id);
    const bool heard = told.announced.erase(id) > 0;
    const bool current = id == session->AgentFocusTarget;
    const bool ownClose = name == "close" && textParam(params, "tab_id") == id;
    std::string next;
    if (current) {
      report.currentClosed = true;
      // The opener is preferred when still open; otherwise the first id in map order is taken, an
      // arbitrary but repeatable choice. A tab with no opener holds "", which matches no tab.
      next = now.contains(opener) ? opener : now.empty() ? std::string() : now.begin()->first;
      // The session is found, or made, and the tab brought to the front;
      // should that fail, the next action says why. With no tab open the
      // gone one stays current, so that navigate can still open a new one.
      if (!next.empty() && !session->GetOrCreateSession(ctx, next, true)) session->AgentFocusTarget = next;
    }
    // The agent knows what it closed itself, so only the tab it landed on is told, and only when
    // the closed one was current.
    if (ownClose) {
      if (current && !next.empty()) add(fmt::format("tab {} is the current tab now", next));
      continue;
    }
    if (!heard && !current) continue;
    std::string line = fmt::format("tab {} was closed", id);
    if (current && next.empty()) {
      line += "; it was the current tab, and no tab is open";
    } else if (current && next == opener) {
      line += fmt::format("; it was the current tab: tab {}, which opened it, is the current tab again", next);
    } else if (current) {
      line += fmt::format("; it was the current tab: tab {} is the current tab now", next);
    }
    add(line);
  }
  // Replaced last, because both loops compare the old list with the new one. The openers are
  // stored with it, which is how a tab closed later still finds the one that opened it.
  told.open = std::move(now);
  return report;
}

}  // namespace

ActionOutcome ExecuteAction(const base::Context& ctx, const std::string& name, const base::Json& params,
                            BrowserSession* session, FileSystem* fs, const responses::Client* client,
                            const std::string& model, const Sleeper& sleeper) {
  if (!session) return fail(base::Error("session is nil"));
  SessionManager* sessions = session->Sessions();
  // Without a manager there are no tabs, dialogs or downloads to report, so the action's outcome
  // is returned as it is.
  if (!sessions) return executeAction(ctx, name, params, session, fs, client, model, sleeper);
  // What went since the last answer first: a current tab that closed after
  // it leaves another current, and an action meant for the gone page does
  // not run in that one.
  TabReport before = reportTabs(ctx, session, "", base::Json());
  std::string told = before.told;
  ActionOutcome out;
  if (before.currentClosed && actsOnThePage(name, params)) {
    out = fail(base::Error::Format("{} did not run: its tab had been closed", name));
  } else {
    // Read after the first report, which may have moved the focus, and before the action, which
    // may move it again; this is the tab the action starts in.
    const std::string tab = session->AgentFocusTarget;
    out = executeAction(ctx, name, params, session, fs, client, model, sleeper);
    // A new connection has tabs of its own.
    if (sessions != session->Sessions()) return out;
    // The name and parameters go along so that a close the agent asked for is not told back to it
    // as news.
    TabReport after = reportTabs(ctx, session, name, params);
    if (!after.told.empty()) told += (told.empty() ? "" : "; ") + after.told;
    // The browser's error for a page that went is not the news: the close is.
    if (out.Err && after.closed.contains(tab)) {
      // The new message stands in front, with the browser's error kept as the wrapped one.
      out.Err = base::Error::Wrapped(fmt::format("{} was cut short: its tab was closed while it ran", name), *out.Err);
    }
  }
  // The dialogs the pages opened meanwhile were answered as they opened; the
  // model hears of them with the action that made them, and of downloads
  // with the first action after they end.
  for (const base::Json& d : sessions->TakeDialogs()) told += (told.empty() ? "" : "; ") + DescribeDialog(d);
  for (const base::Json& d : sessions->TakeDownloads()) told += (told.empty() ? "" : "; ") + DescribeDownload(d);
  if (told.empty()) return out;
  // News joins whichever part carries the outcome: the message of an error, or else the content.
  // "Navigated back" with a tab T gone becomes "Navigated back", a line break and "Meanwhile tab T
  // was closed."
  if (out.Err) {
    out.Err = base::Error::Wrapped(out.Err->Message() + " (meanwhile " + told + ")", *out.Err);
  } else {
    out.Result.Content += (out.Result.Content.empty() ? "" : "\n") + ("Meanwhile " + told + ".");
  }
  return out;
}

}  // namespace vorlan::browseruse
