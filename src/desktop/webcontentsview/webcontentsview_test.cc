// The view in real WebKitGTK windows under Xvfb, pages served from loopback.
#include "desktop/webcontentsview/webcontentsview.h"

#include <cairo.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "desktop/shell/acceleration.h"
#include "desktop/shell/gtk_shell.h"
#include "desktop/webcontentsview/automation_server.h"
#include "desktop/webcontentsview/automation_test_client.h"
#include "testing/eventually.h"
#include "testing/http_server.h"

namespace vorlan::desktop::webcontentsview {
namespace {

using namespace std::chrono_literals;

// True means busy() turned false in time, false that the limit passed. busy() is tried before the
// clock, so a condition already met returns true even with a zero limit. Some tests pass a busy()
// that stays true, which turns the call into a timed run of the loop whose false result they
// ignore.
bool SpinWhile(const std::function<bool()>& busy, std::chrono::milliseconds limit = vorlan::testing::kHangLimit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (busy()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // The iteration does not block, since what busy() watches may change without waking the loop:
    // another thread's flag, or the page server's request log. The short sleep is taken when
    // nothing was ready, so a queue of events is drained at full speed.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Runs fn on a thread of its own while this (the UI) thread turns the loop.
void OffUIThread(const std::function<void()>& fn) {
  // Written by the worker and read by the UI thread, hence atomic.
  std::atomic<bool> done{false};
  std::thread t([&] {
    fn();
    done.store(true);
  });
  // The views hand widget work to the UI thread and wait for it, so a bare join here would leave
  // both threads waiting on each other. The loop turns until fn has returned, and only then is the
  // thread joined. After the join a test may read what fn wrote into captured locals without a
  // lock.
  EXPECT_TRUE(SpinWhile([&] { return !done.load(); }));
  t.join();
}

// A window of our own making: a GtkWindow whose content child is a grid,
// or no native window at all.
class TestWindow : public shell::Window {
 public:
  // kNone leaves window_ null, so NativeWindow() returns null. kGrid and kBox differ in the
  // window's direct child, which is what the attach tests vary.
  enum class Content { kNone, kGrid, kBox };
  explicit TestWindow(Content content) {
    if (content == Content::kNone) return;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* child = content == Content::kGrid ? gtk_grid_new() : gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // The label is packed at the end and takes the spare room, so the start of the box stays free
    // and a view packed there can be told from the page by its position.
    if (content == Content::kBox) gtk_box_pack_end(GTK_BOX(child), gtk_label_new("page"), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), child);
    gtk_widget_show_all(window_);
  }
  ~TestWindow() override {
    // GTK keeps its own reference to a toplevel window, so it must be destroyed explicitly. Its
    // children go with it.
    if (window_ != nullptr) gtk_widget_destroy(window_);
  }
  std::string Name() const override { return "test"; }
  void* NativeWindow() const override { return window_; }

 private:
  GtkWidget* window_ = nullptr;
};

// Serves three small pages and counts how often they were fetched, so a test can tell a load that
// happened once from one that never happened.
struct PageServer {
  testing::HttpServer server;
  PageServer() {
    // A constructor cannot use ASSERT_TRUE, which returns from the enclosing function with a
    // value-less return that gtest allows only in void functions.
    EXPECT_TRUE(server.Start().has_value());
    for (const char* path : {"/a", "/b", "/c"}) {
      // The path fills both places marked {0}: for "/a" the title is "/a" and the body reads "page
      // /a". Braces added to the style text would have to be doubled for fmt.
      std::string body = fmt::format("<!doctype html><title>{0}</title><body style='background:#3a6'>page {0}</body>",
                                     path);
      server.Route("GET", path).Always(testing::Reply::Text(200, body).WithHeader("Content-Type", "text/html"));
    }
  }
  std::string URL(const char* path) const { return server.url() + path; }
  int Gets(const std::string& path) const {
    int n = 0;
    // Adds 1 for a GET of exactly this path and 0 otherwise: after two GETs of /a and one of /b,
    // Gets("/a") is 2. Requests a browser makes unasked, such as for an icon, have another path
    // and do not count.
    for (const auto& r : server.Requests()) n += r.method == "GET" && r.path == path;
    return n;
  }
};

// Each test gets a fresh shell and page server. Views and windows are locals of the test body, so
// they are released before the fixture's shell_ is.
class WebContentsViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::AppShellOptions o;
    o.name = "Vorlan";
    o.api_token = std::string(64, 'a');
    o.assets = [this](const shell::Request&, shell::Response& resp) {
      // Counts requests for the application's own assets. IsNotAnApplicationView compares this
      // count before and after sending a view to the application origin.
      served_.fetch_add(1);
      resp.body = "<p>app</p>";
    };
    auto got = shell::AppShell::Create(std::move(o));
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null shell_.
    ASSERT_TRUE(got.has_value());
    shell_ = *got;
  }

  std::shared_ptr<shell::ShellWindow> MainWindow() {
    shell::WindowOptions o;
    o.name = "main";
    o.title = "Browser view";
    o.width = 1000;
    o.height = 800;
    auto w = shell_->NewWindow(o);
    w->Show();
    return w;
  }

  std::shared_ptr<WebContentsView> NewView(WebContentsViewOptions o) {
    // The view keeps this dispatcher, so a strong pointer in it would keep the shell alive for as
    // long as the view. Once the shell is gone, fn is dropped without being run. While fn runs,
    // the locked pointer holds the shell.
    std::weak_ptr<shell::AppShell> weak = shell_;
    return NewWebContentsView(o, [weak](const std::function<void()>& fn) {
      if (auto sh = weak.lock()) sh->InvokeSync(fn);
    });
  }

  WebKitWebView* Web(const std::shared_ptr<WebContentsView>& v) { return WEBKIT_WEB_VIEW(v->NativeWidget()); }

  // A fresh web process on a loaded machine may take well over 10 s for its
  // first page.
  bool WaitLoaded(const std::shared_ptr<WebContentsView>& v, const std::string& url) {
    // Both halves are needed. Right after a navigation the view may still report the old address
    // and not be loading yet, and the new address can show up before the page has finished.
    return SpinWhile([&] { return v->GetURL() != url || webkit_web_view_is_loading(Web(v)); });
  }

  std::shared_ptr<shell::AppShell> shell_;
  std::atomic<int> served_{0};
  PageServer pages_;
};

TEST_F(WebContentsViewTest, IdsCountUpAndTheFirstTargetDescribesItself) {
  WebContentsViewOptions o;
  o.URL = pages_.URL("/a");
  auto first = NewView(o);
  auto second = NewView({});
  EXPECT_EQ(first->ID(), 1u);
  EXPECT_EQ(second->ID(), 2u);
  EXPECT_EQ(first->targetID(), "wv-1");
  EXPECT_EQ(second->targetID(), "wv-2");
  // Comparing the dumped text pins the order of the keys as well as their values. The url is the
  // one asked for in the options, although nothing is loaded yet, while GetURL() below is still
  // empty.
  EXPECT_EQ(ToJSON(first->targetInfo()).dump(),
            base::OrderedJson({{"targetId", "wv-1"},
                               {"type", "webcontentsview"},
                               {"url", o.URL},
                               {"loading", false},
                               {"attached", false},
                               {"inspectionEnabled", false},
                               {"platform", "linux/amd64"}})
                .dump());
  // A new view has loaded nothing.
  EXPECT_EQ(first->GetURL(), "");
  EXPECT_EQ(first->TakeSnapshot(), "");
}

TEST_F(WebContentsViewTest, PreferencesTurnOffOnlyWhenDisabled) {
  struct Case {
    const char* name;
    // Three states: the {} in the table is unset, which must give the same result as enabled. Only
    // an explicit Disabled() turns a setting off.
    OptionalBool devtools, javascript, images;
    bool want_devtools, want_javascript, want_images;
  } cases[] = {
      {"all unset", {}, {}, {}, true, true, true},
      {"all enabled", OptionalBool::Enabled(), OptionalBool::Enabled(), OptionalBool::Enabled(), true, true, true},
      {"all disabled", OptionalBool::Disabled(), OptionalBool::Disabled(), OptionalBool::Disabled(), false, false,
       false},
      {"devtools disabled", OptionalBool::Disabled(), {}, {}, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebContentsViewOptions o;
    o.WebPreferences.DevTools = c.devtools;
    o.WebPreferences.Javascript = c.javascript;
    o.WebPreferences.Images = c.images;
    // Preferences the platform does not apply change nothing.
    o.WebPreferences.WebSecurity = OptionalBool::Disabled();
    // Set in every case, so the user agent check below shows that this preference is not applied
    // whatever the others are.
    o.WebPreferences.UserAgent = "Other/1.0";
    auto v = NewView(o);
    WebKitSettings* s = webkit_web_view_get_settings(Web(v));
    EXPECT_EQ(webkit_settings_get_enable_developer_extras(s) != 0, c.want_devtools);
    EXPECT_EQ(webkit_settings_get_enable_javascript(s) != 0, c.want_javascript);
    EXPECT_EQ(webkit_settings_get_auto_load_images(s) != 0, c.want_images);
    EXPECT_STRNE(webkit_settings_get_user_agent(s), "Other/1.0");
  }
  // The GPU path follows the shell's choice for the display.
  for (const bool accelerated : {false, true}) {
    // Published before the view is made, so the policy read back is checked against the choice in
    // force when that view was created.
    shell::PublishAcceleration(accelerated);
    auto v = NewView(WebContentsViewOptions{});
    EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(Web(v))),
              accelerated ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
}

TEST_F(WebContentsViewTest, BoundsSetTheSizeRequestAndAreKeptWhole) {
  WebContentsViewOptions o;
  o.Bounds = {0, 0, 640, 480};
  auto v = NewView(o);
  int w = 0, h = 0;
  // The size request is a property of the widget and can be read without a window or a layout
  // pass, so this test never attaches the view.
  gtk_widget_get_size_request(GTK_WIDGET(v->NativeWidget()), &w, &h);
  EXPECT_EQ(std::make_pair(w, h), std::make_pair(640, 480));
  // The size request has no room for the position: it shows 300 by 200, and the 10, 20 can be read
  // back only from Options().
  v->SetBounds({10, 20, 300, 200});
  gtk_widget_get_size_request(GTK_WIDGET(v->NativeWidget()), &w, &h);
  EXPECT_EQ(std::make_pair(w, h), std::make_pair(300, 200));
  EXPECT_EQ(v->Options().Bounds, (shell::Rect{10, 20, 300, 200}));
}

TEST_F(WebContentsViewTest, AttachPutsTheViewOverThePageAtItsPlaceLoadsNavigatesAndSnapshots) {
  // Set before the window is made, so the window has a menu bar and the test can show that the
  // view lands in the content area below it.
  shell_->SetMenu({{.label = "File", .submenu = {{.label = "Quit", .action = [] {}}}}});
  auto win = MainWindow();
  WebContentsViewOptions o;
  o.URL = pages_.URL("/a");
  o.Bounds = {5, 7, 400, 300};
  auto v = NewView(o);
  v->Attach(win);
  ASSERT_TRUE(WaitLoaded(v, pages_.URL("/a")));
  // Exactly one fetch: attaching with a URL and bounds already set must not load the page twice.
  EXPECT_EQ(pages_.Gets("/a"), 1);

  GtkWidget* widget = GTK_WIDGET(v->NativeWidget());
  GtkWidget* overlay = gtk_widget_get_parent(widget);
  ASSERT_TRUE(overlay != nullptr && GTK_IS_OVERLAY(overlay));
  // The overlay holds the window's page and stands in its content box,
  // below the menu bar.
  EXPECT_EQ(gtk_widget_get_parent(overlay), gtk_bin_get_child(GTK_BIN(win->NativeWindow())));
  // The bin child of a GtkOverlay is its main child, here the window's own page. Widgets laid over
  // it are not returned, so the attached view must be a different widget.
  EXPECT_TRUE(WEBKIT_IS_WEB_VIEW(gtk_bin_get_child(GTK_BIN(overlay))));
  EXPECT_NE(gtk_bin_get_child(GTK_BIN(overlay)), widget);
  EXPECT_TRUE(gtk_widget_get_visible(widget));
  // At its place over the page, as large as asked, and moved with its
  // bounds.
  auto placed = [&](int x, int y, int w, int h) {
    // Bounds reach the allocation in a later layout pass, so the loop turns until all four numbers
    // match. One that never matches ends in false at the limit.
    return SpinWhile([&] {
      // The overlay gives the view a window of its own: its corner in the
      // overlay's coordinates is its place.
      GtkAllocation a;
      gtk_widget_get_allocation(widget, &a);
      // Replaces the allocation's x and y with the widget's corner measured in the overlay. Width
      // and height stay as the allocation gave them.
      gtk_widget_translate_coordinates(widget, overlay, 0, 0, &a.x, &a.y);
      return !(a.x == x && a.y == y && a.width == w && a.height == h);
    });
  };
  EXPECT_TRUE(placed(5, 7, 400, 300));
  v->SetBounds({120, 40, 300, 200});
  EXPECT_TRUE(placed(120, 40, 300, 200));
  v->SetBounds({5, 7, 400, 300});
  EXPECT_TRUE(placed(5, 7, 400, 300));

  v->SetURL(pages_.URL("/b"));
  // Checked without turning the loop in between: the target reports the address asked for before
  // the page has loaded.
  EXPECT_EQ(v->targetInfo().URL, pages_.URL("/b"));
  ASSERT_TRUE(WaitLoaded(v, pages_.URL("/b")));
  v->GoBack();
  ASSERT_TRUE(WaitLoaded(v, pages_.URL("/a")));

  // The snapshot is the visible part, as large as the widget is.
  ASSERT_TRUE(SpinWhile([&] { return gtk_widget_get_allocated_height(widget) < 300; }));
  std::string shot = v->TakeSnapshot();
  const std::string prefix = "data:image/png;base64,";
  ASSERT_TRUE(shot.starts_with(prefix)) << shot.substr(0, 40);
  gsize n = 0;
  guchar* png = g_base64_decode(shot.c_str() + prefix.size(), &n);
  struct Reader {
    const guchar* p;
    gsize left;
  } rd{png, n};
  cairo_surface_t* img = cairo_image_surface_create_from_png_stream(
      [](void* c, unsigned char* data, unsigned int len) {
        auto* r = static_cast<Reader*>(c);
        // A cut-off image gives a read error, which shows up in the surface status below, instead
        // of a read past the decoded buffer.
        if (len > r->left) return CAIRO_STATUS_READ_ERROR;
        memcpy(data, r->p, len);
        r->p += len;
        r->left -= len;
        return CAIRO_STATUS_SUCCESS;
      },
      &rd);
  // On failure cairo returns a surface in an error state, not null, so the status has to be
  // checked for the sizes to mean anything.
  EXPECT_EQ(cairo_surface_status(img), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(img), gtk_widget_get_allocated_width(widget));
  EXPECT_EQ(cairo_image_surface_get_height(img), gtk_widget_get_allocated_height(widget));
  cairo_surface_destroy(img);
  g_free(png);

  v->Detach();
  EXPECT_EQ(gtk_widget_get_parent(widget), nullptr);
  EXPECT_FALSE(v->targetInfo().Attached);
}

TEST_F(WebContentsViewTest, ABoxWithoutAnOverlayTakesTheViewAtItsStartWithoutAPlace) {
  auto win = std::make_shared<TestWindow>(TestWindow::Content::kBox);
  WebContentsViewOptions o;
  o.URL = pages_.URL("/a");
  o.Bounds = {30, 40, 200, 100};
  auto v = NewView(o);
  v->Attach(win);
  GtkWidget* widget = GTK_WIDGET(v->NativeWidget());
  GtkWidget* box = gtk_bin_get_child(GTK_BIN(win->NativeWindow()));
  ASSERT_EQ(gtk_widget_get_parent(widget), box);
  gboolean expand, fill;
  guint padding;
  GtkPackType pack;
  gtk_box_query_child_packing(GTK_BOX(box), widget, &expand, &fill, &padding, &pack);
  EXPECT_EQ(pack, GTK_PACK_START);
  // Without expand and fill the view keeps its requested height of 100, and the spare height goes
  // to the label.
  EXPECT_FALSE(expand);
  EXPECT_FALSE(fill);
  EXPECT_EQ(padding, 0u);
  // A place means nothing in a box: the view starts at the box's corner.
  EXPECT_TRUE(SpinWhile([&] { return gtk_widget_get_allocated_height(widget) < 100; }));
  // Starting from -1 means that coordinates left unwritten cannot pass for the expected 0, 0.
  int x = -1, y = -1;
  gtk_widget_translate_coordinates(widget, box, 0, 0, &x, &y);
  EXPECT_EQ(std::make_pair(x, y), std::make_pair(0, 0));
  EXPECT_TRUE(WaitLoaded(v, o.URL));
}

TEST_F(WebContentsViewTest, WindowsWithoutABoxOrWithoutAHandleStillReportAttached) {
  struct Case {
    const char* name;
    bool grid;
    // A grid is neither an overlay nor a box, so the view gets no parent but still loads. With no
    // native window it does not load either, yet it reports itself attached in both cases.
    bool loads;
  } cases[] = {{"grid child", true, true}, {"no native window", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto win = std::make_shared<TestWindow>(c.grid ? TestWindow::Content::kGrid : TestWindow::Content::kNone);
    WebContentsViewOptions o;
    // Different pages for the two cases, so the fetch made in the grid case cannot be mistaken for
    // one in the case that must not load.
    o.URL = pages_.URL(c.grid ? "/a" : "/c");
    auto v = NewView(o);
    v->Attach(win);
    EXPECT_TRUE(v->targetInfo().Attached);
    EXPECT_EQ(gtk_widget_get_parent(GTK_WIDGET(v->NativeWidget())), nullptr);
    if (c.loads) {
      EXPECT_TRUE(SpinWhile([&] { return pages_.Gets("/a") == 0; }));
      EXPECT_TRUE(WaitLoaded(v, o.URL));
    } else {
      // That nothing loads can only be shown by giving a load time to happen: the predicate stays
      // true, so the loop turns for the full 500 ms.
      SpinWhile([] { return true; }, 500ms);
      EXPECT_EQ(v->GetURL(), "");
      EXPECT_EQ(pages_.Gets("/c"), 0);
    }
  }
  // An empty URL loads nothing.
  auto v = NewView({});
  v->Attach(MainWindow());
  EXPECT_EQ(v->GetURL(), "");
}

TEST_F(WebContentsViewTest, ObserversHearAttachAndDetachOnceEach) {
  auto v = NewView({});
  std::vector<automationTargetEvent> one, two;
  uint64_t a = v->addAutomationObserver([&](const automationTargetEvent& e) { one.push_back(e); });
  uint64_t b = v->addAutomationObserver([&](const automationTargetEvent& e) {
    two.push_back(e);
    // An observer may read the state it is told about.
    EXPECT_EQ(v->targetInfo().Attached, e.Params["targetInfo"]["attached"].get<bool>());
  });
  EXPECT_EQ(std::make_pair(a, b), std::make_pair(uint64_t{1}, uint64_t{2}));
  v->Attach(MainWindow());
  // Fatal, because front() below needs an element.
  ASSERT_EQ(one.size(), 1u);
  ASSERT_EQ(two.size(), 1u);
  for (const auto* got : {&one, &two}) {
    const auto& e = got->front();
    EXPECT_EQ(e.TargetID, v->targetID());
    EXPECT_EQ(e.Method, "Target.targetInfoChanged");
    EXPECT_EQ(e.Scope, automationEventScope::automationScopeAll);
    EXPECT_EQ(e.Params.dump(), base::OrderedJson({{"targetInfo", ToJSON(v->targetInfo())}}).dump());
    EXPECT_TRUE(e.Params["targetInfo"]["attached"].get<bool>());
  }
  v->removeAutomationObserver(a);
  v->removeAutomationObserver(99);  // unknown: nothing
  v->Detach();
  EXPECT_EQ(one.size(), 1u);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_FALSE(two.back().Params["targetInfo"]["attached"].get<bool>());
  // Ids are not reused: 1 was freed by the removal above, yet the next observer gets 3.
  EXPECT_EQ(v->addAutomationObserver([](const automationTargetEvent&) {}), 3u);
}

TEST_F(WebContentsViewTest, NativeMembersAreUnsupportedHere) {
  auto v = NewView({});
  int events = 0;
  v->addAutomationObserver([&](const automationTargetEvent&) { ++events; });
  std::vector<std::pair<const char*, base::Result<void>>> got;
  // The calls return results with different value types. This keeps just success or the error, so
  // one loop can check them all.
  auto keep = [&](const char* name, auto r) {
    got.emplace_back(name, r ? base::Result<void>() : base::Result<void>(std::unexpected(r.error())));
  };
  keep("evaluate", v->evaluate("1+1", automationExecutionWorld::page, true));
  keep("invoke", v->invoke("DOM.click", "{}"));
  keep("getCookies", v->getCookies());
  keep("setCookie", v->setCookie({.Name = "n", .Value = "v"}));
  keep("deleteCookie", v->deleteCookie("n", "", ""));
  keep("clearCookies", v->clearCookies());
  keep("printToPDF", v->printToPDF());
  keep("ensureAutomationReady", v->ensureAutomationReady());
  keep("setInspectable", v->setInspectable(true));
  for (const auto& [name, r] : got) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), errAutomationUnsupported));
    EXPECT_EQ(r.error().Message(), "webcontentsview automation is not supported on this platform");
  }
  EXPECT_FALSE(v->targetInfo().InspectionEnabled);
  // The refused calls, setInspectable(true) among them, must leave the state alone and notify
  // nobody.
  EXPECT_EQ(events, 0);
  EXPECT_EQ(v->targetCapabilities(), automationNativeCapabilities{});
  EXPECT_EQ(ToJSON(v->targetCapabilities()).size(), 11u);
  EXPECT_TRUE(v->bufferedConsoleMessages().empty());
  auto shot = v->captureScreenshot();
  ASSERT_TRUE(shot.has_value());
  // Unlike the calls above, a screenshot succeeds here. It is empty because this view was never
  // attached and has no page.
  EXPECT_EQ(*shot, "");
}

TEST_F(WebContentsViewTest, ServerTasksNavigateAndSyncThroughTheUIThread) {
  WebContentsViewOptions o;
  o.URL = pages_.URL("/a");
  auto v = NewView(o);
  v->Attach(MainWindow());
  ASSERT_TRUE(WaitLoaded(v, pages_.URL("/a")));
  OffUIThread([&] {
    EXPECT_TRUE(v->navigate(pages_.URL("/b")).has_value());
    EXPECT_EQ(v->targetInfo().URL, pages_.URL("/b"));
  });
  ASSERT_TRUE(WaitLoaded(v, pages_.URL("/b")));
  // Records an address the page is not at. The sync below must replace it with the one the web
  // view really shows, so the target is back at /b.
  v->updateAutomationURL("http://elsewhere/");
  std::string shot;
  OffUIThread([&] {
    v->syncAutomationState();
    // The fallback "x" lacks the image prefix, so an error fails the check below instead of
    // passing as an empty picture.
    shot = v->captureScreenshot().value_or("x");
  });
  EXPECT_EQ(v->targetInfo().URL, pages_.URL("/b"));
  EXPECT_TRUE(shot.starts_with("data:image/png;base64,"));
}

// The real view as a target of the automation server: the rows it can
// answer here and the native ones it cannot.
TEST_F(WebContentsViewTest, ServedAsAnAutomationTarget) {
  WebContentsViewOptions o;
  o.URL = pages_.URL("/a");
  o.Name = "browser";
  auto v = NewView(o);
  v->Attach(MainWindow());
  ASSERT_TRUE(WaitLoaded(v, pages_.URL("/a")));
  auto server = NewAutomationServer({});
  ASSERT_TRUE(server->Start().has_value());
  ASSERT_TRUE(server->RegisterView(v).has_value());
  ASSERT_EQ(server->listTargets().size(), 1u);
  EXPECT_EQ(server->listTargets()[0].Name, "browser");

  const std::string unsupported = "webcontentsview automation is not supported on this platform";
  std::vector<base::OrderedJson> replies;
  // The client waits for each reply on this worker thread, while the UI thread stays free to run
  // the work that the server asks of the view.
  OffUIThread([&] {
    testclient::TestClient c(server->Endpoint());
    c.Greet();
    for (const char* req : {
             R"({"id":1,"method":"Page.navigate","params":{"url":"URL_B"}})",
             R"({"id":2,"method":"Page.captureScreenshot"})",
             R"({"id":3,"method":"Runtime.evaluate","params":{"expression":"1+1"}})",
             R"({"id":4,"method":"DOM.click","params":{"selector":"a"}})",
             R"({"id":5,"method":"Storage.getCookies"})",
             R"({"id":6,"method":"Inspection.getStatus"})",
             R"({"id":7,"method":"Inspection.enable"})",
             R"({"id":8,"method":"Console.getBufferedMessages"})",
             R"({"id":9,"method":"Runtime.getExecutionContexts"})",
             R"({"id":10,"method":"Network.enable"})",
             R"({"id":11,"method":"Page.printToPDF"})",
         }) {
      std::string text = req;
      // The page server's address is known only at run time, so it is put in here. Only the first
      // request carries the mark.
      if (auto at = text.find("URL_B"); at != std::string::npos) text.replace(at, 5, pages_.URL("/b"));
      replies.push_back(c.Call(text));
    }
  });
  ASSERT_EQ(replies.size(), 11u);
  EXPECT_EQ(replies[0]["result"], base::OrderedJson({{"targetId", v->targetID()}, {"url", pages_.URL("/b")}}));
  EXPECT_TRUE(replies[1]["result"]["data"].get<std::string>().starts_with("data:image/png;base64,"));
  // Indexes are one less than the request ids: 2 is Runtime.evaluate, 3 DOM.click, 4
  // Storage.getCookies, 6 Inspection.enable and 10 Page.printToPDF.
  for (int i : {2, 3, 4, 6, 10}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replies[i]["error"], base::OrderedJson({{"code", -32000}, {"message", unsupported}}));
  }
  // Asking for the status succeeds and says inspection is not supported, while Inspection.enable,
  // checked above, is an error.
  EXPECT_EQ(replies[5]["result"], base::OrderedJson({{"enabled", false}, {"supported", false}}));
  EXPECT_EQ(replies[7]["result"], base::OrderedJson({{"messages", base::OrderedJson::array()}}));
  EXPECT_EQ(replies[8]["result"]["contexts"].size(), 1u);
  EXPECT_EQ(replies[9]["result"]["captureMode"], "none");
  ASSERT_TRUE(WaitLoaded(v, pages_.URL("/b")));

  server->UnregisterView(v);
  EXPECT_TRUE(server->listTargets().empty());
  OffUIThread([&] { EXPECT_TRUE(server->Stop(base::Context::Background()).has_value()); });
}

// A detached view may still be a target: later calls record what they can
// and never reach the widget its container let go.
TEST_F(WebContentsViewTest, DetachedViewAnswersWithoutItsWidget) {
  WebContentsViewOptions o;
  o.URL = pages_.URL("/a");
  auto v = NewView(o);
  {
    auto win = MainWindow();
    v->Attach(win);
    ASSERT_TRUE(WaitLoaded(v, pages_.URL("/a")));
    // Detached before the window closes, so the widget is no longer among the children that go
    // away with the window.
    v->Detach();
    win->Close();
  }
  // Runs the loop for the full 200 ms so that work left over from closing the window is done
  // before the calls below.
  SpinWhile([] { return true; }, 200ms);
  OffUIThread([&] {
    EXPECT_TRUE(v->navigate(pages_.URL("/b")).has_value());
    // The fallback tells the two outcomes apart: a success with no picture gives "", an error
    // would give "x".
    EXPECT_EQ(v->captureScreenshot().value_or("x"), "");
    v->syncAutomationState();
    v->ExecJS("1");
    v->GoBack();
    v->SetBounds({0, 0, 10, 10});
  });
  // The live address is empty as there is no widget to ask, while the target info and the options
  // both hold the address that navigate() recorded.
  EXPECT_EQ(v->GetURL(), "");
  EXPECT_EQ(v->targetInfo().URL, pages_.URL("/b"));
  EXPECT_EQ(v->Options().URL, pages_.URL("/b"));
  SpinWhile([] { return true; }, 300ms);
  EXPECT_EQ(pages_.Gets("/b"), 0);
}

// The view is not one of the application's: no bridge script, and the
// application origin is not served to it.
TEST_F(WebContentsViewTest, IsNotAnApplicationView) {
  auto v = NewView({});
  v->Attach(MainWindow());
  // The main window fetches its own page from the same handler. Waiting for that first keeps it
  // from being counted later as a request by the view.
  SpinWhile([&] { return served_.load() == 0; });  // the window's own page
  const int before = served_.load();
  EXPECT_NE(static_cast<void*>(webkit_web_view_get_user_content_manager(Web(v))),
            shell_->NativeContentManager());
  EXPECT_NE(static_cast<void*>(webkit_web_view_get_context(Web(v))), shell_->NativeWebContext());
  v->SetURL(std::string(shell::kOrigin) + "/");
  // Gives a request to the application origin a full second to arrive, so an unchanged count means
  // that none was served.
  SpinWhile([&] { return true; }, 1s);
  EXPECT_EQ(served_.load(), before);
}

}  // namespace
}  // namespace vorlan::desktop::webcontentsview
