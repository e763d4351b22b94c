#include "glimt/native/libnutcore/shim/x_session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <cmath>

namespace vorlan::glimt::shim {

namespace {

// Guards every field of sessionState and all traffic on its display.
std::mutex g_mu;

struct sessionState {
  Display* display = nullptr;
  std::string name;
  bool reopen = false;  // the name changed since the display was opened
  bool error = false;   // an X error arrived during the current call
  bool lost = false;    // the connection failed; it is replaced next call
  uint64_t generation = 0;
};
sessionState g_state;

std::atomic<int64_t> g_mouse_delay{10};
std::atomic<int64_t> g_keyboard_delay{10};

// The shim's display, for the handlers: they may run on another thread
// (another connection's error while a shim call is under way).
std::atomic<Display*> g_own{nullptr};
// The handlers in place when the current call began: Xlib's handlers are
// process-wide, so the shim's are installed only while a call holds g_mu,
// and the program's own (GTK's in the desktop program) come back after it.
std::atomic<XErrorHandler> g_prev_error{nullptr};
std::atomic<XIOErrorHandler> g_prev_io{nullptr};

// An error of the shim's display is recorded for the call under way (the
// thread holding g_mu is the only one talking to it); any other
// connection's goes on to the handler the program had installed.
int onXError(Display* display, XErrorEvent* event) {
  if (display == g_own.load()) {
    g_state.error = true;
    return 0;
  }
  XErrorHandler prev = g_prev_error.load();
  return prev != nullptr ? prev(display, event) : 0;
}

int onXIOError(Display* display) {
  if (display == g_own.load()) {
    g_state.lost = true;
    return 0;
  }
  XIOErrorHandler prev = g_prev_io.load();
  return prev != nullptr ? prev(display) : 0;
}

// Returning from the exit handler keeps the process alive; the connection is
// then dead and is replaced on the next call.
void onXIOErrorExit(Display* display, void*) {
  if (display == g_own.load()) g_state.lost = true;
}

void installHandlers() {
  // A handler the program installed over ours and then gave back leaves ours
  // in place; it is never taken for the program's own.
  if (XErrorHandler prev = XSetErrorHandler(onXError); prev != onXError) g_prev_error.store(prev);
  if (XIOErrorHandler prev = XSetIOErrorHandler(onXIOError); prev != onXIOError) g_prev_io.store(prev);
}

void restoreHandlers() {
  // One the program installed while the call ran stays.
  if (XErrorHandler cur = XSetErrorHandler(g_prev_error.load()); cur != onXError) XSetErrorHandler(cur);
  if (XIOErrorHandler cur = XSetIOErrorHandler(g_prev_io.load()); cur != onXIOError) XSetIOErrorHandler(cur);
}

// True when the display's server has hung up (its socket reports a hang-up,
// an error or end of file), without any X traffic. XCloseDisplay on such a
// connection would run into Xlib's I/O error path, which, when the exit
// handler returns as ours does, unlocks the display's mutex twice.
bool serverGone(Display* display) {
  const int fd = ConnectionNumber(display);
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
  if (!(p.revents & POLLIN)) return false;
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void closeDisplay() {
  if (g_state.display == nullptr) return;
  if (!g_state.lost && serverGone(g_state.display)) g_state.lost = true;
  if (!g_state.lost) XCloseDisplay(g_state.display);
  // A connection that failed is abandoned: Xlib's state for it is not
  // trusted any more, and its few kilobytes are not worth the risk.
  g_state.display = nullptr;
  g_own.store(nullptr);
  g_state.lost = false;
  ++g_state.generation;
}

}  // namespace

XCall::XCall() : lock_(g_mu) {
  installHandlers();
  if (g_state.reopen || g_state.lost) {
    closeDisplay();
    g_state.reopen = false;
  }
  if (g_state.display == nullptr) {
    g_state.display = XOpenDisplay(g_state.name.empty() ? nullptr : g_state.name.c_str());
    if (g_state.display != nullptr) {
      g_own.store(g_state.display);
      XSetIOErrorExitHandler(g_state.display, onXIOErrorExit, nullptr);
      ++g_state.generation;
    }
  }
  g_state.error = false;
  display_ = g_state.display;
}

XCall::~XCall() {
  // Every error the call's requests cause arrives now, while the shim's
  // handler is still the one installed. A call whose requests were all
  // answered already (it synced, or sent none) needs no round trip.
  if (display_ != nullptr && !g_state.lost && NextRequest(display_) - 1 > LastKnownRequestProcessed(display_)) {
    XSync(display_, False);
  }
  if (g_state.lost) closeDisplay();
  restoreHandlers();
}

Window XCall::root() const { return DefaultRootWindow(display_); }

bool XCall::Sync() {
  if (display_ == nullptr) return false;
  if (!g_state.lost) XSync(display_, False);
  return !Failed();
}

bool XCall::Failed() const { return g_state.error || g_state.lost; }

void XCall::ClearError() { g_state.error = false; }

uint64_t XCall::generation() const { return g_state.generation; }

Atom XCall::Intern(const char* name) { return XInternAtom(display_, name, False); }

bool XCall::WMSupports(const char* name) {
  Atom supported = Intern("_NET_SUPPORTED");
  Atom wanted = Intern(name);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = false;
  if (XGetWindowProperty(display_, root(), supported, 0, 4096, False, XA_ATOM, &type, &format,
                         &count, &after, &data) == Success &&
      data != nullptr && format == 32) {
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < count && !found; ++i) found = atoms[i] == wanted;
  }
  if (data != nullptr) XFree(data);
  return found;
}

std::string DisplayName() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_state.name;
}

void SetDisplayName(std::string name) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_state.name = std::move(name);
  g_state.reopen = true;
}

int64_t MouseDelay() { return g_mouse_delay.load(); }
int64_t KeyboardDelay() { return g_keyboard_delay.load(); }
void SetMouseDelay(int64_t ms) { g_mouse_delay.store(ms); }
void SetKeyboardDelay(int64_t ms) { g_keyboard_delay.store(ms); }

void SleepMilliseconds(int64_t d) {
  if (d <= 0) return;
  const double seconds = std::trunc(static_cast<double>(d) / 1000.0);
  const double nanos = std::trunc((static_cast<double>(d) - seconds * 1000.0) * 1'000'000.0);
  timespec ts{static_cast<time_t>(seconds), static_cast<long>(nanos)};
  // Once: an interrupted sleep is not resumed.
  nanosleep(&ts, nullptr);
}

namespace {
std::mutex g_hold_mu;
std::function<void()> g_lent_key_hold;
}  // namespace

void SetLentKeyHold(std::function<void()> hold) {
  std::lock_guard<std::mutex> lock(g_hold_mu);
  g_lent_key_hold = std::move(hold);
}

void HoldLentKey() {
  std::function<void()> hold;
  {
    std::lock_guard<std::mutex> lock(g_hold_mu);
    hold = g_lent_key_hold;
  }
  if (hold) {
    hold();
  } else {
    // 50 ms was too short for a client on a loaded machine; a client slower
    // than this still reads the restored map, as with any X tool that lends
    // keycodes.
    SleepMilliseconds(200);
  }
}

}  // namespace vorlan::glimt::shim
