// The capture tools on private Xvfb servers with openbox: a 1366x768 screen
// (delivered as 1280x719), regions, the active window with its debug copy,
// a closed window's handle and a 2560x1440 screen.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/vfs.h"
#include "computeruse/capture.h"
#include "computeruse/tool.h"
#include "context/context.h"
#include "glimt/defaults/defaults.h"
#include "glimt/glimt.h"
#include "glimt/native/libnutcore/libnutcore.h"
#include "glimt/native/libnutcore/shim/test_display.h"
#include "glimt/provider/libnutcore.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace vorlan::computeruse {
namespace {

using glimt::testdisplay::Child;
using glimt::testdisplay::Server;

// One server serves the whole process: the function-local statics start it on the first call, so
// the wait for the probe window is paid once. A failed start shows as an empty Name(), which SetUp
// checks.
Server& smallScreen() {
  static Server server("1366x768x24");
  // A window mapped while openbox is still starting is never shown: wait
  // until a probe window is.
  static const bool managed = server.AwaitMappedWindows(GLIMT_EVENT_CLIENT);
  (void)managed;
  return server;
}

// The default root, but on the given display.
std::shared_ptr<glimt::Nut> nutOn(const std::string& display) {
  // The display reaches the client by name instead of through DISPLAY, so one process can work
  // with two servers, as the 2560x1440 test does. Both groups of providers must be in the registry
  // before the root is made from it.
  auto registry = std::make_shared<glimt::provider::Registry>();
  std::shared_ptr<glimt::libnutcore::Client> client =
      glimt::libnutcore::New(std::chrono::milliseconds(10), std::chrono::milliseconds(10), display);
  glimt::provider::RegisterLibnutcoreProviders(*registry,
                                               glimt::provider::WrapLibnutcoreClient(client));
  glimt::defaults::RegisterAuxiliary(registry.get());
  return glimt::New(registry);
}

// A file that cannot be opened gives an empty string, not an error. Binary mode keeps the bytes as
// stored, since they are compared with the data URI.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A folder that cannot be opened gives an empty list. Names come in readdir's order, which is not
// sorted.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

// HOME points into a temporary folder during each test, so captures, sidecars and debug copies
// land there. tmp_ must stay declared before home_: members are initialised in declaration order
// and home_ is read from tmp_.
class CaptureDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failure here returns before HOME is touched and gtest skips the test body. TearDown still
    // runs, finds oldHome_ empty and leaves HOME alone.
    ASSERT_FALSE(smallScreen().Name().empty()) << "Xvfb did not start";
    if (const char* h = std::getenv("HOME")) oldHome_ = h;
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (oldHome_) setenv("HOME", oldHome_->c_str(), 1);
  }
  std::shared_ptr<Tool> toolOn(const std::string& display, context::AppContextPtr app = nullptr) {
    auto tool = New(std::move(app));
    // The factory holds its own copy of the name, because the tool can call it after this function
    // has returned.
    tool->setNutFactory([display] { return nutOn(display); });
    return tool;
  }
  // Measures with ImageMagick, so the size does not rest on the code under test. It reads a file,
  // so the small server's Run also serves images taken from the large one.
  std::string identify(const std::string& path) {
    return smallScreen().Run({"identify", "-format", "%wx%h", path});
  }
  vorlan::testing::TempDir tmp_{"computeruse-display"};
  const std::string home_ = tmp_.Str();
  std::optional<std::string> oldHome_;
};

TEST_F(CaptureDisplayTest, TheWholeSmallScreenIsDeliveredAt1280By719) {
  auto tool = toolOn(smallScreen().Name());
  auto r = tool->Exec("os_screenshot_desktop", tools::Json::object());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const auto& out = *r;
  // The width decides: 1280/1366 is about 0.937, while 800/768 is above 1. The height becomes 768
  // * 0.937 = 719.6, floored to 719, which is why the two scales below differ slightly (1280/1366
  // and 719/768).
  EXPECT_EQ(out["delivered_size"], (tools::Json{{"width", 1280}, {"height", 719}}));
  EXPECT_EQ(out["original_size"], (tools::Json{{"width", 1366}, {"height", 768}}));
  EXPECT_EQ(out["offset"], (tools::Json{{"x", 0}, {"y", 0}}));
  EXPECT_NEAR(out["scale"]["x"].get<double>(), 0.937042, 1e-6);
  EXPECT_NEAR(out["scale"]["y"].get<double>(), 0.936198, 1e-6);
  const std::string path = out["path"];
  EXPECT_EQ(path.rfind(home_ + "/.vorlan/captures/capture_", 0), 0u) << path;
  const std::string text = out["capture_instruction_text"];
  EXPECT_NE(text.find("- delivered scale: x=0.9370, y=0.9362 image pixels per screen coordinate"),
            std::string::npos) << text;
  // The inverse mapping the model is told to use: image_x 640 gives 640 * 1366 / 1280 = 683, the
  // middle of the screen.
  EXPECT_NE(text.find("screen_x = 0 + image_x * 1366 / 1280 / 1.0000"), std::string::npos);
  EXPECT_NE(text.find("- original scale: x=1.0000, y=1.0000"), std::string::npos);
  EXPECT_EQ(identify(path), "1280x719");
  // The model must get the very bytes that are in the delivered file, not a separate encoding.
  EXPECT_EQ(out["data_uri"], "data:image/png;base64," + base::EncodeBase64(readFile(path)));
  auto meta = readCaptureMetadata(path);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->Path, path);
  EXPECT_EQ(meta->Message, "Captured desktop");
  EXPECT_EQ(meta->DeliveredSize, (Size{1280, 719}));
  EXPECT_EQ(meta->OriginalScale, (Scale{1, 1}));
  // Compared without a tolerance: the double has to survive being written to the sidecar and read
  // back.
  EXPECT_EQ(meta->DeliveredScale.X, out["scale"]["x"].get<double>());
  struct stat st{};
  ASSERT_EQ(::stat((path + ".json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Without debug mode no copy is kept.
  EXPECT_NE(::stat((home_ + "/.vorlan/screenshots").c_str(), &st), 0);
}

TEST_F(CaptureDisplayTest, ARegionIsTakenInScreenCoordinatesAndAZeroWidthMeansTheScreen) {
  auto tool = toolOn(smallScreen().Name());
  // A window state is set to show that it does not shift the region: the offset below stays (100,
  // 50) and gains nothing from the 500s.
  tool->setCoordinateState({"window", WindowSummary{1, "w", {500, 500, 10, 10}}});
  auto region = tool->Exec("os_screenshot_desktop", tools::Json{{"region_x", 100},
                                                                {"region_y", 50},
                                                                {"region_width", 300},
                                                                {"region_height", 200}});
  ASSERT_TRUE(region.has_value()) << region.error().Message();
  EXPECT_EQ((*region)["offset"], (tools::Json{{"x", 100}, {"y", 50}}));
  EXPECT_EQ((*region)["delivered_size"], (tools::Json{{"width", 300}, {"height", 200}}));
  // 300x200 lies within the limits, so nothing is shrunk and the scales are exactly 1.
  EXPECT_EQ((*region)["scale"], (tools::Json{{"x", 1.0}, {"y", 1.0}}));
  EXPECT_EQ(identify((*region)["path"]), "300x200");

  // Numbers arrive from the model as doubles.
  auto whole = tool->Exec("os_screenshot_desktop", tools::Json{{"region_x", 100.0},
                                                               {"region_y", 50.0},
                                                               {"region_width", 0.0},
                                                               {"region_height", 200.0}});
  ASSERT_TRUE(whole.has_value()) << whole.error().Message();
  // The zero width drops the whole region, its offset and its valid height included.
  EXPECT_EQ((*whole)["offset"], (tools::Json{{"x", 0}, {"y", 0}}));
  EXPECT_EQ((*whole)["original_size"], (tools::Json{{"width", 1366}, {"height", 768}}));
  EXPECT_NE((*whole)["path"], (*region)["path"]);
}

TEST_F(CaptureDisplayTest, TheActiveWindowWithADebugCopyAndAClosedWindowsHandle) {
  std::optional<Child> editor;
  editor.emplace(std::vector<std::string>{GLIMT_EVENT_CLIENT, "My Editor - file.txt"},
                 std::vector<std::string>{"DISPLAY=" + smallScreen().Name()});
  const std::string ready = editor->ReadLine(std::chrono::seconds(10));
  ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready;
  // The client reports "ready " and its window id in hexadecimal; substr(6) skips the six
  // characters of the prefix.
  const uint64_t handle = std::stoull(ready.substr(6), nullptr, 16);

  auto app = context::NewContext();
  context::WithDebugMode(app, true);
  auto tool = toolOn(smallScreen().Name(), app);
  base::Result<tools::Json> r = base::Fail(base::Error("not run"));
  // Until the window manager has made it active.
  vorlan::testing::Eventually([&] {
    // Each attempt is a real capture, so several files and debug copies may exist afterwards. r
    // keeps the last attempt, which the checks below read.
    r = tool->Exec("os_screenshot_app", tools::Json::object());
    return r && (*r)["app_name"] == "My Editor - file.txt";
  });
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ((*r)["app_name"], "My Editor - file.txt");
  EXPECT_NE((*r)["capture_instruction_text"].get<std::string>().find(
                "Captured app-My Editor - file.txt"),
            std::string::npos);
  const auto copies = listDir(home_ + "/.vorlan/screenshots");
  ASSERT_FALSE(copies.empty());
  // The label is the sanitised "app-" plus title: spaces and the dot turn into one underscore
  // each, while hyphens stay. Two groups of eight and six digits follow.
  const std::regex name(R"(app-My_Editor_-_file_txt_\d{8}_\d{6}\.png)");
  EXPECT_TRUE(std::regex_match(copies.back(), name)) << copies.back();

  // The same window by handle, then gone.
  auto byHandle = tool->Exec("os_capture_window", tools::Json{{"handle", handle}});
  ASSERT_TRUE(byHandle.has_value()) << byHandle.error().Message();
  EXPECT_EQ((*byHandle)["offset"], (*r)["offset"]);
  // Destroying the Child takes its window away; the pause lets the X server and the window manager
  // catch up before the handle is used again.
  editor.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto before = listDir(home_ + "/.vorlan/captures");
  auto gone = tool->Exec("os_capture_window", tools::Json{{"handle", handle}});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message().rfind("failed to get window info: ", 0), 0u)
      << gone.error().Message();
  // The call must fail before it writes anything, so the folder holds as many files as before.
  EXPECT_EQ(listDir(home_ + "/.vorlan/captures").size(), before.size());
}

TEST_F(CaptureDisplayTest, ALargeScreenIsDeliveredAt1280By720) {
  // This server lives only for this test. The tool is declared after it and is therefore destroyed
  // first, while the display still exists.
  Server large("2560x1440x24", false);
  ASSERT_FALSE(large.Name().empty());
  auto tool = toolOn(large.Name());
  auto r = tool->Exec("os_screenshot_desktop", tools::Json::object());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ((*r)["original_size"], (tools::Json{{"width", 2560}, {"height", 1440}}));
  EXPECT_EQ((*r)["delivered_size"], (tools::Json{{"width", 1280}, {"height", 720}}));
  // 1280/2560 is 0.5 and smaller than 800/1440, so the width decides and 1440 halves to 720. One
  // half is exact in a double, so plain equality works.
  EXPECT_EQ((*r)["scale"], (tools::Json{{"x", 0.5}, {"y", 0.5}}));
  EXPECT_EQ(identify((*r)["path"]), "1280x720");
}

TEST_F(CaptureDisplayTest, ParallelCallsMakeOneRootAndOneFolderAndEachTheirOwnFiles) {
  auto tool = New(nullptr);
  // Atomic because the factory runs on whichever calling thread needs the root first.
  std::atomic<int> made{0};
  const std::string name = smallScreen().Name();
  tool->setNutFactory([&made, name] {
    ++made;
    return nutOn(name);
  });
  constexpr int kCalls = 4;
  // Sized before the threads start: each thread writes only its own element and the vector never
  // reallocates, so no lock is needed.
  std::vector<base::Result<tools::Json>> results(kCalls, base::Fail(base::Error("not run")));
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      // SetContext and EndCall bracket the Exec on the same thread, and i is captured by value
      // because the loop goes on changing it.
      tool->SetContext(base::Context::Background());
      results[i] = tool->Exec("os_screenshot_desktop", tools::Json{{"region_x", 10 * i},
                                                                   {"region_y", 0},
                                                                   {"region_width", 20 + i},
                                                                   {"region_height", 10}});
      tool->EndCall();
    });
  }
  // Joined before any ASSERT can return early: destroying a joinable std::thread terminates the
  // process.
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
  std::set<std::string> paths;
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(results[i].has_value()) << results[i].error().Message();
    // The widths 20, 21, 22 and 23 tell the calls apart, so a result handed to the wrong caller
    // shows up here.
    EXPECT_EQ((*results[i])["delivered_size"]["width"], 20 + i);
    paths.insert((*results[i])["path"].get<std::string>());
  }
  EXPECT_EQ(paths.size(), static_cast<size_t>(kCalls));
}

}  // namespace
}  // namespace vorlan::computeruse
