// Window entry points through the window manager's EWMH properties and
// messages, and the X display name.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "glimt/native/libnutcore/shim/glimt_shim.h"
#include "glimt/native/libnutcore/shim/x_session.h"

namespace vorlan::glimt::shim {
namespace {

// The 32-bit items of a window property (Xlib hands them out as longs).
std::vector<unsigned long> longProperty(XCall& call, Window window, const char* name, Atom type) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  // The read starts at offset 0 and is capped at 1 << 20 units of 32 bits, which is 4 MiB. A
  // property that does not exist comes back with format 0, so the result is simply empty; callers
  // use Sync() to tell that from an X error.
  if (XGetWindowProperty(call.display(), window, call.Intern(name), 0, 1 << 20, False, type,
                         &actual, &format, &count, &after, &data) == Success &&
      data != nullptr && format == 32) {
    // Format 32 data is an array of C longs, 8 bytes each on 64-bit Linux, so reading it as 32-bit
    // integers would give wrong items.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    out.assign(items, items + count);
  }
  if (data != nullptr) XFree(data);
  return out;
}

bool textProperty(XCall& call, Window window, const char* name, Atom type, std::string* out) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = false;
  if (XGetWindowProperty(call.display(), window, call.Intern(name), 0, 1 << 20, False, type,
                         &actual, &format, &count, &after, &data) == Success &&
      data != nullptr && format == 8) {
    // Takes `count` bytes rather than stopping at a NUL, so the text may contain NULs; heapString
    // later cuts it at the first one.
    out->assign(reinterpret_cast<const char*>(data), count);
    found = true;
  }
  if (data != nullptr) XFree(data);
  return found;
}

// A heap copy up to the first NUL, for glimt_free_string.
char* heapString(const std::string& s) {
  // Measures up to the first NUL, not s.size(): "ab\0cd" gives n = 2 and a 3-byte block. The block
  // must come from malloc because glimt_free_string passes it to free.
  const size_t n = std::strlen(s.c_str());
  auto* out = static_cast<char*>(std::malloc(n + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, s.c_str(), n);
  out[n] = '\0';
  return out;
}

// True when the window exists (the probe's error is kept for the call).
bool windowExists(XCall& call, Window window, XWindowAttributes* attrs) {
  XWindowAttributes local{};
  if (attrs == nullptr) attrs = &local;
  if (window == 0) return false;
  // XGetWindowAttributes waits for the server's answer, so a stale handle is noticed here, before
  // any request that changes a window is sent.
  return XGetWindowAttributes(call.display(), window, attrs) != 0 && call.Sync();
}

void sendRootMessage(XCall& call, Window window, const char* type, const long (&data)[5]) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  // The event names the window it is about but is sent to the root window, where the window
  // manager listens with the two masks used below.
  event.xclient.window = window;
  event.xclient.message_type = call.Intern(type);
  event.xclient.format = 32;
  for (int i = 0; i < 5; ++i) event.xclient.data.l[i] = data[i];
  XSendEvent(call.display(), call.root(), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &event);
}

// _NET_MOVERESIZE_WINDOW with static gravity places the client window itself
// (not its frame) where asked; without a window manager that has it, the
// window is configured directly.
int moveResize(int64_t handle, bool move, int64_t a, int64_t b, int* out) {
  if (out == nullptr) return 2;
  XCall call;
  if (call.display() == nullptr) return 2;
  const auto window = static_cast<Window>(handle);
  if (!windowExists(call, window, nullptr)) return 2;
  if (call.WMSupports("_NET_MOVERESIZE_WINDOW")) {
    constexpr long kStaticGravity = 10, kFromPager = 2L << 12;
    // The low byte holds the gravity, bits 8 and 9 say that x and y are given, bits 10 and 11 that
    // width and height are, and bits 12 up give the source. A move sends 10 + 768 + 8192 = 8970
    // and a resize 10 + 3072 + 8192 = 11274. Fields whose bit is clear are sent as 0 and ignored.
    const long fields = move ? (1L << 8 | 1L << 9) : (1L << 10 | 1L << 11);
    const long data[5] = {kStaticGravity | fields | kFromPager, move ? static_cast<long>(a) : 0,
                          move ? static_cast<long>(b) : 0, move ? 0 : static_cast<long>(a),
                          move ? 0 : static_cast<long>(b)};
    sendRootMessage(call, window, "_NET_MOVERESIZE_WINDOW", data);
  } else if (move) {
    XMoveWindow(call.display(), window, static_cast<int>(a), static_cast<int>(b));
  } else {
    XResizeWindow(call.display(), window, static_cast<unsigned int>(a),
                  static_cast<unsigned int>(b));
  }
  *out = call.Sync() ? 1 : 0;
  // The status is 0 once the request has been made, even if `out` says 0 for an X error. An `out`
  // of 1 does not mean that the window has already changed.
  return 0;
}

}  // namespace
}  // namespace vorlan::glimt::shim

using namespace vorlan::glimt::shim;

extern "C" {

int glimt_get_windows(glimt_window_list* out) {
  if (out == nullptr) return 2;
  XCall call;
  // Cleared before anything can fail, so the list can be passed to glimt_free_window_list whatever
  // the status.
  out->handles = nullptr;
  out->length = 0;
  if (call.display() == nullptr) return 2;
  const auto windows = longProperty(call, call.root(), "_NET_CLIENT_LIST", XA_WINDOW);
  if (!call.Sync()) return 2;
  // No windows is a success with a null array and length 0, which also avoids a malloc of zero
  // bytes.
  if (windows.empty()) return 0;
  auto* handles = static_cast<int64_t*>(std::malloc(windows.size() * sizeof(int64_t)));
  if (handles == nullptr) return 2;
  // Converted one by one because Window is an unsigned long while the caller's array holds
  // int64_t. The caller owns the array until it calls glimt_free_window_list.
  for (size_t i = 0; i < windows.size(); ++i) handles[i] = static_cast<int64_t>(windows[i]);
  out->handles = handles;
  out->length = static_cast<int64_t>(windows.size());
  return 0;
}

int glimt_get_active_window(int64_t* out) {
  if (out == nullptr) return 2;
  XCall call;
  if (call.display() == nullptr) return 2;
  const auto active = longProperty(call, call.root(), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (!call.Sync()) return 2;
  *out = active.empty() ? 0 : static_cast<int64_t>(active[0]);
  return 0;
}

int glimt_get_window_rect(int64_t handle, glimt_rect* out) {
  if (out == nullptr) return 2;
  XCall call;
  if (call.display() == nullptr) return 2;
  const auto window = static_cast<Window>(handle);
  XWindowAttributes attrs{};
  if (!windowExists(call, window, &attrs)) return 2;
  int x = 0, y = 0;
  Window child = 0;
  // The position in `attrs` is relative to the parent, which is the frame under a reparenting
  // window manager. With a frame at (200, 150) and the client at (1, 20) inside it, `attrs` says
  // (1, 20) while this gives (201, 170) on the root.
  XTranslateCoordinates(call.display(), window, call.root(), 0, 0, &x, &y, &child);
  if (!call.Sync()) return 2;
  *out = {x, y, attrs.width, attrs.height};
  return 0;
}

int glimt_get_window_title(int64_t handle, char** out) {
  if (out == nullptr) return 2;
  *out = nullptr;
  XCall call;
  if (call.display() == nullptr) return 2;
  const auto window = static_cast<Window>(handle);
  if (!windowExists(call, window, nullptr)) return 2;
  std::string title;
  // The UTF-8 title is preferred and WM_NAME of whatever type is the fallback. The fallback's
  // result is not checked, so a window without either property has an empty title and status 0.
  if (!textProperty(call, window, "_NET_WM_NAME", call.Intern("UTF8_STRING"), &title)) {
    textProperty(call, window, "WM_NAME", AnyPropertyType, &title);
  }
  if (!call.Sync()) return 2;
  *out = heapString(title);
  return *out == nullptr ? 2 : 0;
}

int glimt_focus_window(int64_t handle, int* out) {
  if (out == nullptr) return 2;
  XCall call;
  if (call.display() == nullptr) return 2;
  const auto window = static_cast<Window>(handle);
  if (!windowExists(call, window, nullptr)) return 2;
  if (call.WMSupports("_NET_ACTIVE_WINDOW")) {
    // The items are the source (2, a pager), the time, and the requester's own active window, of
    // which there is none here.
    const long data[5] = {2, CurrentTime, 0, 0, 0};
    sendRootMessage(call, window, "_NET_ACTIVE_WINDOW", data);
  } else {
    XRaiseWindow(call.display(), window);
    // The server refuses focus to a window that is not viewable; that error shows up in Sync() and
    // makes the result 0.
    XSetInputFocus(call.display(), window, RevertToParent, CurrentTime);
  }
  *out = call.Sync() ? 1 : 0;
  return 0;
}

int glimt_move_window(int64_t handle, int64_t x, int64_t y, int* out) {
  return moveResize(handle, true, x, y, out);
}

int glimt_resize_window(int64_t handle, int64_t width, int64_t height, int* out) {
  return moveResize(handle, false, width, height, out);
}

int glimt_get_x_display_name(char** out) {
  if (out == nullptr) return 2;
  *out = heapString(DisplayName());
  return *out == nullptr ? 2 : 0;
}

int glimt_set_x_display_name(const char* name) {
  // A null name counts as the empty one, since building a std::string from a null pointer is
  // undefined.
  SetDisplayName(name == nullptr ? std::string() : std::string(name));
  return 0;
}

void glimt_free_string(char* s) { std::free(s); }

void glimt_free_window_list(glimt_window_list* list) {
  if (list == nullptr) return;
  std::free(list->handles);
  // Resetting the fields makes a second call on the same list harmless, as it then frees a null
  // pointer. The list structure itself stays with the caller.
  list->handles = nullptr;
  list->length = 0;
}

}  // extern "C"
