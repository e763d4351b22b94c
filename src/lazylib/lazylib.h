// Shared libraries opened on first use instead of at start.
//
// A program that links every package (the desktop, the scripted runner, the
// test programs) would otherwise map and relocate the PDF, X11, image and
// archive libraries, and everything they pull in, before main, even for a run
// that never draws a PDF or touches a display. Each such library has one
// file in this package that lists every function the packages call:
// haru.cc and poppler.cc (tools/pdfcreate), x11.cc (the glimt shim),
// png.cc, jpeg.cc and gif.cc (glimt/imageio, computeruse, tools/browser),
// archive.cc (lsp/mason, desktop/updates), curl.cc (http/transport):
//
//   VORLAN_LAZY_LIBRARY(haru, "libhpdf-2.3.0.so")
//   VORLAN_LAZY_FUNCTION(haru, HPDF_New)
//   VORLAN_LAZY_FUNCTION(haru, HPDF_Free)
//
// Each line defines a hidden function of that name (an entry of a few
// instructions) that jumps to the library's function; its first call opens
// the library (dlopen by the soname it was built against) and looks the
// function up, later calls jump straight there. Callers include the
// library's own header and call it as usual; the package does not link the
// library. The entries are hidden, so other libraries of the process (GTK's
// own use of X11, say) keep calling the real functions directly.
//
// Only functions can be listed, never data. When the library or a function is
// missing, the first call prints which and aborts: the package's Debian
// package depends on the library, so that is a broken installation, as a
// missing DT_NEEDED library was before.
//
// On machines other than x86-64 the lines expand to nothing and CMake links
// the libraries as before (src/lazylib/CMakeLists.txt).
//
// Thread-safe: any number of threads may make first calls at once.
#pragma once

namespace vorlan::lazylib {

// One library: its soname and, once opened, its handle. Constant-initialised,
// so listing a library adds no start-up work.
struct LazyLibrary {
  const char* soname;
  void* handle;
};

// One function: where calls go once it is resolved (null before), its
// library and its name.
struct LazyFunction {
  void* target;
  LazyLibrary* library;
  const char* name;
};

}  // namespace vorlan::lazylib

extern "C" void* vorlan_lazy_resolve(vorlan::lazylib::LazyFunction* fn);

#if defined(__x86_64__) && defined(__ELF__)

#define VORLAN_LAZY_LIBRARY(id, soname) \
  extern "C" {                                                                                 \
  __attribute__((visibility("hidden"))) constinit vorlan::lazylib::LazyLibrary vorlan_lazy_library_##id{soname, \
                                                                                                  nullptr};     \
  }

// The entry reads the resolved target and jumps there; before the first
// resolution it hands its record to the shared resolver (lazylib/resolve.cc)
// in %r11, which is free at a call.
#define VORLAN_LAZY_FUNCTION(id, sym)                                                          \
  extern "C" {                                                                                 \
  __attribute__((visibility("hidden"))) constinit vorlan::lazylib::LazyFunction vorlan_lazy_function_##sym{ \
      nullptr, &vorlan_lazy_library_##id, #sym};                                               \
  }                                                                                            \
  asm(".pushsection .text\n"                                                                          \
      ".globl " #sym "\n"                                                                      \
      ".hidden " #sym "\n"                                                                     \
      ".type " #sym ", @function\n"                                                            \
      ".p2align 4\n" #sym ":\n"                                                                \
      "  endbr64\n"                                                                            \
      "  movq vorlan_lazy_function_" #sym "(%rip), %r11\n"                                     \
      "  testq %r11, %r11\n"                                                                   \
      "  jz 1f\n"                                                                              \
      "  jmp *%r11\n"                                                                          \
      "1:\n"                                                                                   \
      "  leaq vorlan_lazy_function_" #sym "(%rip), %r11\n"                                     \
      "  jmp vorlan_lazy_first_call\n"                                                         \
      ".size " #sym ", . - " #sym "\n"                                                         \
      ".popsection\n");

#else

#define VORLAN_LAZY_LIBRARY(id, soname)
#define VORLAN_LAZY_FUNCTION(id, sym)

#endif
