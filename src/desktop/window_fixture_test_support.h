// The desktop window tests' fixture: the application and its shell in this
// process, one main window over a chosen asset handler, and helpers that spin
// GTK's main loop until a condition holds or a script in the page settles.
#pragma once

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/gostr.h"
#include "base/json.h"
#include "desktop/app/app.h"
#include "desktop/app/bindings.h"
#include "desktop/app/envelope.h"
#include "desktop/shell/gtk_shell.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace vorlan::desktop::testsupport {

namespace fs = std::filesystem;

inline bool SpinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = vorlan::testing::kHangLimit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Runs an async function body in the view and returns its result as JSON
// text (the body's promise is awaited). The answer's record is shared with
// the callback: a call that outlives its wait (the page went away, the limit
// passed) is answered later, even in another test, into a record that is
// still there.
inline std::string EvalAsync(WebKitWebView* view, const std::string& body,
                      std::chrono::milliseconds limit = vorlan::testing::kHangLimit) {
  struct Out {
    bool done = false;
    std::string text;
  };
  auto out = std::make_shared<Out>();
  std::string wrapped = "return Promise.resolve((async () => {" + body + "})()).then((v) => JSON.stringify(v));";
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), static_cast<gssize>(wrapped.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::shared_ptr<Out>> held(static_cast<std::shared_ptr<Out>*>(data));
        Out& o = **held;
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (v != nullptr) {
          char* s = jsc_value_to_string(v);
          o.text = s ? s : "";
          g_free(s);
          g_object_unref(v);
        } else {
          o.text = std::string("error: ") + (err ? err->message : "?");
          if (err) g_error_free(err);
        }
        o.done = true;
      },
      new std::shared_ptr<Out>(out));
  EXPECT_TRUE(SpinUntil([&] { return out->done; }, limit)) << body;
  return out->text;
}

inline bool Loaded(WebKitWebView* view) { return !webkit_web_view_is_loading(view); }

// The front end has loaded and drawn its first screen.
inline bool FrontEndReady(WebKitWebView* view) {
  return view && Loaded(view) && EvalAsync(view, "return document.body.dataset.ready || null;") == "\"true\"";
}

// Opens the folder as the project (added and made active through the
// page's routes) and loads the page afresh, as a user choosing it does; true
// once the new page is ready.
inline bool ChooseProject(WebKitWebView* view, const std::string& folder) {
  if (EvalAsync(view, R"(
      const post = (name, body) => fetch("/api/" + name, {method: "POST", body: JSON.stringify(body || {})}).then((r) => r.json());
      const ws = await post("AddWorkspace", {path: )" + base::GoQuote(folder) + R"(});
      await post("SetActiveWorkspace", {workspaceID: ws.id});
      window.__before = true;
      setTimeout(() => location.reload(), 0);
      return "set";)") != "\"set\"")
    return false;
  // The page loaded afresh: the old page's mark is gone.
  return SpinUntil(
      [&] {
        return Loaded(view) &&
               EvalAsync(view, "return (window.__before === undefined && document.body.dataset.ready) || null;") ==
                   "\"true\"";
      },
      std::chrono::seconds(60));
}

// Script text for EvalAsync bodies: `until(f, what)` waits in the page for f
// to answer something true, polling each animation frame.
constexpr const char* kPageUntil = R"(
  const until = (f, what) => new Promise((ok, fail) => {
    const end = Date.now() + 120000;
    const step = () => { const v = f(); if (v) ok(v); else if (Date.now() > end) fail(new Error("waited for " + what));
                         else requestAnimationFrame(step); };
    step();
  });
)";

// The whole screen, kept under the build folder for a reviewer.
inline void ScreenShot(const std::string& name) {
  fs::create_directories(VORLAN_TEST_ARTIFACTS);
  const std::string path = std::string(VORLAN_TEST_ARTIFACTS) + "/" + name;
  EXPECT_EQ(std::system(("import -window root '" + path + "'").c_str()), 0) << path;
}

// Waits in the page until it has drawn all that it was asked to (nothing
// outstanding on its root: frontend/src/state/pending.ts).
inline bool PageSettled(WebKitWebView* view) {
  return EvalAsync(view, std::string(kPageUntil) + R"(
      await until(() => document.documentElement.dataset.renders && !document.documentElement.dataset.pending, "the page to settle");
      return 1;)") == "1";
}

// Sizes window until the page in view is width by height (the window's
// own frame, if any, taken into account).
inline bool SizePage(GtkWindow* window, WebKitWebView* view, int width, int height) {
  for (int tries = 0; tries < 5; ++tries) {
    auto got = base::ParseJSON(EvalAsync(view, "return [innerWidth, innerHeight];"));
    if (!got || !got->is_array() || got->size() != 2) return false;
    const int w = (*got)[0].get<int>(), h = (*got)[1].get<int>();
    if (w == width && h == height) return true;
    int ww = 0, wh = 0;
    gtk_window_get_size(window, &ww, &wh);
    gtk_window_resize(window, ww + width - w, wh + height - h);
    const std::string was = got->dump();
    SpinUntil([&] { return EvalAsync(view, "return [innerWidth, innerHeight];") != was; }, std::chrono::seconds(10));
  }
  return false;
}

// What the front end's layout check (src/frontend/testdata/layout_check.js,
// which the chromium scenarios run on every state they save) finds wrong with
// the page as this window draws it: one sentence per problem.
inline std::vector<std::string> LayoutProblems(WebKitWebView* view) {
  std::ifstream in(VORLAN_LAYOUT_CHECK);
  const std::string check((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(check.empty()) << VORLAN_LAYOUT_CHECK;
  const std::string text = EvalAsync(view, "return (" + check + "\n)({});");
  auto got = base::ParseJSON(text);
  EXPECT_TRUE(got && got->is_array()) << text;
  std::vector<std::string> problems;
  if (got && got->is_array()) {
    for (const auto& p : *got) problems.push_back(p.is_string() ? p.get<std::string>() : p.dump());
  }
  return problems;
}

// No layout problem in the state the page is in, once settled; when window
// is given, the page is sized to 1024x720 first, the size it is checked at
// (a dialog keeps its own size).
inline void ExpectTidyLayout(GtkWindow* window, WebKitWebView* view, const std::string& state) {
  if (window) EXPECT_TRUE(SizePage(window, view, 1024, 720)) << state;
  EXPECT_TRUE(PageSettled(view)) << state;
  const auto problems = LayoutProblems(view);
  std::string list;
  for (const auto& p : problems) list += "\n  " + p;
  EXPECT_TRUE(problems.empty()) << state << ": " << problems.size() << " layout problems" << list;
}

// A shot of a state with the layout check beside it.
inline void CheckedShot(GtkWindow* window, WebKitWebView* view, const std::string& name) {
  ExpectTidyLayout(window, view, name);
  ScreenShot(name);
}

class WindowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(base_ / "home");
    fs::create_directories(base_ / "work");
    ::setenv("VORLAN_DESKTOP_DATA_DIR", (base_ / "data").c_str(), 1);
    ::setenv("HOME", (base_ / "home").c_str(), 1);
    ::setenv("SHELL", "/bin/true", 1);
    fs::current_path(base_ / "work");
    // Past the first start's welcome, which would cover the main window.
    fs::create_directories(base_ / "data");
    std::ofstream(base_ / "data" / "settings.json") << R"({"version": 1, "settings": {"onboarding_completed": true}})";
  }
  void TearDown() override {
    // Requests still being served use the bindings and the app.
    if (shell_) EXPECT_TRUE(shell_->WaitForRequests(std::chrono::seconds(5)));
    window_.reset();
    shell_.reset();
  }

  // The shell with the application's middleware in front of assets.
  void Start(std::vector<app::AppOption> options, shell::Handler assets) {
    app_ = app::NewApp(options);
    app_->testRoutes["/api/Count"] = [this](const shell::Request&, shell::Response& w) {
      counted_.fetch_add(1);
      app::writeJSON(w, base::OrderedJson{{"counted", true}});
    };
    app_->testRoutes["/api/Echo"] = [](const shell::Request& req, shell::Response& w) {
      std::string type;
      for (const auto& [k, v] : req.headers) {
        if (base::ToLowerASCII(k) == "content-type") type = v;
      }
      app::writeJSON(w, base::OrderedJson{{"type", type}, {"body", req.body}});
    };
    app_->testRoutes["/api/TranscribePromptAudio"] = [this](const shell::Request& req, shell::Response& w) {
      app_->Voice().TranscribePromptAudio(req, w);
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
    opts.file_dialog_shown = fileDialogShown_;
    auto created = shell::AppShell::Create(std::move(opts));
    ASSERT_TRUE(created.has_value()) << created.error().Message();
    shell_ = *created;
    shell::WindowOptions wo;
    wo.name = "main";
    wo.title = "Vorlan Test";
    wo.width = 800;
    wo.height = 600;
    wo.file_drop = fileDrop_;
    window_ = shell_->NewWindow(wo);
    window_->Show();
    app_->AttachWindowRuntime(shell_, window_);
  }
  // A signed-in home and a git repository at work/repo holding one file,
  // committed: the folder a scripted run works in; empty when git failed.
  fs::path SignedInRepo(const std::string& token, const std::string& file, const std::string& text) {
    fs::create_directories(base_ / "home" / ".vorlan");
    std::ofstream(base_ / "home" / ".vorlan" / "auth.json") << R"({"token": ")" << token << R"("})";
    const fs::path repo = base_ / "work" / "repo";
    fs::create_directories(repo);
    std::ofstream(repo / file) << text;
    const std::string git = "git -C '" + repo.string() + "' -c user.name=t -c user.email=t@t ";
    if (std::system((git + "init -q -b main && " + git + "add -A && " + git + "commit -qm init").c_str()) != 0) {
      return {};
    }
    return repo;
  }
  // The window sized to width x height and its page ready at that size.
  bool ReadyAt(int width, int height) {
    gtk_window_resize(GTK_WINDOW(window_->NativeWindow()), width, height);
    return SpinUntil([&] {
      return Loaded(View()) && EvalAsync(View(), "return (document.body.dataset.ready === \"true\" && window.innerWidth === " +
                                                     std::to_string(width) + ") || null;") == "true";
    }, std::chrono::seconds(60));
  }
  // The folder added as a project and made the active one, as the picker
  // would, and the page loaded afresh over that state.
  bool OpenProject(const fs::path& repo) {
    const std::string set = EvalAsync(View(), R"(
      const post = (name, body) => fetch("/api/" + name, {method: "POST", body: JSON.stringify(body || {})}).then((r) => r.json());
      const ws = await post("AddWorkspace", {path: )" + base::GoQuote(repo.string()) + R"(});
      await post("SetActiveWorkspace", {workspaceID: ws.id});
      window.__before = true;
      setTimeout(() => location.reload(), 0);
      return "set";)");
    if (set != "\"set\"") return false;
    return SpinUntil([&] {
      return Loaded(View()) && EvalAsync(View(), "return (window.__before === undefined && document.body.dataset.ready === \"true\") || null;") == "true";
    }, std::chrono::seconds(60));
  }
  WebKitWebView* View() { return WEBKIT_WEB_VIEW(window_->NativeWebView()); }
  GtkWindow* Window() { return GTK_WINDOW(window_->NativeWindow()); }

  vorlan::testing::TempDir tmp_{"window"};
  const fs::path base_ = tmp_.Path();
  std::unique_ptr<app::App> app_;
  std::map<std::string, app::BoundOperation> bindings_;
  std::shared_ptr<shell::AppShell> shell_;
  std::shared_ptr<shell::ShellWindow> window_;
  std::atomic<int> counted_{0};
  std::atomic<bool> reported_{false};
  base::Json report_;
  // Set before Start: the main window takes file drops; the file dialogs'
  // hook.
  bool fileDrop_ = false;
  std::function<void(void*)> fileDialogShown_;
};

}  // namespace vorlan::desktop::testsupport
