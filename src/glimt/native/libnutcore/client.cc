/*
 * Implements the Client interface on Linux by forwarding calls to the bridge functions and handing
 * back their results unchanged. New fills in default delays, builds the capability table and
 * creates the client, which keeps the table for its whole life. Screen capture and the X display
 * calls consult that table before they reach the bridge, and minimizing and restoring windows fail
 * without a bridge call. The other operations are not gated here, so an unsupported one gets its
 * error from the bridge. The two recorded delays are the only state that changes after
 * construction.
 */
#include <atomic>

#include "glimt/native/libnutcore/libnutcore.h"

namespace vorlan::glimt::libnutcore {

using common::CapabilitySet;
using common::OperationError;

namespace {

constexpr const char* kMouseReason = "libnut-core's native mouse bridge is linked into the program";
constexpr const char* kKeyboardReason =
    "libnut-core's native keyboard bridge is linked into the program";
constexpr const char* kScreenReason = "libnut-core's native screen bridge is linked into the program";
constexpr const char* kWindowReason = "libnut-core's native window bridge is linked into the program";
constexpr const char* kDisplayReason =
    "libnut-core's native X11 display bridge is linked into the program";
constexpr const char* kDelayReason = "client-local delay configuration is available";
// The two AX reasons are visible only through Capabilities(). The AX methods do not look at the
// table, so their errors carry the bridge's wording and not this one.
constexpr const char* kAXMetadataReason = "AX metadata inspection is only exposed on Darwin";
constexpr const char* kAXInteractionReason = "AX interaction primitives are only exposed on Darwin";

// Holds the entries that do not depend on the X11 display; LinuxCapabilities adds those. The names
// must match the strings used for lookups in the client exactly, because a name that is not found
// is treated as a refusal.
CapabilitySet linkedCapabilities() {
  CapabilitySet set;
  auto add = [&](const char* name, const common::Availability& availability, const char* reason) {
    set.Set({name, availability, reason});
  };
  using common::kAvailable;
  using common::kUnsupported;
  for (const char* name :
       {"mouse.move", "mouse.drag", "mouse.position", "mouse.click", "mouse.toggle", "mouse.scroll"}) {
    add(name, kAvailable, kMouseReason);
  }
  add("mouse.delay", kAvailable, kDelayReason);
  for (const char* name : {"keyboard.tap", "keyboard.toggle", "keyboard.type"}) {
    add(name, kAvailable, kKeyboardReason);
  }
  add("keyboard.delay", kAvailable, kDelayReason);
  for (const char* name : {"screen.size", "screen.highlight", "screen.capture"}) {
    add(name, kAvailable, kScreenReason);
  }
  for (const char* name : {"window.list", "window.active", "window.rect", "window.title",
                           "window.focus", "window.move", "window.resize"}) {
    add(name, kAvailable, kWindowReason);
  }
  // This reason and the next one are more than information: MinimizeWindow and RestoreWindow look
  // them up and return them as the detail of their errors.
  add("window.minimize", kUnsupported,
      "libnut-core does not expose a native window minimize primitive");
  add("window.restore", kUnsupported,
      "libnut-core does not expose a native window restore primitive");
  // Describes the state only; GetPermissionSnapshot still calls the bridge, which returns the
  // unsupported error itself.
  add("permissions.readiness", kUnsupported,
      "macOS permission introspection is only exposed on Darwin");
  for (const char* name : {"ax.window.focused", "ax.element.focused", "ax.element.at_point"}) {
    add(name, kUnsupported, kAXMetadataReason);
  }
  for (const char* name :
       {"ax.window.raise.focused", "ax.element.action.focused", "ax.element.action.at_point",
        "ax.element.focus.at_point", "ax.element.search", "ax.element.focus.match",
        "ax.element.action.match"}) {
    add(name, kUnsupported, kAXInteractionReason);
  }
  return set;
}

// Everything but the two delays is const after construction, so concurrent calls can read the
// platform, notes and table without a lock.
class bridgeClient final : public Client {
 public:
  // The delays are recorded as nanosecond counts and are not sent to the bridge from here; only
  // the setters do that.
  bridgeClient(std::string platform, BindingState binding, std::vector<std::string> notes,
               CapabilitySet capabilities, Duration mouse_delay, Duration keyboard_delay)
      : platform_(std::move(platform)),
        binding_state_(std::move(binding)),
        notes_(std::move(notes)),
        capabilities_(std::move(capabilities)),
        mouse_delay_(mouse_delay.count()),
        keyboard_delay_(keyboard_delay.count()) {}

  BackendInfo Info() const override { return {"libnut-core", platform_, binding_state_, notes_}; }
  CapabilitySet Capabilities() const override { return capabilities_; }

  base::Result<void> MoveMouse(Point p) override { return bridgeMoveMouse(p.X, p.Y); }
  base::Result<void> DragMouse(Point p, const MouseButton& button) override {
    return bridgeDragMouse(p.X, p.Y, button);
  }
  base::Result<Point> GetMousePosition() override { return bridgeGetMousePosition(); }
  base::Result<void> MouseClick(const MouseButton& button, bool double_click) override {
    return bridgeMouseClick(button, double_click);
  }
  base::Result<void> MouseToggle(const ButtonState& state, const MouseButton& button) override {
    return bridgeMouseToggle(state, button);
  }
  base::Result<void> ScrollMouse(int64_t x, int64_t y) override { return bridgeScrollMouse(x, y); }
  // The value is stored before the bridge is called and is not restored on failure, so
  // RecordedMouseDelay reports the last delay asked for, even if the bridge returned an error.
  base::Result<void> SetMouseDelay(Duration delay) override {
    mouse_delay_.store(delay.count());
    return bridgeSetMouseDelay(delay);
  }

  base::Result<void> KeyTap(const std::string& key,
                            const std::vector<std::string>& modifiers) override {
    return bridgeKeyTap(key, modifiers);
  }
  base::Result<void> KeyToggle(const std::string& key, const KeyState& state,
                               const std::vector<std::string>& modifiers) override {
    return bridgeKeyToggle(key, state, modifiers);
  }
  base::Result<void> TypeString(const std::string& text) override { return bridgeTypeString(text); }
  base::Result<void> TypeStringDelayed(const std::string& text, int64_t cpm) override {
    return bridgeTypeStringDelayed(text, cpm);
  }
  // Same order as SetMouseDelay: record first, then forward, with the bridge's result going to the
  // caller.
  base::Result<void> SetKeyboardDelay(Duration delay) override {
    keyboard_delay_.store(delay.count());
    return bridgeSetKeyboardDelay(delay);
  }

  base::Result<Size> GetScreenSize() override { return bridgeGetScreenSize(); }
  base::Result<void> Highlight(Rect rect, Duration duration, double opacity) override {
    return bridgeHighlight(rect.X, rect.Y, rect.Width, rect.Height, duration, opacity);
  }
  // An empty region is passed on as it is; the bridge decides what it means.
  base::Result<Bitmap> CaptureScreen(const std::optional<Rect>& region) override {
    const auto* entry = capabilities_.Find("screen.capture");
    // The null test must come first, since an undeclared capability has no entry to read. Only
    // kAvailable passes, which is stricter than displayGate, where anything but kUnsupported does.
    if (entry == nullptr || entry->Availability != common::kAvailable) {
      return base::Fail(gateError("captureScreen", "screen.capture", entry,
                                  common::ErrNativeCapabilityUnavailable));
    }
    return bridgeCaptureScreen(region);
  }

  base::Result<std::vector<WindowHandle>> GetWindows() override { return bridgeGetWindows(); }
  base::Result<WindowHandle> GetActiveWindow() override { return bridgeGetActiveWindow(); }
  base::Result<Rect> GetWindowRect(WindowHandle h) override { return bridgeGetWindowRect(h); }
  base::Result<std::string> GetWindowTitle(WindowHandle h) override {
    return bridgeGetWindowTitle(h);
  }
  base::Result<bool> FocusWindow(WindowHandle h) override { return bridgeFocusWindow(h); }
  base::Result<bool> MoveWindow(WindowHandle h, Point p) override {
    return bridgeMoveWindow(h, p.X, p.Y);
  }
  base::Result<bool> ResizeWindow(WindowHandle h, Size s) override {
    return bridgeResizeWindow(h, s.Width, s.Height);
  }
  // There is no bridge function for this, so the handle is ignored and the call fails for every
  // window. The cause is an unavailable capability, not an unsupported platform.
  base::Result<bool> MinimizeWindow(WindowHandle) override {
    return base::Fail(gateError("minimizeWindow", "window.minimize",
                                capabilities_.Find("window.minimize"),
                                common::ErrNativeCapabilityUnavailable));
  }
  base::Result<bool> RestoreWindow(WindowHandle) override {
    return base::Fail(gateError("restoreWindow", "window.restore",
                                capabilities_.Find("window.restore"),
                                common::ErrNativeCapabilityUnavailable));
  }

  base::Result<std::string> GetXDisplayName() override {
    // The gate runs before the bridge, so a refused call never touches the display name.
    if (auto err = displayGate("getXDisplayName", "x11.display.get")) return base::Fail(*err);
    return bridgeGetXDisplayName();
  }
  base::Result<void> SetXDisplayName(const std::string& name) override {
    if (auto err = displayGate("setXDisplayName", "x11.display.set")) return base::Fail(*err);
    return bridgeSetXDisplayName(name);
  }

  // From here on the accessibility calls go straight to the bridge, although the table lists them
  // as unsupported; argument checks therefore still take place and bad arguments are reported as
  // such.
  base::Result<PermissionSnapshot> GetPermissionSnapshot() override {
    return bridgeGetPermissionSnapshot();
  }
  base::Result<FocusedWindowMetadata> GetFocusedWindow() override {
    return bridgeGetFocusedWindow();
  }
  base::Result<void> RaiseFocusedWindow() override { return bridgeRaiseFocusedWindow(); }
  base::Result<UIElementMetadata> GetFocusedElement() override { return bridgeGetFocusedElement(); }
  base::Result<void> PerformFocusedElementAction(const AXAction& action) override {
    return bridgePerformFocusedElementAction(action);
  }
  base::Result<UIElementMetadata> GetElementAtPoint(Point p) override {
    return bridgeGetElementAtPoint(p.X, p.Y);
  }
  base::Result<void> PerformElementActionAtPoint(Point p, const AXAction& action) override {
    return bridgePerformElementActionAtPoint(p.X, p.Y, action);
  }
  base::Result<void> FocusElementAtPoint(Point p) override {
    return bridgeFocusElementAtPoint(p.X, p.Y);
  }
  base::Result<std::vector<AXElementMatch>> SearchAXElements(
      const AXElementSearchQuery& query) override {
    return bridgeSearchAXElements(query);
  }
  base::Result<void> FocusAXElement(const AXElementRef& ref) override {
    return bridgeFocusAXElement(ref);
  }
  base::Result<void> PerformAXElementAction(const AXElementRef& ref,
                                            const AXAction& action) override {
    return bridgePerformAXElementAction(ref, action);
  }

  // The count is turned back into the Duration it came from; both sides must use the same unit. A
  // delay of 10 ms is held as 10000000.
  Duration RecordedMouseDelay() const override { return Duration(mouse_delay_.load()); }
  Duration RecordedKeyboardDelay() const override { return Duration(keyboard_delay_.load()); }

 private:
  // Builds the error for a call stopped before the bridge. The detail is the reason from the
  // table, or a fixed text when entry is null, so callers may pass the result of Find without
  // checking it.
  base::Error gateError(const char* operation, const char* capability,
                        const common::CapabilityStatus* entry, const base::Error& cause) const {
    return OperationError{operation, platform_, capability,
                          entry != nullptr ? entry->Reason : "capability not declared", cause}
        .ToError();
  }

  // Returns nothing when the call may go ahead. A missing entry is refused just like an
  // unsupported one, and both give the platform unsupported cause, unlike the capture gate.
  std::optional<base::Error> displayGate(const char* operation, const char* capability) const {
    const auto* entry = capabilities_.Find(capability);
    if (entry != nullptr && entry->Availability != common::kUnsupported) return std::nullopt;
    return gateError(operation, capability, entry, common::ErrNativePlatformUnsupported);
  }

  const std::string platform_;
  const BindingState binding_state_;
  const std::vector<std::string> notes_;
  const CapabilitySet capabilities_;
  // Recorded only; atomics because the setters may race other calls.
  std::atomic<int64_t> mouse_delay_;
  std::atomic<int64_t> keyboard_delay_;
};

}  // namespace

// Without these two entries displayGate would refuse both display calls, and New could not apply
// its display argument.
CapabilitySet LinuxCapabilities() {
  CapabilitySet set = linkedCapabilities();
  set.Set({"x11.display.get", common::kAvailable, kDisplayReason});
  set.Set({"x11.display.set", common::kAvailable, kDisplayReason});
  return set;
}

// A zero delay means "use the default" of 10 ms, so a caller cannot ask for no delay here;
// SetMouseDelay and SetKeyboardDelay accept zero and record it. Only exact zero is replaced: 1 ns
// or a negative value is kept as given.
std::unique_ptr<Client> New(Duration mouse_delay, Duration keyboard_delay,
                            const std::string& display) {
  if (mouse_delay == Duration::zero()) mouse_delay = std::chrono::milliseconds(10);
  if (keyboard_delay == Duration::zero()) keyboard_delay = std::chrono::milliseconds(10);
  std::vector<std::string> notes = {
      "libnut-core is linked directly through a local native shim on Linux",
      "the linked backend uses the X11/XTest implementation under libnut-core's src folder",
  };
  // Becomes the platform reported by Info() and named in the errors that the client builds itself.
  const std::string platform = "linux";
  // The notes are moved into the client and must not be used afterwards; the platform is copied
  // because the next line still reads it.
  auto client = std::make_unique<bridgeClient>(platform, kBindingLinked, std::move(notes),
                                               LinuxCapabilities(), mouse_delay, keyboard_delay);
  // An empty name leaves the display setting alone. The result is dropped on purpose, so New
  // returns a client even when the name could not be set; a caller who needs to know can call
  // SetXDisplayName and check its result.
  if (platform == "linux" && !display.empty()) (void)client->SetXDisplayName(display);
  return client;
}

}  // namespace vorlan::glimt::libnutcore
