// A program that keeps an X connection of its own beside the shim's, with
// its own X error handlers installed first, as the desktop program's
// toolkit does. It checks, in a fresh process (Xlib's handlers are
// process-wide), that the shim's handlers do not take over the program's:
//   - an error the shim's own requests cause answers status 2 and never
//     reaches the program's handler;
//   - an error of the program's connection reaches the program's handler,
//     after shim calls and while a shim call runs on another thread;
//   - the program's handlers are the ones installed once the calls end.
// Prints one line "errors <seen> of <caused>, shim status <s>, handlers
// <kept|replaced>" and exits 0 when everything held.
#include <X11/Xlib.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "glimt/native/libnutcore/shim/glimt_shim.h"

namespace {

std::atomic<int> g_seen{0};
std::atomic<bool> g_wrong{false};
Display* g_program = nullptr;

int programError(Display* display, XErrorEvent* event) {
  if (display != g_program || event->error_code != BadWindow) g_wrong = true;
  ++g_seen;
  return 0;
}

int programIOError(Display*) { return 0; }

// A request that fails with BadWindow on the program's connection.
void causeError() {
  XMapWindow(g_program, 0x7ffffff0);
  XSync(g_program, False);
}

}  // namespace

int main() {
  XInitThreads();  // two threads talk to X, each on its own connection
  g_program = XOpenDisplay(nullptr);
  if (g_program == nullptr) {
    std::printf("no display\n");
    return 2;
  }
  XSetErrorHandler(programError);
  XSetIOErrorHandler(programIOError);

  int caused = 0;
  // The shim's own failing request, then the program's after it.
  char* title = nullptr;
  const int status = glimt_get_window_title(0x7ffffff0, &title);
  const bool ownReachedProgram = g_seen.load() != 0;
  causeError();
  ++caused;

  // The program's errors while shim calls run on another thread.
  std::atomic<bool> stop{false};
  std::thread shimCalls([&] {
    while (!stop) {
      glimt_size size{};
      (void)glimt_get_screen_size(&size);
      char* t = nullptr;
      (void)glimt_get_window_title(0x7ffffff0, &t);
    }
  });
  for (int i = 0; i < 200; ++i) {
    causeError();
    ++caused;
  }
  stop = true;
  shimCalls.join();

  const bool kept = XSetErrorHandler(programError) == programError &&
                    XSetIOErrorHandler(programIOError) == programIOError;
  std::printf("errors %d of %d, shim status %d, handlers %s\n", g_seen.load(), caused, status,
              kept ? "kept" : "replaced");
  const bool ok = status == 2 && !ownReachedProgram && !g_wrong && g_seen == caused && kept;
  XCloseDisplay(g_program);
  return ok ? 0 : 1;
}
