// Attachments in the real program's WebKitGTK window, where they touch the
// shell: the attachment picker (GTK's file chooser, answered by keyboard
// through xdotool) and a drag of a file from another program onto the
// window. Each attachment goes with the next prompt; the scripted gateway
// shows what the model received.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/real_program_test_support.h"
#include "desktop/shell/display_test_support.h"
#include "scripted/gateway.h"
#include "scripted/script.h"
#include "testing/http_server.h"
#include "testing/one_pixel_png.h"

namespace vorlan::desktop::attach_test {
namespace {

namespace fs = std::filesystem;
using shell::displaytest::DisplayChild;
using shell::displaytest::WindowID;

std::string Sh(const std::string& cmd) { return testing::Sh(cmd).Trimmed(); }

bool Until(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// The program in a git workspace of its own with the scripted gateway as
// its model, on the test's display under openbox, started once for the
// suite.
class AttachWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { suite_ = new Suite(); }
  static void TearDownTestSuite() {
    delete suite_;
    suite_ = nullptr;
  }

  struct Suite : realprogram::RealProgram {
    fs::path outside;
    Suite()
        : RealProgram("vorlan_fe_attach", R"({"turns": [
            {"output": [{"type": "message", "text": "Seen the first."}]},
            {"output": [{"type": "message", "text": "Seen the second."}]}]})"),
          outside(base / "outside") {
      fs::create_directories(outside);
      std::ofstream(outside / "dropped.png", std::ios::binary) << vorlan::testing::kOnePixelPNG;
    }
  };

  void SetUp() override {
    if (Sh("command -v xdotool import python3 >/dev/null && echo yes") != "yes") GTEST_SKIP() << "xdotool missing";
    ASSERT_EQ(suite_->problem, "");
    ASSERT_TRUE(Until([&] { return !(wid_ = WindowID("Vorlan Desktop")).empty(); }, std::chrono::seconds(90)));
    ASSERT_TRUE(Until([&] { return Err().find("[fe] front end ready") != std::string::npos; }, std::chrono::seconds(90)))
        << Err();
    Focus();
    auto geo = [&](const char* key) {
      return std::atoi(Sh("xdotool getwindowgeometry --shell " + wid_ + " | grep '^" + key + "=' | cut -d= -f2").c_str());
    };
    w_ = geo("WIDTH"), h_ = geo("HEIGHT");
    ASSERT_GT(w_, 400);
    ASSERT_GT(h_, 300);
    fs::create_directories(VORLAN_TEST_ARTIFACTS);
  }

  void Focus() { Sh("xdotool windowactivate --sync " + wid_ + " 2>/dev/null; xdotool windowfocus --sync " + wid_ + " 2>/dev/null"); }
  static std::string Err() { return suite_->Err(); }
  static void Shot(const std::string& name) {
    const fs::path shot = fs::path(VORLAN_TEST_ARTIFACTS) / name;
    EXPECT_EQ(std::system(("import -window root '" + shot.string() + "'").c_str()), 0);
  }
  // The user content of the turns the gateway served, as one text each.
  static std::vector<std::string> TurnInputs() {
    std::vector<std::string> out;
    for (const auto& r : suite_->gateway->Log()) {
      if (r.answer.starts_with("turn ")) out.push_back(r.body.dump());
    }
    return out;
  }
  // Waits for a served turn whose request holds every one of wants.
  static bool TurnHolding(const std::vector<std::string>& wants) {
    return Until(
        [&] {
          for (const auto& t : TurnInputs()) {
            bool all = true;
            for (const auto& w : wants) all = all && t.find(w) != std::string::npos;
            if (all) return true;
          }
          return false;
        },
        std::chrono::seconds(120));
  }
  static int Runs() {
    int n = 0;
    for (const auto& t : TurnInputs()) n += !t.empty();
    return n;
  }

  static Suite* suite_;
  std::string wid_;
  int w_ = 0, h_ = 0;
};
AttachWindow::Suite* AttachWindow::suite_ = nullptr;

// The picker by keyboard: Tab from the prompt to Attach, Enter; GTK's
// chooser opens titled "Attach Files" in the workspace, the file's name is
// typed into it; the file goes with the prompt sent by Enter.
TEST_F(AttachWindow, AFileChosenInThePickerGoesWithThePrompt) {
  const int before = Runs();
  Sh("xdotool type --delay 20 'what does the attached file say'");
  Sh("xdotool key Tab");
  Sh("xdotool key Return");
  std::string chooser;
  ASSERT_TRUE(Until([&] { return !(chooser = WindowID("Attach Files")).empty(); }, std::chrono::seconds(60))) << Err();
  Shot("frontend-attach-picker.png");
  const std::string file = (suite_->work / "notes.txt").string();
  // The chooser opens in the workspace, so the file's own name picks it.
  // Every key goes to the chooser's own window, wherever the window manager
  // has put the focus by then. A whole path was typed before: under load the
  // location entry kept only its head ("/tmp/vorla" in a loaded run's
  // screenshot; most likely the entry completing against a /tmp that the
  // other tests fill and empty), and the chooser waited on it. While the
  // chooser stays open the name is typed again over the entry's text; a
  // screenshot shows the chooser if it never closes. Ctrl+L shows the entry
  // the first time (a second one, in a focused entry, would hide it); Ctrl+A
  // selects what a retry types over.
  const auto enterPath = [&](const char* keys) {
    Sh("xdotool key --window " + chooser + " " + keys + " 2>/dev/null");
    Sh("xdotool type --window " + chooser + " --delay 20 notes.txt 2>/dev/null");
    Sh("xdotool key --window " + chooser + " Return 2>/dev/null");
  };
  Sh("xdotool windowfocus --sync " + chooser + " 2>/dev/null");
  enterPath("ctrl+l");
  auto entered = std::chrono::steady_clock::now();
  const bool closed = Until(
      [&] {
        if (Sh("xdotool search --onlyvisible --name '^Attach Files$' 2>/dev/null").empty()) return true;
        if (std::chrono::steady_clock::now() - entered > std::chrono::seconds(8)) {
          enterPath("ctrl+a");
          entered = std::chrono::steady_clock::now();
        }
        return false;
      },
      std::chrono::seconds(60));
  if (!closed) Shot("frontend-attach-picker-stuck.png");
  ASSERT_TRUE(closed) << "the picker stayed open after the file's name and Return";
  Focus();
  // The focus came back to Attach; the prompt is one Shift+Tab away.
  Sh("xdotool key shift+Tab");
  Sh("sleep 0.5");
  Shot("frontend-attach-chip.png");
  Sh("xdotool key Return");
  EXPECT_TRUE(TurnHolding({"what does the attached file say", "Attached files:\\n- " + file})) << Err();
  EXPECT_GT(Runs(), before);
  EXPECT_TRUE(suite_->gateway->Problems().empty());
}

// A drag from another program: the window reports the drop to the page, the
// image is read back (it lies outside the workspace: the drop handed it
// over) and goes with the prompt.
TEST_F(AttachWindow, AnImageDraggedOntoTheWindowGoesWithThePrompt) {
  const fs::path image = suite_->outside / "dropped.png";
  auto source = std::make_unique<DisplayChild>(std::vector<std::string>{
      "/usr/bin/python3", std::string(VORLAN_TEST_SOURCE_DIR) + "/shell/testdata/drag_source.py", image.string()});
  ASSERT_TRUE(source->Started());
  const std::string sourceID = WindowID("vorlan-drag-source");
  ASSERT_FALSE(sourceID.empty()) << "the drag source never showed";
  // Into the window and about in it for a while, as a hand would; wherever
  // it lands on the page (no other drop zone there), it is the prompt's.
  std::string moves = "xdotool mousemove --window " + sourceID + " 60 50 sleep 0.3 mousedown 1 sleep 0.2 mousemove --window " +
                      sourceID + " 80 70 sleep 0.2 mousemove --window " + sourceID + " 120 100 sleep 0.2";
  for (int i = 0; i < 6; ++i) {
    moves += " mousemove --window " + wid_ + " " + std::to_string(w_ / 2 + 20 * i) + " " + std::to_string(h_ / 2 + 10 * i) +
             " sleep 0.3";
  }
  Sh(moves + " mouseup 1");
  ASSERT_TRUE(Until([&] { return Err().find("[desktop-ui] file-drop: items=1") != std::string::npos; }, std::chrono::seconds(60)))
      << Err();
  // The drag source goes, and the keyboard comes back to the window.
  source.reset();
  ASSERT_TRUE(Until([&] { return Sh("xdotool search --onlyvisible --name '^vorlan-drag-source$' 2>/dev/null").empty(); },
                    std::chrono::seconds(30)));
  Focus();
  ASSERT_TRUE(Until([&] { return Sh("xdotool getactivewindow 2>/dev/null") == wid_; }, std::chrono::seconds(30)))
      << "active " << Sh("xdotool getactivewindow 2>/dev/null") << " want " << wid_;
  Sh("sleep 0.5");
  Shot("frontend-attach-dropped.png");
  Sh("xdotool type --delay 20 'describe the dropped picture'");
  Sh("xdotool key Return");
  EXPECT_TRUE(TurnHolding({"describe the dropped picture", "data:image/png;base64,iVBOR"})) << Err();
  EXPECT_TRUE(suite_->gateway->Problems().empty());
}

}  // namespace
}  // namespace vorlan::desktop::attach_test
