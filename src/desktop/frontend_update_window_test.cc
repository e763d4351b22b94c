// The update-check window as "Check for Updates…" opens it: a real
// WebKitGTK window of its own over the embedded front end, with the
// application in this process and a loopback account service. It shows the
// check only; a check that fails offers Check again, an offered update is
// downloaded and staged with the progress drawn. Shots go under the build
// folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "base/json.h"
#include "desktop/program.h"
#include "desktop/shell/assets.h"
#include "desktop/window_fixture_test_support.h"
#include "http/transport/transport.h"
#include "testing/http_server.h"

namespace vorlan::desktop {
const shell::Bundle& FrontendBundle();
namespace {

namespace fs = std::filesystem;
using testing::Reply;
using testsupport::EvalAsync;
using testsupport::Loaded;
using testsupport::SpinUntil;
using testsupport::WindowFixture;

// Waits in the page until the update view is in a state; answers its texts
// and how many parts of the main window are on the page.
std::string UpdateStep(WebKitWebView* view, const std::string& state) {
  return EvalAsync(view, R"(
      const want = )" + base::Json(state).dump() + R"(;
      await new Promise((ok, fail) => {
        const end = Date.now() + 120000;
        const step = () => {
          const v = document.querySelector("#update-check");
          if (v && v.dataset.state === want) ok();
          else if (Date.now() > end) fail(new Error("waited for " + want + ", saw " + (v ? v.dataset.state : "no view")));
          else requestAnimationFrame(step);
        };
        step();
      });
      const texts = [...document.querySelectorAll("#update-check p, #update-check button")].map((n) => n.textContent);
      const others = document.querySelectorAll("#sidebar, #prompt, #status-bar, #welcome").length;
      return {texts, others};)",
                   std::chrono::seconds(150));
}

TEST_F(WindowFixture, TheUpdateWindowShowsTheCheckOnlyAndStagesAnOfferedUpdate) {
  testing::HttpServer account;
  ASSERT_TRUE(account.Start().has_value());
  fs::create_directories(base_ / "home/.vorlan");
  std::ofstream(base_ / "home/.vorlan/config.toml") << "[api]\nbase_url = \"" << account.url() << "\"\n";
  const fs::path zipsrc = base_ / "zipsrc";
  fs::create_directories(zipsrc / "pkg");
  std::ofstream(zipsrc / "pkg/vorlan") << "#!/bin/sh\necho new\n";
  ASSERT_EQ(std::system(("cd '" + zipsrc.string() + "' && zip -qr '" + (base_ / "u.zip").string() + "' .").c_str()), 0);
  std::ifstream zin(base_ / "u.zip", std::ios::binary);
  const std::string archive((std::istreambuf_iterator<char>(zin)), std::istreambuf_iterator<char>());
  testing::HttpServer downloads(testing::HttpServer::Options{.tls = true});
  ASSERT_TRUE(downloads.Start().has_value());
  http::transport::SetExtraRootCAs(downloads.ca_pem());
  account.Route("GET", "/desktop/latest").Push(Reply::Text(502, "bad gateway"));
  account.Route("GET", "/desktop/latest")
      .Push(Reply::Json(200, {{"latest", "0.0.16"}, {"should_update", true}, {"download_url", downloads.url() + "/u.zip"}}));
  downloads.Route("GET", "/u.zip").Push(Reply().WithBody(archive).WithHeader("Content-Type", "application/zip"));

  Start({}, shell::AssetServer(FrontendBundle()));
  const fs::path exe = base_ / "install/vorlan";
  fs::create_directories(exe.parent_path());
  std::ofstream(exe) << "old\n";
  app_->Updates().executablePath = [exe]() -> base::Result<std::string> { return exe.string(); };
  UpdateCheckWindow uc;
  uc.Open(*shell_, shell::WindowTheme::kSystemDefault);
  auto w = uc.Current();
  ASSERT_TRUE(w);
  auto* view = WEBKIT_WEB_VIEW(w->NativeWebView());
  ASSERT_TRUE(SpinUntil([&] { return Loaded(view); }));

  auto failed = base::ParseJSON(UpdateStep(view, "failed"));
  ASSERT_TRUE(failed && failed->is_object());
  EXPECT_EQ((*failed)["others"], 0) << failed->dump();
  EXPECT_EQ((*failed)["texts"], base::Json::parse(R"(["Could not check for updates: update check failed: update check failed with status 502", "Check again"])"))
      << failed->dump();
  testsupport::CheckedShot(nullptr, view, "update-window-failed.png");
  EvalAsync(view, "document.getElementById('check-again').click(); return 1;");

  auto offered = base::ParseJSON(UpdateStep(view, "available"));
  ASSERT_TRUE(offered && offered->is_object());
  EXPECT_EQ((*offered)["texts"], base::Json::parse(R"(["Vorlan 0.0.16 is available. You have 0.0.15.", "Download and install"])"))
      << offered->dump();
  testsupport::CheckedShot(nullptr, view, "update-window-available.png");
  EvalAsync(view, "document.getElementById('perform-update').click(); return 1;");

  auto staged = base::ParseJSON(UpdateStep(view, "installed"));
  ASSERT_TRUE(staged && staged->is_object());
  EXPECT_EQ((*staged)["texts"], base::Json::parse(R"(["Vorlan 0.0.16 is downloaded.", "Update staged. Please restart the application to apply it."])"))
      << staged->dump();
  EXPECT_EQ((*staged)["others"], 0);
  testsupport::CheckedShot(nullptr, view, "update-window-staged.png");
  // Staged for a restart; the executable itself is untouched until then.
  std::ifstream ein(exe);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(ein)), std::istreambuf_iterator<char>()), "old\n");
}

// Where a window stands on the screen, as the X server has it: its frame
// (decorations included) in root coordinates.
GdkRectangle ScreenFrame(const shell::ShellWindow& w) {
  GdkRectangle r{};
  GtkWidget* native = GTK_WIDGET(w.NativeWindow());
  if (GdkWindow* g = native ? gtk_widget_get_window(native) : nullptr) gdk_window_get_frame_extents(g, &r);
  return r;
}

TEST_F(WindowFixture, TheUpdateWindowOpensCentredOverTheMainWindowWhereverThatStands) {
  testing::HttpServer account;
  ASSERT_TRUE(account.Start().has_value());
  fs::create_directories(base_ / "home/.vorlan");
  std::ofstream(base_ / "home/.vorlan/config.toml") << "[api]\nbase_url = \"" << account.url() << "\"\n";
  account.Route("GET", "/desktop/latest").Always(Reply::Text(502, "bad gateway"));
  Start({}, shell::AssetServer(FrontendBundle()));
  GtkWindow* main = GTK_WINDOW(window_->NativeWindow());
  ASSERT_NE(main, nullptr);
  UpdateCheckWindow uc;
  for (const auto& [x, y, width, height] : {std::tuple{260, 140, 1024, 720}, std::tuple{40, 30, 1300, 820}}) {
    SCOPED_TRACE(::testing::Message() << "main window at " << x << "," << y << " " << width << "x" << height);
    gtk_window_resize(main, width, height);
    gtk_window_move(main, x, y);
    // The server has moved it once its frame stands there.
    ASSERT_TRUE(SpinUntil([&] {
      const GdkRectangle f = ScreenFrame(*window_);
      int w = 0, h = 0;
      gtk_window_get_size(main, &w, &h);
      return f.x <= x + 1 && f.x >= x - 60 && f.y <= y + 1 && f.y >= y - 60 && w == width && h == height;
    })) << ScreenFrame(*window_).x << "," << ScreenFrame(*window_).y;
    uc.Open(*shell_, shell::WindowTheme::kSystemDefault, window_.get());
    auto w = uc.Current();
    ASSERT_TRUE(w);
    GdkRectangle over{}, shown{};
    ASSERT_TRUE(SpinUntil([&] {
      GtkWidget* native = GTK_WIDGET(w->NativeWindow());
      if (!native || !gtk_widget_get_mapped(native)) return false;
      over = ScreenFrame(*window_);
      shown = ScreenFrame(*w);
      return shown.width > 0 && shown.height > 0;
    }));
    // The centres meet, within the rounding of halves.
    EXPECT_NEAR(shown.x + shown.width / 2, over.x + over.width / 2, 2) << "update window at " << shown.x << "," << shown.y;
    EXPECT_NEAR(shown.y + shown.height / 2, over.y + over.height / 2, 2) << "update window at " << shown.x << "," << shown.y;
    EXPECT_LT(shown.width, over.width);
    testsupport::ScreenShot(fmt::format("update-window-centred-{}.png", width));
  }
}

}  // namespace
}  // namespace vorlan::desktop
