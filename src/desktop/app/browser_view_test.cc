// The browser view's parts that need no display: the snapshot's file and
// the operations without a view or window. The view in
// real windows is tested in src/desktop (browser_view_test.cc).
#include "desktop/app/browser_view.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/app/app.h"
#include "desktop/app/bindings.h"
#include "testing/temp_dir.h"

namespace vorlan::desktop::app {
namespace {

namespace fs = std::filesystem;

// Drives saveBrowserViewSnapshot against a temporary data folder, then the bound operations of an
// app made without a window, then the fixed creation options. The fixture steers the save through
// the VORLAN_DESKTOP_DATA_DIR variable, and Saved lists what landed on disk. The operation tests
// go through the same binding table the front end's calls use, and read the process-wide manager
// afterwards to see that no view was left behind.
class BrowserViewSaveTest : public ::testing::Test {
 protected:
  // The data folder is named but not created here, so the save has to make both it and the
  // screenshots folder under it.
  void SetUp() override {
    ::setenv("VORLAN_DESKTOP_DATA_DIR", (base_ / "data").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VORLAN_DESKTOP_DATA_DIR");
  }
  // Passing an error code makes a missing screenshots folder come back as an empty list instead of
  // an exception, which is what the cases that save nothing rely on.
  std::vector<fs::path> Saved() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(base_ / "data" / "screenshots", ec)) out.push_back(e.path());
    return out;
  }
  // Must stay declared before base_: members are initialised in declaration order, and base_ reads
  // its path from this one.
  testing::TempDir tmp_{"bvsave"};
  const fs::path base_ = tmp_.Path();
};

TEST_F(BrowserViewSaveTest, OnlyAPNGDataURLThatDecodesIsSaved) {
  struct Case {
    const char* name;
    std::string text;
    bool saved;
    // Expected content of the file, compared only when saved is true. The bare prefix case expects
    // a file of zero bytes, since an empty payload still decodes.
    std::string bytes;
  } cases[] = {
      {"png", "data:image/png;base64,iVBORw0KGgo=", true, "\x89PNG\r\n\x1a\n"},
      {"jpeg", "data:image/jpeg;base64,/9j/4AAQ", false, ""},
      {"bare prefix", "data:image/png;base64,", true, ""},
      {"broken base64", "data:image/png;base64,iVBOR*0KGgo=", false, ""},
      {"plain text", "hello", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a data folder, so the count below can only come from its own save.
    fs::remove_all(base_ / "data");
    saveBrowserViewSnapshot(c.text);
    auto files = Saved();
    ASSERT_EQ(files.size(), c.saved ? 1u : 0u);
    if (!c.saved) continue;
    const std::string name = files[0].filename().string();
    EXPECT_TRUE(name.starts_with("screenshot-") && name.ends_with(".png")) << name;
    // Cuts out the digits between the 11 characters of "screenshot-" and the 4 of ".png". For
    // "screenshot-1700000000000.png", 28 characters long, that is substr(11, 13).
    const std::string ms = name.substr(11, name.size() - 15);
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // The stamp has to lie within a minute of the test's own clock, which also shows that it
    // counts milliseconds and not seconds.
    EXPECT_NEAR(static_cast<double>(std::stoll(ms)), static_cast<double>(now), 60000.0);
    std::ifstream in(files[0], std::ios::binary);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), c.bytes);
    struct stat st {};
    ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
    // The process mask can only be read by setting it, so it is set to 0 and put back at once. The
    // modes expected below are reduced by it: with 022 the file stays 0644, with 077 it becomes
    // 0600.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
    ASSERT_EQ(::stat((base_ / "data" / "screenshots").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
  }
}

TEST_F(BrowserViewSaveTest, AnUnwritableFolderIsIgnored) {
  fs::create_directories(base_ / "data");
  // The temporary stream closes at the end of the statement, so a regular file already holds the
  // folder's name when the save runs.
  std::ofstream(base_ / "data" / "screenshots") << "a file where the folder goes";
  saveBrowserViewSnapshot("data:image/png;base64,iVBORw0KGgo=");
  EXPECT_TRUE(fs::is_regular_file(base_ / "data" / "screenshots"));
}

// The order of the calls matters: InitBrowserView comes after DestroyBrowserView and is followed
// by a second GetBrowserViewURL, whose "" shows that the attempt left no view. Operations without
// an answer encode as null, those answering text as "".
TEST(BrowserViewWithoutAWindow, OperationsDoNothingAndTheBridgeIsRefused) {
  auto app = NewApp({});
  auto table = serviceBindings(*app);
  struct Call {
    const char* name;
    base::Json args;
    base::OrderedJson want;
  } calls[] = {
      {"SetBrowserViewBounds", {1, 2, 3, 4}, nullptr},
      {"SetBrowserViewURL", {"http://127.0.0.1:1/"}, nullptr},
      {"ExecBrowserViewJS", {"1"}, nullptr},
      {"BrowserViewGoBack", base::Json::array(), nullptr},
      {"GetBrowserViewURL", base::Json::array(), ""},
      {"TakeBrowserViewSnapshot", base::Json::array(), ""},
      {"DestroyBrowserView", base::Json::array(), nullptr},
      // Without the window runtime there is nothing to make a view in.
      {"InitBrowserView", {0, 0, 800, 600, "http://127.0.0.1:1/a"}, nullptr},
      {"GetBrowserViewURL", base::Json::array(), ""},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    auto got = callBound(table, c.name, c.args);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_EQ(browserViewManager().viewRef(), nullptr);
  auto ready = app->Browser().EnsureSafariViewReady();
  ASSERT_FALSE(ready.has_value());
  EXPECT_EQ(ready.error().Message(), "main window is not attached");
  // A text where a number belongs is an error even without a window, unlike the well-formed call
  // above, which succeeds and does nothing.
  auto bad = callBound(table, "InitBrowserView", {0, "x", 1, 1, ""});
  ASSERT_FALSE(bad.has_value());
}

TEST(BrowserViewOptions, TheFixedPreferencesOfBothPaths) {
  auto o = browserViewOptions("about:blank", {});
  EXPECT_TRUE(o.WebPreferences.DevTools.IsEnabled());
  EXPECT_TRUE(o.WebPreferences.Javascript.IsEnabled());
  EXPECT_TRUE(o.WebPreferences.WebSecurity.IsDisabled());
  // A preference has an unset state besides enabled and disabled; images are left unset, while the
  // three above are set explicitly.
  EXPECT_FALSE(o.WebPreferences.Images.set);
  EXPECT_EQ(o.WebPreferences.ZoomFactor, 1.0);
  EXPECT_EQ(o.WebPreferences.UserAgent, kBrowserViewUserAgent);
  EXPECT_EQ(o.Name, "");
  EXPECT_EQ(o.HTML, "");
}

}  // namespace
}  // namespace vorlan::desktop::app
