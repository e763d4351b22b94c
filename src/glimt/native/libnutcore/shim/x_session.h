// The shim's one X connection and the lock that serialises every use of it.
//
// An XCall holds the shim-wide mutex for its lifetime, opens the display on
// first use (or reopens it after the display name was set), and records any
// X protocol error or lost connection that occurs meanwhile, so an entry
// point can answer status 2 instead of Xlib ending the process. Its X error
// handlers are installed for the call only: the program's own are back when
// it ends (after a sync, so the call's errors are all seen first), and an
// error of another connection meanwhile is passed on to them.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace vorlan::glimt::shim {

class XCall {
 public:
  XCall();
  ~XCall();
  XCall(const XCall&) = delete;
  XCall& operator=(const XCall&) = delete;

  // Null when the display cannot be opened.
  Display* display() const { return display_; }
  Window root() const;
  // Waits for the server to handle every request so far; false when any X
  // error was reported during this call or the connection is gone.
  bool Sync();
  bool Failed() const;
  // Forgets errors seen so far in this call (a probe that may fail).
  void ClearError();
  // Changes each time the connection is replaced; lets work that let go of
  // the lock tell whether its windows still exist.
  uint64_t generation() const;

  Atom Intern(const char* name);
  // True when the window manager lists the atom in _NET_SUPPORTED.
  bool WMSupports(const char* name);

 private:
  std::unique_lock<std::mutex> lock_;
  Display* display_ = nullptr;
};

// The X display name last set, or "" when none was.
std::string DisplayName();
void SetDisplayName(std::string name);

// Post-action delays in milliseconds.
int64_t MouseDelay();
int64_t KeyboardDelay();
void SetMouseDelay(int64_t ms);
void SetKeyboardDelay(int64_t ms);
// Sleeps d milliseconds once (nothing for d <= 0); call without the lock.
void SleepMilliseconds(int64_t d);

// How long a keycode lent to a symbol keeps it after the tap: clients read
// the symbol when they handle the event, after the tap has returned. The
// default waits 200 ms; a test holds until its own client has read the
// events instead. An empty function restores the default.
void SetLentKeyHold(std::function<void()> hold);
void HoldLentKey();

}  // namespace vorlan::glimt::shim
