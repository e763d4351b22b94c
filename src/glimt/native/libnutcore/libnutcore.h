// The bridge client: the one object through which the desktop-automation
// library reaches the native layer. It reports the backend (Info), what it
// supports (Capabilities) and performs the native operations, almost all by
// forwarding to one bridge function (bridge.h); screen capture, window
// minimise and restore and the X display name go through capability gates.
//
// Threads: the client's platform, notes and capability set never change
// after New, and Info and Capabilities hand out copies. Calls may come from
// several threads at once; the native shim serialises them on its own lock.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "glimt/native/common/common.h"
#include "glimt/native/libnutcore/bridge.h"

namespace vorlan::glimt::libnutcore {

using BindingState = std::string;
inline const BindingState kBindingLinked = "linked";

struct BackendInfo {
  std::string Name;
  std::string Platform;
  libnutcore::BindingState BindingState;
  std::vector<std::string> Notes;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual BackendInfo Info() const = 0;
  virtual common::CapabilitySet Capabilities() const = 0;

  virtual base::Result<void> MoveMouse(Point p) = 0;
  virtual base::Result<void> DragMouse(Point p, const MouseButton& button) = 0;
  virtual base::Result<Point> GetMousePosition() = 0;
  virtual base::Result<void> MouseClick(const MouseButton& button, bool double_click) = 0;
  virtual base::Result<void> MouseToggle(const ButtonState& state, const MouseButton& button) = 0;
  virtual base::Result<void> ScrollMouse(int64_t x, int64_t y) = 0;
  virtual base::Result<void> SetMouseDelay(Duration delay) = 0;

  virtual base::Result<void> KeyTap(const std::string& key,
                                    const std::vector<std::string>& modifiers) = 0;
  virtual base::Result<void> KeyToggle(const std::string& key, const KeyState& state,
                                       const std::vector<std::string>& modifiers) = 0;
  virtual base::Result<void> TypeString(const std::string& text) = 0;
  virtual base::Result<void> TypeStringDelayed(const std::string& text,
                                               int64_t characters_per_minute) = 0;
  virtual base::Result<void> SetKeyboardDelay(Duration delay) = 0;

  virtual base::Result<Size> GetScreenSize() = 0;
  virtual base::Result<void> Highlight(Rect rect, Duration duration, double opacity) = 0;
  virtual base::Result<Bitmap> CaptureScreen(const std::optional<Rect>& region) = 0;

  virtual base::Result<std::vector<WindowHandle>> GetWindows() = 0;
  virtual base::Result<WindowHandle> GetActiveWindow() = 0;
  virtual base::Result<Rect> GetWindowRect(WindowHandle handle) = 0;
  virtual base::Result<std::string> GetWindowTitle(WindowHandle handle) = 0;
  virtual base::Result<bool> FocusWindow(WindowHandle handle) = 0;
  virtual base::Result<bool> MoveWindow(WindowHandle handle, Point p) = 0;
  virtual base::Result<bool> ResizeWindow(WindowHandle handle, Size s) = 0;
  virtual base::Result<bool> MinimizeWindow(WindowHandle handle) = 0;
  virtual base::Result<bool> RestoreWindow(WindowHandle handle) = 0;

  virtual base::Result<std::string> GetXDisplayName() = 0;
  virtual base::Result<void> SetXDisplayName(const std::string& name) = 0;

  virtual base::Result<PermissionSnapshot> GetPermissionSnapshot() = 0;
  virtual base::Result<FocusedWindowMetadata> GetFocusedWindow() = 0;
  virtual base::Result<void> RaiseFocusedWindow() = 0;
  virtual base::Result<UIElementMetadata> GetFocusedElement() = 0;
  virtual base::Result<void> PerformFocusedElementAction(const AXAction& action) = 0;
  virtual base::Result<UIElementMetadata> GetElementAtPoint(Point p) = 0;
  virtual base::Result<void> PerformElementActionAtPoint(Point p, const AXAction& action) = 0;
  virtual base::Result<void> FocusElementAtPoint(Point p) = 0;
  virtual base::Result<std::vector<AXElementMatch>> SearchAXElements(
      const AXElementSearchQuery& query) = 0;
  virtual base::Result<void> FocusAXElement(const AXElementRef& ref) = 0;
  virtual base::Result<void> PerformAXElementAction(const AXElementRef& ref,
                                                    const AXAction& action) = 0;

  // The delays last given to New or to the setters (nothing reads them back
  // from the shim, which keeps its own until a setter is called).
  virtual Duration RecordedMouseDelay() const = 0;
  virtual Duration RecordedKeyboardDelay() const = 0;
};

// A delay of exactly zero becomes 10 ms; a non-empty display name is set for
// every later native call (an error doing so is dropped).
std::unique_ptr<Client> New(Duration mouse_delay, Duration keyboard_delay,
                            const std::string& display);

// The Linux capability set (36 entries).
common::CapabilitySet LinuxCapabilities();

}  // namespace vorlan::glimt::libnutcore
