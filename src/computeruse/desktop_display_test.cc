// The coordinate-space, pointer, keyboard, window, wait and clipboard tools
// on a private 1366x768 Xvfb with openbox, read back through the Xlib event
// client, xdotool, wmctrl, xclip and xsel.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/kept.h"
#include "base/process_holders_testing.h"
#include "base/vfs.h"
#include "computeruse/tool.h"
#include "glimt/defaults/defaults.h"
#include "glimt/glimt.h"
#include "glimt/native/libnutcore/libnutcore.h"
#include "glimt/native/libnutcore/shim/shim_fixture_test.h"
#include "glimt/native/libnutcore/shim/test_display.h"
#include "glimt/provider/libnutcore.h"
#include "testing/temp_dir.h"

namespace vorlan::computeruse {
namespace {

using glimt::testdisplay::Child;
using glimt::testdisplay::Server;

Server& desktopDisplay() {
  static Server server("1366x768x24");
  static const bool managed = [] {
    // The clipboard programs the tools start find the display here.
    if (!server.Name().empty()) setenv("DISPLAY", server.Name().c_str(), 1);
    return server.AwaitMappedWindows(GLIMT_EVENT_CLIENT);
  }();
  (void)managed;
  return server;
}

std::shared_ptr<glimt::Nut> desktopRoot(const std::string& display) {
  auto registry = std::make_shared<glimt::provider::Registry>();
  glimt::provider::RegisterLibnutcoreProviders(
      *registry, glimt::provider::WrapLibnutcoreClient(glimt::libnutcore::New(
                     std::chrono::milliseconds(10), std::chrono::milliseconds(10), display)));
  glimt::defaults::RegisterAuxiliary(registry.get());
  return glimt::New(registry);
}

// The event client's window, mapped and focused. Its events are read up to
// the client's answer to a mark, so none that the tools sent is missed on a
// slow machine; clicks the window manager holds are waited for by count.
struct TestWindow {
  explicit TestWindow(const std::string& title)
      : client(desktopDisplay().Name(), title, std::chrono::seconds(30)),
        handle(static_cast<uint64_t>(client.Handle)) {}
  std::vector<std::string> Events() { return client.Events(); }
  // Once n lines starting with prefix have come.
  std::vector<std::string> Await(const std::string& prefix, size_t n) {
    return client.EventsUntil([&](const std::vector<std::string>& lines) {
      return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
               return l.rfind(prefix, 0) == 0;
             })) >= n;
    });
  }
  glimt::shim::EventClient client;
  uint64_t handle = 0;
};

// Polls until done; the default of 30 s only bounds a change that never comes.
bool eventually(const std::function<bool()>& done, int tries = 1200) {
  for (int i = 0; i < tries; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return done();
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// "x:110 y:70 screen:0 window:…" -> {110, 70}
std::array<int64_t, 2> pointerAt() {
  std::istringstream in(desktopDisplay().Run({"xdotool", "getmouselocation"}));
  std::string xs, ys;
  in >> xs >> ys;
  if (xs.size() < 3 || ys.size() < 3) return {-1, -1};
  return {std::stoll(xs.substr(2)), std::stoll(ys.substr(2))};
}

// x, y, width, height of a window as wmctrl -lG lists it.
std::array<int64_t, 4> listedGeometry(uint64_t handle) {
  std::istringstream in(desktopDisplay().Run({"wmctrl", "-lG"}));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, desktop;
    std::array<int64_t, 4> g{};
    fields >> id >> desktop >> g[0] >> g[1] >> g[2] >> g[3];
    if (!id.empty() && std::stoull(id, nullptr, 16) == handle) return g;
  }
  return {-1, -1, -1, -1};
}

std::vector<std::string> eventsOf(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  }
  return out;
}

class DesktopToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(desktopDisplay().Name().empty()) << "Xvfb did not start";
    if (const char* h = std::getenv("HOME")) oldHome_ = h;
    if (const char* p = std::getenv("PATH")) oldPath_ = p;
    setenv("HOME", home_.c_str(), 1);
    tool_ = New(nullptr);
    tool_->setNutFactory([display = desktopDisplay().Name()] { return desktopRoot(display); });
  }
  void TearDown() override {
    if (oldHome_) setenv("HOME", oldHome_->c_str(), 1);
    if (oldPath_) setenv("PATH", oldPath_->c_str(), 1);
  }
  tools::Json call(const std::string& name, const tools::Json& args = tools::Json::object()) {
    auto r = tool_->Exec(name, args);
    EXPECT_TRUE(r.has_value()) << name << ": " << r.error().Message();
    return r ? *r : tools::Json();
  }
  std::string failure(const std::string& name, const tools::Json& args = tools::Json::object()) {
    auto r = tool_->Exec(name, args);
    EXPECT_FALSE(r.has_value()) << name;
    return r ? std::string() : r.error().Message();
  }
  // A call whose pauses run on a fake clock, moved on by step whenever the
  // call sleeps one; at_step(n) runs before the nth move. Returns the result
  // and how many steps were taken.
  struct Driven {
    base::Result<tools::Json> result;
    int steps = 0;
  };
  Driven driven(const std::string& name, const tools::Json& args, base::Duration step,
                const std::function<void(int)>& at_step = nullptr) {
    auto clock = std::make_shared<base::FakeClock>();
    auto running = std::async(std::launch::async, [&] {
      tool_->SetContext(base::Context::Background(clock));
      auto r = tool_->Exec(name, args);
      tool_->EndCall();
      return r;
    });
    int steps = 0;
    const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (running.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > cap) {
        ADD_FAILURE() << name << " neither slept nor returned";
        clock->Advance(std::chrono::hours(1));
        break;
      }
      if (!clock->WaitForTimerIn(step, std::chrono::milliseconds(50))) continue;
      if (at_step) at_step(steps);
      clock->Advance(step);
      ++steps;
    }
    return Driven{running.get(), steps};
  }
  // Moves a window to (x, y) and waits until its region says so.
  void placeWindow(uint64_t handle, int64_t x, int64_t y) {
    call("os_move_window", {{"handle", handle}, {"x", x}, {"y", y}});
    EXPECT_TRUE(eventually([&] {
      auto list = tool_->Exec("os_window_list", tools::Json::object());
      if (!list || !(*list)["details"].is_array()) return false;
      for (const auto& d : (*list)["details"]) {
        if (d["handle"] == handle) return d["region"]["left"] == x && d["region"]["top"] == y;
      }
      return false;
    })) << "the window did not reach " << x << "," << y;
  }
  void pointInto(const TestWindow& w) {
    tool_->setCoordinateState({});
    call("os_switch_to_window_space", {{"handle", w.handle}});
    call("os_mouse_move", {{"x", 40}, {"y", 40}});
    call("os_switch_to_screen_space");
  }

  vorlan::testing::TempDir tmp_{"computeruse-desktop"};
  const std::string home_ = tmp_.Str();
  std::optional<std::string> oldHome_, oldPath_;
  std::shared_ptr<Tool> tool_;
};

TEST_F(DesktopToolsTest, WindowSpaceIsSnapshottedAtTheSwitch) {
  TestWindow w("glimt space window");
  ASSERT_NE(w.handle, 0u);
  placeWindow(w.handle, 100, 50);
  call("os_focus_app", {{"handle", w.handle}});
  ASSERT_TRUE(eventually([&] {
    return trimmed(desktopDisplay().Run({"xdotool", "getactivewindow", "getwindowname"})) ==
           "glimt space window";
  }));

  const auto view = call("os_switch_to_active_window_space");
  EXPECT_EQ(view["mode"], "window");
  EXPECT_EQ(view["origin"], (tools::Json{{"x", 100}, {"y", 50}}));
  EXPECT_EQ(view["window"]["handle"], w.handle);
  EXPECT_EQ(view["message"], "Switched to window space for \"glimt space window\".");

  const auto moved = call("os_mouse_move", {{"x", 10}, {"y", 20}});
  EXPECT_EQ(pointerAt(), (std::array<int64_t, 2>{110, 70}));
  EXPECT_EQ(moved["requested"], (tools::Json{{"x", 10}, {"y", 20}}));
  EXPECT_EQ(moved["screen_point"], (tools::Json{{"x", 110}, {"y", 70}}));
  EXPECT_EQ(moved["coordinate_space"]["origin"], (tools::Json{{"x", 100}, {"y", 50}}));
  EXPECT_EQ(moved["coordinate_space"]["message"], "Pointer target translated to screen space.");
  EXPECT_EQ(moved["result"], (tools::Json{{"moved", true}}));

  // The event client's window is white: sampled through the window's corner.
  const auto color = call("os_color_at", {{"x", 5}, {"y", 5}});
  EXPECT_EQ(color["screen_point"], (tools::Json{{"x", 105}, {"y", 55}}));
  EXPECT_EQ(color["result"]["hex"], "#ffffff");
  EXPECT_EQ(color["result"]["r"], 255);
  EXPECT_EQ(color["coordinate_space"]["message"], "Color sample translated to screen space.");

  // The window moves away; the space keeps the corner it was switched at.
  desktopDisplay().Run({"wmctrl", "-i", "-r", std::to_string(w.handle), "-e", "0,400,300,-1,-1"});
  ASSERT_TRUE(eventually([&] { return listedGeometry(w.handle)[0] > 300; }));
  call("os_mouse_move", {{"x", 10}, {"y", 20}});
  EXPECT_EQ(pointerAt(), (std::array<int64_t, 2>{110, 70}));
  EXPECT_EQ(call("os_get_mouse_position"), (tools::Json{{"x", 110}, {"y", 70}}));
  EXPECT_EQ(call("os_get_coordinate_space")["origin"], (tools::Json{{"x", 100}, {"y", 50}}));

  const auto drag = call("os_mouse_drag", {{"from_x", 1}, {"from_y", 2}, {"to_x", 30}, {"to_y", 40}});
  EXPECT_EQ(drag["from"], (tools::Json{{"x", 101}, {"y", 52}}));
  EXPECT_EQ(drag["to"], (tools::Json{{"x", 130}, {"y", 90}}));
  EXPECT_EQ(pointerAt(), (std::array<int64_t, 2>{130, 90}));

  // Moving a window takes screen coordinates even in window space.
  placeWindow(w.handle, 200, 120);

  // A failed switch leaves the space as it was.
  EXPECT_FALSE(failure("os_switch_to_window_space", {{"handle", 0x7ffffff0}}).empty());
  EXPECT_EQ(call("os_get_coordinate_space")["origin"], (tools::Json{{"x", 100}, {"y", 50}}));

  const auto screen = call("os_switch_to_screen_space");
  EXPECT_FALSE(screen.contains("window"));
  call("os_mouse_move", {{"x", 10}, {"y", 20}});
  EXPECT_EQ(pointerAt(), (std::array<int64_t, 2>{10, 20}));
  EXPECT_EQ(call("os_get_display_bounds"),
            (tools::Json{{"x", 0}, {"y", 0}, {"width", 1366}, {"height", 768}}));
}

TEST_F(DesktopToolsTest, ImagePointsOfARealCaptureTranslateToTheScreen) {
  const auto shot = call("os_screenshot_desktop");
  ASSERT_EQ(shot["delivered_size"], (tools::Json{{"width", 1280}, {"height", 719}}));
  const auto t = call("os_translate_image_point", {{"path", shot["path"]}, {"x", 640}, {"y", 360}});
  EXPECT_EQ(t["original_point"], (tools::Json{{"x", 683}, {"y", 385}}));
  EXPECT_EQ(t["screen_point"], (tools::Json{{"x", 683}, {"y", 385}}));
  EXPECT_EQ(t["path"], shot["path"]);
  const auto region = call("os_screenshot_desktop", {{"region_x", 100},
                                                     {"region_y", 50},
                                                     {"region_width", 200},
                                                     {"region_height", 100}});
  const auto r = call("os_translate_image_point", {{"path", region["path"]}, {"x", 10}, {"y", 20}});
  EXPECT_EQ(r["screen_point"], (tools::Json{{"x", 110}, {"y", 70}}));
}

TEST_F(DesktopToolsTest, KeysAndButtonsReachTheWindow) {
  TestWindow w("glimt input window");
  ASSERT_NE(w.handle, 0u);
  pointInto(w);
  w.Events();

  call("os_key_combo", {{"keys", {"ctrl", "shift", "p"}}});
  EXPECT_EQ(eventsOf(w.Events(), "Key"),
            (std::vector<std::string>{
                "KeyPress keysym=0xffe3 state=0", "KeyPress keysym=0xffe1 state=4",
                "KeyPress keysym=0x70 state=5", "KeyRelease keysym=0x70 state=5",
                "KeyRelease keysym=0xffe1 state=5", "KeyRelease keysym=0xffe3 state=4"}));

  EXPECT_EQ(failure("os_key_combo", {{"keys", {"win"}}}), "unknown key: \"win\"");
  EXPECT_EQ(failure("os_mouse_click", {{"button", "foo"}}), "unknown button: \"foo\"");
  EXPECT_TRUE(w.Events().empty());

  call("os_mouse_scroll", {{"dy", -3}, {"dx", 2}});
  EXPECT_EQ(eventsOf(w.Await("ButtonRelease", 5), "ButtonPress"),
            (std::vector<std::string>{"ButtonPress button=4", "ButtonPress button=4",
                                      "ButtonPress button=4", "ButtonPress button=7",
                                      "ButtonPress button=7"}));
  call("os_mouse_scroll", {{"direction", "DOWN"}});
  EXPECT_EQ(eventsOf(w.Await("ButtonRelease", 3), "ButtonPress"),
            (std::vector<std::string>{"ButtonPress button=5", "ButtonPress button=5",
                                      "ButtonPress button=5"}));

  call("os_mouse_click", {{"button", "Right "}});
  EXPECT_EQ(eventsOf(w.Await("ButtonRelease", 1), "Button"),
            (std::vector<std::string>{"ButtonPress button=3", "ButtonRelease button=3"}));
  call("os_mouse_click", {{"button", ""}, {"double", true}});
  EXPECT_EQ(eventsOf(w.Await("ButtonRelease", 2), "ButtonPress"),
            (std::vector<std::string>{"ButtonPress button=1", "ButtonPress button=1"}));
  call("os_mouse_down", {{"button", "middle"}});
  call("os_mouse_up", {{"button", "middle"}});
  EXPECT_EQ(eventsOf(w.Await("ButtonRelease", 1), "Button"),
            (std::vector<std::string>{"ButtonPress button=2", "ButtonRelease button=2"}));

  // A key held across two calls would repeat on a slow machine once the
  // server's auto-repeat delay passes; the tools send no repeats themselves.
  desktopDisplay().Run({"xset", "r", "off"});
  call("os_press_keys", {{"keys", {"shift", "a"}}});
  call("os_release_keys", {{"keys", {"a", "shift"}}});
  EXPECT_EQ(eventsOf(w.Events(), "Key"),
            (std::vector<std::string>{
                "KeyPress keysym=0xffe1 state=0", "KeyPress keysym=0x61 state=1",
                "KeyRelease keysym=0x61 state=1", "KeyRelease keysym=0xffe1 state=1"}));

  // A text step is typed as given, surrounding spaces included.
  const auto sent = call("os_key_sequence",
                         tools::Json::parse(R"({"steps":[{"text":"  hi ","keys":null,"delay_ms":null},
                                                          {"text":null,"keys":["enter"],"delay_ms":10}]})"));
  EXPECT_EQ(sent, (tools::Json{{"sent", true}, {"steps", 2}}));
  EXPECT_EQ(eventsOf(w.Events(), "KeyPress"),
            (std::vector<std::string>{"KeyPress keysym=0x20 state=0", "KeyPress keysym=0x20 state=0",
                                      "KeyPress keysym=0x68 state=0", "KeyPress keysym=0x69 state=0",
                                      "KeyPress keysym=0x20 state=0", "KeyPress keysym=0xff0d state=0"}));
}

// The client window's corner on the screen and its size, as xwininfo reads
// them: {x, y, width, height}.
std::array<int64_t, 4> clientGeometry(uint64_t handle) {
  std::istringstream in(desktopDisplay().Run({"xwininfo", "-id", std::to_string(handle)}));
  std::array<int64_t, 4> g{-1, -1, -1, -1};
  const std::array<std::string, 4> labels = {"Absolute upper-left X:", "Absolute upper-left Y:", "Width:",
                                             "Height:"};
  for (std::string line; std::getline(in, line);) {
    for (size_t i = 0; i < labels.size(); ++i) {
      if (const auto at = line.find(labels[i]); at != std::string::npos) {
        g[i] = std::stoll(line.substr(at + labels[i].size()));
      }
    }
  }
  return g;
}

// How far the window manager's frame reaches above the client (its title
// bar), from _NET_FRAME_EXTENTS = left, right, top, bottom.
int64_t frameTop(uint64_t handle) {
  const std::string out = desktopDisplay().Run({"xprop", "-id", std::to_string(handle), "_NET_FRAME_EXTENTS"});
  long left = 0, right = 0, top = 0, bottom = 0;
  const auto eq = out.find('=');
  if (eq == std::string::npos ||
      std::sscanf(out.c_str() + eq + 1, " %ld, %ld, %ld, %ld", &left, &right, &top, &bottom) != 4) {
    return -1;
  }
  return top;
}

// openbox moves a window whose title bar is dragged only when the press,
// the motions and the release come at a hand's pace. The window stays where
// openbox placed it; the drag goes towards the middle of the screen, so no
// edge's resistance holds it back.
TEST_F(DesktopToolsTest, ATitleBarDragMovesAnOpenboxWindow) {
  TestWindow w("glimt title bar window");
  ASSERT_NE(w.handle, 0u);
  int64_t top = -1;
  ASSERT_TRUE(eventually([&] { return (top = frameTop(w.handle)) > 4; })) << "no title bar";
  const auto before = clientGeometry(w.handle);
  ASSERT_GT(before[2], 40);
  // The middle of the title bar: its label, away from the icon and buttons.
  const int64_t x = before[0] + before[2] / 2, y = before[1] - top / 2;
  const int64_t dx = before[0] > 600 ? -170 : 170, dy = before[1] > 300 ? -110 : 110;
  const auto dragged = call("os_mouse_drag", {{"from_x", x}, {"from_y", y}, {"to_x", x + dx}, {"to_y", y + dy}});
  EXPECT_EQ(dragged["dragged"], true);
  EXPECT_EQ(dragged["to"], (tools::Json{{"x", x + dx}, {"y", y + dy}}));
  EXPECT_EQ(dragged["reached_end"], true);
  EXPECT_FALSE(dragged.contains("clamped"));
  std::array<int64_t, 4> after{};
  EXPECT_TRUE(eventually([&] {
    after = clientGeometry(w.handle);
    return after[0] == before[0] + dx && after[1] == before[1] + dy;
  })) << "the window is at " << after[0] << "," << after[1] << " (from " << before[0] << "," << before[1]
      << ")";
  EXPECT_EQ(after[2], before[2]);
  EXPECT_EQ(after[3], before[3]);
}

// A point off the 1366x768 screen goes to the nearest point on it, and the
// answer says so; one on it is used as given, with nothing added.
TEST_F(DesktopToolsTest, PointsOffTheScreenAreClampedAndSaidToBe) {
  const auto moved = call("os_mouse_move", {{"x", -50}, {"y", 99999}});
  EXPECT_EQ(moved["requested"], (tools::Json{{"x", -50}, {"y", 99999}}));
  EXPECT_EQ(moved["screen_point"], (tools::Json{{"x", 0}, {"y", 767}}));
  EXPECT_EQ(moved["result"],
            (tools::Json{{"moved", true},
                         {"clamped", true},
                         {"outside_point", {{"x", -50}, {"y", 99999}}},
                         {"note",
                          "(-50, 99999) is outside the 1366x768 screen; the nearest point on it, (0, 767), was "
                          "used instead"}}));
  EXPECT_EQ(pointerAt(), (std::array<int64_t, 2>{0, 767}));
  EXPECT_EQ(call("os_mouse_move", {{"x", 1365}, {"y", 0}})["result"], (tools::Json{{"moved", true}}));
  EXPECT_EQ(pointerAt(), (std::array<int64_t, 2>{1365, 0}));

  const auto dragged = call("os_mouse_drag", {{"from_x", 20}, {"from_y", 700}, {"to_x", 5000}, {"to_y", 720}});
  EXPECT_EQ(dragged["from"], (tools::Json{{"x", 20}, {"y", 700}}));
  EXPECT_EQ(dragged["to"], (tools::Json{{"x", 1365}, {"y", 720}}));
  EXPECT_EQ(dragged["clamped"], true);
  EXPECT_EQ(dragged["note"],
            "end (5000, 720) is outside the 1366x768 screen; the nearest point on it, (1365, 720), was used instead");
  EXPECT_EQ(dragged["reached_end"], true);
  EXPECT_EQ(dragged["pointer"], (tools::Json{{"x", 1365}, {"y", 720}}));
}

// Typing paces each character on the call's clock: one pause of
// kKeyboardPace, which the native side repeats after the key, so a
// character costs twice that, at least 20 a second.
TEST_F(DesktopToolsTest, TypingRunsAtMoreThanTwentyCharactersASecond) {
  static_assert(2 * kKeyboardPace <= std::chrono::milliseconds(50));
  TestWindow w("glimt typing window");
  ASSERT_NE(w.handle, 0u);
  pointInto(w);
  call("os_focus_app", {{"handle", w.handle}});
  ASSERT_TRUE(eventually([&] {
    return trimmed(desktopDisplay().Run({"xdotool", "getactivewindow", "getwindowname"})) ==
           "glimt typing window";
  }));
  w.Events();
  const std::string text = "abcdefghijklmnopqrstuvwxyz";
  const auto typed = driven("os_key_type", {{"text", text}}, kKeyboardPace);
  ASSERT_TRUE(typed.result.has_value()) << typed.result.error().Message();
  EXPECT_EQ(*typed.result, (tools::Json{{"typed", true}}));
  // One pause a character on the call's clock, and no other.
  EXPECT_EQ(typed.steps, static_cast<int>(text.size()));
  EXPECT_EQ(tool_->initNut()->Keyboard->GetConfig().AutoDelay, kKeyboardPace);
  std::vector<std::string> want;
  for (char c : text) want.push_back(fmt::format("KeyPress keysym=0x{:x} state=0", c));
  EXPECT_EQ(eventsOf(w.Await("KeyRelease", text.size()), "KeyPress"), want);
}

TEST_F(DesktopToolsTest, ACancelledCallEndsItsPausesPromptly) {
  TestWindow w("glimt cancel window");
  ASSERT_NE(w.handle, 0u);
  for (const auto& [name, args] : std::vector<std::pair<std::string, tools::Json>>{
           {"os_key_sequence", tools::Json::parse(R"({"steps":[{"text":"a","delay_ms":60000}]})")},
           {"os_wait_for_app", {{"name", "never mapped"}, {"timeout_ms", 60000}}},
           {"os_wait_for_window", {{"title_contains", "never mapped"}, {"interval_ms", 30000}}}}) {
    SCOPED_TRACE(name);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    tool_->SetContext(ctx);
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = tool_->Exec(name, args);
    canceller.join();
    // Far below the pauses' 30 s and more: the cap only tells an ended pause
    // from one waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "context canceled");
    tool_->EndCall();
  }
}

TEST_F(DesktopToolsTest, WindowsAreFoundListedArrangedAndWaitedFor) {
  TestWindow term("glimt TERMinal window");
  TestWindow editor("glimt editor window");
  ASSERT_NE(term.handle, 0u);
  ASSERT_NE(editor.handle, 0u);

  const auto focused = call("os_focus_app", {{"name", " term "}});
  EXPECT_EQ(focused, (tools::Json{{"focused", true}, {"name", "glimt TERMinal window"}}));
  EXPECT_TRUE(eventually([&] {
    return trimmed(desktopDisplay().Run({"xdotool", "getactivewindow", "getwindowname"})) ==
           "glimt TERMinal window";
  }));
  const auto front = call("os_get_frontmost_app");
  EXPECT_EQ(front["name"], "glimt TERMinal window");
  EXPECT_EQ(front["handle"], term.handle);
  EXPECT_EQ(failure("os_focus_app", {{"name", "zzz"}}), "no window found matching \"zzz\"");

  const auto scoped = call("os_window_list", {{"app_name", " Editor"}});
  EXPECT_EQ(scoped["windows"], (tools::Json{"glimt editor window"}));
  ASSERT_EQ(scoped["details"].size(), 1u);
  EXPECT_EQ(scoped["details"][0]["handle"], editor.handle);
  const auto all = call("os_list_apps", {{"app_name", 7}});  // not text: no filter
  EXPECT_GE(all["windows"].size(), 2u);
  EXPECT_EQ(call("os_window_list", {{"app_name", "no such title"}}),
            (tools::Json{{"windows", nullptr}, {"details", nullptr}}));

  placeWindow(editor.handle, 200, 150);
  const auto a = listedGeometry(editor.handle);
  placeWindow(editor.handle, 330, 270);
  const auto b = listedGeometry(editor.handle);
  // wmctrl gives the frame's corner under openbox: compare the distance.
  EXPECT_EQ(b[0] - a[0], 130);
  EXPECT_EQ(b[1] - a[1], 120);
  EXPECT_EQ(call("os_resize_window", {{"handle", editor.handle}, {"width", 250}, {"height", 180}}),
            (tools::Json{{"resized", true}}));
  EXPECT_TRUE(eventually([&] {
    const auto g = listedGeometry(editor.handle);
    return g[2] == 250 && g[3] == 180;
  }));

  // A window mapped after two empty scans; the wait scans every 100 ms of its
  // call's clock and reports the time on it.
  std::optional<TestWindow> late;
  // The window manager lists a window on its own time after the client says
  // it is mapped, so the scans it takes to be seen are counted, not fixed; a
  // limit of an hour on that clock keeps the count from running into it.
  const auto waited = driven("os_wait_for_window",
                             {{"title_contains", "LATE window"}, {"interval_ms", 100}, {"timeout_ms", 3600000}},
                             std::chrono::milliseconds(100), [&](int step) {
                               if (step != 2) return;
                               late.emplace("glimt late window");
                               EXPECT_TRUE(eventually([&] { return listedGeometry(late->handle)[0] != -1; }));
                             });
  ASSERT_TRUE(waited.result.has_value()) << waited.result.error().Message();
  const tools::Json& found = *waited.result;
  EXPECT_EQ(found["found"], true);
  EXPECT_EQ(found["title"], "glimt late window");
  EXPECT_NE(found["handle"], 0);
  ASSERT_TRUE(late.has_value());
  EXPECT_NE(late->handle, 0u);
  EXPECT_GE(waited.steps, 3) << "not found before it was mapped";
  EXPECT_EQ(found["elapsed_ms"].get<int64_t>(), 100 * waited.steps);
  // Scoped to another application the same title does not count.
  EXPECT_EQ(failure("os_wait_for_window", {{"title_contains", "late window"},
                                           {"app_name", "other"},
                                           {"timeout_ms", 600},
                                           {"interval_ms", 100}}),
            "timeout waiting for window");
  // A window already there is found by the first scan, before any pause.
  const auto present = driven("os_wait_for_app", {{"name", " late "}}, std::chrono::milliseconds(500));
  ASSERT_TRUE(present.result.has_value()) << present.result.error().Message();
  const tools::Json& app = *present.result;
  EXPECT_EQ(app["name"], "glimt late window");
  EXPECT_EQ(present.steps, 0);
  EXPECT_EQ(app["elapsed_ms"].get<int64_t>(), 0);
  EXPECT_EQ(failure("os_wait_for_app", {{"name", "never"}, {"timeout_ms", 300}, {"interval_ms", 100}}),
            "timeout waiting for app");
}

TEST_F(DesktopToolsTest, TheClipboardThroughXclipAndXsel) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call("os_clipboard_copy", {{"text", "héllo"}}),
            (tools::Json{{"ok", true}, {"message", "Copied text to clipboard"}}));
  // A copy that waited for xclip's holder would wait until someone else
  // takes the selection: the cap only bounds that hang.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // The copy returned once the text is served: another client reads it now.
  EXPECT_EQ(desktopDisplay().Run({"xclip", "-o", "-selection", "clipboard"}), "héllo");

  desktopDisplay().Run({"sh", "-c", "printf hi | xsel -ib"});
  // xsel takes the selection in the background it leaves behind.
  ASSERT_TRUE(eventually(
      [] { return desktopDisplay().Run({"xclip", "-o", "-selection", "clipboard"}) == "hi"; }));
  EXPECT_EQ(call("os_clipboard_paste"), (tools::Json{{"text", "hi"}}));
  EXPECT_EQ(call("os_clipboard_clear"), (tools::Json{{"ok", true}, {"message", "Cleared clipboard"}}));
  EXPECT_EQ(call("os_clipboard_paste"), (tools::Json{{"text", ""}}));

  // Each backend through a PATH of its own; the provider is made at a
  // tool's first clipboard call.
  const std::string bin = home_ + "/bin";
  ASSERT_TRUE(base::NewOsFs()->MkdirAll(bin + "/xsel-only", 0755));
  ASSERT_TRUE(base::NewOsFs()->MkdirAll(bin + "/empty", 0755));
  ASSERT_TRUE(base::NewOsFs()->MkdirAll(bin + "/fake", 0755));
  ASSERT_EQ(::symlink("/usr/bin/xsel", (bin + "/xsel-only/xsel").c_str()), 0);
  {
    std::ofstream fake(bin + "/fake/xclip");
    fake << "#!/bin/sh\nprintf 'bad\\n' >&2\nexit 1\n";
  }
  ASSERT_EQ(::chmod((bin + "/fake/xclip").c_str(), 0755), 0);

  setenv("PATH", (bin + "/xsel-only").c_str(), 1);
  auto xselTool = New(nullptr);
  ASSERT_TRUE(xselTool->Exec("os_clipboard_copy", {{"text", "through xsel"}}));
  setenv("PATH", oldPath_->c_str(), 1);
  EXPECT_EQ(desktopDisplay().Run({"xsel", "--clipboard", "--output"}), "through xsel");
  // The choice was made once: the tool keeps xsel with the full PATH back.
  EXPECT_EQ(xselTool->Exec("os_clipboard_paste", tools::Json::object()).value(),
            (tools::Json{{"text", "through xsel"}}));
  // The program holding the copy is the tool's: it ends with the tool.
  const auto xselHolders = [&] {
    const std::string& entry = base::ProcessRecord().EnvEntry();
    const size_t eq = entry.find('=');
    size_t n = 0;
    for (pid_t pid : base::testing::ProcessesHolding(entry.substr(0, eq), entry.substr(eq + 1))) {
      n += base::testing::ProcCmdline(pid).rfind(bin + "/xsel-only/", 0) == 0 ? 1 : 0;
    }
    return n;
  };
  EXPECT_EQ(xselHolders(), 1u);
  xselTool.reset();
  EXPECT_EQ(xselHolders(), 0u);

  setenv("PATH", (bin + "/empty").c_str(), 1);
  auto none = New(nullptr)->Exec("os_clipboard_paste", tools::Json::object());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "clipboard backend unavailable");

  setenv("PATH", (bin + "/fake:/usr/bin:/bin").c_str(), 1);
  auto bad = New(nullptr)->Exec("os_clipboard_paste", tools::Json::object());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "clipboard command \"xclip\" failed: bad: exit status 1");
}

TEST_F(DesktopToolsTest, AccessibilityMinimiseAndRestoreAnswerTheBridgesErrors) {
  const std::string unsupported =
      ": operation is not supported by the linked native backend on this platform: native "
      "platform unsupported";
  struct Case {
    const char* tool;
    tools::Json args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"os_ax_get_permission_readiness", tools::Json::object(),
       "getPermissionSnapshot on linux [permissions.readiness]" + unsupported},
      {"os_ax_focused_window", tools::Json::object(),
       "getFocusedWindow on linux [ax.window.focused]" + unsupported},
      {"os_ax_focused_element", tools::Json::object(),
       "getFocusedElement on linux [ax.element.focused]" + unsupported},
      {"os_ax_element_at_point", {{"x", 1}, {"y", 2}},
       "getElementAtPoint on linux [ax.element.at_point]" + unsupported},
      {"os_ax_search_elements", {{"scope", "focused_window"}, {"limit", 5}},
       "searchAXElements on linux [ax.element.search]" + unsupported},
      // No defaults are filled in: a query without a limit is the bridge's
      // invalid one.
      {"os_ax_search_elements", {{"scope", "focused_window"}},
       "invalid native token: searchAXElements [ax.element.search]"},
      {"os_ax_perform_action", {{"action", "AXPress"}, {"scope", "x"}, {"role", "y"}},
       "performFocusedElementAction on linux [ax.element.action.focused]" + unsupported},
      {"os_minimize_window", {{"handle", 42}},
       "minimizeWindow on linux [window.minimize]: libnut-core does not expose a native window "
       "minimize primitive: native capability unavailable"},
      {"os_restore_window", {{"handle", 42}},
       "restoreWindow on linux [window.restore]: libnut-core does not expose a native window "
       "restore primitive: native capability unavailable"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.tool, c.args), c.want) << c.tool;
}

}  // namespace
}  // namespace vorlan::computeruse
