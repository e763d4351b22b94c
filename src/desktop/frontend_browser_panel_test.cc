// The browser panel of the main window in a real WebKitGTK window with the
// application in this process: the address bar refuses an address without a
// scheme, opens a loopback page in the native browser view the application
// draws over the panel's slot (docked below the conversation in a narrow
// window, beside it in a wide one, never over the sidebar), goes back,
// reloads, takes a snapshot and closes the view. Shots go under the build
// folder.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <tuple>
#include <string>

#include <fmt/format.h>

#include "base/json.h"
#include "desktop/app/browser_view.h"
#include "desktop/shell/assets.h"
#include "desktop/window_fixture_test_support.h"
#include "testing/http_server.h"

namespace vorlan::desktop {
const shell::Bundle& FrontendBundle();
namespace {

namespace fs = std::filesystem;
using testsupport::EvalAsync;
using testsupport::Loaded;
using testsupport::SpinUntil;
using testsupport::WindowFixture;

constexpr const char* kPanelUntil = testsupport::kPageUntil;

class BrowserPanelWindow : public WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    ASSERT_TRUE(pages_.Start().has_value());
    for (const char* path : {"/a", "/b"}) {
      pages_.Route("GET", path).Always(
          testing::Reply::Text(200, fmt::format("<!doctype html><title>{0}</title><body style='background:#2a6;color:#fff;"
                                                "font:32px sans-serif'>page {0}</body>", path + 1))
              .WithHeader("Content-Type", "text/html"));
    }
  }
  void TearDown() override {
    // The manager is the process's: leave it without a view.
    if (app_) app_->Browser().DestroyBrowserView();
    WindowFixture::TearDown();
  }
  int Gets(const std::string& path) const {
    int n = 0;
    for (const auto& r : pages_.Requests()) n += r.method == "GET" && r.path == path;
    return n;
  }
  std::shared_ptr<webcontentsview::WebContentsView> NativeView() { return app::browserViewManager().view(); }
  // Types into the address bar and opens it; answers what the panel then says.
  std::string Open(const std::string& address, const std::string& wait_for) {
    return EvalAsync(View(), std::string(kPanelUntil) + R"(
        const input = document.getElementById("browser-address");
        input.value = )" + base::Json(address).dump() + R"(;
        input.dispatchEvent(new Event("input", {bubbles: true}));
        document.getElementById("browser-open").click();
        await until(() => )" + wait_for + R"(, )" + base::Json(wait_for).dump() + R"();
        const err = document.getElementById("browser-error");
        return {error: err ? err.textContent : "", status: document.getElementById("browser-status").textContent,
                address: input.value, invalid: input.getAttribute("aria-invalid")};)");
  }
  testing::HttpServer pages_;
};

TEST_F(BrowserPanelWindow, OpensALoopbackPageAboveTheWindowAndDrivesIt) {
  Start({}, shell::AssetServer(FrontendBundle()));
  ASSERT_TRUE(SpinUntil([&] { return Loaded(View()) && EvalAsync(View(), "return document.body.dataset.ready || null;") == "\"true\""; },
                        std::chrono::seconds(60)));
  // The thread head's button opens the panel with the focus in its address bar.
  EXPECT_EQ(EvalAsync(View(), std::string(kPanelUntil) + R"(
      document.getElementById("toggle-browser").click();
      await until(() => document.activeElement && document.activeElement.id === "browser-address", "the address bar");
      return document.getElementById("app").classList.contains("with-browser");)"),
            "true");

  // No scheme: said, and nothing is opened.
  auto bad = base::Json::parse(Open("127.0.0.1:" + std::to_string(pages_.port()) + "/a",
                                    "document.getElementById('browser-error')"));
  EXPECT_EQ(bad["error"], fmt::format("\"127.0.0.1:{0}/a\" has no scheme. Write the whole address, such as https://127.0.0.1:{0}/a.",
                                      pages_.port()))
      << bad.dump();
  EXPECT_EQ(bad["invalid"], "true");
  EXPECT_EQ(NativeView(), nullptr);
  EXPECT_EQ(Gets("/a"), 0);

  // A whole address: the view is made, drawn over its slot, and loads it.
  const std::string a = pages_.url() + "/a", b = pages_.url() + "/b";
  auto opened = base::Json::parse(Open(a, "document.getElementById('browser-status').textContent.startsWith('Showing')"));
  EXPECT_EQ(opened["error"], "") << opened.dump();
  EXPECT_EQ(opened["status"], "Showing " + a + ".");
  EXPECT_EQ(opened["invalid"], "false");
  ASSERT_NE(NativeView(), nullptr);
  auto* web = WEBKIT_WEB_VIEW(NativeView()->NativeWidget());
  // A page is the view's once its address is: the server's answer and the
  // end of loading can both come before the view commits to the page.
  auto showing = [&](const std::string& url) {
    const char* uri = webkit_web_view_get_uri(web);
    return !webkit_web_view_is_loading(web) && uri != nullptr && url == uri;
  };
  ASSERT_TRUE(SpinUntil([&] { return Gets("/a") == 1 && showing(a); }));
  GtkWidget* overlay = gtk_widget_get_parent(GTK_WIDGET(web));
  ASSERT_TRUE(overlay != nullptr && GTK_IS_OVERLAY(overlay));
  // Where it stands, in the page's own coordinates, at the window's two
  // sizes: over the slot, never over the sidebar; below the conversation
  // in the narrow window, beside it in the wide one.
  GtkWindow* native = GTK_WINDOW(window_->NativeWindow());
  for (const auto& [width, height, beside] : {std::tuple{1024, 720, false}, std::tuple{1600, 1000, true}}) {
    SCOPED_TRACE(::testing::Message() << width << "x" << height);
    gtk_window_resize(native, width, height);
    base::Json page;
    GtkAllocation a{};
    ASSERT_TRUE(SpinUntil([&] {
      page = base::Json::parse(EvalAsync(View(), R"(
          const box = (s) => { const r = document.querySelector(s).getBoundingClientRect();
                               return {x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width), h: Math.round(r.height),
                                       right: Math.round(r.right), bottom: Math.round(r.bottom)}; };
          return {width: window.innerWidth, slot: box("#browser-slot"), sidebar: box("#sidebar"), main: box("#main")};)"));
      // The overlay gives each of its views a window of its own: the place
      // is the view's corner in the overlay's coordinates.
      gtk_widget_get_allocation(GTK_WIDGET(web), &a);
      gtk_widget_translate_coordinates(GTK_WIDGET(web), overlay, 0, 0, &a.x, &a.y);
      const auto& slot = page["slot"];
      return page["width"] == width && std::abs(a.x - slot["x"].get<int>()) <= 1 && std::abs(a.y - slot["y"].get<int>()) <= 1 &&
             std::abs(a.width - slot["w"].get<int>()) <= 1 && std::abs(a.height - slot["h"].get<int>()) <= 1;
    })) << page.dump() << " view at " << a.x << "," << a.y << " " << a.width << "x" << a.height;
    EXPECT_GE(a.x, page["sidebar"]["right"].get<int>() - 1) << "over the sidebar: " << page.dump();
    if (beside) {
      EXPECT_GE(a.x, page["main"]["right"].get<int>() - 1) << page.dump();
    } else {
      EXPECT_GE(a.y, page["main"]["bottom"].get<int>() - 1) << page.dump();
    }
    EXPECT_GE(a.height, 160);
    EvalAsync(View(), "await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))); return 1;");
    testsupport::ScreenShot(fmt::format("frontend-browser-docked-{}.png", width));
  }
  gtk_window_resize(native, 1024, 720);

  // Another page, then back to the first, then reload it.
  auto second = base::Json::parse(Open(b, "document.getElementById('browser-status').textContent.includes('/b.')"));
  EXPECT_EQ(second["status"], "Showing " + b + ".");
  ASSERT_TRUE(SpinUntil([&] { return Gets("/b") == 1 && showing(b); }));
  EXPECT_EQ(EvalAsync(View(), std::string(kPanelUntil) + R"(
      document.getElementById("browser-back").click();
      await until(() => document.getElementById("browser-address").value.endsWith("/a"), "the first page again");
      return document.getElementById("browser-status").textContent;)"),
            base::Json("Showing " + a + ".").dump());
  EXPECT_EQ(app_->Browser().GetBrowserViewURL(), a);
  const int before_reload = Gets("/a");
  EXPECT_EQ(EvalAsync(View(), R"(document.getElementById("browser-reload").click(); return 1;)"), "1");
  ASSERT_TRUE(SpinUntil([&] { return Gets("/a") == before_reload + 1 && !webkit_web_view_is_loading(web); }));

  // A snapshot: drawn in the panel, saved by the application.
  auto shot = base::Json::parse(EvalAsync(View(), std::string(kPanelUntil) + R"(
      document.getElementById("browser-snapshot").click();
      const img = await until(() => document.getElementById("browser-shot"), "the snapshot");
      await until(() => img.complete && img.naturalWidth > 0, "the snapshot drawn");
      const box = img.getBoundingClientRect();
      return {src: img.src.slice(0, 22), width: img.naturalWidth, status: document.getElementById("browser-status").textContent,
              shown: [Math.round(box.width), Math.round(box.height)]};)"));
  EXPECT_EQ(shot["src"], "data:image/png;base64,") << shot.dump();
  EXPECT_EQ(shot["width"], gtk_widget_get_allocated_width(GTK_WIDGET(web)));
  // Drawn as a thumbnail beside the status, in the view's proportions.
  EXPECT_EQ(shot["shown"][1], 64) << shot.dump();
  EXPECT_GT(shot["shown"][0].get<int>(), 64) << shot.dump();
  EXPECT_EQ(shot["status"], "Showing " + a + ". Snapshot saved in the screenshots folder.");
  ASSERT_TRUE(SpinUntil([&] {
    std::error_code ec;
    return fs::exists(base_ / "data/screenshots", ec) && !fs::is_empty(base_ / "data/screenshots", ec);
  }));
  // Two frames drawn before the shot, so the thumbnail is on the screen.
  EvalAsync(View(), "await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))); return 1;");
  testsupport::CheckedShot(Window(), View(), "frontend-browser-panel.png");

  // A management page keeps the bar (the view stays over its slot) and takes the
  // focus itself; Escape comes back to the thread.
  auto paged = base::Json::parse(EvalAsync(View(), std::string(kPanelUntil) + R"(
      document.dispatchEvent(new KeyboardEvent("keydown", {key: ",", ctrlKey: true, bubbles: true}));
      await until(() => document.activeElement && document.activeElement.id === "page-title", "the settings page's title");
      const bar = !!document.getElementById("browser-panel");
      document.activeElement.dispatchEvent(new KeyboardEvent("keydown", {key: "Escape", bubbles: true}));
      await until(() => document.getElementById("thread-title"), "the thread again");
      return {bar, address: document.getElementById("browser-address").value};)"));
  EXPECT_EQ(paged["bar"], true) << paged.dump();
  EXPECT_EQ(paged["address"], a);
  EXPECT_NE(NativeView(), nullptr);

  // Closed from the panel: the view goes, and so does the panel.
  EXPECT_EQ(EvalAsync(View(), std::string(kPanelUntil) + R"(
      document.getElementById("browser-close").click();
      await until(() => !document.getElementById("browser-panel"), "the panel gone");
      return document.getElementById("app").classList.contains("with-browser");)"),
            "false");
  EXPECT_EQ(NativeView(), nullptr);
  GList* kids = gtk_container_get_children(GTK_CONTAINER(overlay));
  int views = 0;
  for (GList* k = kids; k; k = k->next) views += WEBKIT_IS_WEB_VIEW(k->data);
  g_list_free(kids);
  EXPECT_EQ(views, 1) << "only the front end's own view is left";
}

// The agent's tools open the view (the Safari operation its bridge calls)
// with no size; the panel, opened afterwards, shows that page and gives the
// view its place.
TEST_F(BrowserPanelWindow, APageTheAgentOpenedIsShownAndSized) {
  Start({}, shell::AssetServer(FrontendBundle()));
  ASSERT_TRUE(SpinUntil([&] { return Loaded(View()) && EvalAsync(View(), "return document.body.dataset.ready || null;") == "\"true\""; },
                        std::chrono::seconds(60)));
  const std::string a = pages_.url() + "/a";
  std::atomic<bool> done{false};
  base::Result<base::OrderedJson> opened = base::OrderedJson(nullptr);
  std::thread agent([&] {
    opened = app_->Safari().Open(a);
    done.store(true);
  });
  EXPECT_TRUE(SpinUntil([&] { return done.load(); }));
  agent.join();
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  ASSERT_NE(NativeView(), nullptr);
  auto* web = WEBKIT_WEB_VIEW(NativeView()->NativeWidget());
  // The page is the view's once its address is: the server's answer and the
  // end of loading can both come before the view commits to the page.
  ASSERT_TRUE(SpinUntil([&] {
    const char* uri = webkit_web_view_get_uri(web);
    return Gets("/a") == 1 && !webkit_web_view_is_loading(web) && uri != nullptr && a == uri;
  }));

  EXPECT_EQ(EvalAsync(View(), std::string(kPanelUntil) + R"(
      document.getElementById("toggle-browser").click();
      await until(() => document.getElementById("browser-status")?.textContent.startsWith("Showing"), "the agent's page");
      return [document.getElementById("browser-status").textContent, document.getElementById("browser-address").value];)"),
            base::Json::array({"Showing " + a + ".", a}).dump());
  // The panel gave it its slot's place.
  int w = 0, h = 0;
  ASSERT_TRUE(SpinUntil([&] {
    gtk_widget_get_size_request(GTK_WIDGET(web), &w, &h);
    return h >= 160 && w > 0;
  })) << w << "x" << h;
  // Closed by the agent: the panel opened again has no page to show.
  std::thread closing([&] {
    (void)app_->Safari().Close();
    done.store(false);
  });
  EXPECT_TRUE(SpinUntil([&] { return !done.load(); }));
  closing.join();
  EXPECT_EQ(NativeView(), nullptr);
  EXPECT_EQ(EvalAsync(View(), std::string(kPanelUntil) + R"(
      document.getElementById("toggle-browser").click();
      await until(() => !document.getElementById("browser-panel"), "the panel closed");
      document.getElementById("toggle-browser").click();
      await until(() => document.getElementById("browser-status"), "the panel again");
      return document.getElementById("browser-status").textContent;)"),
            "\"No page open. Type an address to show it here.\"");
}

}  // namespace
}  // namespace vorlan::desktop
