// A test client: maps an unmanaged window of one solid colour at an exact
// place, prints "ready 0x<window>" once it is on the screen and stays until
// it is killed. Usage: glimt_color_window <width>x<height>+<x>+<y> <#rrggbb>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s WxH+X+Y #rrggbb\n", argv[0]);
    return 2;
  }
  unsigned w = 0, h = 0;
  int x = 0, y = 0;
  if (std::sscanf(argv[1], "%ux%u+%d+%d", &w, &h, &x, &y) != 4) return 2;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 1;
  const int screen = DefaultScreen(display);
  XColor colour;
  if (!XParseColor(display, DefaultColormap(display, screen), argv[2], &colour) ||
      !XAllocColor(display, DefaultColormap(display, screen), &colour)) {
    return 2;
  }
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = colour.pixel;
  Window window = XCreateWindow(display, RootWindow(display, screen), x, y, w, h, 0,
                                CopyFromParent, InputOutput, CopyFromParent,
                                CWOverrideRedirect | CWBackPixel, &attrs);
  XSelectInput(display, window, ExposureMask | StructureNotifyMask);
  XMapRaised(display, window);
  bool ready = false;
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == Expose && !ready) {
      ready = true;
      XClearWindow(display, window);
      XSync(display, False);
      std::printf("ready 0x%lx\n", window);
      std::fflush(stdout);
    }
  }
}
