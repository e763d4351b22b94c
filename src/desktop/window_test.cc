// The window shell with the application object in a real WebKitGTK window
// (under Xvfb: the package is declared GUI).
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "desktop/app/bindings.h"
#include "desktop/app/envelope.h"
#include "desktop/program.h"
#include "desktop/shell/assets.h"
#include "desktop/shell/gtk_shell.h"
#include "testing/http_server.h"

namespace vorlan::desktop {
const shell::Bundle& FrontendBundle();
const shell::Bundle& IconBundle();
namespace {

namespace fs = std::filesystem;

// The test page: Bootstrap through the bridge and through fetch, the call
// results heard through vorlan.on, everything reported by a bound call.
constexpr std::string_view kBootstrapPage = R"HTML(<!doctype html><html><body><script>
const heard = [];
vorlan.on("shell:call-result", (p) => heard.push({id: p.call_id, error: "error" in p}));
Promise.all([
  vorlan.call("Bootstrap"),
  fetch("/api/Bootstrap", {method: "POST"}).then((r) => r.json().then((j) => ({status: r.status, body: j}))),
]).then(([bridged, fetched]) => new Promise((ok) => setTimeout(() => ok([bridged, fetched]), 200)))
  .then(([bridged, fetched]) => vorlan.call("Report", {bridged, fetched, heard}))
  .catch((e) => vorlan.call("Report", {failed: String(e)}));
</script></body></html>)HTML";

constexpr std::string_view kPlainPage = "<!doctype html><html><body>plain</body></html>";

bool SpinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Runs an async function body in the view and returns its result as JSON
// text (the body's promise is awaited).
std::string EvalAsync(WebKitWebView* view, const std::string& body) {
  struct Out {
    bool done = false;
    std::string text;
  } out;
  std::string wrapped = "return Promise.resolve((async () => {" + body + "})()).then((v) => JSON.stringify(v));";
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), static_cast<gssize>(wrapped.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* o = static_cast<Out*>(data);
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (v != nullptr) {
          char* s = jsc_value_to_string(v);
          o->text = s ? s : "";
          g_free(s);
          g_object_unref(v);
        } else {
          o->text = std::string("error: ") + (err ? err->message : "?");
          if (err) g_error_free(err);
        }
        o->done = true;
      },
      &out);
  EXPECT_TRUE(SpinUntil([&] { return out.done; })) << body;
  return out.text;
}

bool Loaded(WebKitWebView* view) { return !webkit_web_view_is_loading(view); }

class WindowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorlan_window_XXXXXX";
    base_ = ::mkdtemp(tmpl);
    fs::create_directories(base_ / "home");
    fs::create_directories(base_ / "work");
    ::setenv("VORLAN_DESKTOP_DATA_DIR", (base_ / "data").c_str(), 1);
    ::setenv("HOME", (base_ / "home").c_str(), 1);
    ::setenv("SHELL", "/bin/true", 1);
    fs::current_path(base_ / "work");
  }
  void TearDown() override {
    // Requests still being served use the bindings and the app.
    if (shell_) EXPECT_TRUE(shell_->WaitForRequests(std::chrono::seconds(5)));
    window_.reset();
    shell_.reset();
    fs::remove_all(base_);
  }

  // The shell with the application's middleware in front of assets.
  void Start(std::vector<app::AppOption> options, shell::Handler assets) {
    app_ = app::NewApp(options);
    app_->testRoutes["/api/Count"] = [this](const shell::Request&, shell::Response& w) {
      counted_.fetch_add(1);
      app::writeJSON(w, base::OrderedJson{{"counted", true}});
    };
    bindings_ = app::serviceBindings(*app_);
    shell::AppShellOptions opts;
    opts.name = "Vorlan";
    opts.api_token = app_->apiToken;
    opts.assets = app::APIBridgeMiddleware(*app_, std::move(assets));
    opts.call = [this](const std::string& name, const base::Json& args) -> base::Result<base::OrderedJson> {
      if (name == "Report") {
        report_ = args.empty() ? base::Json() : args[0];
        reported_ = true;
        return base::OrderedJson(nullptr);
      }
      return app::callBound(bindings_, name, args);
    };
    auto created = shell::AppShell::Create(std::move(opts));
    ASSERT_TRUE(created.has_value()) << created.error().Message();
    shell_ = *created;
    shell::WindowOptions wo;
    wo.name = "main";
    wo.title = "Vorlan Test";
    wo.width = 800;
    wo.height = 600;
    window_ = shell_->NewWindow(wo);
    window_->Show();
    app_->AttachWindowRuntime(shell_, window_);
  }
  WebKitWebView* View() { return WEBKIT_WEB_VIEW(window_->NativeWebView()); }

  fs::path base_;
  std::unique_ptr<app::App> app_;
  std::map<std::string, app::BoundOperation> bindings_;
  std::shared_ptr<shell::AppShell> shell_;
  std::shared_ptr<shell::ShellWindow> window_;
  std::atomic<int> counted_{0};
  std::atomic<bool> reported_{false};
  base::Json report_;
};

shell::Handler PageServer(std::string_view page) {
  return [page](const shell::Request& req, shell::Response& resp) {
    if (req.path != "/") {
      resp.status = 404;
      resp.body = "404 page not found\n";
      return;
    }
    resp.headers["Content-Type"] = "text/html; charset=utf-8";
    resp.body = std::string(page);
  };
}

TEST_F(WindowFixture, PageBootstrapsThroughTheBridgeAndThroughFetch) {
  Start({app::WithStartupModel("  m1 ")}, PageServer(kBootstrapPage));
  ASSERT_TRUE(SpinUntil([&] { return reported_.load(); }));
  ASSERT_FALSE(report_.contains("failed")) << report_.dump();
  const base::Json& bridged = report_["bridged"];
  EXPECT_EQ(bridged["settings"]["model"], "m1");
  EXPECT_EQ(bridged["threads"], base::Json::array());
  EXPECT_EQ(bridged["state"]["working_dir"], (base_ / "work").string());
  EXPECT_EQ(report_["fetched"]["status"], 200);
  EXPECT_EQ(report_["fetched"]["body"]["settings"]["model"], "m1");
  EXPECT_EQ(report_["fetched"]["body"]["threads"], base::Json::array());
  // Each Bootstrap emitted its call result (and State, which it reads).
  int bootstraps = 0;
  for (const auto& h : report_["heard"]) {
    if (h["id"] == "Bootstrap") ++bootstraps;
    EXPECT_FALSE(h["error"].get<bool>());
  }
  EXPECT_EQ(bootstraps, 2);
}

// The token and the view decide, in a real window; the counting route never
// runs for a refused request.
TEST_F(WindowFixture, RequestsWithoutTheTokenOrFromAnotherViewAreRefused) {
  Start({}, PageServer(kPlainPage));
  ASSERT_TRUE(SpinUntil([&] { return Loaded(View()); }));
  EXPECT_EQ(EvalAsync(View(), R"(const r = await fetch("/api/Count", {method: "GET"});
                                 return [r.status, await r.json()];)"),
            R"([403,{"error":"forbidden"}])");
  // No token: an image, a beacon (WebKit may refuse beacons to our scheme
  // outright), and a POST from an iframe, whose fetch the bridge does not
  // patch.
  EXPECT_EQ(EvalAsync(View(), R"(await new Promise((ok) => { const i = new Image(); i.onload = i.onerror = ok;
                         i.src = "/api/Count"; });
                       try { navigator.sendBeacon("/api/Count", "{}"); } catch (e) {}
                       const f = document.createElement("iframe"); document.body.appendChild(f);
                       const r = await f.contentWindow.fetch("/api/Count", {method: "POST", body: "{}"});
                       return [r.status, await r.json()];)"),
            R"([403,{"error":"forbidden"}])");
  // A token of another length and a wrong one of the right length.
  EXPECT_EQ(EvalAsync(View(), R"(const f = document.querySelector("iframe").contentWindow;
     const a = await f.fetch("/api/Count", {method: "POST", headers: {"X-Vorlan-Token": "short"}});
     const b = await f.fetch("/api/Count", {method: "POST", headers: {"X-Vorlan-Token": "0".repeat(64)}});
     return [a.status, b.status];)"),
            "[403,403]");
  // A second web view on the application's context and content manager:
  // the bridge script runs in it, yet it is not one of ours.
  GtkWidget* other = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell_->NativeWebContext(),
                                             "user-content-manager", shell_->NativeContentManager(), nullptr));
  g_object_ref_sink(other);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(other), "vorlan://app/");
  ASSERT_TRUE(SpinUntil([&] { return Loaded(WEBKIT_WEB_VIEW(other)); }));
  EXPECT_EQ(EvalAsync(WEBKIT_WEB_VIEW(other), R"(const r = await fetch("/api/Count", {method: "POST"});
     let call; try { await vorlan.call("GetAppVersion"); call = "answered"; } catch (e) { call = e.message; }
     return [typeof vorlan, r.status, await r.json(), call];)"),
            R"(["object",403,{"error":"forbidden"},"forbidden"])");
  g_object_unref(other);
  EXPECT_EQ(counted_.load(), 0);
  // The good bridged POST.
  EXPECT_EQ(EvalAsync(View(), R"(const r = await fetch("/api/Count", {method: "POST"}); return r.status;)"), "200");
  EXPECT_EQ(counted_.load(), 1);
}

// A page of another origin (a loopback server) loaded in our own view cannot
// reach the local API, not even with a no-cors POST.
TEST_F(WindowFixture, ForeignOriginPageIsRefused) {
  Start({}, PageServer(kPlainPage));
  ASSERT_TRUE(SpinUntil([&] { return Loaded(View()); }));
  testing::HttpServer server;
  ASSERT_TRUE(server.Start());
  server.Route("GET", "/").Always(
      testing::Reply::Text(200, R"(<!doctype html><body><script>
        fetch("vorlan://app/api/Count", {method: "POST", mode: "no-cors", body: "{}"})
          .then(() => { document.title = "sent"; }, () => { document.title = "blocked"; });
      </script></body>)")
          .WithHeader("Content-Type", "text/html"));
  webkit_web_view_load_uri(View(), (server.url() + "/").c_str());
  ASSERT_TRUE(SpinUntil([&] {
    const char* t = webkit_web_view_get_title(View());
    return t && (std::string_view(t) == "sent" || std::string_view(t) == "blocked");
  }));
  // Whatever WebKit made of it, no route ran.
  auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  SpinUntil([&] { return std::chrono::steady_clock::now() > settle; });
  EXPECT_EQ(counted_.load(), 0);
  // The bridge is not there on a foreign page.
  EXPECT_EQ(EvalAsync(View(), "return typeof window.vorlan;"), "\"undefined\"");
}

// The default bundle: the placeholder shows Bootstrap's answer; the shot is
// kept for a reviewer.
TEST_F(WindowFixture, PlaceholderShowsTheBootstrapAnswer) {
  Start({}, shell::AssetServer(FrontendBundle()));
  ASSERT_TRUE(SpinUntil([&] { return Loaded(View()); }));
  std::string state;
  ASSERT_TRUE(SpinUntil([&] {
    state = EvalAsync(View(), "return document.body.dataset.bootstrap || null;");
    return state != "null";
  }));
  EXPECT_EQ(state, "\"ok\"");
  EXPECT_NE(EvalAsync(View(), "return document.getElementById('status').textContent;").find("Bootstrap answered"),
            std::string::npos);
  // Let the window paint the answer before the shot.
  auto painted = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
  SpinUntil([&] { return std::chrono::steady_clock::now() > painted; });
  fs::create_directories(VORLAN_TEST_ARTIFACTS);
  std::string shot = std::string(VORLAN_TEST_ARTIFACTS) + "/main-window.png";
  EXPECT_EQ(std::system(("import -window root '" + shot + "'").c_str()), 0);
}

TEST_F(WindowFixture, AtMostOneUpdateCheckWindow) {
  Start({}, PageServer(kPlainPage));
  UpdateCheckWindow uc;
  uc.Open(*shell_, shell::WindowTheme::kSystemDefault);
  auto first = uc.Current();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Name(), "update-check");
  EXPECT_TRUE(first->IsVisible());
  uc.Open(*shell_, shell::WindowTheme::kSystemDefault);
  auto second = uc.Current();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(first->NativeWebView(), nullptr);  // the first one was closed
  auto* view = WEBKIT_WEB_VIEW(second->NativeWebView());
  ASSERT_TRUE(SpinUntil([&] { return Loaded(view); }));
  EXPECT_STREQ(webkit_web_view_get_uri(view), "vorlan://app/?update-check=true");
  // Its view is one of ours: the bridge answers there.
  EXPECT_EQ(EvalAsync(view, "return await vorlan.call('GetAppVersion');"), "\"0.0.15\"");
}

TEST(AppIcon, TheEmbeddedIconLoads) {
  shell::AppShellOptions o;
  o.name = "Vorlan";
  o.icon_png = IconBundle().at("icon.png");
  auto sh = shell::AppShell::Create(std::move(o));
  ASSERT_TRUE(sh.has_value());
  EXPECT_TRUE((*sh)->HasIcon());
}

TEST(CommandLine, ModelFlagInGoSpellings) {
  EXPECT_EQ(ParseCommandLine({"--model", "  m1 "})->model, "  m1 ");
  EXPECT_EQ(ParseCommandLine({"-model=x"})->model, "x");
  EXPECT_EQ(ParseCommandLine({})->model, "");
  EXPECT_FALSE(ParseCommandLine({"--model"}).has_value());
  auto bad = ParseCommandLine({"--nope"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("flag provided but not defined: -nope"));
}

TEST(MenuBar, TableOfTheDefaultBuildAndTheVariantsDeveloperMenu) {
  MenuActions none;
  app::appVariantMetadata def;
  auto bar = BuildMenuBar(def, none, false);
  ASSERT_EQ(bar.size(), 5u);
  EXPECT_EQ(bar[0].label, "Vorlan");
  std::vector<std::string> labels, accels;
  for (const auto& m : bar[0].submenu) labels.push_back(m.separator ? "-" : m.label + m.role);
  EXPECT_EQ(labels, (std::vector<std::string>{"About Vorlan", "Check for Updates…", "-", "services", "-",
                                              "Hide Vorlan", "-", "Quit Vorlan"}));
  EXPECT_EQ(bar[1].role, "edit");
  EXPECT_EQ(bar[2].label, "View");
  for (const auto& m : bar[2].submenu) accels.push_back(m.separator ? "-" : m.label + "=" + m.accelerator);
  EXPECT_EQ(accels, (std::vector<std::string>{"Reload=CmdOrCtrl+r", "Force Reload=CmdOrCtrl+Shift+r", "-",
                                              "Actual Size=CmdOrCtrl+0", "Zoom In=CmdOrCtrl+plus",
                                              "Zoom Out=CmdOrCtrl+-", "-", "Toggle Full Screen=Ctrl+Command+F"}));
  EXPECT_EQ(bar[3].role, "window");
  EXPECT_EQ(bar[4].label, "Help");
  EXPECT_EQ(bar[4].submenu[0].label, "Vorlan Documentation");
  auto brisk = BuildMenuBar(app::loadAppVariantMetadata(R"({"appName": "Brisk"})"), none, true);
  ASSERT_EQ(brisk.size(), 6u);
  EXPECT_EQ(brisk[5].label, "Developer");
  EXPECT_EQ(brisk[5].submenu[0].label, "Reset Onboarding State");
  EXPECT_EQ(brisk[0].submenu[7].label, "Quit Brisk");
  for (const auto& [ours, gtk] : std::vector<std::pair<const char*, const char*>>{
           {"CmdOrCtrl+q", "<Control>q"},
           {"CmdOrCtrl+Shift+r", "<Control><Shift>r"},
           {"CmdOrCtrl+plus", "<Control>plus"},
           {"CmdOrCtrl+-", "<Control>minus"},
           {"Ctrl+Command+F", "<Control><Super>f"},
           {"CmdOrCtrl+0", "<Control>0"},
           {"Hyper+x", ""}}) {
    EXPECT_EQ(shell::GtkAccelerator(ours), gtk) << ours;
  }
}

}  // namespace
}  // namespace vorlan::desktop
