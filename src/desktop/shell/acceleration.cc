#include "desktop/shell/acceleration.h"

// Types and constants only: every EGL function is looked up at run time.
#define EGL_NO_X11
#include <atomic>
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dlfcn.h>

#include <array>
#include <atomic>
#include <functional>

#include "base/gostr.h"

namespace vorlan::desktop::shell {

base::Result<AccelerationSetting> ParseAccelerationSetting(std::string_view text) {
  const std::string v = base::ToLowerASCII(base::TrimSpace(text));
  if (v.empty() || v == "auto") return AccelerationSetting::kAuto;
  if (v == "never") return AccelerationSetting::kNever;
  if (v == "always") return AccelerationSetting::kAlways;
  return base::Fail("{}={} is not one of never, always, auto", kAccelerationVariable, base::GoQuote(text));
}

bool IsSoftwareRenderer(std::string_view renderer) {
  // "llvmpipe", not "llvm": hardware drivers name their LLVM too
  // ("AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49)").
  static constexpr std::array<std::string_view, 5> kSoftware = {"llvmpipe", "softpipe", "swrast",
                                                                "software rasterizer", "swiftshader"};
  const std::string r = base::ToLowerASCII(renderer);
  for (auto name : kSoftware) {
    if (r.find(name) != std::string::npos) return true;
  }
  return false;
}

namespace {

constexpr unsigned kGLRenderer = 0x1F01;

// The EGL entry points the probe uses, from the library loaded at run time.
struct EGL {
  PFNEGLGETPROCADDRESSPROC GetProcAddress = nullptr;
  PFNEGLGETPLATFORMDISPLAYPROC GetPlatformDisplay = nullptr;
  PFNEGLINITIALIZEPROC Initialize = nullptr;
  PFNEGLTERMINATEPROC Terminate = nullptr;
  PFNEGLQUERYSTRINGPROC QueryString = nullptr;
  PFNEGLBINDAPIPROC BindAPI = nullptr;
  PFNEGLCHOOSECONFIGPROC ChooseConfig = nullptr;
  PFNEGLCREATECONTEXTPROC CreateContext = nullptr;
  PFNEGLDESTROYCONTEXTPROC DestroyContext = nullptr;
  PFNEGLCREATEPBUFFERSURFACEPROC CreatePbufferSurface = nullptr;
  PFNEGLDESTROYSURFACEPROC DestroySurface = nullptr;
  PFNEGLMAKECURRENTPROC MakeCurrent = nullptr;
  PFNEGLGETERRORPROC GetError = nullptr;
  PFNEGLRELEASETHREADPROC ReleaseThread = nullptr;

  bool Load(void* lib) {
    auto sym = [lib](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
      return fn != nullptr;
    };
    bool ok = sym(GetProcAddress, "eglGetProcAddress") && sym(Initialize, "eglInitialize") &&
              sym(Terminate, "eglTerminate") && sym(QueryString, "eglQueryString") && sym(BindAPI, "eglBindAPI") &&
              sym(ChooseConfig, "eglChooseConfig") && sym(CreateContext, "eglCreateContext") &&
              sym(DestroyContext, "eglDestroyContext") && sym(CreatePbufferSurface, "eglCreatePbufferSurface") &&
              sym(DestroySurface, "eglDestroySurface") && sym(MakeCurrent, "eglMakeCurrent") &&
              sym(GetError, "eglGetError") && sym(ReleaseThread, "eglReleaseThread");
    if (!ok) return false;
    // EGL 1.5 has it as a function; older libraries as the extension.
    if (!sym(GetPlatformDisplay, "eglGetPlatformDisplay")) {
      GetPlatformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYPROC>(GetProcAddress("eglGetPlatformDisplayEXT"));
    }
    return GetPlatformDisplay != nullptr;
  }
};

bool HasExtension(const char* list, std::string_view name) {
  if (list == nullptr) return false;
  for (std::string_view rest = list; !rest.empty();) {
    size_t space = rest.find(' ');
    if (rest.substr(0, space) == name) return true;
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return false;
}

// The display, context and surface made so far, given back in reverse.
class Session {
 public:
  explicit Session(const EGL& egl) : egl_(egl) {}
  ~Session() {
    if (display_ == EGL_NO_DISPLAY) return;
    if (current_) egl_.MakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (surface_ != EGL_NO_SURFACE) egl_.DestroySurface(display_, surface_);
    if (context_ != EGL_NO_CONTEXT) egl_.DestroyContext(display_, context_);
    if (initialised_) egl_.Terminate(display_);
    egl_.ReleaseThread();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A message for the probe's result, or empty once a context is current.
  std::string MakeCurrent(GLPlatform platform) {
    const EGLenum which = platform == GLPlatform::kX11 ? EGL_PLATFORM_X11_KHR : EGL_PLATFORM_WAYLAND_KHR;
    display_ = egl_.GetPlatformDisplay(which, EGL_DEFAULT_DISPLAY, nullptr);
    if (display_ == EGL_NO_DISPLAY) return Failed("no EGL display for this platform");
    EGLint major = 0, minor = 0;
    if (!egl_.Initialize(display_, &major, &minor)) return Failed("eglInitialize failed");
    initialised_ = true;
    if (!egl_.BindAPI(EGL_OPENGL_ES_API)) return Failed("eglBindAPI failed");
    const bool surfaceless = HasExtension(egl_.QueryString(display_, EGL_EXTENSIONS), "EGL_KHR_surfaceless_context");
    const EGLint config_attrs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_SURFACE_TYPE,
                                   surfaceless ? 0 : EGL_PBUFFER_BIT, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint configs = 0;
    if (!egl_.ChooseConfig(display_, config_attrs, &config, 1, &configs) || configs < 1) {
      return Failed("no GLES 2 configuration");
    }
    const EGLint context_attrs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    context_ = egl_.CreateContext(display_, config, EGL_NO_CONTEXT, context_attrs);
    if (context_ == EGL_NO_CONTEXT) return Failed("eglCreateContext failed");
    if (!surfaceless) {
      const EGLint surface_attrs[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
      surface_ = egl_.CreatePbufferSurface(display_, config, surface_attrs);
      if (surface_ == EGL_NO_SURFACE) return Failed("eglCreatePbufferSurface failed");
    }
    if (!egl_.MakeCurrent(display_, surface_, surface_, context_)) return Failed("eglMakeCurrent failed");
    current_ = true;
    return {};
  }

 private:
  std::string Failed(std::string_view what) { return fmt::format("{} (0x{:04x})", what, egl_.GetError()); }

  const EGL& egl_;
  EGLDisplay display_ = EGL_NO_DISPLAY;
  EGLContext context_ = EGL_NO_CONTEXT;
  EGLSurface surface_ = EGL_NO_SURFACE;
  bool initialised_ = false;
  bool current_ = false;
};

}  // namespace

GLProbe ProbeGL(GLPlatform platform, const char* egl_library) {
  GLProbe out;
  // Never unloaded: the drivers EGL loads may leave exit handlers behind.
  void* lib = ::dlopen(egl_library, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    out.problem = fmt::format("cannot load {}: {}", egl_library, why ? why : "unknown");
    return out;
  }
  EGL egl;
  if (!egl.Load(lib)) {
    out.problem = fmt::format("{} lacks the EGL 1.4 entry points", egl_library);
    return out;
  }
  Session session(egl);
  out.problem = session.MakeCurrent(platform);
  if (!out.problem.empty()) return out;
  using GetString = const unsigned char* (*)(unsigned);
  auto get_string = reinterpret_cast<GetString>(egl.GetProcAddress("glGetString"));
  const unsigned char* renderer = get_string ? get_string(kGLRenderer) : nullptr;
  out.context = true;
  out.renderer = renderer ? reinterpret_cast<const char*>(renderer) : "";
  return out;
}

AccelerationDecision DecideAcceleration(AccelerationSetting setting, const std::function<GLProbe()>& probe) {
  switch (setting) {
    case AccelerationSetting::kNever:
      return {false, fmt::format("{}=never", kAccelerationVariable)};
    case AccelerationSetting::kAlways:
      return {true, fmt::format("{}=always", kAccelerationVariable)};
    case AccelerationSetting::kAuto:
      break;
  }
  const GLProbe got = probe();
  if (!got.context) return {false, fmt::format("no GL on this display: {}", got.problem)};
  if (got.renderer.empty()) return {false, "the GL context names no renderer"};
  if (IsSoftwareRenderer(got.renderer)) {
    return {false, fmt::format("software renderer {}", base::GoQuote(got.renderer))};
  }
  return {true, fmt::format("renderer {}", base::GoQuote(got.renderer))};
}

namespace {
std::atomic<bool> g_process_accelerated{true};
}  // namespace

void PublishAcceleration(bool accelerated) { g_process_accelerated.store(accelerated); }
bool ProcessAccelerated() { return g_process_accelerated.load(); }

}  // namespace vorlan::desktop::shell
