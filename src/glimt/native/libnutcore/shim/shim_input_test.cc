/*
 * Drives the shim's keyboard and pointer calls on a real X display and compares what a client
 * window there reports, line by line and in order, with what is expected. A test that looks at
 * events opens an EventClient, puts the pointer over it and reads off the lines it already holds,
 * so that only events from the following shim calls are compared. Refused calls are checked both
 * for their status and for sending nothing. Pointer positions are read back through the shim and
 * through xdotool.
 */
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "glimt/native/libnutcore/shim/glimt_shim.h"
#include "glimt/native/libnutcore/shim/shim_fixture_test.h"
#include "glimt/native/libnutcore/shim/x_session.h"

namespace vorlan::glimt::shim {
namespace {

std::vector<std::string> keyPresses(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    // Searching backwards from position 0 can match only at the start of the line. The 9 is the
    // length of the prefix, so "KeyPress keysym=0x63 state=5" yields "keysym=0x63 state=5".
    if (l.rfind("KeyPress ", 0) == 0) out.push_back(l.substr(9));
  }
  return out;
}

std::vector<KeySym> keyboardMap() {
  Display* d = XOpenDisplay(nullptr);
  int min_code = 0, max_code = 0, per = 0;
  XDisplayKeycodes(d, &min_code, &max_code);
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per);
  // The map holds `per` keysyms for each keycode: codes 8 to 255 with 7 each would give 248 * 7 =
  // 1736 entries. They are copied out before XFree releases Xlib's array.
  std::vector<KeySym> out(map, map + static_cast<ptrdiff_t>(max_code - min_code + 1) * per);
  XFree(map);
  XCloseDisplay(d);
  return out;
}

// Puts the pointer over the client so that button events reach it.
void pointAt(const EventClient& client) {
  glimt_rect r{};
  ASSERT_EQ(glimt_get_window_rect(client.Handle, &r), 0);
  ASSERT_EQ(glimt_move_mouse(r.x + r.width / 2, r.y + r.height / 2), 0);
}

// The client's lines once `n` lines starting with prefix have come.
std::vector<std::string> awaitLines(EventClient& client, const std::string& prefix, size_t n) {
  return client.EventsUntil([&](const std::vector<std::string>& lines) {
    // Counts at least n, not exactly n, and the lines handed back may include other kinds, so
    // callers filter them before comparing.
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
             return l.rfind(prefix, 0) == 0;
           })) >= n;
  });
}

class ShimKeyboardTest : public ShimDisplayTest {};

TEST_F(ShimKeyboardTest, TapSendsTheKeyWithTheModifierMask) {
  EventClient client("glimt keyboard");
  ASSERT_NE(client.Handle, 0);
  pointAt(client);
  client.Events();

  const char* ctrl_shift[] = {"control", "shift"};
  // Shift goes down before Control although the names come in the other order. The state in a key
  // event holds the modifiers down just before it, so Shift shows 0, Control shows 1 (Shift) and
  // the letter shows 5 (Shift 1 + Control 4).
  EXPECT_EQ(glimt_key_tap("c", ctrl_shift, 2), 0);
  EXPECT_EQ(keyPresses(awaitLines(client, "KeyPress ", 3)),
            (std::vector<std::string>{"keysym=0xffe1 state=0", "keysym=0xffe3 state=1",
                                      "keysym=0x63 state=5"}));

  const char* fn_none[] = {"fn", "none"};
  // As modifiers, "fn" and "none" are accepted but add neither a key press nor a state bit.
  EXPECT_EQ(glimt_key_tap("c", fn_none, 2), 0);
  EXPECT_EQ(keyPresses(awaitLines(client, "KeyPress ", 1)),
            (std::vector<std::string>{"keysym=0x63 state=0"}));

  EXPECT_EQ(glimt_key_tap("f1", nullptr, 0), 0);
  EXPECT_EQ(keyPresses(awaitLines(client, "KeyPress ", 1)),
            (std::vector<std::string>{"keysym=0xffbe state=0"}));
}

TEST_F(ShimKeyboardTest, BadNamesAnswerOneAndSendNothing) {
  EventClient client("glimt keyboard names");
  ASSERT_NE(client.Handle, 0);
  pointAt(client);
  client.Events();

  const char* ctrl[] = {"ctrl"};
  const char* with_null[] = {"shift", nullptr};
  // The modifier names are exact: "control" works above, "ctrl" does not. In the next call a valid
  // "shift" precedes the null entry, and still no Shift press may reach the client.
  EXPECT_EQ(glimt_key_tap("c", ctrl, 1), 1);
  EXPECT_EQ(glimt_key_tap("c", with_null, 2), 1);
  EXPECT_EQ(glimt_key_tap("F1", nullptr, 0), 1);
  EXPECT_EQ(glimt_key_tap("", nullptr, 0), 1);
  EXPECT_EQ(glimt_key_tap(nullptr, nullptr, 0), 1);
  // The keys without an X keysym are refused instead of reaching the server.
  for (const char* key : {"cmd", "right_cmd", "menu", "fn"}) EXPECT_EQ(glimt_key_tap(key, nullptr, 0), 1) << key;
  EXPECT_EQ(glimt_key_toggle("a", "Down", nullptr, 0), 1);
  EXPECT_EQ(glimt_key_toggle("a", nullptr, nullptr, 0), 1);
  EXPECT_EQ(glimt_key_toggle("nope", "down", ctrl, 1), 1);
  EXPECT_TRUE(client.Events().empty());

  // A good press and release after the refusals shows that the client was listening, so the empty
  // result above means that nothing was sent.
  EXPECT_EQ(glimt_key_toggle("a", "down", nullptr, 0), 0);
  EXPECT_EQ(glimt_key_toggle("a", "up", nullptr, 0), 0);
  EXPECT_EQ(awaitLines(client, "Key", 2),
            (std::vector<std::string>{"KeyPress keysym=0x61 state=0",
                                      "KeyRelease keysym=0x61 state=0"}));
}

TEST_F(ShimKeyboardTest, TypesTextOutsideTheMapAndRestoresTheMap) {
  EventClient client("glimt typing");
  ASSERT_NE(client.Handle, 0);
  pointAt(client);
  client.Events();
  const auto before = keyboardMap();

  // The lent keycode is held until the client has read the tap, however
  // slowly it is scheduled; the lines it read meanwhile are kept.
  std::vector<std::string> read;
  SetLentKeyHold([&] {
    for (auto& l : client.Events()) read.push_back(std::move(l));
  });
  // The text is UTF-8. U+00E9 lies in Latin-1 and keeps its value as keysym 0xe9, while U+20AC
  // becomes 0x1000000 + 0x20ac = 0x10020ac.
  const int typed = glimt_type_string("h\xc3\xa9llo \xe2\x82\xac");
  // The hook refers to this test's local variables, so it must be removed before they go out of
  // scope.
  SetLentKeyHold(nullptr);
  EXPECT_EQ(typed, 0);
  for (auto& l : client.Events()) read.push_back(std::move(l));
  EXPECT_EQ(keyPresses(read),
            (std::vector<std::string>{"keysym=0x68 state=0", "keysym=0xe9 state=0",
                                      "keysym=0x6c state=0", "keysym=0x6c state=0",
                                      "keysym=0x6f state=0", "keysym=0x20 state=0",
                                      "keysym=0x10020ac state=0"}));
  EXPECT_EQ(keyboardMap(), before);

  // A capital goes through Shift.
  EXPECT_EQ(glimt_type_string_delayed("Ab", 6000), 0);
  // Shift must be up again before the second letter, which therefore arrives with state 0.
  EXPECT_EQ(keyPresses(awaitLines(client, "KeyPress ", 3)),
            (std::vector<std::string>{"keysym=0xffe1 state=0", "keysym=0x61 state=1",
                                      "keysym=0x62 state=0"}));
}

class ShimPointerTest : public ShimDisplayTest {};

TEST_F(ShimPointerTest, MovesWhereXdotoolReadsIt) {
  ASSERT_EQ(glimt_move_mouse(300, 200), 0);
  EXPECT_NE(SharedDisplay().Run({"xdotool", "getmouselocation"}).find("x:300 y:200"),
            std::string::npos);
  glimt_point p{};
  ASSERT_EQ(glimt_get_mouse_pos(&p), 0);
  EXPECT_EQ(p.x, 300);
  EXPECT_EQ(p.y, 200);
  EXPECT_EQ(glimt_get_mouse_pos(nullptr), 2);

  EXPECT_EQ(glimt_drag_mouse(310, 220, "left"), 0);
  ASSERT_EQ(glimt_get_mouse_pos(&p), 0);
  EXPECT_EQ(p.x, 310);
  // An unknown button name is refused before the pointer moves, so the position read next is still
  // that of the earlier drag.
  EXPECT_EQ(glimt_drag_mouse(0, 0, "center"), 1);
  ASSERT_EQ(glimt_get_mouse_pos(&p), 0);
  EXPECT_EQ(p.x, 310);
}

TEST_F(ShimPointerTest, ClicksScrollsAndToggles) {
  EventClient client("glimt pointer");
  ASSERT_NE(client.Handle, 0);
  pointAt(client);
  client.Events();
  // The button lines once n have come (none: up to a mark).
  auto buttons = [&](size_t n = 0) {
    std::vector<std::string> out;
    // With n == 0 there is no count to wait for, so everything up to the mark is read; this is how
    // a test shows that no button event came.
    for (const auto& l : n == 0 ? client.Events() : awaitLines(client, "Button", n)) {
      if (l.rfind("Button", 0) == 0) out.push_back(l);
    }
    return out;
  };
  auto clicks = [](std::vector<int> numbers) {
    std::vector<std::string> out;
    for (int n : numbers) {
      out.push_back("ButtonPress button=" + std::to_string(n));
      out.push_back("ButtonRelease button=" + std::to_string(n));
    }
    return out;
  };

  // A second argument of 1 makes a double click: two press and release pairs, hence four lines.
  EXPECT_EQ(glimt_mouse_click("right", 1), 0);
  EXPECT_EQ(buttons(4), clicks({3, 3}));
  EXPECT_EQ(glimt_mouse_click("left", 0), 0);
  EXPECT_EQ(buttons(2), clicks({1}));

  // Vertical steps are sent before horizontal ones, whatever the argument order. Here y = -3 gives
  // button 5 three times and x = 2 gives button 7 twice: five clicks, ten lines. The opposite
  // signs below use buttons 4 and 6.
  EXPECT_EQ(glimt_scroll_mouse(2, -3), 0);
  EXPECT_EQ(buttons(10), clicks({5, 5, 5, 7, 7}));
  EXPECT_EQ(glimt_scroll_mouse(-1, 1), 0);
  EXPECT_EQ(buttons(4), clicks({4, 6}));

  EXPECT_EQ(glimt_mouse_toggle("up", nullptr), 1);
  EXPECT_EQ(glimt_mouse_toggle("Down", "left"), 1);
  EXPECT_EQ(glimt_mouse_toggle("down", "center"), 1);
  EXPECT_EQ(glimt_mouse_click(nullptr, 0), 1);
  EXPECT_TRUE(buttons().empty());
  EXPECT_EQ(glimt_mouse_toggle("down", "middle"), 0);
  EXPECT_EQ(glimt_mouse_toggle("up", "middle"), 0);
  EXPECT_EQ(buttons(2), clicks({2}));
}

}  // namespace
}  // namespace vorlan::glimt::shim
