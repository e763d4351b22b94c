/*
 * Offers the model a set of safari_* tools that drive the desktop page through the app's bridge. A
 * single static table holds each tool's name, description, parameters and handler; the schemas,
 * the name check and the dispatch in Exec are read from it. Exec finds the bridge, looks up the
 * entry and runs its handler, which decodes any arguments it needs into a small struct and calls
 * the bridge. Hovering and setting a checkbox run as JavaScript built by the two script functions.
 * The tool object keeps just the app context and asks it for the bridge on every call.
 */
#include "tools/safari/safari.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/gostr.h"
#include "base/tristate.h"
#include "tools/args.h"

namespace vorlan::tools::safari {
namespace {

using Bridge = context::SafariBridge;
using Handler = std::function<base::Result<Json>(Bridge&, const Json&)>;

// One argument as the model sees it. It feeds the schema alone; decoding is driven by the
// kArgFields of the argument structs, so a name or an optional mark has to be changed in both
// places.
struct Param {
  std::string_view name;
  std::string_view type;  // "string", "integer", "boolean", "object"
  std::string_view description;
  // Last and false by default, so that a required parameter can be written with three values.
  bool optional = false;
};

// One tool. The views do not own their text and the table lives until the program ends, so they
// must point at string literals or other static storage, never at a temporary string.
struct Entry {
  std::string_view name;
  std::string_view description;
  std::vector<Param> params;
  // Decides how definitionOf writes optional parameters. The two entries that set it to false are
  // the ones with an object parameter, whose keys are not known in advance.
  bool strict = true;
  // Gets the bridge by reference for the length of the call; Exec holds the shared pointer
  // meanwhile, so a handler must not store the reference.
  Handler run;
};

// This and the structs below tie JSON keys to fields. The key given to Arg must match the Param
// name in the table; the compiler does not compare them, and a mismatch would show the model a
// name that decoding does not look for.
struct URLArgs {
  std::string url;
  static constexpr auto kArgFields = std::make_tuple(Arg("url", &URLArgs::url));
};
struct SelectorArgs {
  std::string selector;
  static constexpr auto kArgFields = std::make_tuple(Arg("selector", &SelectorArgs::selector));
};
// Used by both safari_fill and safari_select_option, so a change to it affects two tools.
struct FillArgs {
  std::string selector;
  std::string value;
  static constexpr auto kArgFields =
      std::make_tuple(Arg("selector", &FillArgs::selector), Arg("value", &FillArgs::value));
};
struct SetCheckedArgs {
  std::string selector;
  bool checked = false;
  static constexpr auto kArgFields =
      std::make_tuple(Arg("selector", &SetCheckedArgs::selector), Arg("checked", &SetCheckedArgs::checked));
};
struct WaitArgs {
  std::string selector;
  // The ",optional" tag in the key lets the argument be left out, and std::optional keeps "not
  // given" apart from a real 0.
  std::optional<int64_t> timeout;
  static constexpr auto kArgFields =
      std::make_tuple(Arg("selector", &WaitArgs::selector), Arg("timeout,optional", &WaitArgs::timeout));
};
struct ExpressionArgs {
  std::string expression;
  std::optional<std::string> world;
  // Optional rather than a plain bool, because a missing value has to mean true while a bool field
  // would start out as false.
  std::optional<bool> await_promise;
  static constexpr auto kArgFields =
      std::make_tuple(Arg("expression", &ExpressionArgs::expression), Arg("world,optional", &ExpressionArgs::world),
                      Arg("await_promise,optional", &ExpressionArgs::await_promise));
};
struct CookieArgs {
  std::string name;
  std::string value;
  std::optional<std::string> domain;
  std::optional<std::string> path;
  static constexpr auto kArgFields =
      std::make_tuple(Arg("name", &CookieArgs::name), Arg("value", &CookieArgs::value),
                      Arg("domain,optional", &CookieArgs::domain), Arg("path,optional", &CookieArgs::path));
};
struct DeleteCookieArgs {
  std::string name;
  std::optional<std::string> domain;
  std::optional<std::string> path;
  static constexpr auto kArgFields =
      std::make_tuple(Arg("name", &DeleteCookieArgs::name), Arg("domain,optional", &DeleteCookieArgs::domain),
                      Arg("path,optional", &DeleteCookieArgs::path));
};
struct ResponseBodyArgs {
  std::string request_id;
  static constexpr auto kArgFields = std::make_tuple(Arg("request_id", &ResponseBodyArgs::request_id));
};
struct SetHeadersArgs {
  // Values stay raw JSON so that the handler can name the offending header itself when one is not
  // a string.
  std::map<std::string, Json> headers;
  static constexpr auto kArgFields = std::make_tuple(Arg("headers", &SetHeadersArgs::headers));
};
// Shared by the setters for localStorage and sessionStorage, which differ just in the bridge
// method they call.
struct StorageItemArgs {
  std::string key;
  std::string value;
  static constexpr auto kArgFields =
      std::make_tuple(Arg("key", &StorageItemArgs::key), Arg("value", &StorageItemArgs::value));
};
struct StorageKeyArgs {
  std::string key;
  static constexpr auto kArgFields = std::make_tuple(Arg("key", &StorageKeyArgs::key));
};
struct RoleQueryArgs {
  std::string role;
  std::optional<std::string> name;
  std::optional<std::string> text;
  static constexpr auto kArgFields =
      std::make_tuple(Arg("role", &RoleQueryArgs::role), Arg("name,optional", &RoleQueryArgs::name),
                      Arg("text,optional", &RoleQueryArgs::text));
};
struct LabelQueryArgs {
  std::string label;
  static constexpr auto kArgFields = std::make_tuple(Arg("label", &LabelQueryArgs::label));
};
struct MethodArgs {
  std::string method;
  // Raw JSON, because the shape depends on the method named. The handler checks that it is an
  // object.
  std::optional<Json> params;
  static constexpr auto kArgFields =
      std::make_tuple(Arg("method", &MethodArgs::method), Arg("params,optional", &MethodArgs::params));
};

// Builds an R with its defaults and fills it from args. A decoding error is passed on unchanged,
// so the handlers can return it as it is.
template <class R>
base::Result<R> decode(const Json& args) {
  R r;
  if (auto ok = UnmarshalArgs(args, &r); !ok) return base::Fail(ok.error());
  return r;
}

// A Call whose parameters are fixed.
Handler call(std::string method, Json params = Json::object()) {
  // Method and parameters are captured by value because the handler outlives this function, in the
  // static table. The arguments of the tool call are ignored, so stray keys cause no error here.
  return [method = std::move(method), params = std::move(params)](Bridge& b, const Json&) {
    return b.Call(method, params);
  };
}

// A Call whose parameters are one selector.
Handler selectorCall(std::string method) {
  // The method name is fixed when the table is built, and the selector is decoded anew on each
  // call. A missing selector returns the decoding error before the bridge is touched.
  return [method = std::move(method)](Bridge& b, const Json& args) -> base::Result<Json> {
    auto a = decode<SelectorArgs>(args);
    if (!a) return base::Fail(a.error());
    return b.Call(method, Json{{"selector", a->selector}});
  };
}

// False for an absent value and for one made of whitespace alone. It only tests; callers pass on
// the untrimmed text.
bool notBlank(const std::optional<std::string>& s) { return s && !base::TrimSpace(*s).empty(); }

constexpr std::string_view kSelectorElement = "CSS selector of the element";

// The source for everything a tool needs: adding an entry here makes it appear in the definitions,
// in Has and in Exec. Names should stay unique, as the lookup stops at the first match.
const std::vector<Entry>& entries() {
  // Built on first use, and the language makes that initialization run once even when several
  // threads arrive together. The table is const afterwards, so it can be read without a lock and
  // pointers to its entries stay valid.
  static const std::vector<Entry> table = [] {
    std::vector<Entry> t;
    t.push_back({"safari_open",
                 "Open or ensure the desktop Safari/WebContentsView bridge and navigate to a URL.",
                 {{"url", "string", "URL to open in the desktop Safari/WebContentsView"}},
                 true,
                 [](Bridge& b, const Json& args) -> base::Result<Json> {
                   auto a = decode<URLArgs>(args);
                   if (!a) return base::Fail(a.error());
                   return b.Open(a->url);
                 }});
    t.push_back({"safari_close", "Close the desktop Safari/WebContentsView bridge.", {}, true,
                 [](Bridge& b, const Json&) -> base::Result<Json> {
                   // A successful Close gives nothing to hand back, so a small object is made up
                   // to give the model a definite answer.
                   if (auto r = b.Close(); !r) return base::Fail(r.error());
                   return Json{{"closed", true}};
                 }});
    t.push_back({"safari_get_status", "Get the current desktop Safari/WebContentsView bridge status and capabilities.",
                 {}, true, [](Bridge& b, const Json&) { return b.GetStatus(); }});
    t.push_back({"safari_navigate",
                 "Navigate the desktop Safari/WebContentsView to a URL.",
                 {{"url", "string", "URL to navigate to"}},
                 true,
                 [](Bridge& b, const Json& args) -> base::Result<Json> {
                   auto a = decode<URLArgs>(args);
                   if (!a) return base::Fail(a.error());
                   return b.Navigate(a->url);
                 }});
    t.push_back({"safari_reload", "Reload the current Safari/WebContentsView page.", {}, true,
                 [](Bridge& b, const Json&) { return b.Reload(); }});
    t.push_back({"safari_go_back", "Navigate back in the Safari/WebContentsView history.", {}, true,
                 [](Bridge& b, const Json&) { return b.GoBack(); }});
    t.push_back({"safari_get_url", "Get the current Safari/WebContentsView URL.", {}, true,
                 [](Bridge& b, const Json&) -> base::Result<Json> {
                   // The bridge returns a bare URL here, so it is wrapped in an object under
                   // "url".
                   auto url = b.GetURL();
                   if (!url) return base::Fail(url.error());
                   return Json{{"url", *url}};
                 }});
    t.push_back({"safari_click", "Click a DOM element in the Safari/WebContentsView using a CSS selector.",
                 {{"selector", "string", "CSS selector of the element to click"}}, true, selectorCall("DOM.click")});
    t.push_back({"safari_fill",
                 "Fill a DOM input field in the Safari/WebContentsView using a CSS selector.",
                 {{"selector", "string", "CSS selector of the input element"}, {"value", "string", "Value to input"}},
                 true,
                 [](Bridge& b, const Json& args) -> base::Result<Json> {
                   auto a = decode<FillArgs>(args);
                   if (!a) return base::Fail(a.error());
                   return b.Call("DOM.fill", Json{{"selector", a->selector}, {"value", a->value}});
                 }});
    t.push_back({"safari_hover",
                 "Resolve and hover-target a DOM element in the Safari/WebContentsView using a CSS selector.",
                 {{"selector", "string", kSelectorElement}},
                 true,
                 [](Bridge& b, const Json& args) -> base::Result<Json> {
                   auto a = decode<SelectorArgs>(args);
                   if (!a) return base::Fail(a.error());
                   // Runs a generated script in place of a named bridge method. A selector that
                   // matches nothing therefore comes back as {hovered: false} and not as a script
                   // error.
                   return b.Evaluate(HoverScript(a->selector), "page", true);
                 }});
    t.push_back({"safari_focus", "Focus a DOM element in the Safari/WebContentsView using a CSS selector.",
                 {{"selector", "string", kSelectorElement}}, true, selectorCall("DOM.focus")});
    t.push_back({"safari_select_option",
                 "Select an option in a select element in the Safari/WebContentsView.",
                 {{"selector", "string", "CSS selector of the select element"},
                  {"value", "string", "Option value or visible text to select"}},
                 true,
                 [](Bridge& b, const Json& args) -> base::Result<Json> {
                   // Reuses the struct of safari_fill, since both take a selector and a value; the
                   // value here may be an option's value or its visible text.
                   auto a = decode<FillArgs>(args);
                   if (!a) return base::Fail(a.error());
                   return b.Call("DOM.selectOption", Json{{"selector", a->selector}, {"value", a->value}});
                 }});
    t.push_back({"safari_set_checked",
                 "Set the checked state of a checkbox or radio control in the Safari/WebContentsView.",
                 {{"selector", "string", "CSS selector of the checkbox or radio control"},
                  {"checked", "boolean", "Desired checked state"}},
                 true,
                 [](Bridge& b, const Json& args) -> base::Result<Json> {
                   auto a = decode<SetCheckedArgs>(args);
                   if (!a) return base::Fail(a.error());
                   // The script reports {changed: false} when no element matches, so a successful
                   // call alone does not prove that the control was changed.
                   return b.Evaluate(SetCheckedScript(a->selector, a->checked), "page", true);
                 }});
    t.push_back({"safari_wait_for_selector",
                 "Wait for a CSS selector to appear in the Safari/WebContentsView.",
                 {{"selector", "string", "CSS selector to wait for"},
                  {"timeout", "integer", "Timeout in milliseconds. Defaults to 10000.", true}},
                 true,
                 [](Bridge& b, const Json& args) -> base::Result<Json> {
                   auto a = decode<WaitArgs>(args);
                   if (!a) return base::Fail(a.error());
                   // An absent timeout becomes 0 and so falls under the same test as 0 or a
                   // negative number: each gives 10000, while 500 stays 500. The default is
                   // repeated in the parameter's description, and the two must agree.
                   int64_t timeout = a->timeout.value_or(0);
                   if (timeout < 1) timeout = 10000;
                   return b.Call("DOM.waitForSelector", Json{{"selector", a->selector}, {"timeout", timeout}});
                 }});
    t.push_back({"safari_scroll_element_into_view", "Scroll a DOM element into view in the Safari/WebContentsView.",
                 {{"selector", "string", kSelectorElement}}, true, selectorCall("DOM.scrollIntoView")});
    // The same bridge method as safari_get_element_text, with the selector fixed to body, so this
    // tool takes no arguments.
    t.push_back({"safari_get_page_text", "Get the text content of the current Safari/WebContentsView page.", {}, true,
                 call("DOM.getInnerText", Json{{"selector", "body"}})});
    t.push_back({"safari_get_element_text", "Get the text content of a DOM element in the Safari/WebContentsView.",
                 {{"selector", "string", kSelectorElement}}, true, selectorCall("DOM.getInnerText")});
    t.push_back({"safari_screenshot", "Capture a screenshot from the Safari/WebContentsView.", {}, true,
                 call("Page.captureScreenshot")});
    t.push_back({"safari_pdf", "Create a PDF from the current Safari/WebContentsView page.", {}, true,
                 call("Page.printToPDF")});
    t.push_back({"safari_evaluate_javascript",
                 "Evaluate JavaScript in the Safari/WebContentsView and return the result.",
                 {{"expression", "string", "JavaScript expression to evaluate"},
                  {"world", "string", "Execution world: page or automation. Defaults to page.", true},
                  {"await_promise", "boolean", "Whether to await promise resolution. Defaults to true.", true}},
                 true,
                 [](Bridge& b, const Json& args) -> base::Result<Json> {
                   auto a = decode<ExpressionArgs>(args);
                   if (!a) return base::Fail(a.error());
                   // Absent and null both mean "await"; only an explicit false turns it off.
                   base::Tristate<bool> await;
                   if (a->await_promise) await.Set(*a->await_promise);
                   const bool awaitPromise = await.IsSet() ? await.Value() : true;
                   // An absent world is passed on as an empty string, which leaves the choice to
                   // the bridge. The names offered to the model, page and automation, are not
                   // checked here.
                   return b.Evaluate(a->expression, a->world.value_or(""), awaitPromise);
                 }});
    t.push_back({"safari_get_cookies", "Get cookies from the Safari/WebContentsView data store.", {}, true,
                 call("Storage.getCookies")});
    t.push_back({"safari_set_cookie",
                 "Set a cookie in the Safari/WebContentsView data store.",
                 {{"name", "string", "Cookie name"},
                  {"value", "string", "Cookie value"},
                  {"domain", "string", "Cookie domain", true},
                  {"path", "string", "Cookie path", true}},
                 true,
                 [](Bridge& b, const Json& args) -> base::Result<Json> {
                   auto a = decode<CookieArgs>(args);
                   if (!a) return base::Fail(a.error());
                   // The cookie is nested under its own "cookie" key, unlike the flat parameters
                   // of the delete call below. Domain and path are sent even when absent, as empty
                   // strings.
                   return b.Call("Storage.setCookie", Json{{"cookie",
                                                            {{"name", a->name},
                                                             {"value", a->value},
                                                             {"domain", a->domain.value_or("")},
                                                             {"path", a->path.value_or("")}}}});
                 }});
    t.push_back({"safari_delete_cookie",
                 "Delete a cookie from the Safari/WebContentsView data store.",
                 {{"name", "string", "Cookie name"},
                  {"domain", "string", "Cookie domain", true},
                  {"path", "string", "Cookie path", true}},
                 true,
                 [](Bridge& b, const Json& args) -> base::Result<Json> {
                   auto a = decode<DeleteCookieArgs>(args);
                   if (!a) return base::Fail(a.error());
                   // Takes name, domain and path at the top level, with empty strings for what was
                   // not given. No value is needed to delete a cookie.
                   return b.Call("Storage.deleteCookie", Json{{"name", a->name},
                                                              {"domain", a->domain.value_or("")},
                                                              {"path", a->path.value_or("")}});
                 }});
    t.push_back({"safari_clear_cookies", "Clear all cookies from the Safari/WebContentsView data store.", {}, true,
                 call("Storage.clearCookies")});
    t.push_back({"safari_get_console_logs", "Get buffered console messages from the Safari/WebContentsView.", {}, true,
                 call("Console.getBufferedMessages")});
    t.push_back({"safari_enable_network", "Enable network capture for the Safari/WebContentsView.", {}, true,
                 call("Network.enable")});
    t.push_back({"safari_disable_network", "Disable network capture for the Safari/WebContentsView.", {}, true,
                 call("Network.disable")});
    t.push_back({"safari_get_capture_mode", "Get the current network capture mode for the Safari/WebContentsView.", {},
                 true, call("Network.getCaptureMode")});
    t.push_back({"safari_get_response_body",
                 "Get a captured response body by request id from the Safari/WebContentsView.",
                 {{"request_id", "string", "Captured request id to fetch the response body for"}},
                 true,
                 [](Bridge& b, const Json& args) -> base::Result<Json> {
                   auto a = decode<ResponseBodyArgs>(args);
                   if (!a) return base::Fail(a.error());
                   // The model's argument is request_id while the bridge expects requestId; the
                   // renaming happens here.
                   return b.Call("Network.getResponseBody", Json{{"requestId", a->request_id}});
                 }});
    // Not strict, because header names are free: the schema for headers allows any key as long as
    // its value is a string.
    t.push_back({"safari_set_extra_http_headers",
                 "Set extra HTTP headers for Safari/WebContentsView network requests.",
                 {{"headers", "object", "String header map to apply to requests"}},
                 false,
                 [](Bridge& b, const Json& args) -> base::Result<Json> {
                   auto a = decode<SetHeadersArgs>(args);
                   if (!a) return base::Fail(a.error());
                   // A fresh object is filled while checking, and the bridge is called after the
                   // loop, so one bad value means that no header is sent.
                   Json headers = Json::object();
                   for (const auto& [k, v] : a->headers) {
                     // The schema asks for strings, but that does not bind what arrives.
                     // {"X-Count": 5} fails with "headers.X-Count must be a string"; the map is
                     // sorted, so with several bad values the first key in order is named.
                     if (!v.is_string()) return base::Fail("headers.{} must be a string", k);
                     headers[k] = v;
                   }
                   return b.Call("Network.setExtraHTTPHeaders", Json{{"headers", std::move(headers)}});
                 }});
    t.push_back({"safari_get_local_storage", "Get localStorage items from the Safari/WebContentsView page.", {}, true,
                 call("Storage.getLocalStorage")});
    t.push_back({"safari_set_local_storage_item",
                 "Set a localStorage item in the Safari/WebContentsView page.",
                 {{"key", "string", "Storage key"}, {"value", "string", "Storage value"}},
                 true,
                 [](Bridge& b, const Json& args) -> base::Result<Json> {
                   auto a = decode<StorageItemArgs>(args);
                   if (!a) return base::Fail(a.error());
                   // The counterpart for sessionStorage further down decodes the same struct; keep
                   // the two handlers in step when the arguments change.
                   return b.Call("Storage.setLocalStorageItem", Json{{"key", a->key}, {"value", a->value}});
                 }});
    t.push_back({"safari_remove_local_storage_item",
                 "Remove a localStorage item from the Safari/WebContentsView page.",
                 {{"key", "string", "Storage key"}},
                 true,
                 [](Bridge& b, const Json& args) -> base::Result<Json> {
                   auto a = decode<StorageKeyArgs>(args);
                   if (!a) return base::Fail(a.error());
                   return b.Call("Storage.removeLocalStorageItem", Json{{"key", a->key}});
                 }});
    t.push_back({"safari_get_session_storage", "Get sessionStorage items from the Safari/WebContentsView page.", {},
                 true, call("Storage.getSessionStorage")});
    t.push_back({"safari_set_session_storage_item",
                 "Set a sessionStorage item in the Safari/WebContentsView page.",
                 {{"key", "string", "Storage key"}, {"value", "string", "Storage value"}},
                 true,
                 [](Bridge& b, const Json& args) -> base::Result<Json> {
                   auto a = decode<StorageItemArgs>(args);
                   if (!a) return base::Fail(a.error());
                   // Differs from the localStorage setter in the method name alone; mixing the two
                   // up would write to the wrong store without any error here.
                   return b.Call("Storage.setSessionStorageItem", Json{{"key", a->key}, {"value", a->value}});
                 }});
    t.push_back({"safari_remove_session_storage_item",
                 "Remove a sessionStorage item from the Safari/WebContentsView page.",
                 {{"key", "string", "Storage key"}},
                 true,
                 [](Bridge& b, const Json& args) -> base::Result<Json> {
                   auto a = decode<StorageKeyArgs>(args);
                   if (!a) return base::Fail(a.error());
                   return b.Call("Storage.removeSessionStorageItem", Json{{"key", a->key}});
                 }});
    t.push_back({"safari_get_accessibility_snapshot", "Get an accessibility snapshot of the Safari/WebContentsView page.",
                 {}, true, call("Accessibility.getSnapshot")});
    t.push_back({"safari_query_by_role",
                 "Query an element by accessibility role in the Safari/WebContentsView.",
                 {{"role", "string", "Accessibility role"},
                  {"name", "string", "Optional accessible name", true},
                  {"text", "string", "Optional text hint", true}},
                 true,
                 [](Bridge& b, const Json& args) -> base::Result<Json> {
                   auto a = decode<RoleQueryArgs>(args);
                   if (!a) return base::Fail(a.error());
                   // Starts with the role alone and adds a hint when it holds real text. With role
                   // "button", name "Save" and text "  ", the bridge gets {"role": "button",
                   // "name": "Save"} and no text key.
                   Json params{{"role", a->role}};
                   if (notBlank(a->name)) params["name"] = *a->name;
                   if (notBlank(a->text)) params["text"] = *a->text;
                   return b.Call("Accessibility.queryByRole", params);
                 }});
    t.push_back({"safari_query_by_label",
                 "Query an element by label in the Safari/WebContentsView.",
                 {{"label", "string", "Label text"}},
                 true,
                 [](Bridge& b, const Json& args) -> base::Result<Json> {
                   auto a = decode<LabelQueryArgs>(args);
                   if (!a) return base::Fail(a.error());
                   return b.Call("Accessibility.queryByLabel", Json{{"label", a->label}});
                 }});
    t.push_back({"safari_enable_inspection", "Enable Safari/WebContentsView inspection if supported.", {}, true,
                 call("Inspection.enable")});
    t.push_back({"safari_disable_inspection", "Disable Safari/WebContentsView inspection.", {}, true,
                 call("Inspection.disable")});
    t.push_back({"safari_get_inspection_status", "Get inspection status for the Safari/WebContentsView.", {}, true,
                 call("Inspection.getStatus")});
    // The way to reach bridge methods that have no entry of their own. The method name is passed
    // through unchecked, and params has no fixed shape, which is why this entry is not strict.
    t.push_back({"safari_call",
                 "Call a low-level Safari/WebContentsView automation method directly. Use this only when a dedicated "
                 "safari_* tool does not exist.",
                 {{"method", "string",
                   "Low-level automation method name, such as DOM.querySelector or Storage.getLocalStorage"},
                  {"params", "object", "Optional params object for the automation method", true}},
                 false,
                 [](Bridge& b, const Json& args) -> base::Result<Json> {
                   auto a = decode<MethodArgs>(args);
                   if (!a) return base::Fail(a.error());
                   // Null is let through as another way of saying that no params were given. An
                   // array, string or number is refused here, before the bridge sees it.
                   if (a->params && !a->params->is_null() && !a->params->is_object()) {
                     return base::Fail("params must be an object");
                   }
                   // No params object at all when none was given; the bridge picks its own default.
                   return b.Call(a->method, a->params.value_or(Json()));
                 }});
    return t;
  }();
  return table;
}

// Builds the JSON schema of one entry. In both modes unknown arguments are refused; the modes
// differ in how an optional parameter is expressed, by a nullable type when strict and by its
// absence from required when not.
ToolDefinition definitionOf(const Entry& e) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const Param& p : e.params) {
    Json schema;
    // A strict schema lists every parameter as required, so null is the model's way to leave one
    // out. For safari_wait_for_selector, timeout gets the type ["integer", "null"] and still
    // stands in required.
    if (e.strict && p.optional) {
      schema["type"] = Json::array({p.type, "null"});
    } else {
      schema["type"] = p.type;
    }
    // Tied to the parameter name "headers": renaming it in the table would silently drop the rule
    // that header values are strings.
    if (p.type == "object" && p.name == "headers") schema["additionalProperties"] = Json{{"type", "string"}};
    schema["description"] = p.description;
    properties[std::string(p.name)] = std::move(schema);
    // For safari_call, which is not strict, required holds just "method"; for safari_query_by_role
    // it holds role, name and text, though two of them are optional.
    if (e.strict || !p.optional) required.push_back(p.name);
  }
  ToolDefinition d;
  d.name = e.name;
  d.description = e.description;
  d.parameters = Json{{"type", "object"},
                      {"properties", std::move(properties)},
                      {"required", std::move(required)},
                      {"additionalProperties", false}};
  d.strict = e.strict;
  return d;
}

// The schemas depend on nothing but the table, so they are built once, on first use, and kept.
const std::vector<ToolDefinition>& definitions() {
  static const std::vector<ToolDefinition> defs = [] {
    std::vector<ToolDefinition> out;
    // Keeps the order of the table, so moving an entry changes the order in which the tools are
    // offered.
    for (const Entry& e : entries()) out.push_back(definitionOf(e));
    return out;
  }();
  return defs;
}

// A linear search that compares whole names, case included. The pointer refers into the static
// table, so the caller must not free it and may keep it; null means that there is no such tool.
const Entry* find(const std::string& name) {
  for (const Entry& e : entries()) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace

// Builds an immediately called function that sends mouseenter and mouseover to the first match,
// aimed at its middle. With left 100 and width 40, x is 120; with width 0 the minimum of 1 gives
// 101. These are scripted events: page listeners get them, but the real pointer does not move and
// CSS :hover does not apply.
std::string HoverScript(const std::string& selector) {
  // The selector goes in as a quoted literal. a[href="x"] holds quotes of its own, which would end
  // the string early and break the script if it were pasted in raw.
  return "(() => {\n"
         "  const el = document.querySelector(" +
         base::GoJSONQuote(selector) +
         ");\n"
         "  if (!el) return {hovered: false};\n"
         "  const r = el.getBoundingClientRect();\n"
         "  const x = r.left + Math.max(1, r.width / 2);\n"
         "  const y = r.top + Math.max(1, r.height / 2);\n"
         "  for (const type of [\"mouseenter\", \"mouseover\"]) {\n"
         "    el.dispatchEvent(new MouseEvent(type, {bubbles: true, clientX: x, clientY: y}));\n"
         "  }\n"
         "  return {hovered: true};\n"
         "})()";
}

// Sets the property first and sends the events afterwards, so that listeners read the new state.
// The events are needed because assigning checked from a script fires none, and a page that tracks
// its form through them would miss the change. They bubble, so handlers on a parent element also
// run.
std::string SetCheckedScript(const std::string& selector, bool checked) {
  // The answer reads el.checked back after the events, so it shows the state that is left if a
  // listener has changed it again.
  return "(() => {\n"
         "  const el = document.querySelector(" +
         base::GoJSONQuote(selector) +
         ");\n"
         "  if (!el) return {changed: false};\n"
         "  el.checked = " +
         std::string(checked ? "true" : "false") +
         ";\n"
         "  el.dispatchEvent(new Event(\"input\", {bubbles: true}));\n"
         "  el.dispatchEvent(new Event(\"change\", {bubbles: true}));\n"
         "  return {changed: true, checked: el.checked};\n"
         "})()";
}

// A null app is accepted here and reported by Exec, so the definitions can be listed without one.
Tool::Tool(context::AppContextPtr app) : app_(std::move(app)) {}

std::shared_ptr<Tool> New(context::AppContextPtr app) { return std::make_shared<Tool>(std::move(app)); }

// Returns a copy of the cached list, so callers can change theirs without affecting later calls.
std::vector<ToolDefinition> Tool::Definitions() { return definitions(); }

// Answers from the table alone: a name is known even while no bridge is active, and Exec can still
// refuse the call.
bool Tool::Has(const std::string& name) { return find(name) != nullptr; }

std::optional<ToolEffects> Tool::DeclaredEffects(const std::string& name) {
  if (!Has(name)) return std::nullopt;
  return ToolEffects::None();
}

// The checks run from the general to the particular: app, bridge, then name. Without a bridge,
// even an unknown name gets the message about desktop sessions.
base::Result<Json> Tool::Exec(const std::string& name, Json args) {
  if (!app_) return base::Fail("safari tools require an app context");
  // Fetched for each call and not stored, so a session whose bridge appears or goes away later is
  // handled. The local shared pointer keeps the bridge alive until the handler returns.
  std::shared_ptr<Bridge> bridge = app_->SafariBridge();
  if (!bridge) return base::Fail("safari tools are only available in desktop sessions with an active safari bridge");
  const Entry* e = find(name);
  if (!e) return base::Fail("unknown tool: {}", name);
  // Lets a tool without arguments be called with null. Where an argument is required, the handler
  // then reports it as missing.
  if (args.is_null()) args = Json::object();
  // Errors from decoding and from the bridge come back through the handler and are returned as
  // they are.
  return e->run(*bridge, args);
}

}  // namespace vorlan::tools::safari
