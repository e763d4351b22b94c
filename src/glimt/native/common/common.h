// The records that cross the native bridge, the error of a native operation
// with its five sentinel causes, and the capability catalogue's types.
//
// OperationError travels as a base::Error (ToError); its fields ride inside
// and are found again with From, and base::Is finds its cause.
//
// Threads: none. Values only; the sentinels are immutable.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vorlan::glimt::common {

struct Point {
  int64_t X = 0;
  int64_t Y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  int64_t Width = 0;
  int64_t Height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  int64_t X = 0;
  int64_t Y = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  bool operator==(const Rect&) const = default;
};

using WindowHandle = int64_t;
using Capability = std::string;
using MouseButton = std::string;  // "left", "middle", "right"
using ButtonState = std::string;  // "down", "up"
using KeyState = std::string;     // "down", "up"
using AXAction = std::string;
using AXSearchScope = std::string;  // "focused_window", "frontmost_application"

struct Bitmap {
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t ByteWidth = 0;
  int64_t BitsPerPixel = 0;
  int64_t BytesPerPixel = 0;
  std::vector<uint8_t> Image;
};

struct PermissionStatus {
  bool Granted = false;
  bool Supported = false;
  std::string Reason;
  bool operator==(const PermissionStatus&) const = default;
};

struct PermissionSnapshot {
  PermissionStatus Accessibility;
  PermissionStatus ScreenRecording;
  bool operator==(const PermissionSnapshot&) const = default;
};

struct UIElementMetadata {
  std::string Role, Subrole, Title, Description, Value;
  bool Enabled = false;
  bool Focused = false;
  Rect Frame;
  bool FrameKnown = false;
  std::vector<std::string> Actions;
  bool operator==(const UIElementMetadata&) const = default;
};

struct FocusedWindowMetadata {
  WindowHandle Handle = 0;
  std::string Title, Role, Subrole;
  common::Rect Rect;
  bool RectKnown = false, Focused = false, Main = false, Minimized = false;
  int64_t OwnerPID = 0;
  std::string OwnerName, BundleID;
  bool operator==(const FocusedWindowMetadata&) const = default;
};

struct AXElementRef {
  AXSearchScope Scope;
  int64_t OwnerPID = 0;
  common::WindowHandle WindowHandle = 0;
  std::vector<int64_t> Path;
  bool operator==(const AXElementRef&) const = default;
};

struct AXElementMatch {
  AXElementRef Ref;
  UIElementMetadata Metadata;
  int64_t Depth = 0;
  Point ActionPoint;
  bool ActionPointKnown = false;
  bool operator==(const AXElementMatch&) const = default;
};

struct AXElementSearchQuery {
  AXSearchScope Scope;
  std::string Role, Subrole, TitleContains, ValueContains, DescriptionContains, Action;
  std::optional<bool> Enabled;
  std::optional<bool> Focused;
  int64_t Limit = 0;
  int64_t MaxDepth = 0;
};

extern const base::Error ErrNativeBindingUnavailable;     // "native binding unavailable"
extern const base::Error ErrNativePlatformUnsupported;    // "native platform unsupported"
extern const base::Error ErrNativeCapabilityUnavailable;  // "native capability unavailable"
extern const base::Error ErrNativePermissionDenied;       // "native permission denied"
extern const base::Error ErrInvalidNativeToken;           // "invalid native token"

struct OperationError {
  std::string Operation;
  std::string Platform;
  common::Capability Capability;
  std::string Detail;
  std::optional<base::Error> Cause;

  // "<operation> on <platform> [<capability>]: <detail>: <cause>", each part
  // only when set ("native operation" for an empty operation).
  std::string Error() const;
  const base::Error* Unwrap() const { return Cause ? &*Cause : nullptr; }
  base::Error ToError() const;
  // The record carried by err or by an error it wraps.
  static std::optional<OperationError> From(const base::Error& err);
};

// Capabilities.
using Availability = std::string;
inline const Availability kAvailable = "available";
inline const Availability kUnsupported = "unsupported";

struct CapabilityStatus {
  common::Capability Capability;
  common::Availability Availability;
  std::string Reason;
  bool operator==(const CapabilityStatus&) const = default;
};

class CapabilitySet {
 public:
  void Set(CapabilityStatus status);
  // The entry, or an "unsupported" one with the reason "capability not
  // declared".
  CapabilityStatus Status(const common::Capability& capability) const;
  bool Supports(const common::Capability& capability) const;
  // Every entry in ascending byte order of the capability.
  std::vector<CapabilityStatus> List() const;
  const CapabilityStatus* Find(const common::Capability& capability) const;

 private:
  std::map<common::Capability, CapabilityStatus> entries_;
};

}  // namespace vorlan::glimt::common
