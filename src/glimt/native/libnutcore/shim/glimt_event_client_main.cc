// A small X client for the shim's tests: maps a titled window, takes the
// input focus, prints "ready 0x<window>" and then one line per key, button
// and motion event on standard output until it is killed or loses the
// display. Usage: glimt_event_client <title>
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>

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
  XMapRaised(display, window);
  bool ready = false;
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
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
}
