/*
 * Implements the screen and window providers on top of a shared bridge client. Each operation
 * looks at the context before it touches the client, then converts its arguments, makes the call
 * and either converts the answer or passes the client's error on. Captures and highlights also
 * require that the client declares the capability available, and otherwise return an error that
 * describes the backend; window operations leave any refusal to the client. Captured pixels become
 * an image whose density relates the bitmap's size to the requested one.
 */
#include <fmt/format.h>

#include <string>
#include <vector>

#include "glimt/provider/libnutcore.h"

namespace vorlan::glimt::provider {

namespace {

// Stands in for the platform in refusals when the backend's info leaves it empty.
constexpr const char* kBuildPlatform = "linux";

// The separator goes in only once there is some output, so empty parts at the front leave no
// trace, while later ones do: with "; " the parts "", "a" give "a", but "a", "", "b" give "a; ;
// b".
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += separator;
    out += p;
  }
  return out;
}

// Bitmap pixels per requested unit along one axis: 2560 for 1280 gives 2, and 300 for 200 gives
// 1.5. A requested size of zero or less gives 1, which rules out a division by zero and a negative
// density. The casts come before the division to keep the fraction.
double scale(int64_t device, int64_t requested) {
  if (requested <= 0) return 1;
  return static_cast<double>(device) / static_cast<double>(requested);
}

bool capabilityAvailable(libnutcoreClient& client, const common::Capability& capability) {
  // Held in a local so that the set outlives the pointer Find returns. It is asked for on each
  // check, so a change in the client counts from the next operation on.
  const auto set = client.Capabilities();
  const auto* entry = set.Find(capability);
  // An undeclared capability and any status other than kAvailable, such as "degraded", both count
  // as unavailable.
  return entry != nullptr && entry->Availability == common::kAvailable;
}

// The refusal of a capture or highlight the client does not declare
// available: its reason and the backend's description as the detail.
base::Error libnutcoreCapabilityUnavailableError(libnutcoreClient& client,
                                                 const std::string& operation,
                                                 const common::Capability& capability) {
  const auto info = client.Info();
  const auto set = client.Capabilities();
  std::vector<std::string> parts;
  const auto* entry = set.Find(capability);
  // A missing entry gets a fixed reason, while an entry with an empty reason adds nothing. An
  // undeclared capability on a linked backend with two notes reads "capability not declared;
  // backend=libnut-core; binding=linked; n1; n2".
  const std::string reason = entry != nullptr ? entry->Reason : "capability not declared";
  if (!reason.empty()) parts.push_back(reason);
  if (!info.Name.empty()) parts.push_back("backend=" + info.Name);
  if (!info.BindingState.empty()) parts.push_back("binding=" + info.BindingState);
  if (std::string notes = joined(info.Notes, "; "); !notes.empty()) parts.push_back(notes);
  // The fallback is needed when the entry exists without a reason and the backend's name, binding
  // state and notes are empty too.
  std::string detail = parts.empty() ? "capability unavailable" : joined(parts, "; ");
  // The last member is the error that callers test for with base::Is, so they need not read the
  // text.
  return common::OperationError{operation, info.Platform.empty() ? kBuildPlatform : info.Platform,
                                capability, std::move(detail),
                                common::ErrNativeCapabilityUnavailable}
      .ToError();
}

// The pixels are moved out of the bitmap, never copied.
base::Result<shared::Image> imageFromBitmap(std::unique_ptr<common::Bitmap> bitmap,
                                            const shared::Region& requested, std::string id) {
  // A capture can succeed and still hand over a null pointer, so this has to come before the size
  // is read through it.
  if (bitmap == nullptr) return base::Fail("bitmap is nil");
  // Each axis has its own density: a 300x100 bitmap for a 200x100 request gives 1.5 and 1.
  const shared::PixelDensity density{scale(bitmap->Width, requested.Width),
                                     scale(bitmap->Height, requested.Height)};
  // Only the pixel buffer and the id are moved from, and the other arguments read different
  // fields, so the order in which the arguments are evaluated does not matter.
  auto made = shared::NewImage(bitmap->Width, bitmap->Height, std::move(bitmap->Image),
                               bitmap->BytesPerPixel, std::move(id), bitmap->BitsPerPixel,
                               bitmap->ByteWidth, shared::ColorMode::BGR, density);
  if (made.Err) return base::Fail(*made.Err);
  // A member of a local is not moved implicitly on return; without std::move the pixels would be
  // copied.
  return std::move(made.Image);
}

// Filled by position, Left to X and Top to Y. Negative coordinates pass through unchanged.
common::Rect toRect(const shared::Region& r) { return {r.Left, r.Top, r.Width, r.Height}; }

// Keeps nothing but the client, so screen size and capabilities are asked for anew on each call
// that needs them.
class libnutcoreScreenProvider final : public ScreenProvider {
 public:
  explicit libnutcoreScreenProvider(std::shared_ptr<libnutcoreClient> client)
      : client(std::move(client)) {}

  base::Result<shared::Image> GrabScreen(const base::Context& ctx) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    // The size is fetched first because it is the request that the bitmap is measured against for
    // the density. If the query fails, no capture is made.
    auto size = ScreenSize(ctx);
    if (!size) return base::Fail(size.error());
    if (!capabilityAvailable(*client, "screen.capture")) {
      return base::Fail(
          libnutcoreCapabilityUnavailableError(*client, "captureScreen", "screen.capture"));
    }
    // No region asks for the whole screen.
    auto bitmap = client->CaptureScreen(std::nullopt);
    if (!bitmap) return base::Fail(bitmap.error());
    return imageFromBitmap(std::move(*bitmap), *size, "grabScreenResult");
  }

  base::Result<shared::Image> GrabScreenRegion(const base::Context& ctx,
                                               shared::Region region) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    if (!capabilityAvailable(*client, "screen.capture")) {
      return base::Fail(
          libnutcoreCapabilityUnavailableError(*client, "captureScreen", "screen.capture"));
    }
    // The region goes to the client as given, and it also serves as the requested size below, so
    // this path needs no screen size query.
    auto bitmap = client->CaptureScreen(toRect(region));
    if (!bitmap) return base::Fail(bitmap.error());
    return imageFromBitmap(std::move(*bitmap), region, "grabScreenRegionResult");
  }

  base::Result<void> HighlightScreenRegion(const base::Context& ctx, shared::Region region,
                                           Duration duration, double opacity) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    if (!capabilityAvailable(*client, "screen.highlight")) {
      return base::Fail(
          libnutcoreCapabilityUnavailableError(*client, "highlight", "screen.highlight"));
    }
    return client->Highlight(toRect(region), duration, opacity);
  }

  // Goes through ScreenSize for the context check and the query, so reading width and height
  // separately asks the client twice.
  base::Result<int64_t> ScreenHeight(const base::Context& ctx) override {
    auto size = ScreenSize(ctx);
    if (!size) return base::Fail(size.error());
    return size->Height;
  }

  base::Result<shared::Region> ScreenSize(const base::Context& ctx) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    auto size = client->GetScreenSize();
    if (!size) return base::Fail(size.error());
    // The region starts at the origin, as the client reports only a width and a height.
    return shared::Region{0, 0, size->Width, size->Height};
  }

  base::Result<int64_t> ScreenWidth(const base::Context& ctx) override {
    auto size = ScreenSize(ctx);
    if (!size) return base::Fail(size.error());
    return size->Width;
  }

 private:
  // Not null, because the factory below builds no provider without a client; the methods rely on
  // that and use it unchecked. It may be shared with other providers.
  const std::shared_ptr<libnutcoreClient> client;
};

// Handles cross as the same 64 bits on both sides.
common::WindowHandle nativeHandle(shared::WindowHandle h) {
  // The cast keeps the bit pattern: 0xfffffffffffffffe becomes -2, and sharedHandle turns -2 back
  // into the same value.
  return static_cast<common::WindowHandle>(h);
}
shared::WindowHandle sharedHandle(common::WindowHandle h) {
  return static_cast<shared::WindowHandle>(h);
}

// Window operations that translate handles and geometry between the two sets of types. A false in
// a result is the client's answer and not a failure; failures arrive as errors, passed on
// unchanged.
class libnutcoreWindowProvider final : public WindowProvider {
 public:
  explicit libnutcoreWindowProvider(std::shared_ptr<libnutcoreClient> client)
      : client(std::move(client)) {}

  base::Result<bool> FocusWindow(const base::Context& ctx, shared::WindowHandle h) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    return client->FocusWindow(nativeHandle(h));
  }

  base::Result<shared::WindowHandle> GetActiveWindow(const base::Context& ctx) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    auto h = client->GetActiveWindow();
    if (!h) return base::Fail(h.error());
    return sharedHandle(*h);
  }

  base::Result<shared::Region> GetWindowRegion(const base::Context& ctx,
                                               shared::WindowHandle h) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    auto r = client->GetWindowRect(nativeHandle(h));
    if (!r) return base::Fail(r.error());
    // X and Y become Left and Top, by position.
    return shared::Region{r->X, r->Y, r->Width, r->Height};
  }

  base::Result<std::string> GetWindowTitle(const base::Context& ctx,
                                           shared::WindowHandle h) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    return client->GetWindowTitle(nativeHandle(h));
  }

  base::Result<std::vector<shared::WindowHandle>> GetWindows(const base::Context& ctx) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    auto list = client->GetWindows();
    if (!list) return base::Fail(list.error());
    // The client's order is kept, and an empty list is a success with no handles.
    std::vector<shared::WindowHandle> out;
    out.reserve(list->size());
    for (common::WindowHandle h : *list) out.push_back(sharedHandle(h));
    return out;
  }

  base::Result<bool> MinimizeWindow(const base::Context& ctx, shared::WindowHandle h) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    return client->MinimizeWindow(nativeHandle(h));
  }

  base::Result<bool> MoveWindow(const base::Context& ctx, shared::WindowHandle h,
                                shared::Point p) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    return client->MoveWindow(nativeHandle(h), {p.X, p.Y});
  }

  base::Result<bool> ResizeWindow(const base::Context& ctx, shared::WindowHandle h,
                                  shared::Size size) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    return client->ResizeWindow(nativeHandle(h), {size.Width, size.Height});
  }

  base::Result<bool> RestoreWindow(const base::Context& ctx, shared::WindowHandle h) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    return client->RestoreWindow(nativeHandle(h));
  }

 private:
  const std::shared_ptr<libnutcoreClient> client;
};

}  // namespace

std::shared_ptr<ScreenProvider> NewLibnutcoreScreenProvider(
    std::shared_ptr<libnutcoreClient> client) {
  // A null provider leaves its slot empty when registered, so the getter reports it as missing
  // instead of a later call reading through a null client.
  if (client == nullptr) return nullptr;
  return std::make_shared<libnutcoreScreenProvider>(std::move(client));
}

std::shared_ptr<WindowProvider> NewLibnutcoreWindowProvider(
    std::shared_ptr<libnutcoreClient> client) {
  // Follows the same rule as the screen factory: no client, no provider.
  if (client == nullptr) return nullptr;
  return std::make_shared<libnutcoreWindowProvider>(std::move(client));
}

}  // namespace vorlan::glimt::provider
