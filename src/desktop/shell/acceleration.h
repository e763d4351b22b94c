// Whether the web views draw on the GPU (WebKit's accelerated compositing)
// or on the CPU. On a display without usable GL (Xvfb, many virtual
// machines, remote X sessions) WebKit's accelerated path paints nothing at
// all, so the shell looks at the display first: when no GL context can be
// made on it, or the only one is a software renderer such as llvmpipe, the
// views take WebKit's non-accelerated path. VORLAN_HARDWARE_ACCELERATION
// (never, always, auto) overrides the look.
//
// The probe loads EGL at run time, so a system without it (or without a
// driver for the display) only reads as "no GL"; it opens a connection of
// its own to the display and closes it again. Call it from one thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorlan::desktop::shell {

inline constexpr std::string_view kAccelerationVariable = "VORLAN_HARDWARE_ACCELERATION";

enum class AccelerationSetting { kAuto, kNever, kAlways };

// "never", "always", "auto" (any case, blanks around); empty or unset is
// auto. Anything else is an error naming the accepted values.
base::Result<AccelerationSetting> ParseAccelerationSetting(std::string_view text);

// What the display offers.
struct GLProbe {
  bool context = false;  // a GL context was made current
  std::string renderer;  // its GL_RENDERER
  std::string problem;   // why no context was made
};

enum class GLPlatform { kX11, kWayland };

// Makes a GLES context on the default display of platform (DISPLAY or
// WAYLAND_DISPLAY) through the EGL library named egl_library and reads its
// renderer.
GLProbe ProbeGL(GLPlatform platform, const char* egl_library = "libEGL.so.1");

// Whether the renderer is one of Mesa's (or Google's) CPU renderers.
bool IsSoftwareRenderer(std::string_view renderer);

struct AccelerationDecision {
  bool accelerated = true;
  std::string reason;  // for the log: the setting, the renderer or the problem
};

// The setting when it is explicit, else what the probe found: accelerated
// only on a hardware renderer. The probe runs only for auto.
AccelerationDecision DecideAcceleration(AccelerationSetting setting, const std::function<GLProbe()>& probe);

// The choice the shell made for its views, kept for the process's other web
// views (the browser view) to follow; accelerated until a shell decided.
void PublishAcceleration(bool accelerated);
bool ProcessAccelerated();

}  // namespace vorlan::desktop::shell
