// The application's browser view in the real main window under Xvfb: the
// front end's operations called as bridged calls are (on tasks of their
// own), pages from a loopback server.
#include <cairo.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/base64.h"
#include "desktop/app/app.h"
#include "desktop/app/bindings.h"
#include "desktop/app/browser_view.h"
#include "desktop/shell/gtk_shell.h"
#include "desktop/webcontentsview/webcontentsview.h"
#include "testing/eventually.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace vorlan::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Turns the loop while busy; the limit is for a hang, since WebKit can be slow
// to start on a loaded machine.
bool TurnLoopWhile(const std::function<bool()>& busy, std::chrono::milliseconds limit = vorlan::testing::kHangLimit) {
  // The deadline is set before the first turn, so time spent inside the dispatched handlers counts
  // against the limit too.
  auto end = std::chrono::steady_clock::now() + limit;
  while (busy()) {
    // The condition is asked before the clock, so one that is met late still succeeds; false means
    // it was still busy past the limit.
    if (std::chrono::steady_clock::now() > end) return false;
    // The iteration must not block: the flags waited for are often set by another thread, and a
    // plain atomic store does not wake the main context. With nothing to dispatch, a 2 ms sleep
    // keeps the wait from spinning.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The shell as the application sees it, counting the hand-overs to the UI
// thread.
class CountingShell : public shell::Shell {
 public:
  explicit CountingShell(std::shared_ptr<shell::AppShell> inner) : inner_(std::move(inner)) {}
  void EmitEvent(const std::string& name, const base::OrderedJson& payload) override {
    inner_->EmitEvent(name, payload);
  }
  void Log(shell::LogLevel level, const std::string& message) override { inner_->Log(level, message); }
  base::Result<std::string> OpenDirectoryDialog(const shell::DirectoryDialogOptions& opts) override {
    return inner_->OpenDirectoryDialog(opts);
  }
  bool IsDarkMode() override { return inner_->IsDarkMode(); }
  void InvokeSync(std::function<void()> fn) override {
    // Counted before the call is passed on, so a hand-over shows up even while it still waits for
    // the UI thread.
    handovers.fetch_add(1);
    inner_->InvokeSync(std::move(fn));
  }
  void Quit() override { inner_->Quit(); }
  // Atomic because tasks off the UI thread add to it while the test thread reads it.
  std::atomic<int> handovers{0};

 private:
  std::shared_ptr<shell::AppShell> inner_;
};

// The test thread is the UI thread here. Whatever the application does on a task of its own may
// hand work back to that thread, so the helpers start the task, turn the loop until it reports
// done, and then join it.
class BrowserViewFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VORLAN_DESKTOP_DATA_DIR", (base_ / "data").c_str(), 1);
    // Fatal checks end SetUp early, but gtest still runs TearDown, which is why TearDown asks
    // whether app_ was made.
    ASSERT_TRUE(server_.Start().has_value());
    for (const char* path : {"/a", "/b"}) {
      server_.Route("GET", path).Always(
          testing::Reply::Text(200, fmt::format("<!doctype html><body style='background:#36a'>{}</body>", path))
              .WithHeader("Content-Type", "text/html"));
    }
    // The application is made without a window; AttachRuntime joins the two later, so a test can
    // first see what happens before the attachment.
    app_ = app::NewApp({});
    table_ = app::serviceBindings(*app_);
    shell::AppShellOptions o;
    o.name = "Vorlan";
    o.api_token = std::string(64, 'b');
    o.assets = [](const shell::Request&, shell::Response& resp) { resp.body = "<p>front end</p>"; };
    auto created = shell::AppShell::Create(std::move(o));
    ASSERT_TRUE(created.has_value());
    gtk_ = *created;
    gtk_->SetMenu({{.label = "File", .submenu = {{.label = "Quit", .action = [] {}}}}});
    shell::WindowOptions w;
    w.name = "main";
    w.title = "Vorlan";
    w.width = 1100;
    w.height = 900;
    window_ = gtk_->NewWindow(w);
    window_->Show();
    // The wrapper shares the shell that made the window, so window creation above is not counted,
    // while hand-overs the application makes through the wrapper are.
    counting_ = std::make_shared<CountingShell>(gtk_);
  }
  void TearDown() override {
    // The manager is the process's; leave it without a view.
    if (app_) Call("DestroyBrowserView");
    ::unsetenv("VORLAN_DESKTOP_DATA_DIR");
  }

  void AttachRuntime() { app_->AttachWindowRuntime(counting_, window_); }

  // A bound call on a task of its own while this (the UI) thread turns the
  // loop, as the shell serves the front end's calls.
  base::OrderedJson Call(const std::string& name, base::Json args = base::Json::array()) {
    // The task uses these locals by reference, so it must be joined before the method returns. The
    // result is written before done is set, and the join orders that write before the reads below.
    std::atomic<bool> done{false};
    base::Result<base::OrderedJson> got = base::OrderedJson(nullptr);
    std::thread t([&] {
      got = app::callBound(table_, name, args);
      done.store(true);
    });
    EXPECT_TRUE(TurnLoopWhile([&] { return !done.load(); })) << name;
    t.join();
    // The streamed message is evaluated only when the check fails, so error() is not asked of a
    // result that holds a value.
    EXPECT_TRUE(got.has_value()) << name << ": " << got.error().Message();
    // A failed call yields JSON null, which lets the test go on and compare it like any other
    // answer.
    return got.value_or(nullptr);
  }
  // Like Call, but for C++ functions outside the bindings table. It suits calls that may wait for
  // the UI thread, since this thread keeps turning the loop meanwhile.
  void OffUI(const std::function<void()>& fn) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      fn();
      done.store(true);
    });
    EXPECT_TRUE(TurnLoopWhile([&] { return !done.load(); }));
    t.join();
  }

  int Gets(const std::string& path) const {
    int n = 0;
    // The comparison is added as 0 or 1, so a path requested twice counts as 2.
    for (const auto& r : server_.Requests()) n += r.method == "GET" && r.path == path;
    return n;
  }
  std::shared_ptr<webcontentsview::WebContentsView> View() { return app::browserViewManager().viewRef(); }
  // Needs a view: with none, View() is null and must not be dereferenced, so tests check for it or
  // create it first.
  GtkWidget* Widget() { return GTK_WIDGET(View()->NativeWidget()); }
  // This is the size asked of GTK, which changes as soon as bounds are set; the allocated size
  // follows in a later layout pass.
  std::pair<int, int> SizeRequest() {
    int w = 0, h = 0;
    gtk_widget_get_size_request(Widget(), &w, &h);
    return {w, h};
  }
  bool Loaded(const std::string& url) {
    // Each check makes a bridged call of its own, which turns the loop as well. The URL is
    // compared first and the loading flag second, because the URL can already be the new one while
    // the page is still coming in.
    return TurnLoopWhile([&] {
      return Call("GetBrowserViewURL") != url || webkit_web_view_is_loading(WEBKIT_WEB_VIEW(Widget()));
    });
  }
  std::vector<fs::path> Screenshots() const {
    std::vector<fs::path> out;
    // With the error code, a folder that does not exist yet gives an empty iteration instead of an
    // exception, so the list is simply empty before the first picture.
    std::error_code ec;
    // A hidden name is a picture still being written.
    for (const auto& e : fs::directory_iterator(base_ / "data" / "screenshots", ec)) {
      if (!e.path().filename().string().starts_with(".")) out.push_back(e.path());
    }
    return out;
  }

  vorlan::testing::TempDir tmp_{"browserview"};
  // Initialised from tmp_, so it has to stay declared after it. The later members are destroyed
  // first, among them table_ before the app_ it was made from.
  const fs::path base_ = tmp_.Path();
  testing::HttpServer server_;
  std::unique_ptr<app::App> app_;
  std::map<std::string, app::BoundOperation> table_;
  std::shared_ptr<shell::AppShell> gtk_;
  std::shared_ptr<shell::ShellWindow> window_;
  std::shared_ptr<CountingShell> counting_;
};

TEST_F(BrowserViewFixture, InitLoadsOnceResizesAfterwardsAndNavigatesBack) {
  AttachRuntime();
  const std::string a = server_.url() + "/a", b = server_.url() + "/b";
  Call("InitBrowserView", {0, 0, 800, 600, a});
  ASSERT_NE(View(), nullptr);
  EXPECT_TRUE(TurnLoopWhile([&] { return Gets("/a") == 0; }));
  EXPECT_EQ(SizeRequest(), std::make_pair(800, 600));
  EXPECT_EQ(View()->targetID(), "wv-1");
  EXPECT_TRUE(View()->targetInfo().Attached);
  // Over the window's page, in the overlay of its content box.
  GtkWidget* overlay = gtk_widget_get_parent(Widget());
  ASSERT_TRUE(overlay != nullptr && GTK_IS_OVERLAY(overlay));
  EXPECT_EQ(gtk_widget_get_parent(overlay), gtk_bin_get_child(GTK_BIN(window_->NativeWindow())));
  ASSERT_TRUE(Loaded(a));

  auto first = View();
  // A different URL and different bounds in one call show which part of a second Init counts: the
  // bounds are taken, the URL is not.
  Call("InitBrowserView", {10, 10, 700, 500, b});
  EXPECT_EQ(View(), first);
  EXPECT_EQ(SizeRequest(), std::make_pair(700, 500));
  // The condition stays true, so this just turns the loop for 500 ms and the result is ignored. It
  // gives an unwanted load of /b the time to reach the server before the count is checked.
  TurnLoopWhile([] { return true; }, 500ms);
  EXPECT_EQ(Gets("/b"), 0);
  EXPECT_EQ(Call("GetBrowserViewURL"), a);

  Call("SetBrowserViewURL", {b});
  ASSERT_TRUE(Loaded(b));
  Call("SetBrowserViewBounds", {0, 0, 640, 480});
  EXPECT_EQ(SizeRequest(), std::make_pair(640, 480));
  Call("ExecBrowserViewJS", {"document.title = 'changed'"});
  // The script's effect arrives from the web process later. The title can be null until then, as
  // the served page sets none.
  EXPECT_TRUE(TurnLoopWhile([&] {
    const char* t = webkit_web_view_get_title(WEBKIT_WEB_VIEW(Widget()));
    return t == nullptr || std::strcmp(t, "changed") != 0;
  }));
  Call("BrowserViewGoBack");
  ASSERT_TRUE(Loaded(a));

  // Destroyed and made again: a new view, the next target id.
  Call("DestroyBrowserView");
  EXPECT_EQ(View(), nullptr);
  // The reference held in first keeps the view object alive past the destroy, so its state can
  // still be read.
  EXPECT_FALSE(first->targetInfo().Attached);
  EXPECT_EQ(Call("GetBrowserViewURL"), "");
  Call("InitBrowserView", {0, 0, 300, 200, b});
  ASSERT_NE(View(), nullptr);
  EXPECT_EQ(View()->targetID(), "wv-2");
}

TEST_F(BrowserViewFixture, SnapshotIsTheViewAsAPNGAndIsSavedOnce) {
  AttachRuntime();
  // Without a view: nothing, no file.
  EXPECT_EQ(Call("TakeBrowserViewSnapshot"), "");
  const std::string a = server_.url() + "/a";
  Call("InitBrowserView", {0, 0, 500, 400, a});
  ASSERT_TRUE(Loaded(a));
  // The load can finish before layout has given the widget its 400 pixels, and the picture's size
  // is compared with the allocation below.
  ASSERT_TRUE(TurnLoopWhile([&] { return gtk_widget_get_allocated_height(Widget()) < 400; }));
  const std::string shot = Call("TakeBrowserViewSnapshot").get<std::string>();
  const std::string prefix = "data:image/png;base64,";
  ASSERT_TRUE(shot.starts_with(prefix)) << shot.substr(0, 40);
  auto png = base::DecodeBase64(std::string_view(shot).substr(prefix.size()));
  ASSERT_TRUE(png.has_value());
  // A cursor over the decoded bytes; left shrinks from the front as cairo reads.
  struct Reader {
    std::string_view left;
  } rd{*png};
  cairo_surface_t* img = cairo_image_surface_create_from_png_stream(
      [](void* c, unsigned char* data, unsigned int len) {
        auto* r = static_cast<Reader*>(c);
        // Cairo expects exactly len bytes or an error, so a truncated picture ends as a failed
        // surface status rather than a read past the end.
        if (len > r->left.size()) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(data, r->left.data(), len);
        r->left.remove_prefix(len);
        return CAIRO_STATUS_SUCCESS;
      },
      &rd);
  ASSERT_EQ(cairo_surface_status(img), CAIRO_STATUS_SUCCESS);
  // Compared with the allocation and not with 500 by 400, because a size request is a minimum and
  // the widget may be given more.
  EXPECT_EQ(cairo_image_surface_get_width(img), gtk_widget_get_allocated_width(Widget()));
  EXPECT_EQ(cairo_image_surface_get_height(img), gtk_widget_get_allocated_height(Widget()));
  cairo_surface_destroy(img);
  // The file is written by a task of its own.
  ASSERT_TRUE(TurnLoopWhile([&] { return Screenshots().empty(); }));
  auto files = Screenshots();
  // Exactly one file also shows that the first call, made without a view, saved nothing.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().starts_with("screenshot-"));
  EXPECT_EQ(fs::file_size(files[0]), png->size());
}

TEST_F(BrowserViewFixture, SafariViewNeedsTheWindowAndIsMadeOnlyOnce) {
  auto refused = app_->Browser().EnsureSafariViewReady();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "main window is not attached");
  AttachRuntime();
  base::Result<void> made = base::Ok();
  // Run off the UI thread because making the view is handed over to that thread, which is turning
  // the loop here.
  OffUI([&] { made = app_->Browser().EnsureSafariViewReady(); });
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  ASSERT_NE(View(), nullptr);
  EXPECT_TRUE(View()->targetInfo().Attached);
  EXPECT_EQ(View()->Options().URL, "about:blank");
  // The bounds are empty until an Init call supplies them, as the 320 by 240 one does below.
  EXPECT_EQ(View()->Options().Bounds, shell::Rect{});
  EXPECT_TRUE(TurnLoopWhile([&] { return View()->GetURL() != "about:blank"; }));
  // With a view it answers at once, never touching the UI thread.
  const int before = counting_->handovers.load();
  OffUI([&] { made = app_->Browser().EnsureSafariViewReady(); });
  EXPECT_TRUE(made.has_value());
  EXPECT_EQ(counting_->handovers.load(), before);
  // Init afterwards only resizes the view the bridge made.
  auto view = View();
  Call("InitBrowserView", {0, 0, 320, 240, server_.url() + "/a"});
  EXPECT_EQ(View(), view);
  EXPECT_EQ(SizeRequest(), std::make_pair(320, 240));
}

// The destroyed view may still be held as an automation target; calls on it
// from a server task never reach the widget the window let go.
TEST_F(BrowserViewFixture, DestroyedViewStaysSafeForLateCalls) {
  AttachRuntime();
  const std::string a = server_.url() + "/a", b = server_.url() + "/b";
  Call("InitBrowserView", {0, 0, 400, 300, a});
  ASSERT_TRUE(Loaded(a));
  auto old = View();
  Call("DestroyBrowserView");
  window_->Close();
  TurnLoopWhile([] { return true; }, 300ms);
  // Both the start value and the fallback are "x", so the empty string expected below can come
  // only from a capture that succeeded with no picture.
  std::string shot = "x";
  OffUI([&] {
    EXPECT_TRUE(old->navigate(b).has_value());
    shot = old->captureScreenshot().value_or("x");
    old->syncAutomationState();
  });
  EXPECT_EQ(shot, "");
  // The target records the new URL although no request for it reaches the server.
  EXPECT_EQ(old->targetInfo().URL, b);
  EXPECT_EQ(Gets("/b"), 0);
}

}  // namespace
}  // namespace vorlan::desktop
