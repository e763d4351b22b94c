// A small X client for the shim's tests: maps a titled window, takes the
// input focus, prints "ready 0x<window>" and then one line per key, button
// and motion event on standard output until it is killed or loses the
// display. With --marks, a line "mark <n>" on standard input is answered
// "mark <n>" once every event the server sent before the line was read has
// been printed: the client makes a round trip first, and the server sends
// events and replies in order. Usage: glimt_event_client <title> [--marks]
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool ready = false;

void handle(Display* display, Window window, XEvent& event) {
  switch (event.type) {
    case MapNotify:
      if (!ready) {
        ready = true;
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        XSync(display, False);
        std::printf("ready 0x%lx\n", window);
      }
      break;
    case MappingNotify:
      XRefreshKeyboardMapping(&event.xmapping);
      // Read the new map now, while a keycode lent for one key still
      // carries its symbol.
      if (event.xmapping.request == MappingKeyboard) {
        XkbKeycodeToKeysym(display, static_cast<KeyCode>(event.xmapping.first_keycode), 0, 0);
      }
      break;
    case KeyPress:
    case KeyRelease:
      std::printf("%s keysym=0x%lx state=%u\n", event.type == KeyPress ? "KeyPress" : "KeyRelease",
                  XLookupKeysym(&event.xkey, 0), event.xkey.state);
      break;
    case ButtonPress:
    case ButtonRelease:
      std::printf("%s button=%u\n", event.type == ButtonPress ? "ButtonPress" : "ButtonRelease",
                  event.xbutton.button);
      break;
    case MotionNotify:
      std::printf("MotionNotify x=%d y=%d\n", event.xmotion.x_root, event.xmotion.y_root);
      break;
    default:
      break;
  }
  std::fflush(stdout);
}

void handlePending(Display* display, Window window) {
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    handle(display, window, event);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* title = argc > 1 ? argv[1] : "glimt event client";
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "cannot open display\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 50, 50, 400, 300, 0,
                                      BlackPixel(display, screen), WhitePixel(display, screen));
  XStoreName(display, window, title);
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                  XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title),
                  static_cast<int>(std::strlen(title)));
  XSelectInput(display, window,
               KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                   PointerMotionMask | StructureNotifyMask);
  // Xlib loads its keyboard map, and asks for the server's map-change
  // events, at the first key lookup. Done here, before the window is ready:
  // on the first KeyPress the request could reach the server after the shim
  // had already lent a keycode, and that change would never be seen.
  {
    int min_code = 0, max_code = 0;
    XDisplayKeycodes(display, &min_code, &max_code);
    XKeyEvent probe{};
    probe.type = KeyPress;
    probe.display = display;
    probe.keycode = static_cast<unsigned int>(min_code);
    (void)XLookupKeysym(&probe, 0);
    XSync(display, False);
  }
  XMapRaised(display, window);
  std::string input;
  bool input_open = argc > 2 && std::strcmp(argv[2], "--marks") == 0;
  for (;;) {
    handlePending(display, window);
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(fds, input_open ? 2 : 1, -1) < 0) continue;
    if (fds[0].revents & (POLLERR | POLLHUP)) return 1;
    if (!input_open || fds[1].revents == 0) continue;
    char chunk[256];
    const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) {
      input_open = false;
      continue;
    }
    input.append(chunk, static_cast<size_t>(n));
    for (size_t nl; (nl = input.find('\n')) != std::string::npos;) {
      const std::string line = input.substr(0, nl);
      input.erase(0, nl + 1);
      if (line.rfind("mark ", 0) != 0) continue;
      XSync(display, False);
      handlePending(display, window);
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    }
  }
}
