// The page in a real browser: Debian's chromium, headless, one for the suite,
// with every host but 127.0.0.1 unresolvable. A loopback server stands in for
// both CDNs: it serves the pinned Babel and Tailwind builds from .deps/npm and
// two tiny ES modules in place of react and react-dom/client.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/gostr.h"
#include "base/json.h"
#include "browseruse/browser_session.h"
#include "browseruse/chromium_fixture.h"
#include "testing/http_server.h"
#include "tools/artifact/artifact.h"

namespace vorlan::tools::artifact {
namespace {

namespace fs = std::filesystem;
using vorlan::testing::HttpServer;
using vorlan::testing::Reply;

// createElement moves its extra arguments into props.children as React does: one child is stored
// bare, several as an array, and with none the key stays unset. So createElement("p", null, "a")
// gives {type: "p", props: {children: "a"}}, the shape toNode below reads.
constexpr const char* kFakeReact = R"js(
export const Fragment = Symbol.for("fake.fragment");
export function createElement(type, props, ...children) {
  const p = Object.assign({}, props || {});
  if (children.length) p.children = children.length === 1 ? children[0] : children;
  return { type, props: p };
}
export default { createElement, Fragment };
)js";

// Here the children arrive inside props already, so nothing has to be moved. Symbol.for returns
// the same symbol for the same key in any module, so this Fragment equals the one from the fake
// react.
constexpr const char* kFakeJSXRuntime = R"js(
export const Fragment = Symbol.for("fake.fragment");
export function jsx(type, props) { return { type, props: props || {} }; }
export const jsxs = jsx;
)js";

// toNode renders once, without state, hooks or events. A function type is called with its props
// and its result rendered in turn, and a symbol type becomes a document fragment. Only string
// props become attributes, so handlers and numbers are dropped. replaceChildren changes the
// container's child list, which is the mutation render() waits for.
constexpr const char* kFakeReactDOM = R"js(
function toNode(el) {
  if (el === null || el === undefined || typeof el === "boolean") return document.createTextNode("");
  if (typeof el === "string" || typeof el === "number") return document.createTextNode(String(el));
  if (Array.isArray(el)) {
    const f = document.createDocumentFragment();
    for (const c of el) f.append(toNode(c));
    return f;
  }
  if (typeof el.type === "function") return toNode(el.type(el.props || {}));
  const props = el.props || {};
  const node = typeof el.type === "symbol" ? document.createDocumentFragment() : document.createElement(el.type);
  for (const [k, v] of Object.entries(props)) {
    if (k !== "children" && typeof v === "string") node.setAttribute(k === "className" ? "class" : k, v);
  }
  if (props.children !== undefined) node.append(toNode(props.children));
  return node;
}
export function createRoot(container) {
  return { render(el) { container.replaceChildren(toNode(el)); } };
}
)js";

// A file that cannot be opened gives an empty string and no error; SetUp turns that into a failure
// by checking for empty().
std::string readFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The message of the page's failure card, or nullopt when no card is shown.
// (The boot script's own text holds the card's heading too, so the rendered
// card is found by its marker attribute.)
std::optional<std::string> failureCard(const std::string& dom) {
  size_t at = dom.find("data-artifact-error=\"\"");
  if (at == std::string::npos) return std::nullopt;
  size_t heading = dom.find(">Artifact failed to render</h2>", at);
  size_t pre = dom.find("<pre", at);
  if (heading == std::string::npos || pre == std::string::npos) return std::nullopt;
  // The tag may carry attributes, so the message starts after the next '>': <pre
  // class="x">boom</pre> gives boom. The text is returned as serialized, with characters such as <
  // still written as entities.
  size_t open = dom.find('>', pre);
  size_t close = dom.find("</pre>", open);
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  return dom.substr(open + 1, close - open - 1);
}

// Module scripts are fetched with CORS and need a JavaScript content type. The page comes from a
// file: URL, which shares no origin with the loopback server, so without the allow-origin header
// the browser would refuse the modules.
Reply script(std::string body) {
  return Reply::Text(200, std::move(body))
      .WithHeader("Content-Type", "text/javascript; charset=utf-8")
      .WithHeader("Access-Control-Allow-Origin", "*");
}

// The suite shares one browser process, while each test has its own session, server and directory.
// A test that wants the scripts calls serveCDN first and then passes cdn_.url() in its
// PageOptions.
class ArtifactBrowserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // ~NOTFOUND makes a lookup fail at once, so the results do not depend on whether the machine
    // is online.
    browser_ = new browseruse::testfixture::Chromium(
        {"--disable-extensions", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"});
  }
  static void TearDownTestSuite() {
    delete browser_;
    browser_ = nullptr;
  }
  void SetUp() override {
    VORLAN_REQUIRE_CHROMIUM(*browser_);
    session_ = browseruse::NewBrowserSession(browser_->wsURL());
    auto connected = session_->Connect(base::Context::Background());
    // A fatal failure in SetUp keeps the test body from running, but TearDown still runs.
    ASSERT_TRUE(connected.has_value()) << connected.error().Message();
    babel_ = readFileText(std::string(VORLAN_NPM_MODULES_DIR) + "/@babel/standalone/babel.min.js");
    tailwind_ = readFileText(std::string(VORLAN_NPM_MODULES_DIR) + "/@tailwindcss/browser/dist/index.global.js");
    ASSERT_FALSE(babel_.empty()) << "run scripts/setup-npm";
    ASSERT_FALSE(tailwind_.empty()) << "run scripts/setup-npm";
    // The process id and the test's name keep parallel runs apart; remove_all clears what an
    // earlier process with the same id may have left.
    dir_ = fs::temp_directory_path() /
           ("vorlan-artifact-page-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    session_.reset();
    fs::remove_all(dir_);
  }

  // Babel is a parameter so that a test can serve altered bytes under the same path. The paths
  // must match the addresses BuildArtifactHTML writes into the page, or the server has no route
  // for them.
  void serveCDN(const std::string& babel) {
    ASSERT_TRUE(cdn_.Start());
    cdn_.Route("GET", "/@babel/standalone@7.28.4/babel.min.js").Always(script(babel));
    cdn_.Route("GET", "/@tailwindcss/browser@4.3.5/dist/index.global.js").Always(script(tailwind_));
    cdn_.Route("GET", "/react@19.2.0").Always(script(kFakeReact));
    cdn_.Route("GET", "/react@19.2.0/jsx-runtime").Always(script(kFakeJSXRuntime));
    cdn_.Route("GET", "/react-dom@19.2.0/client").Always(script(kFakeReactDOM));
  }

  // The DOM once the page's boot has filled #root (with the component or
  // the failure card), read in a tab of its own that is closed afterwards.
  // The page tells when: a mutation of #root settles the wait inside it.
  std::string render(const std::string& filename, const std::string& code, const PageOptions& page) {
    // The counter gives each page of a test its own file and so its own URL, which keeps a second
    // render from being taken for the first.
    const fs::path file = dir_ / ("page-" + std::to_string(++pages_) + ".html");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a tab opens it.
    std::ofstream(file) << BuildArtifactHTML(filename, "Test", "", code, page);
    const std::string url = base::FileURL(file.string());
    const auto ctx = base::Context::Background();
    // Opened at the page: a navigation would need the tab's session first,
    // whose attach waits a loaded machine can outlast.
    auto tab = session_->NewPage(ctx, url);
    // ASSERT macros cannot be used in a function that returns a value, hence the EXPECT followed
    // by a return.
    EXPECT_TRUE(tab.has_value()) << tab.error().Message();
    if (!tab) return "";
    // The script below needs the page's own document: in one without #root, getElementById gives
    // null and reading childNodes throws.
    EXPECT_TRUE(browseruse::testfixture::WaitForDocumentAt(*tab, url)) << browser_->Output();
    auto [waitCtx, cancel] = base::WithTimeout(ctx, browseruse::testfixture::kChromiumStartLimit);
    // done() is tried once before observing, since the boot may have filled #root already and no
    // further mutation would come. Its comma expression resolves the promise and yields true,
    // which skips the observer. The HTML is taken inside the page at that same moment.
    auto dom = tab->Evaluate(waitCtx,
                             "new Promise((resolve) => {"
                             "  const root = document.getElementById('root');"
                             "  const done = () => root.childNodes.length > 0 &&"
                             "      (resolve(document.documentElement.outerHTML), true);"
                             "  if (!done()) new MutationObserver(done).observe(root, {childList: true});"
                             "})");
    cancel();
    (void)session_->ClosePage(ctx, tab->TargetID());
    EXPECT_TRUE(dom.has_value()) << "the page never filled #root: " << dom.error().Message();
    // The EXPECT above has already failed the test by then; the empty string only lets the caller
    // carry on.
    return dom.value_or("");
  }

  static browseruse::testfixture::Chromium* browser_;
  std::unique_ptr<browseruse::BrowserSession> session_;
  int pages_ = 0;
  std::string babel_, tailwind_;
  fs::path dir_;
  HttpServer cdn_;
};
browseruse::testfixture::Chromium* ArtifactBrowserTest::browser_ = nullptr;

// Without a CDN, Babel never loads, and the card shows the browser's own error for an undefined
// name. The last check searches the whole DOM, so it also relies on the page not holding the
// source as literal markup.
TEST_F(ArtifactBrowserTest, OfflineThePageShowsTheFailureCard) {
  const std::string dom = render("a.jsx", "export default function A() { return <p>unreachable</p>; }", PageOptions{});
  auto card = failureCard(dom);
  ASSERT_TRUE(card.has_value()) << dom.substr(0, 2000);
  EXPECT_EQ(*card, "Babel is not defined");
  EXPECT_EQ(dom.find("<p>unreachable</p>"), std::string::npos);
}

TEST_F(ArtifactBrowserTest, WithTheLoopbackCDNTheComponentRenders) {
  serveCDN(babel_);
  const PageOptions page{cdn_.url(), cdn_.url()};
  // The heading has three children, the name among them, which become neighbouring text nodes.
  // They serialize without a break, so the sentence can be searched for as one string.
  const std::string jsx = render(
      "hello.jsx",
      "const items = ['a', 'b'];\nexport default function Hello({ name = 'loopback' }) {\n"
      "  return <main className=\"p-4\"><h1>Hello from the {name} artifact</h1>{items.map((i) => <span>{i}</span>)}</main>;\n}\n",
      page);
  EXPECT_NE(jsx.find("Hello from the loopback artifact"), std::string::npos) << jsx.substr(0, 3000);
  EXPECT_EQ(failureCard(jsx), std::nullopt);

  // The type, the annotations and the template string must all be processed before "typed 3" can
  // appear; the source itself never holds that text.
  const std::string tsx = render("typed.tsx",
                                 "type Props = { count?: number };\n"
                                 "export default function Typed({ count = 3 }: Props) {\n"
                                 "  const label: string = `typed ${count}`;\n  return <p>{label}</p>;\n}\n",
                                 page);
  EXPECT_NE(tsx.find("<p>typed 3</p>"), std::string::npos) << tsx.substr(0, 3000);

  // The source has the words "export default" in a comment, so a text search would accept it. Only
  // a look at the module's real exports finds the default missing.
  const std::string noDefault = render("plain.jsx", "export const x = 1; // export default is missing", page);
  EXPECT_EQ(failureCard(noDefault), std::optional<std::string>("Artifact must default export a React component."))
      << noDefault.substr(0, 3000);
}

// The served script is still valid JavaScript that would define Babel; only its bytes differ. The
// card therefore shows that the browser did not run it.
TEST_F(ArtifactBrowserTest, ATamperedClassicScriptIsRefused) {
  serveCDN(babel_ + "\n;window.__tampered = true;\n");
  const std::string dom = render("hello.jsx", "export default function H() { return <p>should not render</p>; }",
                                 PageOptions{cdn_.url(), cdn_.url()});
  EXPECT_EQ(failureCard(dom), std::optional<std::string>("Babel is not defined")) << dom.substr(0, 3000);
  EXPECT_EQ(dom.find("<p>should not render</p>"), std::string::npos);
  bool fetched = false;
  // The recorded request tells this case from the offline one: the script was asked for, and Babel
  // is still undefined.
  for (const auto& r : cdn_.Requests()) fetched = fetched || r.path == "/@babel/standalone@7.28.4/babel.min.js";
  EXPECT_TRUE(fetched);
}

}  // namespace
}  // namespace vorlan::tools::artifact
