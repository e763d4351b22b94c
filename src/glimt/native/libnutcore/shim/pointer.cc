// Pointer entry points: XTest motion and button events on the shim's display.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstring>

#include "glimt/native/libnutcore/shim/glimt_shim.h"
#include "glimt/native/libnutcore/shim/x_session.h"

namespace vorlan::glimt::shim {
namespace {

// X pointer button numbers; 0 for a null or unknown name.
unsigned int buttonCode(const char* name) {
  if (name == nullptr) return 0;
  if (std::strcmp(name, "left") == 0) return 1;
  if (std::strcmp(name, "middle") == 0) return 2;
  if (std::strcmp(name, "right") == 0) return 3;
  return 0;
}

// -1 for a null or unknown state, else 1 for "down" and 0 for "up".
int pressState(const char* state) {
  if (state == nullptr) return -1;
  if (std::strcmp(state, "down") == 0) return 1;
  if (std::strcmp(state, "up") == 0) return 0;
  return -1;
}

// Shared by move and drag. Returns 2 when the display can't be reached or the sync fails, and then
// skips the delay.
int movePointer(int64_t x, int64_t y) {
  {
    XCall call;
    if (call.display() == nullptr) return 2;
    // Screen -1 means the screen the pointer is on now; x and y are absolute positions there.
    XTestFakeMotionEvent(call.display(), -1, static_cast<int>(x), static_cast<int>(y),
                         CurrentTime);
    // Sends the queued motion and waits for the server, so the move has been processed before the
    // delay starts.
    if (!call.Sync()) return 2;
  }
  SleepMilliseconds(MouseDelay());
  return 0;
}

// Queues press and release pairs and leaves the sync to the caller. A count of 0 sends nothing,
// which glimt_scroll_mouse relies on for an axis that doesn't move.
void clickButton(Display* display, unsigned int button, int times) {
  for (int i = 0; i < times; ++i) {
    XTestFakeButtonEvent(display, button, True, CurrentTime);
    XTestFakeButtonEvent(display, button, False, CurrentTime);
  }
}

}  // namespace
}  // namespace vorlan::glimt::shim

using namespace vorlan::glimt::shim;

extern "C" {

int glimt_move_mouse(int64_t x, int64_t y) { return movePointer(x, y); }

int glimt_drag_mouse(int64_t x, int64_t y, const char* button) {
  // The button is only validated: an unknown name returns 1 before the pointer moves.
  if (buttonCode(button) == 0) return 1;
  // The caller holds the button down with glimt_mouse_toggle; this only moves.
  return movePointer(x, y);
}

int glimt_get_mouse_pos(glimt_point* out) {
  if (out == nullptr) return 2;
  XCall call;
  if (call.display() == nullptr) return 2;
  Window root_return = 0, child = 0;
  int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
  unsigned int mask = 0;
  // The query waits for the server's reply, so Failed() can be checked without a Sync. It returns
  // False when the pointer is on another screen than root; out is then left untouched.
  if (!XQueryPointer(call.display(), call.root(), &root_return, &child, &root_x, &root_y, &win_x,
                     &win_y, &mask) ||
      call.Failed()) {
    return 2;
  }
  out->x = root_x;
  out->y = root_y;
  return 0;
}

int glimt_mouse_click(const char* button, int32_t double_click) {
  const unsigned int code = buttonCode(button);
  if (code == 0) return 1;
  {
    XCall call;
    if (call.display() == nullptr) return 2;
    // A double click is two pairs sent back to back under one lock, with the mouse delay only
    // once, after both.
    clickButton(call.display(), code, double_click != 0 ? 2 : 1);
    if (!call.Sync()) return 2;
  }
  SleepMilliseconds(MouseDelay());
  return 0;
}

int glimt_mouse_toggle(const char* state, const char* button) {
  // Both arguments are checked before the display is used, and either one being wrong gives 1.
  const int pressed = pressState(state);
  if (pressed < 0) return 1;
  const unsigned int code = buttonCode(button);
  if (code == 0) return 1;
  {
    XCall call;
    if (call.display() == nullptr) return 2;
    XTestFakeButtonEvent(call.display(), code, pressed == 1 ? True : False, CurrentTime);
    if (!call.Sync()) return 2;
  }
  SleepMilliseconds(MouseDelay());
  return 0;
}

int glimt_scroll_mouse(int32_t x, int32_t y) {
  {
    XCall call;
    if (call.display() == nullptr) return 2;
    // One wheel click per step: 4 up, 5 down, 6 left, 7 right.
    const int64_t vertical = y;
    const int64_t horizontal = x;
    // The sign picks the button and the size the number of clicks: y = -3 clicks button 5 three
    // times, x = 2 clicks button 7 twice. Zero picks button 5 or 6 but clicks it zero times.
    clickButton(call.display(), vertical > 0 ? 4 : 5,
                static_cast<int>(vertical > 0 ? vertical : -vertical));
    clickButton(call.display(), horizontal > 0 ? 7 : 6,
                static_cast<int>(horizontal > 0 ? horizontal : -horizontal));
    if (!call.Sync()) return 2;
  }
  SleepMilliseconds(MouseDelay());
  return 0;
}

// Needs no display; the pointer calls above read the delay through MouseDelay() after their events
// are sent.
int glimt_set_mouse_delay(int64_t milliseconds) {
  SetMouseDelay(milliseconds);
  return 0;
}

}  // extern "C"
