/*
 * Adapts the concrete native client to the client interface the providers use, and fills a
 * registry with providers over one such client. A call passes from a provider through the view to
 * the concrete client, and its result or error comes back the same way. The view keeps no settings
 * or cached answers of its own, so whatever a call changes lives in the client behind it. Wrapping
 * comes first, then registration, which takes the interface and therefore accepts another
 * implementation too.
 */
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "glimt/provider/libnutcore.h"

namespace vorlan::glimt::provider {

namespace {

// Screen capture is the one call whose result changes shape here; the others forward their
// arguments and return what the client returned.
class bridgeClientView final : public libnutcoreClient {
 public:
  explicit bridgeClientView(std::shared_ptr<libnutcore::Client> client) : c_(std::move(client)) {}

  common::CapabilitySet Capabilities() override { return c_->Capabilities(); }
  base::Result<std::unique_ptr<common::Bitmap>> CaptureScreen(
      const std::optional<common::Rect>& region) override {
    // The client hands back the bitmap itself, while the interface promises a pointer that the
    // caller owns. The error is checked first, so a successful result holds a non-null pointer,
    // and the bitmap is moved rather than copied where its type allows.
    auto shot = c_->CaptureScreen(region);
    if (!shot) return base::Fail(shot.error());
    return std::make_unique<common::Bitmap>(std::move(*shot));
  }
  base::Result<void> FocusAXElement(const common::AXElementRef& ref) override {
    return c_->FocusAXElement(ref);
  }
  base::Result<void> FocusElementAtPoint(common::Point p) override {
    return c_->FocusElementAtPoint(p);
  }
  // The result has two layers, an error or a bool, and both go through untouched. A caller that
  // tests only for an error has not yet looked at the bool.
  base::Result<bool> FocusWindow(common::WindowHandle h) override { return c_->FocusWindow(h); }
  base::Result<common::WindowHandle> GetActiveWindow() override { return c_->GetActiveWindow(); }
  base::Result<common::UIElementMetadata> GetElementAtPoint(common::Point p) override {
    return c_->GetElementAtPoint(p);
  }
  base::Result<common::UIElementMetadata> GetFocusedElement() override {
    return c_->GetFocusedElement();
  }
  base::Result<common::FocusedWindowMetadata> GetFocusedWindow() override {
    return c_->GetFocusedWindow();
  }
  base::Result<common::Point> GetMousePosition() override { return c_->GetMousePosition(); }
  base::Result<common::PermissionSnapshot> GetPermissionSnapshot() override {
    return c_->GetPermissionSnapshot();
  }
  base::Result<common::Size> GetScreenSize() override { return c_->GetScreenSize(); }
  base::Result<common::Rect> GetWindowRect(common::WindowHandle h) override {
    return c_->GetWindowRect(h);
  }
  base::Result<std::string> GetWindowTitle(common::WindowHandle h) override {
    return c_->GetWindowTitle(h);
  }
  base::Result<std::vector<common::WindowHandle>> GetWindows() override { return c_->GetWindows(); }
  base::Result<void> Highlight(common::Rect rect, Duration duration, double opacity) override {
    return c_->Highlight(rect, duration, opacity);
  }
  libnutcore::BackendInfo Info() override { return c_->Info(); }
  base::Result<void> KeyTap(const std::string& key,
                            const std::vector<std::string>& modifiers) override {
    return c_->KeyTap(key, modifiers);
  }
  base::Result<void> KeyToggle(const std::string& key, const common::KeyState& state,
                               const std::vector<std::string>& modifiers) override {
    return c_->KeyToggle(key, state, modifiers);
  }
  base::Result<bool> MinimizeWindow(common::WindowHandle h) override {
    return c_->MinimizeWindow(h);
  }
  base::Result<void> MouseClick(const common::MouseButton& button, bool double_click) override {
    return c_->MouseClick(button, double_click);
  }
  // State comes before button here, whereas the click above takes the button first.
  base::Result<void> MouseToggle(const common::ButtonState& state,
                                 const common::MouseButton& button) override {
    return c_->MouseToggle(state, button);
  }
  base::Result<void> MoveMouse(common::Point p) override { return c_->MoveMouse(p); }
  base::Result<bool> MoveWindow(common::WindowHandle h, common::Point p) override {
    return c_->MoveWindow(h, p);
  }
  base::Result<void> PerformAXElementAction(const common::AXElementRef& ref,
                                            const common::AXAction& action) override {
    return c_->PerformAXElementAction(ref, action);
  }
  base::Result<void> PerformElementActionAtPoint(common::Point p,
                                                 const common::AXAction& action) override {
    return c_->PerformElementActionAtPoint(p, action);
  }
  base::Result<void> PerformFocusedElementAction(const common::AXAction& action) override {
    return c_->PerformFocusedElementAction(action);
  }
  base::Result<void> RaiseFocusedWindow() override { return c_->RaiseFocusedWindow(); }
  base::Result<bool> ResizeWindow(common::WindowHandle h, common::Size s) override {
    return c_->ResizeWindow(h, s);
  }
  base::Result<bool> RestoreWindow(common::WindowHandle h) override {
    return c_->RestoreWindow(h);
  }
  // Both amounts have the same type, so swapping them would still compile; horizontal goes first
  // on both sides.
  base::Result<void> ScrollMouse(int64_t horizontal, int64_t vertical) override {
    return c_->ScrollMouse(horizontal, vertical);
  }
  base::Result<std::vector<common::AXElementMatch>> SearchAXElements(
      const common::AXElementSearchQuery& query) override {
    return c_->SearchAXElements(query);
  }
  // The delay is stored by the client, not by this view, so it concerns everyone who shares that
  // client.
  base::Result<void> SetKeyboardDelay(Duration delay) override {
    return c_->SetKeyboardDelay(delay);
  }
  base::Result<void> SetMouseDelay(Duration delay) override { return c_->SetMouseDelay(delay); }
  base::Result<void> TypeString(const std::string& text) override {
    return c_->TypeString(text);
  }

 private:
  // The pointer is fixed at construction, so reading it from several threads needs no lock. That
  // says nothing about the client it points to.
  const std::shared_ptr<libnutcore::Client> c_;
};

}  // namespace

std::shared_ptr<libnutcoreClient> WrapLibnutcoreClient(std::shared_ptr<libnutcore::Client> client) {
  // Null in gives null out, so a view that exists has a client to call.
  if (client == nullptr) return nullptr;
  return std::make_shared<bridgeClientView>(std::move(client));
}

// Each provider gets its own copy of the shared pointer, so the client lives until the last of
// them is gone. Six families are registered; the clipboard is not among them, and the threaded
// display test counts on its lookup having no value.
void RegisterLibnutcoreProviders(Registry& registry, std::shared_ptr<libnutcoreClient> client) {
  registry.RegisterKeyboard(NewLibnutcoreKeyboardProvider(client));
  registry.RegisterMouse(NewLibnutcoreMouseProvider(client));
  registry.RegisterScreen(NewLibnutcoreScreenProvider(client));
  registry.RegisterWindow(NewLibnutcoreWindowProvider(client));
  registry.RegisterAccessibility(NewLibnutcoreAccessibilityProvider(client));
  registry.RegisterElementInspection(NewLibnutcoreElementInspectionProvider(client));
}

}  // namespace vorlan::glimt::provider
