// The native providers: keyboard, mouse, screen, window, accessibility and
// element inspection over the native bridge client. They see the client
// through libnutcoreClient, the part of it they use, so a test can hand them
// a recording stand-in; WrapLibnutcoreClient gives that view of the real
// bridge client.
//
// Keys and buttons are translated into the native layer's text tokens here
// (keyToLibnutToken, buttonToNative); a key or button outside the tables
// fails with an error that wraps common::ErrInvalidNativeToken.
//
// Threads: the providers hold nothing but the shared client and no lock;
// concurrent calls are the client's concern (the real one allows them).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "glimt/native/common/common.h"
#include "glimt/native/libnutcore/libnutcore.h"
#include "glimt/provider/provider.h"
#include "glimt/shared/shared.h"

namespace vorlan::glimt::provider {

// The bridge client's operations the native providers rely on.
class libnutcoreClient {
 public:
  virtual ~libnutcoreClient() = default;
  virtual common::CapabilitySet Capabilities() = 0;
  // A null bitmap with no error is possible and is reported by the screen
  // provider as such.
  virtual base::Result<std::unique_ptr<common::Bitmap>> CaptureScreen(
      const std::optional<common::Rect>& region) = 0;
  virtual base::Result<void> FocusAXElement(const common::AXElementRef& ref) = 0;
  virtual base::Result<void> FocusElementAtPoint(common::Point p) = 0;
  virtual base::Result<bool> FocusWindow(common::WindowHandle handle) = 0;
  virtual base::Result<common::WindowHandle> GetActiveWindow() = 0;
  virtual base::Result<common::UIElementMetadata> GetElementAtPoint(common::Point p) = 0;
  virtual base::Result<common::UIElementMetadata> GetFocusedElement() = 0;
  virtual base::Result<common::FocusedWindowMetadata> GetFocusedWindow() = 0;
  virtual base::Result<common::Point> GetMousePosition() = 0;
  virtual base::Result<common::PermissionSnapshot> GetPermissionSnapshot() = 0;
  virtual base::Result<common::Size> GetScreenSize() = 0;
  virtual base::Result<common::Rect> GetWindowRect(common::WindowHandle handle) = 0;
  virtual base::Result<std::string> GetWindowTitle(common::WindowHandle handle) = 0;
  virtual base::Result<std::vector<common::WindowHandle>> GetWindows() = 0;
  virtual base::Result<void> Highlight(common::Rect rect, Duration duration, double opacity) = 0;
  virtual libnutcore::BackendInfo Info() = 0;
  virtual base::Result<void> KeyTap(const std::string& key,
                                    const std::vector<std::string>& modifiers) = 0;
  virtual base::Result<void> KeyToggle(const std::string& key, const common::KeyState& state,
                                       const std::vector<std::string>& modifiers) = 0;
  virtual base::Result<bool> MinimizeWindow(common::WindowHandle handle) = 0;
  virtual base::Result<void> MouseClick(const common::MouseButton& button, bool double_click) = 0;
  virtual base::Result<void> MouseToggle(const common::ButtonState& state,
                                         const common::MouseButton& button) = 0;
  virtual base::Result<void> MoveMouse(common::Point p) = 0;
  virtual base::Result<bool> MoveWindow(common::WindowHandle handle, common::Point p) = 0;
  virtual base::Result<void> PerformAXElementAction(const common::AXElementRef& ref,
                                                    const common::AXAction& action) = 0;
  virtual base::Result<void> PerformElementActionAtPoint(common::Point p,
                                                         const common::AXAction& action) = 0;
  virtual base::Result<void> PerformFocusedElementAction(const common::AXAction& action) = 0;
  virtual base::Result<void> RaiseFocusedWindow() = 0;
  virtual base::Result<bool> ResizeWindow(common::WindowHandle handle, common::Size size) = 0;
  virtual base::Result<bool> RestoreWindow(common::WindowHandle handle) = 0;
  virtual base::Result<void> ScrollMouse(int64_t horizontal, int64_t vertical) = 0;
  virtual base::Result<std::vector<common::AXElementMatch>> SearchAXElements(
      const common::AXElementSearchQuery& query) = 0;
  virtual base::Result<void> SetKeyboardDelay(Duration delay) = 0;
  virtual base::Result<void> SetMouseDelay(Duration delay) = 0;
  virtual base::Result<void> TypeString(const std::string& text) = 0;
};

// The view of the real bridge client; the capture's pixels are moved, not
// copied, into the bitmap it hands out.
std::shared_ptr<libnutcoreClient> WrapLibnutcoreClient(std::shared_ptr<libnutcore::Client> client);

std::shared_ptr<KeyboardProvider> NewLibnutcoreKeyboardProvider(
    std::shared_ptr<libnutcoreClient> client);
std::shared_ptr<MouseProvider> NewLibnutcoreMouseProvider(std::shared_ptr<libnutcoreClient> client);
std::shared_ptr<ScreenProvider> NewLibnutcoreScreenProvider(
    std::shared_ptr<libnutcoreClient> client);
std::shared_ptr<WindowProvider> NewLibnutcoreWindowProvider(
    std::shared_ptr<libnutcoreClient> client);
std::shared_ptr<AccessibilityProvider> NewLibnutcoreAccessibilityProvider(
    std::shared_ptr<libnutcoreClient> client);
std::shared_ptr<ElementInspectionProvider> NewLibnutcoreElementInspectionProvider(
    std::shared_ptr<libnutcoreClient> client);

// The six native providers over one client, stored in the keyboard, mouse,
// screen, window, accessibility and element-inspection slots in that order.
// No delay is set: the client keeps the ones it was made with.
void RegisterLibnutcoreProviders(Registry& registry, std::shared_ptr<libnutcoreClient> client);

// The native token of a key ("control", "c", "numpad_7", "audio_random").
base::Result<std::string> keyToLibnutToken(shared::Key key);
// "left", "middle" or "right".
base::Result<common::MouseButton> buttonToNative(shared::Button button);

}  // namespace vorlan::glimt::provider
