// One bridge function per entry point of the native shim: each copies its
// arguments into native memory, calls the shim, turns the status code into
// an error, converts what the shim filled in and releases every native block
// on every way out.
//
// Threads: the bridge keeps no state; calls may come from any thread (the
// shim serialises them). Each call blocks for the shim call and its delay.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "glimt/native/common/common.h"

namespace vorlan::glimt::libnutcore {

using common::AXAction;
using common::AXElementMatch;
using common::AXElementRef;
using common::AXElementSearchQuery;
using common::Bitmap;
using common::ButtonState;
using common::Capability;
using common::FocusedWindowMetadata;
using common::KeyState;
using common::MouseButton;
using common::PermissionSnapshot;
using common::Point;
using common::Rect;
using common::Size;
using common::UIElementMetadata;
using common::WindowHandle;
using Duration = std::chrono::nanoseconds;

base::Result<void> bridgeMoveMouse(int64_t x, int64_t y);
base::Result<void> bridgeDragMouse(int64_t x, int64_t y, const MouseButton& button);
base::Result<Point> bridgeGetMousePosition();
base::Result<void> bridgeMouseClick(const MouseButton& button, bool double_click);
base::Result<void> bridgeMouseToggle(const ButtonState& state, const MouseButton& button);
base::Result<void> bridgeScrollMouse(int64_t x, int64_t y);
base::Result<void> bridgeSetMouseDelay(Duration delay);
base::Result<void> bridgeKeyTap(const std::string& key, const std::vector<std::string>& modifiers);
base::Result<void> bridgeKeyToggle(const std::string& key, const KeyState& state,
                                   const std::vector<std::string>& modifiers);
base::Result<void> bridgeTypeString(const std::string& text);
base::Result<void> bridgeTypeStringDelayed(const std::string& text, int64_t characters_per_minute);
base::Result<void> bridgeSetKeyboardDelay(Duration delay);
base::Result<Size> bridgeGetScreenSize();
base::Result<void> bridgeHighlight(int64_t x, int64_t y, int64_t width, int64_t height,
                                   Duration duration, double opacity);
base::Result<Bitmap> bridgeCaptureScreen(const std::optional<Rect>& region);
base::Result<std::vector<WindowHandle>> bridgeGetWindows();
base::Result<WindowHandle> bridgeGetActiveWindow();
base::Result<Rect> bridgeGetWindowRect(WindowHandle handle);
base::Result<std::string> bridgeGetWindowTitle(WindowHandle handle);
base::Result<bool> bridgeFocusWindow(WindowHandle handle);
base::Result<bool> bridgeMoveWindow(WindowHandle handle, int64_t x, int64_t y);
base::Result<bool> bridgeResizeWindow(WindowHandle handle, int64_t width, int64_t height);
base::Result<std::string> bridgeGetXDisplayName();
base::Result<void> bridgeSetXDisplayName(const std::string& name);
base::Result<PermissionSnapshot> bridgeGetPermissionSnapshot();
base::Result<FocusedWindowMetadata> bridgeGetFocusedWindow();
base::Result<void> bridgeRaiseFocusedWindow();
base::Result<UIElementMetadata> bridgeGetFocusedElement();
base::Result<void> bridgePerformFocusedElementAction(const AXAction& action);
base::Result<UIElementMetadata> bridgeGetElementAtPoint(int64_t x, int64_t y);
base::Result<void> bridgePerformElementActionAtPoint(int64_t x, int64_t y, const AXAction& action);
base::Result<void> bridgeFocusElementAtPoint(int64_t x, int64_t y);
base::Result<std::vector<AXElementMatch>> bridgeSearchAXElements(const AXElementSearchQuery& query);
base::Result<void> bridgeFocusAXElement(const AXElementRef& ref);
base::Result<void> bridgePerformAXElementAction(const AXElementRef& ref, const AXAction& action);

// The error for a shim status (none for 0).
std::optional<base::Error> bridgeStatusError(const std::string& operation,
                                             const Capability& capability, int status);
// As bridgeStatusError, but statuses 4 and 6 carry the caller's detail.
std::optional<base::Error> bridgeAXInteractionError(const std::string& operation,
                                                    const Capability& capability, int status,
                                                    const std::string& detail);
// Whole milliseconds, truncated toward zero.
int64_t durationMilliseconds(Duration d);
// The permission snapshot from the shim's four flags.
PermissionSnapshot convertPermissionSnapshot(int accessibility_granted,
                                             int accessibility_supported,
                                             int screen_recording_granted,
                                             int screen_recording_supported);

}  // namespace vorlan::glimt::libnutcore
