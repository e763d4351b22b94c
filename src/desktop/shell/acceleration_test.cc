// The display probe against the test's Xvfb server, and the policy the
// shell's views get from it.
#include "desktop/shell/acceleration.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "desktop/shell/gtk_shell.h"

namespace vorlan::desktop::shell {
namespace {

TEST(AccelerationSetting, TheThreeWordsInAnyCaseAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<AccelerationSetting> want;  // none: refused
  } cases[] = {
      {"", AccelerationSetting::kAuto},       {"auto", AccelerationSetting::kAuto},
      {" Never\n", AccelerationSetting::kNever}, {"ALWAYS", AccelerationSetting::kAlways},
      {"off", std::nullopt},                  {"0", std::nullopt},
      {"never-ever", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseAccelerationSetting(c.text);
    if (!c.want) {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_NE(got.error().Message().find("VORLAN_HARDWARE_ACCELERATION="), std::string::npos);
      EXPECT_NE(got.error().Message().find("never, always, auto"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, *c.want) << c.text;
  }
}

TEST(SoftwareRenderer, MesasAndGooglesCPURenderersButNoHardwareThatNamesItsLLVM) {
  struct Case {
    const char* renderer;
    bool software;
  } cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"Software Rasterizer", true},
      {"Mesa DRI swrast", true},
      {"ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero)), SwiftShader driver)", true},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
      {"virgl (Intel(R) Xe Graphics (TGL GT2))", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSoftwareRenderer(c.renderer), c.software) << c.renderer;
}

TEST(DecideAcceleration, AnExplicitSettingSkipsTheProbe) {
  int probes = 0;
  auto probe = [&] {
    ++probes;
    return GLProbe{true, "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", ""};
  };
  EXPECT_FALSE(DecideAcceleration(AccelerationSetting::kNever, probe).accelerated);
  EXPECT_TRUE(DecideAcceleration(AccelerationSetting::kAlways, probe).accelerated);
  EXPECT_EQ(probes, 0);
  const auto decided = DecideAcceleration(AccelerationSetting::kAuto, probe);
  EXPECT_TRUE(decided.accelerated);
  EXPECT_EQ(decided.reason, "renderer \"Mesa Intel(R) UHD Graphics 620 (KBL GT2)\"");
  EXPECT_EQ(probes, 1);
  EXPECT_FALSE(DecideAcceleration(AccelerationSetting::kAuto, [] { return GLProbe{true, "", ""}; }).accelerated);
}

// Xvfb has no GPU: Mesa gives it llvmpipe, or no context at all where
// Mesa's software driver is missing. Either way the probe says so.
TEST(GLProbe, XvfbOffersNoHardwareRenderer) {
  const GLProbe got = ProbeGL(GLPlatform::kX11);
  if (got.context) {
    EXPECT_TRUE(IsSoftwareRenderer(got.renderer)) << got.renderer;
    EXPECT_EQ(got.problem, "");
  } else {
    EXPECT_NE(got.problem, "");
  }
  const auto decided = DecideAcceleration(AccelerationSetting::kAuto, [&] { return got; });
  EXPECT_FALSE(decided.accelerated) << decided.reason;
}

// What a machine without EGL, with a library that is not EGL, or with no
// reachable display gives: no context and a reason, never a crash.
TEST(GLProbe, AbsentLibrariesAndDisplaysReadAsNoGL) {
  const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const std::string wayland_before = wayland ? wayland : "";
  struct Case {
    const char* name;
    GLPlatform platform;
    const char* library;
    const char* x_display;  // DISPLAY during the probe
    const char* problem;    // the start of the reason
  } cases[] = {
      {"no library", GLPlatform::kX11, "libEGL.so.vorlan-missing", nullptr, "cannot load libEGL.so.vorlan-missing"},
      {"not EGL", GLPlatform::kX11, "libz.so.1", nullptr, "libz.so.1 lacks the EGL"},
      {"no X server", GLPlatform::kX11, "libEGL.so.1", ":1999", "eglInitialize failed"},
      {"no compositor", GLPlatform::kWayland, "libEGL.so.1", nullptr, ""},
  };
  ::setenv("WAYLAND_DISPLAY", "vorlan-no-such-compositor", 1);
  for (const auto& c : cases) {
    if (c.x_display) ::setenv("DISPLAY", c.x_display, 1);
    const GLProbe got = ProbeGL(c.platform, c.library);
    ::setenv("DISPLAY", display.c_str(), 1);
    EXPECT_FALSE(got.context) << c.name;
    EXPECT_TRUE(got.problem.starts_with(c.problem)) << c.name << ": " << got.problem;
    EXPECT_NE(got.problem, "") << c.name;
  }
  if (wayland) ::setenv("WAYLAND_DISPLAY", wayland_before.c_str(), 1);
  else ::unsetenv("WAYLAND_DISPLAY");
}

// Every view of the shell carries the policy Create chose, and the choice
// says why.
TEST(GtkShellAcceleration, ViewsOnXvfbTakeTheNonAcceleratedPathUnlessTold) {
  struct Case {
    AccelerationSetting setting;
    WebKitHardwareAccelerationPolicy policy;
    const char* reason;  // a part of it
  } cases[] = {
      {AccelerationSetting::kAuto, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, ""},
      {AccelerationSetting::kNever, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, "VORLAN_HARDWARE_ACCELERATION=never"},
      {AccelerationSetting::kAlways, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS,
       "VORLAN_HARDWARE_ACCELERATION=always"},
  };
  for (const auto& c : cases) {
    AppShellOptions o;
    o.api_token = std::string(64, 'a');
    o.acceleration = c.setting;
    auto sh = AppShell::Create(std::move(o));
    ASSERT_TRUE(sh.has_value());
    EXPECT_EQ((*sh)->Acceleration().accelerated, c.policy == WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
    EXPECT_NE((*sh)->Acceleration().reason.find(c.reason), std::string::npos) << (*sh)->Acceleration().reason;
    for (const char* name : {"main", "second"}) {
      WindowOptions wo;
      wo.name = name;
      wo.title = name;
      auto w = (*sh)->NewWindow(wo);
      WebKitSettings* s = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(w->NativeWebView()));
      EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(s), c.policy) << name;
    }
  }
}

}  // namespace
}  // namespace vorlan::desktop::shell
