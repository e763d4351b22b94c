/*
 * Runs the browser tool set against a bridge that only takes notes, so no browser is needed. A
 * test builds a fixture, calls Exec with JSON arguments, then compares what the bridge noted and
 * what Exec returned with the expected values. Setting an error on the bridge switches its later
 * answers to failures, which shows how errors travel back to the caller. The last tests look at
 * the definitions themselves and at tool sets that have no context or no bridge.
 */
#include "tools/safari/safari.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "context/context.h"

namespace vorlan::tools::safari {
namespace {

// What one bridge operation was asked to do.
struct Sent {
  std::string op;      // "Call", "Evaluate", "Open" ...
  std::string method;  // Call's method
  base::Json params;   // Call's params; Evaluate: {"expression","world","await"}; Open/Navigate: {"url"}
  // Compares all three fields, so null params and an empty object count as different. The rows
  // below rely on this: safari_reload expects null, safari_screenshot expects {}.
  bool operator==(const Sent&) const = default;
};

// Records every operation and answers each with a canned map or error.
class RecordingBridge final : public context::SafariBridge {
 public:
  // While set, operations are still recorded but then return a copy of this error. The mutex does
  // not cover it, so set it between calls, not during one.
  std::optional<base::Error> failWith;
  // Returned by the operations that answer with JSON. Close and GetURL do not use it.
  base::Json answer = base::Json{{"ok", true}};
  std::string url = "http://127.0.0.1/page";

  // Returns a copy taken under the lock, so a caller can index and loop over it while the bridge
  // goes on recording.
  std::vector<Sent> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

  base::Result<base::Json> Call(const std::string& method, const base::Json& params) override {
    return reply({"Call", method, params});
  }
  // Has no JSON to return, so it cannot go through reply() and repeats the same order itself:
  // record first, then fail if asked to.
  base::Result<void> Close() override {
    record({"Close", "", nullptr});
    if (failWith) return base::Fail(*failWith);
    return {};
  }
  base::Result<base::Json> Evaluate(const std::string& expression, const std::string& world,
                                    bool await_promise) override {
    // The flag is stored under "await", not under the tool's argument name "await_promise";
    // expected values must use the short key.
    return reply({"Evaluate", "", {{"expression", expression}, {"world", world}, {"await", await_promise}}});
  }
  base::Result<base::Json> GetStatus() override { return reply({"GetStatus", "", nullptr}); }
  base::Result<std::string> GetURL() override {
    record({"GetURL", "", nullptr});
    if (failWith) return base::Fail(*failWith);
    return url;
  }
  base::Result<base::Json> GoBack() override { return reply({"GoBack", "", nullptr}); }
  base::Result<base::Json> Navigate(const std::string& u) override { return reply({"Navigate", "", {{"url", u}}}); }
  base::Result<base::Json> Open(const std::string& u) override { return reply({"Open", "", {{"url", u}}}); }
  base::Result<base::Json> Reload() override { return reply({"Reload", "", nullptr}); }

 private:
  void record(Sent s) {
    std::lock_guard lock(mu_);
    sent_.push_back(std::move(s));
  }
  // Records before looking at failWith, so a failed operation still shows up in sent(). An empty
  // sent() therefore means the bridge was not reached at all, which the bad-argument test depends
  // on.
  base::Result<base::Json> reply(Sent s) {
    record(std::move(s));
    if (failWith) return base::Fail(*failWith);
    return answer;
  }
  // Guards sent_ only.
  std::mutex mu_;
  std::vector<Sent> sent_;
};

// A plain struct rather than a gtest fixture class, so a loop can build a fresh one per case. The
// members initialise in declaration order and each uses the one before: app needs bridge, tool
// needs app. Reordering them would read a member before it is constructed.
struct SafariFixture {
  std::shared_ptr<RecordingBridge> bridge = std::make_shared<RecordingBridge>();
  context::AppContextPtr app = [this] {
    auto c = context::NewContext();
    c->WithSafariBridge(bridge);
    return c;
  }();
  std::shared_ptr<Tool> tool = New(app);
};

// The text must be valid JSON, because the parse result is dereferenced without a check. Use it
// for literals only.
base::Json J(const char* text) { return *base::ParseJSON(text); }

Sent call(const char* method, const char* params) { return {"Call", method, J(params)}; }

// One tool call and the single operation it must cause. A tool may have several rows, one for each
// way of giving or leaving out its optional arguments.
struct Row {
  const char* name;
  const char* args;
  Sent want;
};

TEST(SafariTool, EachToolSendsItsOneBridgeOperation) {
  // The repeated tools pin down defaults. A timeout that is missing, null, 0 or -5 is sent as
  // 10000, while 1 is sent as 1. A cookie's missing domain and path go out as empty strings. For
  // safari_query_by_role the name "   " is dropped, but " OK " is sent with its spaces intact.
  // safari_call without params sends null, not {}.
  const std::vector<Row> rows = {
      {"safari_open", R"({"url":"http://a/"})", {"Open", "", J(R"({"url":"http://a/"})")}},
      {"safari_get_status", "{}", {"GetStatus", "", nullptr}},
      {"safari_navigate", R"({"url":"http://b/"})", {"Navigate", "", J(R"({"url":"http://b/"})")}},
      {"safari_reload", "{}", {"Reload", "", nullptr}},
      {"safari_go_back", "{}", {"GoBack", "", nullptr}},
      {"safari_click", R"({"selector":"#go"})", call("DOM.click", R"({"selector":"#go"})")},
      {"safari_fill", R"({"selector":"#q","value":"x"})", call("DOM.fill", R"({"selector":"#q","value":"x"})")},
      {"safari_focus", R"({"selector":"#q"})", call("DOM.focus", R"({"selector":"#q"})")},
      {"safari_select_option", R"({"selector":"s","value":"v"})",
       call("DOM.selectOption", R"({"selector":"s","value":"v"})")},
      {"safari_wait_for_selector", R"({"selector":"a"})", call("DOM.waitForSelector", R"({"selector":"a","timeout":10000})")},
      {"safari_wait_for_selector", R"({"selector":"a","timeout":null})",
       call("DOM.waitForSelector", R"({"selector":"a","timeout":10000})")},
      {"safari_wait_for_selector", R"({"selector":"a","timeout":0})",
       call("DOM.waitForSelector", R"({"selector":"a","timeout":10000})")},
      {"safari_wait_for_selector", R"({"selector":"a","timeout":-5})",
       call("DOM.waitForSelector", R"({"selector":"a","timeout":10000})")},
      {"safari_wait_for_selector", R"({"selector":"a","timeout":1})",
       call("DOM.waitForSelector", R"({"selector":"a","timeout":1})")},
      {"safari_scroll_element_into_view", R"({"selector":"p"})", call("DOM.scrollIntoView", R"({"selector":"p"})")},
      {"safari_get_page_text", "{}", call("DOM.getInnerText", R"({"selector":"body"})")},
      {"safari_get_element_text", R"({"selector":"h1"})", call("DOM.getInnerText", R"({"selector":"h1"})")},
      {"safari_screenshot", "{}", call("Page.captureScreenshot", "{}")},
      {"safari_pdf", "{}", call("Page.printToPDF", "{}")},
      {"safari_evaluate_javascript", R"({"expression":"1+1"})",
       {"Evaluate", "", J(R"({"expression":"1+1","world":"","await":true})")}},
      {"safari_evaluate_javascript", R"({"expression":"1","world":null,"await_promise":null})",
       {"Evaluate", "", J(R"({"expression":"1","world":"","await":true})")}},
      {"safari_evaluate_javascript", R"({"expression":"1","world":"automation","await_promise":false})",
       {"Evaluate", "", J(R"({"expression":"1","world":"automation","await":false})")}},
      {"safari_get_cookies", "{}", call("Storage.getCookies", "{}")},
      {"safari_set_cookie", R"({"name":"n","value":"v"})",
       call("Storage.setCookie", R"({"cookie":{"name":"n","value":"v","domain":"","path":""}})")},
      {"safari_set_cookie", R"({"name":"n","value":"v","domain":"d","path":"/p"})",
       call("Storage.setCookie", R"({"cookie":{"name":"n","value":"v","domain":"d","path":"/p"}})")},
      {"safari_delete_cookie", R"({"name":"n","domain":null})",
       call("Storage.deleteCookie", R"({"name":"n","domain":"","path":""})")},
      {"safari_clear_cookies", "{}", call("Storage.clearCookies", "{}")},
      {"safari_get_console_logs", "{}", call("Console.getBufferedMessages", "{}")},
      {"safari_enable_network", "{}", call("Network.enable", "{}")},
      {"safari_disable_network", "{}", call("Network.disable", "{}")},
      {"safari_get_capture_mode", "{}", call("Network.getCaptureMode", "{}")},
      {"safari_get_response_body", R"({"request_id":"r1"})", call("Network.getResponseBody", R"({"requestId":"r1"})")},
      {"safari_set_extra_http_headers", R"({"headers":{"X-A":"1"}})",
       call("Network.setExtraHTTPHeaders", R"({"headers":{"X-A":"1"}})")},
      {"safari_get_local_storage", "{}", call("Storage.getLocalStorage", "{}")},
      {"safari_set_local_storage_item", R"({"key":"k","value":"v"})",
       call("Storage.setLocalStorageItem", R"({"key":"k","value":"v"})")},
      {"safari_remove_local_storage_item", R"({"key":"k"})", call("Storage.removeLocalStorageItem", R"({"key":"k"})")},
      {"safari_get_session_storage", "{}", call("Storage.getSessionStorage", "{}")},
      {"safari_set_session_storage_item", R"({"key":"k","value":"v"})",
       call("Storage.setSessionStorageItem", R"({"key":"k","value":"v"})")},
      {"safari_remove_session_storage_item", R"({"key":"k"})",
       call("Storage.removeSessionStorageItem", R"({"key":"k"})")},
      {"safari_get_accessibility_snapshot", "{}", call("Accessibility.getSnapshot", "{}")},
      {"safari_query_by_role", R"({"role":"button","name":"   ","text":""})",
       call("Accessibility.queryByRole", R"({"role":"button"})")},
      {"safari_query_by_role", R"({"role":"button","name":" OK ","text":null})",
       call("Accessibility.queryByRole", R"({"role":"button","name":" OK "})")},
      {"safari_query_by_label", R"({"label":"Email"})", call("Accessibility.queryByLabel", R"({"label":"Email"})")},
      {"safari_enable_inspection", "{}", call("Inspection.enable", "{}")},
      {"safari_disable_inspection", "{}", call("Inspection.disable", "{}")},
      {"safari_get_inspection_status", "{}", call("Inspection.getStatus", "{}")},
      {"safari_call", R"({"method":"DOM.querySelector","params":{"selector":"a"}})",
       call("DOM.querySelector", R"({"selector":"a"})")},
      {"safari_call", R"({"method":"Storage.getLocalStorage"})", {"Call", "Storage.getLocalStorage", nullptr}},
  };
  // A set, because tools with several rows must count once in the total at the end.
  std::set<std::string> covered;
  for (const Row& row : rows) {
    // A new bridge per row starts with nothing recorded, so the size check below counts this call
    // alone.
    SafariFixture f;
    auto got = f.tool->Exec(row.name, J(row.args));
    ASSERT_TRUE(got) << row.name << " " << row.args << ": " << got.error().Message();
    EXPECT_EQ(*got, f.bridge->answer) << row.name;
    // Must be an ASSERT: the next check reads element 0, which does not exist if nothing was sent.
    ASSERT_EQ(f.bridge->sent().size(), 1u) << row.name;
    EXPECT_EQ(f.bridge->sent()[0], row.want)
        << row.name << " " << row.args << " sent " << f.bridge->sent()[0].op << " " << f.bridge->sent()[0].method
        << " " << base::DumpJSON(f.bridge->sent()[0].params);
    // The rows name 39 different tools, and 39 + 4 gives the 43 definitions. A new definition
    // without a row here makes the sum fail.
    covered.insert(row.name);
  }
  // The hover and set-checked scripts, close and get-url have their own test.
  EXPECT_EQ(covered.size() + 4, SafariFixture{}.tool->Definitions().size());
}

TEST(SafariTool, CloseAndGetURLShapeTheirAnswers) {
  SafariFixture f;
  // The bridge's Close returns no value and GetURL a bare string, so the tool itself wraps them in
  // an object.
  EXPECT_EQ(*f.tool->Exec("safari_close", J("{}")), J(R"({"closed":true})"));
  EXPECT_EQ(*f.tool->Exec("safari_get_url", J("{}")), J(R"({"url":"http://127.0.0.1/page"})"));

  f.bridge->failWith = base::Error("safari view is not open");
  // All four calls share one argument object. Only safari_open needs the url; the others have to
  // ignore it, or a decoding error would come back in place of the bridge's message.
  for (const char* name : {"safari_close", "safari_get_url", "safari_screenshot", "safari_open"}) {
    auto got = f.tool->Exec(name, J(R"({"url":"x"})"));
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().Message(), "safari view is not open") << name;
  }
}

TEST(SafariTool, ScriptsEmbedTheSelectorAsAStringLiteral) {
  SafariFixture f;
  // Holds quotes and brackets that would end the querySelector call early if the selector were
  // pasted into the script unescaped.
  const std::string hostile = R"(a"); alert(1); (")";
  ASSERT_TRUE(f.tool->Exec("safari_hover", base::Json{{"selector", hostile}}));
  ASSERT_TRUE(f.tool->Exec("safari_set_checked", base::Json{{"selector", "#c"}, {"checked", false}}));
  // One snapshot, in call order: index 0 is the hover script, index 1 the set-checked script.
  auto sent = f.bridge->sent();
  ASSERT_EQ(sent.size(), 2u);
  for (const Sent& s : sent) {
    EXPECT_EQ(s.op, "Evaluate");
    EXPECT_EQ(s.params["world"], "page");
    EXPECT_EQ(s.params["await"], true);
  }
  const std::string hover = sent[0].params["expression"];
  // Each quote in the selector must appear as \" so that the whole text stays inside one string
  // literal.
  EXPECT_NE(hover.find(R"(document.querySelector("a\"); alert(1); (\""))"), std::string::npos) << hover;
  EXPECT_NE(hover.find("mouseenter"), std::string::npos);
  const std::string check = sent[1].params["expression"];
  EXPECT_NE(check.find(R"(document.querySelector("#c"))"), std::string::npos) << check;
  // The boolean argument ends up in the script as a JavaScript literal.
  EXPECT_NE(check.find("el.checked = false;"), std::string::npos) << check;
}

TEST(SafariTool, BadArgumentsFailBeforeAnythingIsSent) {
  // Covers a missing required field, an object where a boolean belongs, a header value that is a
  // number, headers given as a string, and params given as an array.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"safari_fill", R"({"selector":"#q"})"},
      {"safari_open", "{}"},
      {"safari_set_checked", R"({"selector":"#q","checked":{}})"},
      {"safari_set_extra_http_headers", R"({"headers":{"X":1}})"},
      {"safari_set_extra_http_headers", R"({"headers":"x"})"},
      {"safari_call", R"({"method":"M","params":[1]})"},
  };
  for (const auto& [name, args] : cases) {
    SafariFixture f;
    auto got = f.tool->Exec(name, J(args));
    EXPECT_FALSE(got) << name << " " << args;
    EXPECT_TRUE(f.bridge->sent().empty()) << name << " " << args;
  }
  SafariFixture f;
  auto got = f.tool->Exec("safari_fill", J(R"({"selector":"#q"})"));
  ASSERT_FALSE(got);
  // The message has to name the missing field, so the caller can tell which argument to add.
  EXPECT_NE(got.error().Message().find("value"), std::string::npos) << got.error().Message();
}

TEST(SafariTool, WithoutContextOrBridgeEveryNameFailsTheSameWay) {
  auto noContext = New(nullptr);
  auto noBridge = New(context::NewContext());
  std::vector<std::string> names;
  // Definitions() has to work with a null context, since the names are taken from the tool set
  // that has none.
  for (const auto& d : noContext->Definitions()) names.push_back(d.name);
  // An unknown name must give the same error as a real one here, because the bridge is looked up
  // before the name.
  names.push_back("safari_nonexistent");
  for (const auto& name : names) {
    auto a = noContext->Exec(name, J("{}"));
    ASSERT_FALSE(a) << name;
    EXPECT_EQ(a.error().Message(), "safari tools require an app context") << name;
    auto b = noBridge->Exec(name, J("{}"));
    ASSERT_FALSE(b) << name;
    EXPECT_EQ(b.error().Message(), "safari tools are only available in desktop sessions with an active safari bridge")
        << name;
  }
  // With a bridge in place the name is reached, and only now does an unknown one get its own
  // message.
  SafariFixture f;
  auto unknown = f.tool->Exec("safari_nonexistent", J("{}"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown tool: safari_nonexistent");
  EXPECT_FALSE(f.tool->Has("safari_nonexistent"));
  // Names match by exact case.
  EXPECT_FALSE(f.tool->Has("SAFARI_OPEN"));
}

TEST(SafariTool, StrictSchemasRequireEveryPropertyAndTypeOptionalsAsNullable) {
  SafariFixture f;
  auto defs = f.tool->Definitions();
  ASSERT_EQ(defs.size(), 43u);
  for (const auto& d : defs) {
    EXPECT_TRUE(f.tool->Has(d.name));
    const auto& p = d.parameters;
    EXPECT_EQ(p["type"], "object") << d.name;
    EXPECT_EQ(p["additionalProperties"], false) << d.name;
    // These two take an object whose keys the caller chooses. They are not strict, yet must still
    // refuse unknown top-level arguments like the rest.
    const bool loose = d.name == "safari_set_extra_http_headers" || d.name == "safari_call";
    ASSERT_TRUE(d.strict.has_value());
    EXPECT_EQ(*d.strict, !loose) << d.name;
    // In a strict schema even optional arguments are listed as required; a caller leaves one out
    // by passing null.
    if (!loose) EXPECT_EQ(p["required"].size(), p["properties"].size()) << d.name;
  }
  EXPECT_EQ(defs.front().name, "safari_open");
  EXPECT_EQ(defs.back().name, "safari_call");
  // The position is fixed by the order of the definitions, so adding one ahead of it shifts this
  // index.
  const auto wait = defs[13];
  EXPECT_EQ(wait.name, "safari_wait_for_selector");
  EXPECT_EQ(wait.parameters["properties"]["timeout"], J(R"({"type":["integer","null"],"description":"Timeout in milliseconds. Defaults to 10000."})"));
  const auto call = defs.back();
  // Being loose, safari_call marks params as optional by leaving it out of "required", so its type
  // stays a plain object without null.
  EXPECT_EQ(call.parameters["required"], J(R"(["method"])"));
  EXPECT_EQ(call.parameters["properties"]["params"]["type"], "object");
}

}  // namespace
}  // namespace vorlan::tools::safari
