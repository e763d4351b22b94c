// The GTK layer on its own, in real windows under Xvfb.
#include "desktop/shell/gtk_shell.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/ranges.h>

#include "desktop/shell/assets.h"
#include "desktop/shell/display_test_support.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace vorlan::desktop::shell {
namespace {

// Runs the main loop until done() holds; the default limit only bounds a hang
// (a loaded machine takes seconds to load a page).
bool SpinFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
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

// An event emitted just before the shell goes is queued for the UI thread;
// the queue runs later, under the next shell's loop, and must not reach
// the shell that is gone (it read freed memory: a crash in the next test).
TEST(GtkShellEvents, OneQueuedAsTheShellGoesIsDropped) {
  Bundle b = {{"index.html", "<!doctype html><body>one</body>"}};
  {
    auto sh = NewShell(AssetServer(b));
    ASSERT_TRUE(sh);
    WindowOptions o;
    o.name = "main";
    auto w = sh->NewWindow(o);
    w->Show();
    ASSERT_TRUE(SpinFor([&] { return !webkit_web_view_is_loading(WEBKIT_WEB_VIEW(w->NativeWebView())); }));
    for (int i = 0; i < 8; ++i) sh->EmitEvent("late:event", base::OrderedJson{{"n", i}});
  }
  auto next = NewShell(AssetServer(b));
  ASSERT_TRUE(next);
  WindowOptions o;
  o.name = "main";
  auto w = next->NewWindow(o);
  w->Show();
  ASSERT_TRUE(SpinFor([&] { return !webkit_web_view_is_loading(WEBKIT_WEB_VIEW(w->NativeWebView())); }));
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace
}  // namespace vorlan::desktop::shell

namespace vorlan::desktop::shell {
namespace {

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
  const testing::TempDir tmp("pick");
  const std::string& base = tmp.Str();
  std::string chosen = base + "/chosen";
  std::filesystem::create_directories(chosen);
  std::thread user([&] {
    std::string wid;
    for (int i = 0; i < 100 && wid.empty(); ++i) {
      wid = testing::Sh("xdotool search --onlyvisible --name '^Pick a folder$' 2>/dev/null | head -1").out;
      if (wid.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    while (!wid.empty() && (wid.back() == '\n')) wid.pop_back();
    if (wid.empty()) return;
    testing::Sh("xdotool windowfocus " + wid + "; sleep 0.3; xdotool key ctrl+l; sleep 0.2; xdotool type '" + chosen +
                "'; sleep 0.3; xdotool key Return");
    // Still open (the entry only went into the folder): accept it.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    if (!testing::Sh("xdotool search --onlyvisible --name '^Pick a folder$' 2>/dev/null").out.empty()) {
      testing::Sh("xdotool windowfocus " + wid + "; sleep 0.2; xdotool key Return");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    if (!testing::Sh("xdotool search --onlyvisible --name '^Pick a folder$' 2>/dev/null").out.empty()) {
      testing::Sh("xdotool windowfocus " + wid + "; sleep 0.2; xdotool key Escape");
    }
  });
  auto got = sh->OpenDirectoryDialog({"Pick a folder", base, true});
  user.join();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, chosen);
}

}  // namespace
}  // namespace vorlan::desktop::shell

namespace vorlan::desktop::shell {
namespace {

using displaytest::DisplayChild;
using displaytest::StartWindowManager;
using displaytest::WindowID;

// A window's id, found while the loop runs (the windows map meanwhile).
std::string WindowIDWhileSpinning(const std::string& title) {
  std::string wid;
  SpinFor([&] {
    wid = testing::Sh("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null | head -1").out;
    while (!wid.empty() && wid.back() == '\n') wid.pop_back();
    return !wid.empty();
  });
  return wid;
}

TEST(GtkShellWindow, MaximisesAndRestoresUnderAWindowManager) {
  auto wm = StartWindowManager();
  ASSERT_TRUE(wm) << "openbox did not start";
  auto sh = NewShell();
  ASSERT_TRUE(sh);
  WindowOptions o;
  o.name = "w";
  o.title = "Maximise";
  o.width = 640;
  o.height = 480;
  auto w = sh->NewWindow(o);
  std::vector<std::string> seen;
  w->OnEvents({.maximised = [&] { seen.push_back("maximised"); }, .restored = [&] { seen.push_back("restored"); }});
  w->Show();
  ASSERT_TRUE(SpinFor([&] { return w->Bounds().width == 640; })) << w->Bounds().width;
  EXPECT_FALSE(w->IsMaximised());
  // The manager ignores a request about a window it does not manage yet:
  // wait until it has mapped the window.
  ASSERT_FALSE(WindowIDWhileSpinning("Maximise").empty());

  w->Maximise();
  ASSERT_TRUE(SpinFor([&] { return !seen.empty(); })) << "no maximised event";
  EXPECT_EQ(seen, std::vector<std::string>{"maximised"});
  EXPECT_TRUE(w->IsMaximised());
  // It fills the work area the manager leaves.
  const Rect work = sh->Monitors().at(0).work_area;
  EXPECT_TRUE(SpinFor([&] { return w->Bounds().width > 640 && w->Bounds().width <= work.width; }))
      << w->Bounds().width << " of " << work.width;

  w->Unmaximise();
  ASSERT_TRUE(SpinFor([&] { return seen.size() == 2; })) << "no restored event";
  EXPECT_EQ(seen, (std::vector<std::string>{"maximised", "restored"}));
  EXPECT_FALSE(w->IsMaximised());
  EXPECT_TRUE(SpinFor([&] { return w->Bounds().width == 640; })) << w->Bounds().width;
  w->Close();
}

// A real drag from another program: a GTK drag source in its own process
// offers two files, xdotool moves the pointer from it onto our window and
// lets go, and the X server's drag-and-drop protocol carries the URI list.
TEST(GtkShellWindow, FilesDroppedFromAnotherProgramArriveAsPaths) {
  auto wm = StartWindowManager();
  ASSERT_TRUE(wm) << "openbox did not start";
  const testing::TempDir tmp("drop");
  const std::string& dir = tmp.Str();
  const std::vector<std::string> files = {dir + "/plain.txt", dir + "/with space \xC3\xA9.txt"};
  for (const auto& f : files) std::fclose(std::fopen(f.c_str(), "w"));

  const Bundle page = {{"index.html", "<!doctype html><body>drop here</body>"}};  // served by reference
  auto sh = NewShell(AssetServer(page));
  ASSERT_TRUE(sh);
  WindowOptions o;
  o.name = "main";
  o.title = "Drop target";
  o.width = 600;
  o.height = 400;
  o.position = std::make_pair(500, 300);
  o.file_drop = true;
  auto w = sh->NewWindow(o);
  std::vector<std::vector<std::string>> drops;
  w->OnEvents({.files_dropped = [&](const std::vector<std::string>& paths) { drops.push_back(paths); }});
  w->Show();
  ASSERT_TRUE(SpinFor([&] { return w->Bounds().width == 600; }));
  auto* view = WEBKIT_WEB_VIEW(w->NativeWebView());
  ASSERT_TRUE(SpinFor([&] { return !webkit_web_view_is_loading(view); }));
  ASSERT_STREQ(webkit_web_view_get_uri(view), "vorlan://app/");

  // Debian's interpreter, which has python3-gi (a python3 earlier on PATH
  // may not).
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(VORLAN_TEST_SOURCE_DIR) + "/testdata/drag_source.py"};
  argv.insert(argv.end(), files.begin(), files.end());
  DisplayChild source(argv);
  ASSERT_TRUE(source.Started());
  std::atomic<bool> dragged{false};
  std::string sourceID, targetID;
  std::thread user([&] {
    sourceID = WindowID("vorlan-drag-source");
    targetID = WindowID("Drop target");
    if (!sourceID.empty() && !targetID.empty()) {
      // Press on the button, pass the drag threshold, cross onto the
      // target, move within it (the motion that picks the action), drop.
      testing::Sh("xdotool mousemove --window " + sourceID + " 60 50 sleep 0.3 mousedown 1 sleep 0.2 " +
                  "mousemove --window " + sourceID + " 80 70 sleep 0.2 mousemove --window " + sourceID +
                  " 120 100 sleep 0.2 mousemove --window " + targetID + " 200 200 sleep 0.3 mousemove --window " +
                  targetID + " 220 210 sleep 0.3 mouseup 1");
    }
    dragged = true;
  });
  SpinFor([&] { return dragged.load() && !drops.empty(); }, std::chrono::seconds(30));
  SpinFor([&] { return false; }, std::chrono::milliseconds(300));  // a second drop would show here
  user.join();
  ASSERT_FALSE(sourceID.empty()) << "the drag source never showed";
  ASSERT_FALSE(targetID.empty());
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0], files);
  // The page itself was not sent to the dropped file.
  SpinFor([&] { return false; }, std::chrono::milliseconds(500));
  EXPECT_STREQ(webkit_web_view_get_uri(view), "vorlan://app/");
  w->Close();
}

}  // namespace
}  // namespace vorlan::desktop::shell

namespace vorlan::desktop::shell {
namespace {

// Focus moving between the application's own windows reports nothing;
// focus on another client reports inactive after 200 ms, and coming back
// reports active again.
TEST(GtkShellFocus, ActiveWhileOneOfItsWindowsHasFocus) {
  auto wm = StartWindowManager();
  ASSERT_TRUE(wm) << "openbox did not start";
  auto sh = NewShell();
  ASSERT_TRUE(sh);
  std::vector<bool> seen;
  sh->OnActiveChanged([&](bool active) { seen.push_back(active); });
  WindowOptions a;
  a.name = "a";
  a.title = "Focus A";
  a.width = 400;
  a.height = 300;
  WindowOptions b = a;
  b.name = "b";
  b.title = "Focus B";
  auto wa = sh->NewWindow(a);
  auto wb = sh->NewWindow(b);
  wa->Show();
  wb->Show();
  const std::string ida = WindowIDWhileSpinning("Focus A");
  const std::string idb = WindowIDWhileSpinning("Focus B");
  ASSERT_FALSE(ida.empty());
  ASSERT_FALSE(idb.empty());
  testing::Sh("xdotool windowactivate " + ida);
  ASSERT_TRUE(SpinFor([&] { return !seen.empty() && seen.back(); }));
  const size_t after_first = seen.size();
  testing::Sh("xdotool windowactivate " + idb);
  SpinFor([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(seen.size(), after_first) << "moving between own windows changed the state";
  DisplayChild other({"xlogo", "-geometry", "200x200+900+100"});
  const std::string ido = WindowIDWhileSpinning("xlogo");
  ASSERT_FALSE(ido.empty());
  testing::Sh("xdotool windowactivate " + ido);
  ASSERT_TRUE(SpinFor([&] { return !seen.back(); }));
  testing::Sh("xdotool windowactivate " + ida);
  ASSERT_TRUE(SpinFor([&] { return seen.back(); }));
  EXPECT_EQ(seen.size(), after_first + 2);
}

}  // namespace
}  // namespace vorlan::desktop::shell

namespace vorlan::desktop::shell {
namespace {

// The text a script evaluates to in the view ("" when it threw).
std::string StreamPageEval(WebKitWebView* view, const std::string& script) {
  std::string got;
  bool done = false;
  std::pair<std::string*, bool*> out(&got, &done);
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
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
  return got;
}

// A page that reads /stream chunk by chunk into window.got, and can abort.
constexpr const char* kStreamPage =
    "<!doctype html><body><script>"
    "window.got = []; window.ended = false; window.ctl = new AbortController();"
    "window.start = () => fetch('/stream', {signal: ctl.signal}).then(async (r) => {"
    "  window.head = r.status + ' ' + r.headers.get('content-type') + ' ' + r.headers.get('x-kind');"
    "  const rd = r.body.getReader(); const dec = new TextDecoder();"
    "  for (;;) { const {done, value} = await rd.read(); if (done) break; got.push(dec.decode(value)); }"
    "  window.ended = true;"
    "}).catch((e) => { window.failed = String(e); });"
    "</script></body>";

struct StreamRig {
  std::shared_ptr<AppShell> sh;
  std::shared_ptr<ShellWindow> w;
  WebKitWebView* view = nullptr;

  explicit StreamRig(std::function<void(StreamWriter&)> body) {
    Bundle b = {{"index.html", kStreamPage}};
    auto assets = AssetServer(b);
    sh = NewShell([assets, body](const Request& req, Response& resp) {
      if (req.path != "/stream") return assets(req, resp);
      resp.headers["Content-Type"] = "text/event-stream";
      resp.headers["X-Kind"] = "sse";
      resp.stream = body;
    });
    if (!sh) return;
    WindowOptions o;
    o.name = "main";
    o.title = "Stream";
    w = sh->NewWindow(o);
    w->Show();
    view = WEBKIT_WEB_VIEW(w->NativeWebView());
    SpinFor([&] { return !webkit_web_view_is_loading(view); });
  }
  std::string Got() { return StreamPageEval(view, "JSON.stringify(window.got) + ' ' + window.ended"); }
};

TEST(GtkShellStream, ChunksReachThePageAsTheyAreWritten) {
  std::atomic<bool> first_seen{false}, finished{false};
  StreamRig rig([&](StreamWriter& out) {
    EXPECT_TRUE(out.Write("data: one\n\n"));
    // The second chunk waits until the page has shown the first.
    vorlan::testing::Eventually([&] { return first_seen.load(); });
    EXPECT_TRUE(out.Write("data: two\n\n"));
    EXPECT_FALSE(out.Done().IsDone());
    finished = true;
  });
  ASSERT_TRUE(rig.view);
  StreamPageEval(rig.view, "start(); 1");
  ASSERT_TRUE(SpinFor([&] { return rig.Got() == R"(["data: one\n\n"] false)"; })) << rig.Got();
  EXPECT_EQ(StreamPageEval(rig.view, "window.head"), "200 text/event-stream sse");
  first_seen = true;
  ASSERT_TRUE(SpinFor([&] { return rig.Got() == R"(["data: one\n\n","data: two\n\n"] true)"; })) << rig.Got();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(rig.sh->WaitForRequests(std::chrono::seconds(5)));
}

TEST(GtkShellStream, APageThatStopsReadingEndsTheWriter) {
  std::atomic<bool> gone{false}, refused{false};
  StreamRig rig([&](StreamWriter& out) {
    out.Write("data: one\n\n");
    gone = out.Done().WaitFor(std::chrono::seconds(10));
    // Writes after the page has gone fail rather than block.
    refused = !out.Write("data: late\n\n");
  });
  ASSERT_TRUE(rig.view);
  StreamPageEval(rig.view, "start(); 1");
  ASSERT_TRUE(SpinFor([&] { return rig.Got() == R"(["data: one\n\n"] false)"; })) << rig.Got();
  StreamPageEval(rig.view, "ctl.abort(); 1");
  ASSERT_TRUE(SpinFor([&] { return rig.sh->WaitForRequests(std::chrono::milliseconds(0)); }));
  EXPECT_TRUE(gone);
  EXPECT_TRUE(refused);
  EXPECT_NE(StreamPageEval(rig.view, "String(window.failed)"), "undefined");
}

}  // namespace
}  // namespace vorlan::desktop::shell
