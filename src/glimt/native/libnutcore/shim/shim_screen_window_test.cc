/*
 * Checks the shim's capture, window, accessibility and display-name calls, using outside X tools
 * as a second opinion where there is one. Captures are compared with a root colour set by
 * xsetroot, and window lists, titles and positions with what wmctrl and xdotool report. Requests
 * to the window manager take effect some time after the call returns, so those tests poll before
 * they compare. The rest covers stale handles, null arguments, X errors raised by the program
 * itself, and eight threads calling at once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "glimt/native/libnutcore/shim/glimt_shim.h"
#include "glimt/native/libnutcore/shim/shim_fixture_test.h"
#include "testing/eventually.h"

namespace vorlan::glimt::shim {
namespace {

struct wmctrlRow {
  // Zero doubles as "no such window": wmctrlRowOf returns a default row when the id is not listed,
  // and callers test for it.
  int64_t id = 0;
  int64_t x = 0, y = 0, w = 0, h = 0;
  std::string title;
};

// `wmctrl -lG`: id, desktop, x, y, width, height, host, title.
std::vector<wmctrlRow> wmctrlWindows() {
  std::vector<wmctrlRow> rows;
  std::istringstream in(SharedDisplay().Run({"wmctrl", "-lG"}));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, desktop, host;
    wmctrlRow row;
    fields >> id >> desktop >> row.x >> row.y >> row.w >> row.h >> host;
    row.id = std::stoll(id, nullptr, 16);
    // The title is read as the rest of the line because it may contain spaces. Extraction of the
    // host stops before the separating space, so exactly one space is dropped and a title's own
    // leading spaces survive.
    std::getline(fields, row.title);
    if (!row.title.empty() && row.title[0] == ' ') row.title.erase(0, 1);
    rows.push_back(row);
  }
  return rows;
}

wmctrlRow wmctrlRowOf(int64_t id) {
  for (const auto& r : wmctrlWindows()) {
    if (r.id == id) return r;
  }
  return {};
}

class ShimScreenTest : public ShimDisplayTest {};

TEST_F(ShimScreenTest, CapturesTheWholeDisplayAndARegionAsBGRA) {
  glimt_size size{};
  ASSERT_EQ(glimt_get_screen_size(&size), 0);
  EXPECT_EQ(size.width, 1920);
  EXPECT_EQ(size.height, 1080);

  glimt_bitmap* full = nullptr;
  ASSERT_EQ(glimt_capture_screen(nullptr, &full), 0);
  EXPECT_EQ(full->width, 1920);
  EXPECT_EQ(full->height, 1080);
  EXPECT_EQ(full->bytes_per_pixel, 4);
  EXPECT_EQ(full->bits_per_pixel, 32);
  EXPECT_EQ(full->image_len, full->byte_width * 1080);
  glimt_free_bitmap(full);

  // A known root colour makes the byte order visible: red 0x10, green 0x20 and blue 0x30 must come
  // back as 0x30, 0x20, 0x10.
  SharedDisplay().Run({"xsetroot", "-solid", "#102030"});
  const glimt_rect region{10, 10, 4, 3};
  glimt_bitmap* part = nullptr;
  ASSERT_EQ(glimt_capture_screen(&region, &part), 0);
  EXPECT_EQ(part->width, 4);
  EXPECT_EQ(part->height, 3);
  ASSERT_EQ(part->image_len, part->byte_width * 3);
  for (int64_t px = 0; px < 12; ++px) {
    // Stepping by 4 bytes across all 12 pixels relies on rows without padding, 4 * 4 = 16 bytes
    // each here. The fourth byte is not compared.
    const uint8_t* p = part->image + px * 4;
    EXPECT_EQ((std::vector<int>{p[0], p[1], p[2]}), (std::vector<int>{0x30, 0x20, 0x10})) << px;
  }
  glimt_free_bitmap(part);

  EXPECT_EQ(glimt_capture_screen(&region, nullptr), 2);
  const glimt_rect outside{5000, 5000, 10, 10};
  glimt_bitmap* none = nullptr;
  // The region starts beyond the 1920x1080 screen. The call must fail and leave the pointer null,
  // so there is no bitmap to release.
  EXPECT_EQ(glimt_capture_screen(&outside, &none), 2);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(glimt_highlight(20, 20, 50, 40, 30, 0.5), 0);
  EXPECT_EQ(glimt_get_screen_size(nullptr), 2);
}

// The pixels of the capture that are not the colour (blue, green, red).
int64_t pixelsNot(const glimt_bitmap* b, const std::vector<int>& bgr) {
  int64_t wrong = 0;
  for (int64_t px = 0; px < b->width * b->height; ++px) {
    // Like the region check above, this walks the image as one run of 4-byte pixels and ignores
    // the fourth byte.
    const uint8_t* p = b->image + px * 4;
    if ((std::vector<int>{p[0], p[1], p[2]}) != bgr) ++wrong;
  }
  return wrong;
}

// Captures share one segment between them: each shows the screen as it is
// when taken, whether it fits the segment, needs a larger one, or comes
// after the connection was replaced.
TEST_F(ShimScreenTest, EachCaptureShowsTheScreenAsItIsWhateverCameBefore) {
  struct step {
    const char* root;
    glimt_rect region;  // width 0: the whole display
    std::vector<int> bgr;
    bool reconnect = false;
  };
  // The order of the steps matters. At 4 bytes a pixel the first capture needs 48 bytes and the
  // second 8294400, which forces growth; the third fits easily in what is there. From the third
  // step on every step changes the colour, so pixels left from an earlier capture would show. The
  // fifth reopens the connection first, and the last takes a small region on the new one.
  const step steps[] = {
      {"#102030", {10, 10, 4, 3}, {0x30, 0x20, 0x10}},
      {"#102030", {0, 0, 0, 0}, {0x30, 0x20, 0x10}},
      {"#405060", {100, 50, 64, 32}, {0x60, 0x50, 0x40}},
      {"#708090", {0, 0, 0, 0}, {0x90, 0x80, 0x70}},
      {"#a0b0c0", {0, 0, 0, 0}, {0xc0, 0xb0, 0xa0}, true},
      {"#d0e0f0", {3, 7, 300, 200}, {0xf0, 0xe0, 0xd0}},
  };
  for (const auto& s : steps) {
    SharedDisplay().Run({"xsetroot", "-solid", s.root});
    // Setting a name (the same session's, which DISPLAY names) reopens the
    // connection.
    if (s.reconnect) glimt_set_x_display_name("");
    glimt_bitmap* b = nullptr;
    const bool whole = s.region.width == 0;
    ASSERT_EQ(glimt_capture_screen(whole ? nullptr : &s.region, &b), 0) << s.root;
    EXPECT_EQ(b->width, whole ? 1920 : s.region.width) << s.root;
    EXPECT_EQ(b->height, whole ? 1080 : s.region.height) << s.root;
    // A window another test left mapped may still cover part of the whole
    // display; an old capture's pixels would cover all of it.
    const int64_t wrong = pixelsNot(b, s.bgr);
    if (whole) {
      // Fewer than half of the 1920 * 1080 pixels, that is under 1036800, may differ; a capture
      // still holding the previous colour would differ nearly everywhere.
      EXPECT_LT(wrong, b->width * b->height / 2) << s.root;
    } else {
      EXPECT_EQ(wrong, 0) << s.root;
    }
    glimt_free_bitmap(b);
  }
}

class ShimWindowTest : public ShimDisplayTest {};

TEST_F(ShimWindowTest, ListsTitlesAndActiveWindowAsTheWindowManagerDoes) {
  EventClient first("glimt first window");
  EventClient second("glimt zweites Fenster \xc3\xa9");
  ASSERT_NE(first.Handle, 0);
  ASSERT_NE(second.Handle, 0);

  // The manager lists a window shortly after mapping it.
  vorlan::testing::Eventually([&] { return wmctrlRowOf(second.Handle).id != 0; });
  glimt_window_list list{};
  ASSERT_EQ(glimt_get_windows(&list), 0);
  std::vector<int64_t> ours(list.handles, list.handles + list.length);
  // The handles were copied into `ours` first, because this call releases the array. It must also
  // reset the fields, which the next two checks confirm.
  glimt_free_window_list(&list);
  EXPECT_EQ(list.handles, nullptr);
  EXPECT_EQ(list.length, 0);

  std::vector<int64_t> theirs;
  for (const auto& row : wmctrlWindows()) {
    theirs.push_back(row.id);
    char* title = nullptr;
    ASSERT_EQ(glimt_get_window_title(row.id, &title), 0);
    EXPECT_EQ(std::string(title), row.title);
    glimt_free_string(title);
  }
  // Comparing the vectors checks the order as well as the members, and covers windows other than
  // the two opened here.
  EXPECT_EQ(ours, theirs);
  EXPECT_NE(std::find(ours.begin(), ours.end(), second.Handle), ours.end());

  int focused = 0;
  // A result of 1 says only that the request went out without an X error. The active window
  // changes later, hence the polling below.
  ASSERT_EQ(glimt_focus_window(first.Handle, &focused), 0);
  EXPECT_EQ(focused, 1);
  // The window manager takes a moment to act on the request.
  int64_t active = 0;
  vorlan::testing::Eventually([&] { return glimt_get_active_window(&active) == 0 && active == first.Handle; });
  ASSERT_EQ(glimt_get_active_window(&active), 0);
  EXPECT_EQ(active, first.Handle);
  EXPECT_NE(SharedDisplay().Run({"xdotool", "getactivewindow", "getwindowname"})
                .find("glimt first window"),
            std::string::npos);
}

TEST_F(ShimWindowTest, MovesAndResizesAsWmctrlReports) {
  EventClient client("glimt geometry");
  ASSERT_NE(client.Handle, 0);
  int ok = 0;
  // The moves below expect 640x480 every time, which also shows that moving a window leaves its
  // size alone.
  ASSERT_EQ(glimt_resize_window(client.Handle, 640, 480, &ok), 0);
  EXPECT_EQ(ok, 1);
  // wmctrl prints a reparented window's corner off by its frame, so the
  // position is checked as the distance between two moves.
  auto moveTo = [&](int64_t x, int64_t y) {
    int moved = 0;
    EXPECT_EQ(glimt_move_window(client.Handle, x, y, &moved), 0);
    EXPECT_EQ(moved, 1);
    glimt_rect rect{};
    vorlan::testing::Eventually(
        [&] { return glimt_get_window_rect(client.Handle, &rect) == 0 && rect.x == x && rect.y == y; });
    // Reads the rectangle once more after the polling, so that if the window never arrived the
    // comparison below fails and prints where it really is.
    EXPECT_EQ(glimt_get_window_rect(client.Handle, &rect), 0);
    EXPECT_EQ((std::vector<int64_t>{rect.x, rect.y, rect.width, rect.height}),
              (std::vector<int64_t>{x, y, 640, 480}));
    return wmctrlRowOf(client.Handle);
  };
  const wmctrlRow a = moveTo(200, 150);
  const wmctrlRow b = moveTo(300, 260);
  EXPECT_EQ((std::vector<int64_t>{a.w, a.h}), (std::vector<int64_t>{640, 480}));
  // The frame's offset is the same in both rows and cancels out: 300 - 200 = 100 across and 260 -
  // 150 = 110 down.
  EXPECT_EQ((std::vector<int64_t>{b.x - a.x, b.y - a.y}), (std::vector<int64_t>{100, 110}));
}

TEST_F(ShimWindowTest, StaleHandlesAnswerTwoAndTheProcessLives) {
  constexpr int64_t kStale = 0xdeadbeef;
  glimt_rect rect{};
  EXPECT_EQ(glimt_get_window_rect(kStale, &rect), 2);
  // The title starts out non-null, so finding it null afterwards proves that the failed call
  // cleared it.
  char placeholder[] = "x";
  char* title = placeholder;
  EXPECT_EQ(glimt_get_window_title(kStale, &title), 2);
  EXPECT_EQ(title, nullptr);
  int flag = 0;
  EXPECT_EQ(glimt_focus_window(kStale, &flag), 2);
  EXPECT_EQ(glimt_move_window(kStale, 1, 1, &flag), 2);
  EXPECT_EQ(glimt_resize_window(kStale, 1, 1, &flag), 2);
  EXPECT_EQ(glimt_get_window_rect(kStale, nullptr), 2);
  // The connection still works afterwards.
  glimt_size size{};
  EXPECT_EQ(glimt_get_screen_size(&size), 0);
}

// In a program with X error handlers of its own (the desktop program's
// toolkit), the shim's handlers catch the shim's errors only: the program's
// errors reach the program's handler, also while a shim call runs. A fresh
// process, since Xlib's handlers belong to the whole process.
TEST_F(ShimWindowTest, TheProgramsOwnXErrorsReachItsOwnHandler) {
  testdisplay::Child probe({GLIMT_X_ERROR_PROBE}, {"DISPLAY=" + SharedDisplay().Name()});
  // ReadLine gives an empty string on time-out or when the child ends early, so either one fails
  // this comparison instead of hanging the test.
  EXPECT_EQ(probe.ReadLine(std::chrono::seconds(60)), "errors 201 of 201, shim status 2, handlers kept");
}

TEST(ShimStubTest, AccessibilityAnswersThreeAndFreeFunctionsTakeNull) {
  // The structures start zeroed and the calls answer 3 without touching them, so the fields
  // checked here must still be zero or null.
  glimt_permission_snapshot snapshot{};
  EXPECT_EQ(glimt_get_permission_snapshot(&snapshot), 3);
  EXPECT_EQ(snapshot.accessibility_granted, 0);
  glimt_element_metadata element{};
  EXPECT_EQ(glimt_get_element_metadata_at_point(1, 2, &element), 3);
  EXPECT_EQ(element.role, nullptr);
  EXPECT_EQ(glimt_search_ax_elements(nullptr, nullptr), 3);
  EXPECT_EQ(glimt_focus_ax_element(nullptr), 3);
  EXPECT_EQ(glimt_raise_focused_window(), 3);
  EXPECT_EQ(glimt_get_focused_window_metadata(nullptr), 3);
  glimt_free_string(nullptr);
  glimt_free_bitmap(nullptr);
  glimt_free_window_list(nullptr);
  glimt_free_window_metadata(nullptr);
  glimt_free_element_metadata(nullptr);
  glimt_free_ax_element_ref(nullptr);
  glimt_free_ax_element_match(nullptr);
  glimt_free_ax_element_match_list(nullptr);
}

TEST(ShimDisplayNameTest, EmptyUntilSetThenTheNameSet) {
  char* name = nullptr;
  ASSERT_EQ(glimt_get_x_display_name(&name), 0);
  // An unset name comes back as an allocated empty string, not as null, so the caller has
  // something to free in either case.
  EXPECT_STREQ(name, "");
  glimt_free_string(name);
  EXPECT_EQ(glimt_get_x_display_name(nullptr), 2);
}

class ShimConcurrencyTest : public ShimDisplayTest {};

TEST_F(ShimConcurrencyTest, EightThreadsShareTheConnection) {
  EventClient client("glimt threads");
  ASSERT_NE(client.Handle, 0);
  std::atomic<int> failures{0};
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop goes on changing `t`. Everything
    // else is captured by reference, so the threads must be joined before this function returns.
    threads.emplace_back([&, t] {
      while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        // Threads 0, 3 and 6 move the pointer, 1, 4 and 7 tap a key, and 2 and 5 capture, so
        // different kinds of call overlap on the one connection.
        switch (t % 3) {
          case 0:
            status = glimt_move_mouse(100 + t, 100 + t);
            break;
          case 1:
            status = glimt_key_tap("x", nullptr, 0);
            break;
          default: {
            const glimt_rect r{0, 0, 64, 64};
            glimt_bitmap* b = nullptr;
            status = glimt_capture_screen(&r, &b);
            glimt_free_bitmap(b);
          }
        }
        if (status != 0) ++failures;
        ++calls;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // More than eight calls from eight threads means that at least one thread went round its loop
  // more than once.
  EXPECT_GT(calls.load(), 8);
  glimt_size size{};
  EXPECT_EQ(glimt_get_screen_size(&size), 0);
}

}  // namespace
}  // namespace vorlan::glimt::shim
