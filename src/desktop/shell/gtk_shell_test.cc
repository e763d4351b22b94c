// The GTK layer on its own, in real windows under Xvfb.
#include "desktop/shell/gtk_shell.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <chrono>
#include <thread>

#include <fmt/ranges.h>

#include "desktop/shell/assets.h"

namespace vorlan::desktop::shell {
namespace {

bool SpinFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::shared_ptr<AppShell> NewShell(Handler assets = nullptr) {
  AppShellOptions o;
  o.name = "Vorlan";
  o.api_token = std::string(64, 'a');
  o.assets = std::move(assets);
  auto got = AppShell::Create(std::move(o));
  EXPECT_TRUE(got.has_value());
  return got ? *got : nullptr;
}

TEST(GtkShellWindow, ReportsMovesAndResizesWithItsBounds) {
  auto sh = NewShell();
  ASSERT_TRUE(sh);
  WindowOptions o;
  o.name = "w";
  o.title = "Geometry";
  o.width = 640;
  o.height = 480;
  o.position = std::make_pair(40, 50);
  auto w = sh->NewWindow(o);
  std::vector<std::string> seen;
  w->OnEvents({.moved = [&](int x, int y) { seen.push_back(fmt::format("moved {} {}", x, y)); },
               .resized = [&](int wd, int ht) { seen.push_back(fmt::format("resized {} {}", wd, ht)); }});
  w->Show();
  ASSERT_TRUE(SpinFor([&] { return w->Bounds().width == 640; })) << w->Bounds().width << "x" << w->Bounds().height;
  seen.clear();
  w->Move(200, 150);
  auto saw = [&](const std::string& what) { return std::find(seen.begin(), seen.end(), what) != seen.end(); };
  ASSERT_TRUE(SpinFor([&] { return saw("moved 200 150"); })) << fmt::format("{}", fmt::join(seen, "; "));
  w->Resize(700, 500);
  ASSERT_TRUE(SpinFor([&] { return w->Bounds() == Rect{200, 150, 700, 500}; }));
  EXPECT_TRUE(SpinFor([&] { return saw("resized 700 500"); })) << fmt::format("{}", fmt::join(seen, "; "));
  EXPECT_TRUE(w->IsVisible());
  w->Hide();
  EXPECT_FALSE(w->IsVisible());
  w->SetTitle("Renamed");
  w->Close();
  EXPECT_FALSE(w->IsVisible());
  EXPECT_EQ(w->NativeWebView(), nullptr);
}

TEST(GtkShellMonitors, TheXvfbScreenWithItsWorkArea) {
  auto sh = NewShell();
  ASSERT_TRUE(sh);
  auto monitors = sh->Monitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].geometry, (Rect{0, 0, 1920, 1080}));
  EXPECT_GT(monitors[0].work_area.width, 0);
  EXPECT_TRUE(monitors[0].primary);
}

TEST(GtkShellAssets, IndexTypesAndMissingFiles) {
  Bundle b = {{"index.html", "<p>hi</p>"}, {"app.js", "x()"}, {"img/logo.svg", "<svg/>"}};
  Handler h = AssetServer(b);
  struct Case {
    const char* path;
    int status;
    const char* type;
  } cases[] = {{"/", 200, "text/html; charset=utf-8"},
               {"/app.js", 200, "text/javascript; charset=utf-8"},
               {"/img/logo.svg", 200, "image/svg+xml"},
               {"/img/", 404, "text/plain; charset=utf-8"},
               {"/nope.css", 404, "text/plain; charset=utf-8"},
               {"/img/../app.js", 404, "text/plain; charset=utf-8"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request req;
    req.path = c.path;
    Response resp;
    h(req, resp);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.headers["Content-Type"], c.type);
  }
}

TEST(GtkShellEvents, ReachTheListenersOfOurViewsInOrder) {
  Bundle b = {{"index.html", "<!doctype html><body><script>window.got = [];"
                             "vorlan.on('a:b', (p) => got.push(p));</script></body>"}};
  auto sh = NewShell(AssetServer(b));
  ASSERT_TRUE(sh);
  WindowOptions o;
  o.name = "main";
  o.title = "Events";
  auto w = sh->NewWindow(o);
  w->Show();
  auto* view = WEBKIT_WEB_VIEW(w->NativeWebView());
  ASSERT_TRUE(SpinFor([&] { return !webkit_web_view_is_loading(view); }));
  sh->EmitEvent("a:b", base::OrderedJson{{"n", 1}, {"s", "<x>"}});
  sh->EmitEvent("a:b", base::OrderedJson{{"n", 2}});
  sh->EmitEvent("other", base::OrderedJson{{"n", 3}});
  std::string got;
  ASSERT_TRUE(SpinFor([&] {
    bool done = false;
    std::pair<std::string*, bool*> out(&got, &done);
    webkit_web_view_evaluate_javascript(
        view, "JSON.stringify(window.got)", -1, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          auto* out = static_cast<std::pair<std::string*, bool*>*>(data);
          if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, nullptr)) {
            char* s = jsc_value_to_string(v);
            *out->first = s ? s : "";
            g_free(s);
            g_object_unref(v);
          }
          *out->second = true;
        },
        &out);
    SpinFor([&] { return done; });
    return got == R"([{"n":1,"s":"<x>"},{"n":2}])";
  })) << got;
}

}  // namespace
}  // namespace vorlan::desktop::shell

namespace vorlan::desktop::shell {
namespace {

std::string RunQuiet(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The folder picker is GTK's own dialog here (no portal under Xvfb); the
// test types the folder into its location entry as a user would.
TEST(GtkShellDialog, FolderPickerAnswersTheFolderTheUserChose) {
  auto sh = NewShell();
  ASSERT_TRUE(sh);
  WindowOptions o;
  o.name = "main";
  o.title = "Picker parent";
  auto w = sh->NewWindow(o);
  w->Show();
  char tmpl[] = "/tmp/vorlan_pick_XXXXXX";
  std::string base = ::mkdtemp(tmpl);
  std::string chosen = base + "/chosen";
  std::filesystem::create_directories(chosen);
  std::thread user([&] {
    std::string wid;
    for (int i = 0; i < 100 && wid.empty(); ++i) {
      wid = RunQuiet("xdotool search --onlyvisible --name '^Pick a folder$' 2>/dev/null | head -1");
      if (wid.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    while (!wid.empty() && (wid.back() == '\n')) wid.pop_back();
    if (wid.empty()) return;
    RunQuiet("xdotool windowfocus " + wid + "; sleep 0.3; xdotool key ctrl+l; sleep 0.2; xdotool type '" + chosen +
             "'; sleep 0.3; xdotool key Return");
    // Still open (the entry only went into the folder): accept it.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    if (!RunQuiet("xdotool search --onlyvisible --name '^Pick a folder$' 2>/dev/null").empty()) {
      RunQuiet("xdotool windowfocus " + wid + "; sleep 0.2; xdotool key Return");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    if (!RunQuiet("xdotool search --onlyvisible --name '^Pick a folder$' 2>/dev/null").empty()) {
      RunQuiet("xdotool windowfocus " + wid + "; sleep 0.2; xdotool key Escape");
    }
  });
  auto got = sh->OpenDirectoryDialog({"Pick a folder", base, true});
  user.join();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, chosen);
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace vorlan::desktop::shell
