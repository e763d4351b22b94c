// Screen entry points: the display's size, captures (XShm when the server
// offers it, XGetImage otherwise) and the highlight overlay.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>
#include <cstring>

#include "glimt/native/libnutcore/shim/glimt_shim.h"
#include "glimt/native/libnutcore/shim/x_session.h"

namespace vorlan::glimt::shim {
namespace {

// The shared-memory segment captures go through, kept attached between
// them: making, attaching and faulting a fresh one for each capture cost as
// much as the capture itself (33 MB at 4K). It belongs to one connection (a
// replaced connection took the server's attachment with it) and is replaced
// when a capture needs more than it holds. Guarded by the XCall lock.
struct shmSegment {
  XShmSegmentInfo info{};
  size_t bytes = 0;
  uint64_t generation = 0;
  bool held = false;
};
shmSegment g_segment;

void dropSegment(XCall& call) {
  if (!g_segment.held) return;
  if (g_segment.generation == call.generation() && !call.Failed()) {
    XShmDetach(call.display(), &g_segment.info);
    call.Sync();
  }
  shmdt(g_segment.info.shmaddr);
  g_segment = shmSegment{};
}

// A segment of at least bytes attached on the call's connection; null when
// the server refuses one.
XShmSegmentInfo* segmentFor(XCall& call, size_t bytes) {
  if (g_segment.held && g_segment.generation != call.generation()) {
    // The old connection's server side went with it: only ours is left.
    shmdt(g_segment.info.shmaddr);
    g_segment = shmSegment{};
  }
  if (g_segment.held && g_segment.bytes >= bytes) return &g_segment.info;
  dropSegment(call);
  XShmSegmentInfo info{};
  info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (info.shmid < 0) return nullptr;
  info.shmaddr = static_cast<char*>(shmat(info.shmid, nullptr, 0));
  // Marked for removal at once: it goes away with the last detach (ours at
  // the latest when the process ends), whatever happens next.
  shmctl(info.shmid, IPC_RMID, nullptr);
  if (info.shmaddr == reinterpret_cast<char*>(-1)) return nullptr;
  info.readOnly = False;
  XShmAttach(call.display(), &info);
  if (!call.Sync()) {
    shmdt(info.shmaddr);
    return nullptr;
  }
  g_segment = shmSegment{info, bytes, call.generation(), true};
  return &g_segment.info;
}

// A capture through the kept segment; null when the extension is missing or
// refuses (the caller then asks XGetImage). The image's data is the
// segment's: it is destroyed with releaseShm, which leaves the segment be.
XImage* shmCapture(XCall& call, int x, int y, unsigned int width, unsigned int height) {
  Display* display = call.display();
  if (!XShmQueryExtension(display)) return nullptr;
  const int screen = DefaultScreen(display);
  XShmSegmentInfo probe{};
  XImage* image = XShmCreateImage(display, DefaultVisual(display, screen),
                                  static_cast<unsigned int>(DefaultDepth(display, screen)),
                                  ZPixmap, nullptr, &probe, width, height);
  if (image == nullptr) return nullptr;
  XShmSegmentInfo* info =
      segmentFor(call, static_cast<size_t>(image->bytes_per_line) * height);
  if (info == nullptr) {
    XDestroyImage(image);
    return nullptr;
  }
  image->obdata = reinterpret_cast<char*>(info);
  image->data = info->shmaddr;
  if (XShmGetImage(display, call.root(), image, x, y, AllPlanes) && call.Sync()) return image;
  image->data = nullptr;
  XDestroyImage(image);
  return nullptr;
}

void releaseShm(XImage* image) {
  image->data = nullptr;
  XDestroyImage(image);
}

int maskShift(unsigned long mask) {
  int shift = 0;
  while (mask != 0 && (mask & 1) == 0) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

// Copies the image as 32-bit BGRA rows (the alpha byte as the server gave it
// for 32-bit images, else 255).
void copyBGRA(const XImage* image, uint8_t* out) {
  const int w = image->width, h = image->height;
  const size_t row = static_cast<size_t>(w) * 4;
  const bool direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
                      image->red_mask == 0xff0000 && image->green_mask == 0xff00 &&
                      image->blue_mask == 0xff;
  if (direct) {
    if (static_cast<size_t>(image->bytes_per_line) == row) {
      std::memcpy(out, image->data, row * static_cast<size_t>(h));
    } else {
      for (int y = 0; y < h; ++y) {
        std::memcpy(out + row * static_cast<size_t>(y),
                    image->data + static_cast<ptrdiff_t>(y) * image->bytes_per_line, row);
      }
    }
    return;
  }
  const int rs = maskShift(image->red_mask), gs = maskShift(image->green_mask),
            bs = maskShift(image->blue_mask);
  const unsigned long rm = image->red_mask >> rs, gm = image->green_mask >> gs,
                      bm = image->blue_mask >> bs;
  auto scale = [](unsigned long v, unsigned long max) -> uint8_t {
    return max == 0 ? 0 : static_cast<uint8_t>(v * 255 / max);
  };
  XImage* src = const_cast<XImage*>(image);
  for (int y = 0; y < h; ++y) {
    uint8_t* p = out + row * static_cast<size_t>(y);
    for (int x = 0; x < w; ++x, p += 4) {
      const unsigned long pixel = XGetPixel(src, x, y);
      p[0] = scale((pixel >> bs) & bm, bm);
      p[1] = scale((pixel >> gs) & gm, gm);
      p[2] = scale((pixel >> rs) & rm, rm);
      p[3] = 255;
    }
  }
}

}  // namespace
}  // namespace vorlan::glimt::shim

using namespace vorlan::glimt::shim;

extern "C" {

int glimt_get_screen_size(glimt_size* out) {
  if (out == nullptr) return 2;
  XCall call;
  if (call.display() == nullptr) return 2;
  const int screen = DefaultScreen(call.display());
  out->width = DisplayWidth(call.display(), screen);
  out->height = DisplayHeight(call.display(), screen);
  return 0;
}

int glimt_capture_screen(const glimt_rect* region, glimt_bitmap** out) {
  if (out == nullptr) return 2;
  XCall call;
  if (call.display() == nullptr) return 2;
  glimt_rect rect{};
  if (region != nullptr) {
    rect = *region;
  } else {
    const int screen = DefaultScreen(call.display());
    rect = {0, 0, DisplayWidth(call.display(), screen), DisplayHeight(call.display(), screen)};
  }
  if (rect.width <= 0 || rect.height <= 0 || rect.width > 65535 || rect.height > 65535) return 2;
  const auto x = static_cast<int>(rect.x), y = static_cast<int>(rect.y);
  const auto w = static_cast<unsigned int>(rect.width), h = static_cast<unsigned int>(rect.height);

  bool shm = true;
  XImage* image = shmCapture(call, x, y, w, h);
  if (image == nullptr) {
    shm = false;
    call.ClearError();
    image = XGetImage(call.display(), call.root(), x, y, w, h, AllPlanes, ZPixmap);
    if (image == nullptr || !call.Sync()) {
      if (image != nullptr) XDestroyImage(image);
      return 2;
    }
  }
  auto release = [&] {
    if (shm) {
      releaseShm(image);
    } else {
      XDestroyImage(image);
    }
  };

  auto* bitmap = static_cast<glimt_bitmap*>(std::calloc(1, sizeof(glimt_bitmap)));
  if (bitmap == nullptr) {
    release();
    return 2;
  }
  bitmap->width = image->width;
  bitmap->height = image->height;
  bitmap->bytes_per_pixel = 4;
  bitmap->bits_per_pixel = 32;
  bitmap->byte_width = bitmap->width * 4;
  bitmap->image_len = bitmap->byte_width * bitmap->height;
  bitmap->image = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(bitmap->image_len)));
  if (bitmap->image == nullptr) {
    std::free(bitmap);
    release();
    return 2;
  }
  copyBGRA(image, bitmap->image);
  release();
  *out = bitmap;
  return 0;
}

int glimt_highlight(int64_t x, int64_t y, int64_t width, int64_t height, int64_t duration_ms,
                    double opacity) {
  const float alpha = static_cast<float>(opacity);
  Window window = 0;
  uint64_t generation = 0;
  {
    XCall call;
    if (call.display() == nullptr) return 2;
    Display* display = call.display();
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = 0xff0000;
    attrs.border_pixel = 0;
    window = XCreateWindow(display, call.root(), static_cast<int>(x), static_cast<int>(y),
                           static_cast<unsigned int>(width), static_cast<unsigned int>(height), 0,
                           CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWBackPixel | CWBorderPixel, &attrs);
    // A compositor honours the opacity; without one the overlay is opaque.
    const float clamped = alpha < 0 ? 0 : (alpha > 1 ? 1 : alpha);
    const unsigned long value = static_cast<unsigned long>(clamped * 4294967295.0);
    XChangeProperty(display, window, call.Intern("_NET_WM_WINDOW_OPACITY"), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
    XMapRaised(display, window);
    if (!call.Sync()) {
      XDestroyWindow(display, window);
      call.Sync();
      return 2;
    }
    generation = call.generation();
  }
  SleepMilliseconds(duration_ms);
  XCall call;
  // A replaced connection took its windows with it.
  if (call.display() != nullptr && call.generation() == generation) {
    XDestroyWindow(call.display(), window);
    call.Sync();
  }
  return 0;
}

void glimt_free_bitmap(glimt_bitmap* bitmap) {
  if (bitmap == nullptr) return;
  std::free(bitmap->image);
  std::free(bitmap);
}

}  // extern "C"
