/*
 * Wraps the C shim's calls in functions that take and return C++ values. Arguments that the shim
 * rejects or cannot express are checked first where a rule is known here, strings and lists are
 * copied into malloc memory that lives until the function returns, and the shim's status number
 * becomes a base::Result through check or checkAX. Results are copied out of native memory before
 * it is handed back to the matching glimt_free function. Status 0 alone is success, and out
 * parameters count only then.
 */
#include "glimt/native/libnutcore/bridge.h"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "glimt/native/libnutcore/shim/glimt_shim.h"

namespace vorlan::glimt::libnutcore {

using common::ErrInvalidNativeToken;
using common::OperationError;

namespace {

// Goes into the Platform field of every OperationError built here.
constexpr const char* kPlatform = "linux";

// A NUL-terminated native copy, cut at the first NUL; freed on scope exit.
class cString {
 public:
  explicit cString(const std::string& s) {
    const size_t n = std::strlen(s.c_str());
    p_ = static_cast<char*>(std::malloc(n + 1));
    // A failed allocation leaves p_ null and is not thrown, so callers test ok() before they pass
    // get() to the shim.
    if (p_ != nullptr) {
      std::memcpy(p_, s.c_str(), n);
      p_[n] = '\0';
    }
  }
  ~cString() { freeCString(p_); }
  cString(const cString&) = delete;
  cString& operator=(const cString&) = delete;
  // The pointer is only lent: it ends with this object, so the object has to be a local that
  // outlives the shim call.
  char* get() const { return p_; }
  bool ok() const { return p_ != nullptr; }

  // Pairs with the malloc calls here. nativeQuery and nativeRef use it too, for strings made by
  // optionalCString.
  static void freeCString(char* p) {
    if (p != nullptr) std::free(p);
  }

 private:
  char* p_ = nullptr;
};

// A copy for an optional string field: null when the text is empty.
char* optionalCString(const std::string& s) {
  // The caller owns the result. In this code it goes straight into a nativeQuery or nativeRef,
  // whose destructor frees it.
  if (s.empty()) return nullptr;
  const size_t n = std::strlen(s.c_str());
  auto* p = static_cast<char*>(std::malloc(n + 1));
  if (p != nullptr) {
    std::memcpy(p, s.c_str(), n);
    p[n] = '\0';
  }
  return p;
}

// A native array of native strings; empty lists pass as null with count 0.
class cStringArray {
 public:
  explicit cStringArray(const std::vector<std::string>& items) {
    for (const auto& s : items) {
      // ptrs_ borrows the text owned by copies_. A growing vector moves the unique_ptrs but not
      // the strings they own, so the stored pointers stay good.
      auto copy = std::make_unique<cString>(s);
      // One failed copy keeps ok_ false for the whole list, whatever the later ones do.
      ok_ = ok_ && copy->ok();
      ptrs_.push_back(copy->get());
      copies_.push_back(std::move(copy));
    }
  }
  const char* const* data() const { return ptrs_.empty() ? nullptr : ptrs_.data(); }
  int64_t size() const { return static_cast<int64_t>(ptrs_.size()); }
  bool ok() const { return ok_; }

 private:
  std::vector<std::unique_ptr<cString>> copies_;
  std::vector<const char*> ptrs_;
  bool ok_ = true;
};

cStringArray makeCStringArray(const std::vector<std::string>& items) { return cStringArray(items); }

// The shim's form of a search query; its strings are released with it.
struct nativeQuery {
  // Starts zeroed, so the destructor can run at any stage of filling: fields not yet set are null.
  // Copying is deleted because two copies would free the same strings.
  glimt_ax_element_search_query q{};
  nativeQuery() = default;
  nativeQuery(const nativeQuery&) = delete;
  nativeQuery& operator=(const nativeQuery&) = delete;
  ~nativeQuery() {
    // Names every string field that makeAXElementSearchQuery allocates; a string field added there
    // has to be added here as well, or it leaks.
    for (char* s : {q.scope, q.role, q.subrole, q.title_contains, q.value_contains,
                    q.description_contains, q.action}) {
      cString::freeCString(s);
    }
  }
};

// Keeps "no condition" apart from "must be false": an unset value gives -1, false gives 0, and
// true gives 1.
int32_t triState(const std::optional<bool>& v) { return !v ? -1 : (*v ? 1 : 0); }

std::unique_ptr<nativeQuery> makeAXElementSearchQuery(const AXElementSearchQuery& query) {
  // Allocated on the heap because nativeQuery cannot be copied; the caller keeps the pointer until
  // the shim call is over.
  auto out = std::make_unique<nativeQuery>();
  out->q.scope = optionalCString(query.Scope);
  out->q.role = optionalCString(query.Role);
  out->q.subrole = optionalCString(query.Subrole);
  out->q.title_contains = optionalCString(query.TitleContains);
  out->q.value_contains = optionalCString(query.ValueContains);
  out->q.description_contains = optionalCString(query.DescriptionContains);
  out->q.action = optionalCString(query.Action);
  out->q.enabled_state = triState(query.Enabled);
  out->q.focused_state = triState(query.Focused);
  out->q.limit = query.Limit;
  out->q.max_depth = query.MaxDepth;
  return out;
}

struct nativeRef {
  // Owns the scope string and the path array in the same way as nativeQuery owns its strings, so
  // it may not be copied either.
  glimt_ax_element_ref r{};
  nativeRef() = default;
  nativeRef(const nativeRef&) = delete;
  nativeRef& operator=(const nativeRef&) = delete;
  ~nativeRef() {
    cString::freeCString(r.scope);
    std::free(r.path.items);
  }
};

std::unique_ptr<nativeRef> makeAXElementRef(const AXElementRef& ref) {
  auto out = std::make_unique<nativeRef>();
  out->r.scope = optionalCString(ref.Scope);
  out->r.owner_pid = ref.OwnerPID;
  out->r.window_handle = ref.WindowHandle;
  // An empty path keeps the zeroed state, a null pointer with length 0. Otherwise the array is a
  // copy of its own, independent of ref, and freed by nativeRef.
  if (!ref.Path.empty()) {
    out->r.path.items = static_cast<int64_t*>(std::malloc(ref.Path.size() * sizeof(int64_t)));
    if (out->r.path.items != nullptr) {
      std::memcpy(out->r.path.items, ref.Path.data(), ref.Path.size() * sizeof(int64_t));
      out->r.path.length = static_cast<int64_t>(ref.Path.size());
    }
  }
  return out;
}

// Copies, so the result outlives the native string. A null pointer and an empty string both read
// as empty.
std::string text(const char* s) { return s == nullptr ? std::string() : std::string(s); }

Rect convertRect(const glimt_rect& r) { return {r.x, r.y, r.width, r.height}; }

UIElementMetadata convertElementMetadata(const glimt_element_metadata& m) {
  // The values go in by position, in the order of UIElementMetadata's fields. Role, Subrole,
  // Title, Description and Value are all strings, so a swap would compile without a complaint.
  UIElementMetadata out{text(m.role),  text(m.subrole), text(m.title), text(m.description),
                        text(m.value), m.enabled != 0,  m.focused != 0, convertRect(m.frame),
                        m.has_frame != 0, {}};
  // A null array or a length of 0 or less gives no actions; a null entry inside the array gives an
  // empty name and keeps its place.
  if (m.actions.items != nullptr && m.actions.length > 0) {
    for (int64_t i = 0; i < m.actions.length; ++i) out.Actions.push_back(text(m.actions.items[i]));
  }
  return out;
}

AXElementRef convertAXElementRef(const glimt_ax_element_ref& r) {
  AXElementRef out{text(r.scope), r.owner_pid, r.window_handle, {}};
  if (r.path.items != nullptr && r.path.length > 0) out.Path.assign(r.path.items, r.path.items + r.path.length);
  return out;
}

AXElementMatch convertAXElementMatch(const glimt_ax_element_match& m) {
  // The action point is copied even when has_action_point is 0, so readers have to look at
  // ActionPointKnown before they use it.
  return {convertAXElementRef(m.ref), convertElementMetadata(m.metadata), m.depth,
          {m.action_point.x, m.action_point.y}, m.has_action_point != 0};
}

std::vector<AXElementMatch> convertAXElementMatchList(const glimt_ax_element_match_list& list) {
  std::vector<AXElementMatch> out;
  // No matches is an ordinary result, an empty list and not an error.
  if (list.items == nullptr || list.length <= 0) return out;
  for (int64_t i = 0; i < list.length; ++i) out.push_back(convertAXElementMatch(list.items[i]));
  return out;
}

bool validScope(const std::string& scope) {
  // Compares exactly, so another letter case or an empty scope is refused.
  return scope == "focused_window" || scope == "frontmost_application";
}

base::Error invalidToken(const std::string& operation, const Capability& capability) {
  // Wraps the sentinel directly, without an OperationError record: base::Is finds
  // ErrInvalidNativeToken, but OperationError::From finds nothing. A bad search reads "invalid
  // native token: searchAXElements [ax.element.search]".
  return base::Error::Wrapped(
      fmt::format("{}: {} [{}]", ErrInvalidNativeToken.Message(), operation, capability),
      ErrInvalidNativeToken);
}

std::optional<base::Error> validateAXElementSearchQuery(const AXElementSearchQuery& query) {
  // The limit has to be set, as its default of 0 is refused even with a valid scope. A MaxDepth of
  // 0 is accepted.
  if (validScope(query.Scope) && query.Limit > 0 && query.MaxDepth >= 0) return std::nullopt;
  return invalidToken("searchAXElements", "ax.element.search");
}

std::optional<base::Error> validateAXElementRef(const AXElementRef& ref,
                                                const std::string& operation,
                                                const Capability& capability) {
  bool ok = validScope(ref.Scope);
  // An empty path passes, but one negative index refuses the whole reference: {0, 2} is accepted
  // and {0, -1} is not.
  for (int64_t i : ref.Path) ok = ok && i >= 0;
  if (ok) return std::nullopt;
  return invalidToken(operation, capability);
}

base::Error operationError(const std::string& operation, const Capability& capability,
                           std::string detail, const base::Error& cause) {
  // ToError keeps both the fields and the cause, so callers can test for the sentinel or read the
  // record back.
  return OperationError{operation, kPlatform, capability, std::move(detail), cause}.ToError();
}

// Status to the call's result.
base::Result<void> check(const char* operation, const char* capability, int status) {
  if (auto err = bridgeStatusError(operation, capability, status)) return base::Fail(*err);
  return base::Ok();
}

base::Result<void> checkAX(const char* operation, const char* capability, int status,
                           const char* detail) {
  // Differs from check only for statuses 4 and 6, where detail replaces the general text.
  if (auto err = bridgeAXInteractionError(operation, capability, status, detail)) {
    return base::Fail(*err);
  }
  return base::Ok();
}

base::Result<void> outOfMemory(const char* operation, const char* capability) {
  // Reports a failed copy on this side as status 2, which bridgeStatusError turns into "linked
  // native bridge call failed" with ErrNativeBindingUnavailable. The shim is not called in that
  // case.
  return check(operation, capability, 2);
}

}  // namespace

// Takes the count as nanoseconds and cuts toward zero: 1999999 ns gives 1 and 999999 ns gives 0,
// so a positive delay below a millisecond becomes none.
int64_t durationMilliseconds(Duration d) { return d.count() / 1'000'000; }

std::optional<base::Error> bridgeStatusError(const std::string& operation,
                                             const Capability& capability, int status) {
  // Only 0 gives no error, so the result for any other status can be dereferenced, which
  // bridgeCaptureScreen relies on. Status 2 and unlisted numbers share the default branch.
  switch (status) {
    case 0:
      return std::nullopt;
    // The one failure that comes back as a plain wrapped sentinel, the same form the checks on
    // this side produce.
    case 1:
      return invalidToken(operation, capability);
    case 3:
      return operationError(operation, capability,
                            "operation is not supported by the linked native backend on this "
                            "platform",
                            common::ErrNativePlatformUnsupported);
    case 4:
      return operationError(operation, capability,
                            "operation is intentionally disabled by the linked native backend "
                            "safety model",
                            common::ErrNativeCapabilityUnavailable);
    case 5:
      return operationError(operation, capability,
                            "operation requires macOS Accessibility permission",
                            common::ErrNativePermissionDenied);
    case 6:
      return operationError(operation, capability,
                            "no AX element is available at the requested point",
                            common::ErrNativeCapabilityUnavailable);
    default:
      return operationError(operation, capability, "linked native bridge call failed",
                            common::ErrNativeBindingUnavailable);
  }
}

std::optional<base::Error> bridgeAXInteractionError(const std::string& operation,
                                                    const Capability& capability, int status,
                                                    const std::string& detail) {
  // These two statuses have texts too general for an action on an element, so the caller's detail
  // is used while the cause stays the same. A 5, for example, still gets the Accessibility
  // permission text.
  if (status == 4 || status == 6) {
    return operationError(operation, capability, detail, common::ErrNativeCapabilityUnavailable);
  }
  return bridgeStatusError(operation, capability, status);
}

PermissionSnapshot convertPermissionSnapshot(int accessibility_granted,
                                             int accessibility_supported,
                                             int screen_recording_granted,
                                             int screen_recording_supported) {
  PermissionSnapshot out;
  out.Accessibility.Granted = accessibility_granted != 0;
  out.Accessibility.Supported = accessibility_supported != 0;
  // Accessibility gets no reason when it is unsupported, while Screen Recording always gets one.
  // All zeros therefore give an empty text for the first and the "preflight is not available" text
  // for the second.
  if (out.Accessibility.Supported) {
    out.Accessibility.Reason = out.Accessibility.Granted ? "Accessibility permission is granted"
                                                         : "Accessibility permission is not granted";
  }
  out.ScreenRecording.Granted = screen_recording_granted != 0;
  out.ScreenRecording.Supported = screen_recording_supported != 0;
  if (!out.ScreenRecording.Supported) {
    out.ScreenRecording.Reason = "Screen Recording preflight is not available in the linked SDK/runtime";
  } else {
    out.ScreenRecording.Reason = out.ScreenRecording.Granted
                                     ? "Screen Recording permission is granted"
                                     : "Screen Recording permission is not granted";
  }
  return out;
}

base::Result<void> bridgeMoveMouse(int64_t x, int64_t y) {
  return check("moveMouse", "mouse.move", glimt_move_mouse(x, y));
}

base::Result<void> bridgeDragMouse(int64_t x, int64_t y, const MouseButton& button) {
  // The copy is made and tested before the shim is touched, so running out of memory means no drag
  // at all. The other calls with text follow the same order.
  cString b(button);
  if (!b.ok()) return outOfMemory("dragMouse", "mouse.drag");
  return check("dragMouse", "mouse.drag", glimt_drag_mouse(x, y, b.get()));
}

base::Result<Point> bridgeGetMousePosition() {
  glimt_point p{};
  // p is read only after the status is known to be 0; a failure passes on the error and no
  // position.
  if (auto r = check("getMousePos", "mouse.position", glimt_get_mouse_pos(&p)); !r) {
    return base::Fail(r.error());
  }
  return Point{p.x, p.y};
}

base::Result<void> bridgeMouseClick(const MouseButton& button, bool double_click) {
  cString b(button);
  if (!b.ok()) return outOfMemory("mouseClick", "mouse.click");
  // The shim takes a C int, so the flag is written out as 1 or 0.
  return check("mouseClick", "mouse.click", glimt_mouse_click(b.get(), double_click ? 1 : 0));
}

base::Result<void> bridgeMouseToggle(const ButtonState& state, const MouseButton& button) {
  cString s(state), b(button);
  // One failed copy is enough to stop the call; the destructors free whichever copy did succeed.
  if (!s.ok() || !b.ok()) return outOfMemory("mouseToggle", "mouse.toggle");
  return check("mouseToggle", "mouse.toggle", glimt_mouse_toggle(s.get(), b.get()));
}

base::Result<void> bridgeScrollMouse(int64_t x, int64_t y) {
  return check("scrollMouse", "mouse.scroll",
               glimt_scroll_mouse(static_cast<int32_t>(x), static_cast<int32_t>(y)));
}

base::Result<void> bridgeSetMouseDelay(Duration delay) {
  return check("setMouseDelay", "mouse.delay", glimt_set_mouse_delay(durationMilliseconds(delay)));
}

base::Result<void> bridgeKeyTap(const std::string& key, const std::vector<std::string>& modifiers) {
  cString k(key);
  // With no modifiers the shim gets null and 0. mods has to stay a named local, as data() points
  // into it.
  auto mods = makeCStringArray(modifiers);
  if (!k.ok() || !mods.ok()) return outOfMemory("keyTap", "keyboard.tap");
  return check("keyTap", "keyboard.tap", glimt_key_tap(k.get(), mods.data(), mods.size()));
}

base::Result<void> bridgeKeyToggle(const std::string& key, const KeyState& state,
                                   const std::vector<std::string>& modifiers) {
  cString k(key), s(state);
  auto mods = makeCStringArray(modifiers);
  // Tests all three copies together, so the shim never sees a state without its key or a list with
  // gaps.
  if (!k.ok() || !s.ok() || !mods.ok()) return outOfMemory("keyToggle", "keyboard.toggle");
  return check("keyToggle", "keyboard.toggle",
               glimt_key_toggle(k.get(), s.get(), mods.data(), mods.size()));
}

base::Result<void> bridgeTypeString(const std::string& text) {
  // The parameter named text hides the helper text() within this function and the next one.
  cString t(text);
  if (!t.ok()) return outOfMemory("typeString", "keyboard.type");
  return check("typeString", "keyboard.type", glimt_type_string(t.get()));
}

base::Result<void> bridgeTypeStringDelayed(const std::string& text, int64_t characters_per_minute) {
  cString t(text);
  if (!t.ok()) return outOfMemory("typeStringDelayed", "keyboard.type");
  return check("typeStringDelayed", "keyboard.type",
               glimt_type_string_delayed(t.get(), static_cast<int32_t>(characters_per_minute)));
}

base::Result<void> bridgeSetKeyboardDelay(Duration delay) {
  return check("setKeyboardDelay", "keyboard.delay",
               glimt_set_keyboard_delay(durationMilliseconds(delay)));
}

base::Result<Size> bridgeGetScreenSize() {
  glimt_size s{};
  if (auto r = check("getScreenSize", "screen.size", glimt_get_screen_size(&s)); !r) {
    return base::Fail(r.error());
  }
  return Size{s.width, s.height};
}

base::Result<void> bridgeHighlight(int64_t x, int64_t y, int64_t width, int64_t height,
                                   Duration duration, double opacity) {
  // The duration reaches the shim in whole milliseconds, so anything shorter than one is passed as
  // 0.
  return check("highlight", "screen.highlight",
               glimt_highlight(x, y, width, height, durationMilliseconds(duration), opacity));
}

base::Result<Bitmap> bridgeCaptureScreen(const std::optional<Rect>& region) {
  glimt_rect r{};
  // r is filled only when a region is given; otherwise the shim gets a null pointer, which is
  // different from a rectangle of zeros.
  if (region) r = {region->X, region->Y, region->Width, region->Height};
  glimt_bitmap* bitmap = nullptr;
  const int status = glimt_capture_screen(region ? &r : nullptr, &bitmap);
  // Takes ownership before the status is looked at, so the bitmap is freed on every return below,
  // errors included. A null bitmap is left alone, as unique_ptr skips its deleter then.
  std::unique_ptr<glimt_bitmap, void (*)(glimt_bitmap*)> owned(bitmap, glimt_free_bitmap);
  if (auto c = check("captureScreen", "screen.capture", status); !c) return base::Fail(c.error());
  // Success without a bitmap is treated as the general bridge failure. The dereference relies on
  // status 2 always giving an error.
  if (bitmap == nullptr) return base::Fail(*bridgeStatusError("captureScreen", "screen.capture", 2));
  Bitmap out{bitmap->width, bitmap->height, bitmap->byte_width, bitmap->bits_per_pixel,
             bitmap->bytes_per_pixel, {}};
  // The pixels are copied, since the native buffer goes when owned does. Without an image the
  // sizes are still returned, with Image empty.
  if (bitmap->image != nullptr && bitmap->image_len > 0) {
    out.Image.assign(bitmap->image, bitmap->image + bitmap->image_len);
  }
  return out;
}

base::Result<std::vector<WindowHandle>> bridgeGetWindows() {
  glimt_window_list list{};
  const int status = glimt_get_windows(&list);
  std::vector<WindowHandle> out;
  // The handles have to be copied before the list is freed, and the list is freed before the
  // status is checked, so that the error return does not skip it.
  if (status == 0 && list.handles != nullptr && list.length > 0) {
    out.assign(list.handles, list.handles + list.length);
  }
  glimt_free_window_list(&list);
  if (auto c = check("getWindows", "window.list", status); !c) return base::Fail(c.error());
  return out;
}

base::Result<WindowHandle> bridgeGetActiveWindow() {
  int64_t handle = 0;
  if (auto c = check("getActiveWindow", "window.active", glimt_get_active_window(&handle)); !c) {
    return base::Fail(c.error());
  }
  return handle;
}

base::Result<Rect> bridgeGetWindowRect(WindowHandle handle) {
  glimt_rect r{};
  if (auto c = check("getWindowRect", "window.rect", glimt_get_window_rect(handle, &r)); !c) {
    return base::Fail(c.error());
  }
  return convertRect(r);
}

namespace {
base::Result<std::string> takeString(const char* operation, const char* capability, int status,
                                     char* s) {
  // Reads s only on success but hands it back in both cases, and does so before the check, which
  // may return early. The copy in out is what survives.
  std::string out = status == 0 ? text(s) : std::string();
  glimt_free_string(s);
  if (auto c = check(operation, capability, status); !c) return base::Fail(c.error());
  return out;
}

base::Result<bool> flagResult(const char* operation, const char* capability, int status, int flag) {
  if (auto c = check(operation, capability, status); !c) return base::Fail(c.error());
  // Keeps two outcomes apart: an error means the call failed, while a result holding false means
  // the call worked and the flag came back 0.
  return flag != 0;
}
}  // namespace

base::Result<std::string> bridgeGetWindowTitle(WindowHandle handle) {
  char* title = nullptr;
  // The call stands in a statement of its own because the order of arguments is not fixed: written
  // inside the takeString call, title might be read before the shim had set it.
  const int status = glimt_get_window_title(handle, &title);
  return takeString("getWindowTitle", "window.title", status, title);
}

base::Result<bool> bridgeFocusWindow(WindowHandle handle) {
  int flag = 0;
  // As with the title above, the call has to finish before flag is passed by value. Moving and
  // resizing do the same.
  const int status = glimt_focus_window(handle, &flag);
  return flagResult("focusWindow", "window.focus", status, flag);
}

base::Result<bool> bridgeMoveWindow(WindowHandle handle, int64_t x, int64_t y) {
  int flag = 0;
  const int status = glimt_move_window(handle, x, y, &flag);
  return flagResult("moveWindow", "window.move", status, flag);
}

base::Result<bool> bridgeResizeWindow(WindowHandle handle, int64_t width, int64_t height) {
  int flag = 0;
  const int status = glimt_resize_window(handle, width, height, &flag);
  return flagResult("resizeWindow", "window.resize", status, flag);
}

base::Result<std::string> bridgeGetXDisplayName() {
  char* name = nullptr;
  const int status = glimt_get_x_display_name(&name);
  return takeString("getXDisplayName", "x11.display.get", status, name);
}

base::Result<void> bridgeSetXDisplayName(const std::string& name) {
  // An empty name is passed on as an empty string and not as null, since cString, unlike
  // optionalCString, always makes a copy.
  cString n(name);
  if (!n.ok()) return outOfMemory("setXDisplayName", "x11.display.set");
  return check("setXDisplayName", "x11.display.set", glimt_set_x_display_name(n.get()));
}

base::Result<PermissionSnapshot> bridgeGetPermissionSnapshot() {
  glimt_permission_snapshot s{};
  const int status = glimt_get_permission_snapshot(&s);
  if (auto c = check("getPermissionSnapshot", "permissions.readiness", status); !c) {
    return base::Fail(c.error());
  }
  // Four ints in a row, so a mistaken order would compile: granted comes before supported, and
  // Accessibility before Screen Recording.
  return convertPermissionSnapshot(s.accessibility_granted, s.accessibility_supported,
                                   s.screen_recording_granted, s.screen_recording_supported);
}

base::Result<FocusedWindowMetadata> bridgeGetFocusedWindow() {
  glimt_window_metadata m{};
  const int status = glimt_get_focused_window_metadata(&m);
  if (auto c = check("getFocusedWindow", "ax.window.focused", status); !c) {
    return base::Fail(c.error());
  }
  // Filled by position in the order of FocusedWindowMetadata's fields. text() copies each string,
  // which has to happen before the free below.
  FocusedWindowMetadata out{m.handle,      text(m.title), text(m.role),   text(m.subrole),
                            convertRect(m.rect), m.has_rect != 0, m.focused != 0, m.main != 0,
                            m.minimized != 0, m.owner_pid, text(m.owner_name), text(m.bundle_id)};
  glimt_free_window_metadata(&m);
  return out;
}

base::Result<void> bridgeRaiseFocusedWindow() {
  return checkAX("raiseFocusedWindow", "ax.window.raise.focused", glimt_raise_focused_window(),
                 "no focused AX window is available or the focused window does not support "
                 "AXRaise");
}

base::Result<UIElementMetadata> bridgeGetFocusedElement() {
  glimt_element_metadata m{};
  const int status = glimt_get_focused_element_metadata(&m);
  if (auto c = check("getFocusedElement", "ax.element.focused", status); !c) {
    return base::Fail(c.error());
  }
  // The conversion copies the strings and the action names, so nothing in out refers to m once it
  // is freed.
  auto out = convertElementMetadata(m);
  glimt_free_element_metadata(&m);
  return out;
}

base::Result<void> bridgePerformFocusedElementAction(const AXAction& action) {
  constexpr const char* op = "performFocusedElementAction";
  constexpr const char* cap = "ax.element.action.focused";
  // An empty action is refused before any native call, with the same kind of error as a status of
  // 1.
  if (action.empty()) return base::Fail(invalidToken(op, cap));
  cString a(action);
  if (!a.ok()) return outOfMemory(op, cap);
  // If the shim answers 4 or 6, the caller reads this text; it names both possible causes because
  // one message serves both statuses.
  return checkAX(op, cap, glimt_perform_focused_element_action(a.get()),
                 "no focused AX element is available or it does not support the requested AX "
                 "action");
}

base::Result<UIElementMetadata> bridgeGetElementAtPoint(int64_t x, int64_t y) {
  glimt_element_metadata m{};
  const int status = glimt_get_element_metadata_at_point(x, y, &m);
  if (auto c = check("getElementAtPoint", "ax.element.at_point", status); !c) {
    return base::Fail(c.error());
  }
  auto out = convertElementMetadata(m);
  glimt_free_element_metadata(&m);
  return out;
}

base::Result<void> bridgePerformElementActionAtPoint(int64_t x, int64_t y, const AXAction& action) {
  constexpr const char* op = "performElementActionAtPoint";
  constexpr const char* cap = "ax.element.action.at_point";
  // Only the action is checked here; the coordinates go to the shim as they are, negative ones
  // included.
  if (action.empty()) return base::Fail(invalidToken(op, cap));
  cString a(action);
  if (!a.ok()) return outOfMemory(op, cap);
  return checkAX(op, cap, glimt_perform_element_action_at_point(x, y, a.get()),
                 "no AX element is available at the requested point or it does not support the "
                 "requested AX action");
}

base::Result<void> bridgeFocusElementAtPoint(int64_t x, int64_t y) {
  return checkAX("focusElementAtPoint", "ax.element.focus.at_point",
                 glimt_focus_element_at_point(x, y),
                 "no AX element is available at the requested point or it does not expose a "
                 "settable AXFocused attribute");
}

base::Result<std::vector<AXElementMatch>> bridgeSearchAXElements(const AXElementSearchQuery& query) {
  // Checking first means that the query built below always has a scope and a positive limit.
  if (auto err = validateAXElementSearchQuery(query)) return base::Fail(*err);
  auto native = makeAXElementSearchQuery(query);
  glimt_ax_element_match_list list{};
  // native owns the strings the query points to and lives until the function returns, so they last
  // for the whole call.
  const int status = glimt_search_ax_elements(&native->q, &list);
  if (auto c = check("searchAXElements", "ax.element.search", status); !c) {
    return base::Fail(c.error());
  }
  // Each match is copied in full, path and actions included, so the list can be freed straight
  // after.
  auto out = convertAXElementMatchList(list);
  glimt_free_ax_element_match_list(&list);
  return out;
}

base::Result<void> bridgeFocusAXElement(const AXElementRef& ref) {
  constexpr const char* op = "focusAXElement";
  constexpr const char* cap = "ax.element.focus.match";
  // A reference with an unknown scope or a negative index stops here; whether it still leads to an
  // element shows only in the status below.
  if (auto err = validateAXElementRef(ref, op, cap)) return base::Fail(*err);
  auto native = makeAXElementRef(ref);
  return checkAX(op, cap, glimt_focus_ax_element(&native->r),
                 "the AX element reference could not be resolved or the element does not expose "
                 "a settable AXFocused attribute");
}

base::Result<void> bridgePerformAXElementAction(const AXElementRef& ref, const AXAction& action) {
  constexpr const char* op = "performAXElementAction";
  constexpr const char* cap = "ax.element.action.match";
  if (auto err = validateAXElementRef(ref, op, cap)) return base::Fail(*err);
  // Gives the same error as a bad reference, since both use op and cap, so the message does not
  // tell which of the two was wrong.
  if (action.empty()) return base::Fail(invalidToken(op, cap));
  auto native = makeAXElementRef(ref);
  cString a(action);
  if (!a.ok()) return outOfMemory(op, cap);
  return checkAX(op, cap, glimt_perform_ax_element_action(&native->r, a.get()),
                 "the AX element reference could not be resolved or the element does not support "
                 "the requested AX action");
}

}  // namespace vorlan::glimt::libnutcore
