/*
 * Puts the provider interface's accessibility calls in front of a native client. A call that
 * carries a context checks it first; when the context has ended, its error goes back and the
 * client is not reached. Otherwise the arguments go on, with points converted on the way, and the
 * client's answer returns unchanged. The one piece of state is the shared client, so calls made
 * from several threads are only as independent as that client makes them.
 */
#include "glimt/provider/libnutcore.h"

namespace vorlan::glimt::provider {

namespace {

// Copies the coordinates as they are, with no scaling or clamping: {5, -3} arrives as {5, -3}. The
// braces make a narrowing conversion between the two point types a compile error.
common::Point nativePoint(shared::Point p) { return {p.X, p.Y}; }

// Each operation passes straight through to the client operation of the
// same name once the context is still live.
class libnutcoreAccessibilityProvider final : public AccessibilityProvider {
 public:
  explicit libnutcoreAccessibilityProvider(std::shared_ptr<libnutcoreClient> client)
      : client(std::move(client)) {}

  // Takes no context and has no error to return, so it asks the client even after a caller's
  // context has ended.
  common::CapabilitySet Capabilities() override { return client->Capabilities(); }

  base::Result<void> FocusAXElement(const base::Context& ctx,
                                    const common::AXElementRef& ref) override {
    // This is the one look at the context. The client call below does not receive it, so a context
    // that ends while the call runs does not interrupt it.
    if (auto err = ctx.Err()) return base::Fail(*err);
    return client->FocusAXElement(ref);
  }
  base::Result<void> FocusElementAtPoint(const base::Context& ctx, shared::Point p) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    return client->FocusElementAtPoint(nativePoint(p));
  }
  base::Result<common::UIElementMetadata> GetElementAtPoint(const base::Context& ctx,
                                                            shared::Point p) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    return client->GetElementAtPoint(nativePoint(p));
  }
  base::Result<common::UIElementMetadata> GetFocusedElement(const base::Context& ctx) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    return client->GetFocusedElement();
  }
  base::Result<common::FocusedWindowMetadata> GetFocusedWindow(const base::Context& ctx) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    return client->GetFocusedWindow();
  }
  base::Result<common::PermissionSnapshot> GetPermissionSnapshot(
      const base::Context& ctx) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    return client->GetPermissionSnapshot();
  }
  base::Result<void> PerformAXElementAction(const base::Context& ctx,
                                            const common::AXElementRef& ref,
                                            const common::AXAction& action) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    return client->PerformAXElementAction(ref, action);
  }
  base::Result<void> PerformElementActionAtPoint(const base::Context& ctx, shared::Point p,
                                                 const common::AXAction& action) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    return client->PerformElementActionAtPoint(nativePoint(p), action);
  }
  base::Result<void> PerformFocusedElementAction(const base::Context& ctx,
                                                 const common::AXAction& action) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    return client->PerformFocusedElementAction(action);
  }
  base::Result<void> RaiseFocusedWindow(const base::Context& ctx) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    return client->RaiseFocusedWindow();
  }
  base::Result<std::vector<common::AXElementMatch>> SearchAXElements(
      const base::Context& ctx, const common::AXElementSearchQuery& query) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    return client->SearchAXElements(query);
  }

 private:
  // Shared ownership keeps the client alive as long as this provider, whatever the caller does
  // with its own pointer.
  const std::shared_ptr<libnutcoreClient> client;
};

}  // namespace

std::shared_ptr<AccessibilityProvider> NewLibnutcoreAccessibilityProvider(
    std::shared_ptr<libnutcoreClient> client) {
  // Callers must be ready for a null provider. Refusing here means the methods above can use the
  // client without testing it.
  if (client == nullptr) return nullptr;
  return std::make_shared<libnutcoreAccessibilityProvider>(std::move(client));
}

}  // namespace vorlan::glimt::provider
