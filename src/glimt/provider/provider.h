// The desktop-automation library's provider registry and the small
// interfaces it holds: one slot per capability (keyboard, pointer, screen,
// windows, accessibility, element inspection, clipboard, image files, image
// processing, the image, text, window and colour finders, and the logger).
// The library's controllers look their provider up here on every call, so
// they act through whatever is registered at that moment.
//
// Every provider operation takes a cancellation context first (the two delay
// setters and Capabilities excepted) and reports failures as errors.
//
// The native implementations over the bridge client are in libnutcore.h.
//
// Threads: the registry has no lock. It is filled before it is shared and
// only read afterwards, from any thread. Providers say for themselves what
// they allow; the native ones hold no state of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "glimt/log/log.h"
#include "glimt/native/common/common.h"
#include "glimt/shared/shared.h"

namespace vorlan::glimt::provider {

using Duration = std::chrono::nanoseconds;

// Key input as chords: the order of the key list carries meaning, first key down first. The native
// provider sends each key to the client as a separate toggle.
class KeyboardProvider {
 public:
  // Virtual, as in the other interfaces here, so that deleting an implementation through a base
  // pointer runs its own destructor.
  virtual ~KeyboardProvider() = default;
  // Presses the keys in list order, then releases them in reverse: control and c give control
  // down, c down, c up, control up. The native provider accepts an empty list and then sends
  // nothing.
  virtual base::Result<void> Click(const base::Context& ctx, const std::vector<shared::Key>& keys) = 0;
  // Leaves the keys held on success, so the caller owes a ReleaseKey. On failure the native
  // provider releases what this call had already pressed, last first, and returns the error of the
  // failed press, not one from the cleanup.
  virtual base::Result<void> PressKey(const base::Context& ctx,
                                      const std::vector<shared::Key>& keys) = 0;
  // Takes the list in pressing order and releases from its end: shift, a, return come up as
  // return, a, shift.
  virtual base::Result<void> ReleaseKey(const base::Context& ctx,
                                        const std::vector<shared::Key>& keys) = 0;
  // Has no result, so a failure cannot reach the caller; the native provider drops the client's
  // error. Duration counts nanoseconds, and coarser chrono units convert by themselves: 300 ms
  // arrives as 300000000.
  virtual void SetKeyboardDelay(Duration delay) = 0;
  virtual base::Result<void> Type(const base::Context& ctx, const std::string& text) = 0;
};

// Pointer input. A button value outside left, middle and right makes the native provider fail with
// ErrInvalidNativeToken before the client is called.
class MouseProvider {
 public:
  virtual ~MouseProvider() = default;
  virtual base::Result<void> Click(const base::Context& ctx, shared::Button button) = 0;
  // Coordinates are signed and may be negative; the native provider returns a position such as
  // (12, -4) as the client gave it.
  virtual base::Result<shared::Point> CurrentMousePosition(const base::Context& ctx) = 0;
  // The native provider sends two single clicks and skips the second if the first fails, returning
  // that error.
  virtual base::Result<void> DoubleClick(const base::Context& ctx, shared::Button button) = 0;
  // On success the button stays down until ReleaseButton, which is what a drag needs between two
  // moves.
  virtual base::Result<void> PressButton(const base::Context& ctx, shared::Button button) = 0;
  virtual base::Result<void> ReleaseButton(const base::Context& ctx, shared::Button button) = 0;
  // The amount is signed, and a negative one scrolls the other way: natively, down by 3 is
  // vertical -3 and down by -2 is vertical 2.
  virtual base::Result<void> ScrollDown(const base::Context& ctx, int64_t amount) = 0;
  virtual base::Result<void> ScrollLeft(const base::Context& ctx, int64_t amount) = 0;
  virtual base::Result<void> ScrollRight(const base::Context& ctx, int64_t amount) = 0;
  virtual base::Result<void> ScrollUp(const base::Context& ctx, int64_t amount) = 0;
  virtual void SetMouseDelay(Duration delay) = 0;
  virtual base::Result<void> SetMousePosition(const base::Context& ctx, shared::Point p) = 0;
};

// Screen capture and measurement. The signatures use shared types while libnutcoreClient speaks in
// common ones, so a native implementation converts at this boundary.
class ScreenProvider {
 public:
  virtual ~ScreenProvider() = default;
  virtual base::Result<shared::Image> GrabScreen(const base::Context& ctx) = 0;
  // The client has one CaptureScreen with an optional region for both kinds of grab, and it may
  // yield a null bitmap without an error, which a caller of this interface sees as a failure.
  virtual base::Result<shared::Image> GrabScreenRegion(const base::Context& ctx,
                                                       shared::Region region) = 0;
  virtual base::Result<void> HighlightScreenRegion(const base::Context& ctx, shared::Region region,
                                                   Duration duration, double opacity) = 0;
  virtual base::Result<int64_t> ScreenHeight(const base::Context& ctx) = 0;
  // Answers with a Region and not a Size, so the result has the type that GrabScreenRegion takes.
  virtual base::Result<shared::Region> ScreenSize(const base::Context& ctx) = 0;
  virtual base::Result<int64_t> ScreenWidth(const base::Context& ctx) = 0;
};

// Window queries and changes by handle. The changing operations have three outcomes: an error, a
// true and a false. A caller that tests only for an error misses the false.
class WindowProvider {
 public:
  virtual ~WindowProvider() = default;
  virtual base::Result<bool> FocusWindow(const base::Context& ctx, shared::WindowHandle handle) = 0;
  // The handle is a value with no ownership attached, so later calls with it can still fail and
  // need their own check.
  virtual base::Result<shared::WindowHandle> GetActiveWindow(const base::Context& ctx) = 0;
  virtual base::Result<shared::Region> GetWindowRegion(const base::Context& ctx,
                                                       shared::WindowHandle handle) = 0;
  virtual base::Result<std::string> GetWindowTitle(const base::Context& ctx,
                                                   shared::WindowHandle handle) = 0;
  virtual base::Result<std::vector<shared::WindowHandle>> GetWindows(const base::Context& ctx) = 0;
  virtual base::Result<bool> MinimizeWindow(const base::Context& ctx,
                                            shared::WindowHandle handle) = 0;
  virtual base::Result<bool> MoveWindow(const base::Context& ctx, shared::WindowHandle handle,
                                        shared::Point p) = 0;
  virtual base::Result<bool> ResizeWindow(const base::Context& ctx, shared::WindowHandle handle,
                                          shared::Size size) = 0;
  virtual base::Result<bool> RestoreWindow(const base::Context& ctx,
                                           shared::WindowHandle handle) = 0;
};

// Addresses an element in three ways: by reference, by screen point, or as whatever has the focus.
// Unlike the window interface it returns the common types directly, so callers depend on the
// native layer's metadata definitions.
class AccessibilityProvider {
 public:
  virtual ~AccessibilityProvider() = default;
  // Takes no context and returns no error, so it can neither be cancelled nor report a failure.
  virtual common::CapabilitySet Capabilities() = 0;
  virtual base::Result<void> FocusAXElement(const base::Context& ctx,
                                            const common::AXElementRef& ref) = 0;
  virtual base::Result<void> FocusElementAtPoint(const base::Context& ctx, shared::Point p) = 0;
  virtual base::Result<common::UIElementMetadata> GetElementAtPoint(const base::Context& ctx,
                                                                    shared::Point p) = 0;
  virtual base::Result<common::UIElementMetadata> GetFocusedElement(const base::Context& ctx) = 0;
  virtual base::Result<common::FocusedWindowMetadata> GetFocusedWindow(
      const base::Context& ctx) = 0;
  virtual base::Result<common::PermissionSnapshot> GetPermissionSnapshot(
      const base::Context& ctx) = 0;
  virtual base::Result<void> PerformAXElementAction(const base::Context& ctx,
                                                    const common::AXElementRef& ref,
                                                    const common::AXAction& action) = 0;
  virtual base::Result<void> PerformElementActionAtPoint(const base::Context& ctx, shared::Point p,
                                                         const common::AXAction& action) = 0;
  virtual base::Result<void> PerformFocusedElementAction(const base::Context& ctx,
                                                         const common::AXAction& action) = 0;
  // Takes no handle: the target is the window focused at the time of the call, which may have
  // changed since an earlier GetFocusedWindow.
  virtual base::Result<void> RaiseFocusedWindow(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<common::AXElementMatch>> SearchAXElements(
      const base::Context& ctx, const common::AXElementSearchQuery& query) = 0;
};

// Looks up elements inside one window, chosen by its handle, from a description.
class ElementInspectionProvider {
 public:
  virtual ~ElementInspectionProvider() = default;
  virtual base::Result<shared::WindowElement> FindElement(
      const base::Context& ctx, shared::WindowHandle handle,
      const shared::WindowElementDescription& description) = 0;
  virtual base::Result<std::vector<shared::WindowElement>> FindElements(
      const base::Context& ctx, shared::WindowHandle handle,
      const shared::WindowElementDescription& description) = 0;
  // Returns a single WindowElement despite the plural name, unlike FindElements, which returns a
  // list. The interface itself sets no range for limit.
  virtual base::Result<shared::WindowElement> GetElements(const base::Context& ctx,
                                                          shared::WindowHandle handle,
                                                          int64_t limit) = 0;
};

// Text clipboard access. Clear and HasText return a bool inside a result, so a false is an answer
// and not an error.
class ClipboardProvider {
 public:
  virtual ~ClipboardProvider() = default;
  virtual base::Result<bool> Clear(const base::Context& ctx) = 0;
  virtual base::Result<void> Copy(const base::Context& ctx, const std::string& text) = 0;
  virtual base::Result<bool> HasText(const base::Context& ctx) = 0;
  // Hands the text back to the caller; the signature involves no key input or target window.
  virtual base::Result<std::string> Paste(const base::Context& ctx) = 0;
};

// Bundles the image and its destination into the one argument of ImageWriter::Store.
struct ImageWriterParameters {
  shared::Image Image;
  std::string Path;  // the file to write
};

// Reading and writing files are separate interfaces with separate slots, so either can be
// registered or replaced without the other.
class ImageReader {
 public:
  virtual ~ImageReader() = default;
  virtual base::Result<shared::Image> Load(const base::Context& ctx, const std::string& path) = 0;
};

class ImageWriter {
 public:
  virtual ~ImageWriter() = default;
  virtual base::Result<void> Store(const base::Context& ctx,
                                   const ImageWriterParameters& parameters) = 0;
};

// Works on an image already in memory, so several pixels can be read from one capture without
// grabbing the screen again.
class ImageProcessor {
 public:
  virtual ~ImageProcessor() = default;
  virtual base::Result<shared::RGBA> ColorAt(const base::Context& ctx, const shared::Image& image,
                                             shared::Point location) = 0;
};

// Finds an image and reports regions. In each finder FindMatch yields one result and FindMatches a
// list; the list type also allows a success with no entries, so callers should be ready for an
// empty vector as well as an error.
class ImageFinder {
 public:
  virtual ~ImageFinder() = default;
  virtual base::Result<shared::MatchResult<shared::Region>> FindMatch(
      const base::Context& ctx, const shared::MatchRequest<shared::Image>& request) = 0;
  virtual base::Result<std::vector<shared::MatchResult<shared::Region>>> FindMatches(
      const base::Context& ctx, const shared::MatchRequest<shared::Image>& request) = 0;
};

class TextFinder {
 public:
  virtual ~TextFinder() = default;
  virtual base::Result<shared::MatchResult<shared::Region>> FindMatch(
      const base::Context& ctx, const shared::MatchRequest<shared::TextQuery>& request) = 0;
  virtual base::Result<std::vector<shared::MatchResult<shared::Region>>> FindMatches(
      const base::Context& ctx, const shared::MatchRequest<shared::TextQuery>& request) = 0;
};

// Differs from the other finders: it takes a bare query without a MatchRequest and returns plain
// handles without a MatchResult around them.
class WindowFinder {
 public:
  virtual ~WindowFinder() = default;
  virtual base::Result<shared::WindowHandle> FindMatch(const base::Context& ctx,
                                                       const shared::WindowQuery& query) = 0;
  virtual base::Result<std::vector<shared::WindowHandle>> FindMatches(
      const base::Context& ctx, const shared::WindowQuery& query) = 0;
};

// Reports points and not regions, since a colour is matched at a single position.
class ColorFinder {
 public:
  virtual ~ColorFinder() = default;
  virtual base::Result<shared::MatchResult<shared::Point>> FindMatch(
      const base::Context& ctx, const shared::MatchRequest<shared::ColorQuery>& request) = 0;
  virtual base::Result<std::vector<shared::MatchResult<shared::Point>>> FindMatches(
      const base::Context& ctx, const shared::MatchRequest<shared::ColorQuery>& request) = 0;
};

// The error of a getter whose slot is empty. It travels inside a base::Error
// (ToError) and is found again with From.
struct MissingProviderError {
  // Serves as both message text and identity: Is compares it, so a changed spelling also changes
  // which errors match.
  std::string Name;  // the slot's kind name

  // provider "keyboard" is not registered
  std::string Error() const;
  // Needed to return the record through a base::Result; From is the way back from the resulting
  // error to the Name.
  base::Error ToError() const;
  // True for a target of the same Name; a null target never matches.
  bool Is(const MissingProviderError* target) const;
  // Forwards the address of a reference, so the null case of the pointer overload cannot arise
  // here.
  bool Is(const MissingProviderError& target) const { return Is(&target); }
  // The record carried by err or the nearest error it wraps.
  static const MissingProviderError* From(const base::Error& err);
};

// Error-chain matching: some error along err's chain is a missing-provider
// error of target's Name. A null target, or a target error that carries no
// missing-provider record, never matches.
bool IsMissingProvider(const base::Error& err, const MissingProviderError* target);
// Looks through the whole chain: an error wrapping a "keyboard" record matches a target named
// "keyboard" but not one named "mouse".
bool IsMissingProvider(const base::Error& err, const MissingProviderError& target);
// Lets a caller compare two errors without extracting the record from the target first.
bool IsMissingProvider(const base::Error& err, const base::Error& target);

// One slot per provider kind; a slot is empty until something is registered,
// and registering an empty pointer empties it again.
class Registry {
 public:
  // Taken by value and moved, so a caller that moves its pointer in hands over its share without
  // touching the reference count. The slot gives up its share of any earlier provider, which lives
  // on while someone else holds it.
  void RegisterKeyboard(std::shared_ptr<KeyboardProvider> p) { keyboard_ = std::move(p); }
  void RegisterMouse(std::shared_ptr<MouseProvider> p) { mouse_ = std::move(p); }
  void RegisterScreen(std::shared_ptr<ScreenProvider> p) { screen_ = std::move(p); }
  void RegisterWindow(std::shared_ptr<WindowProvider> p) { window_ = std::move(p); }
  void RegisterAccessibility(std::shared_ptr<AccessibilityProvider> p) {
    accessibility_ = std::move(p);
  }
  // An empty pointer is harmless to callers of Logger(), which then get the logger that drops
  // messages.
  void RegisterLogger(std::shared_ptr<log::Logger> p) { logger_ = std::move(p); }
  // The provider:: qualifier is required for the kinds whose getter has the same name as the type:
  // inside this class a plain ImageFinder means the member function.
  void RegisterImageFinder(std::shared_ptr<provider::ImageFinder> p) { image_finder_ = std::move(p); }
  void RegisterImageReader(std::shared_ptr<provider::ImageReader> p) { image_reader_ = std::move(p); }
  void RegisterImageWriter(std::shared_ptr<provider::ImageWriter> p) { image_writer_ = std::move(p); }
  void RegisterImageProcessor(std::shared_ptr<provider::ImageProcessor> p) {
    image_processor_ = std::move(p);
  }
  void RegisterTextFinder(std::shared_ptr<provider::TextFinder> p) { text_finder_ = std::move(p); }
  void RegisterWindowFinder(std::shared_ptr<provider::WindowFinder> p) {
    window_finder_ = std::move(p);
  }
  void RegisterColorFinder(std::shared_ptr<provider::ColorFinder> p) { color_finder_ = std::move(p); }
  // One of the six slots that RegisterLibnutcoreProviders fills, with keyboard, mouse, screen,
  // window and accessibility. The other slots have to be registered separately.
  void RegisterElementInspection(std::shared_ptr<ElementInspectionProvider> p) {
    element_inspection_ = std::move(p);
  }
  void RegisterClipboard(std::shared_ptr<ClipboardProvider> p) { clipboard_ = std::move(p); }

  // Returns a shared pointer by value, so a provider in use stays alive even if its slot is
  // replaced. An empty slot gives a MissingProviderError, here with the message: provider
  // "keyboard" is not registered.
  base::Result<std::shared_ptr<KeyboardProvider>> Keyboard() const;
  base::Result<std::shared_ptr<MouseProvider>> Mouse() const;
  base::Result<std::shared_ptr<ScreenProvider>> Screen() const;
  base::Result<std::shared_ptr<WindowProvider>> Window() const;
  base::Result<std::shared_ptr<AccessibilityProvider>> Accessibility() const;
  // The registered logger, or one that drops every message.
  std::shared_ptr<log::Logger> Logger() const;
  base::Result<std::shared_ptr<provider::ImageFinder>> ImageFinder() const;
  base::Result<std::shared_ptr<provider::ImageReader>> ImageReader() const;
  base::Result<std::shared_ptr<provider::ImageWriter>> ImageWriter() const;
  base::Result<std::shared_ptr<provider::ImageProcessor>> ImageProcessor() const;
  base::Result<std::shared_ptr<provider::TextFinder>> TextFinder() const;
  base::Result<std::shared_ptr<provider::WindowFinder>> WindowFinder() const;
  base::Result<std::shared_ptr<provider::ColorFinder>> ColorFinder() const;
  base::Result<std::shared_ptr<ElementInspectionProvider>> ElementInspection() const;
  base::Result<std::shared_ptr<ClipboardProvider>> Clipboard() const;

 private:
  // In this and the following slots a null pointer means that nothing is registered, which is the
  // state after construction.
  std::shared_ptr<KeyboardProvider> keyboard_;
  std::shared_ptr<MouseProvider> mouse_;
  std::shared_ptr<ScreenProvider> screen_;
  std::shared_ptr<WindowProvider> window_;
  std::shared_ptr<AccessibilityProvider> accessibility_;
  // The one slot whose emptiness is not reported as an error by its getter.
  std::shared_ptr<log::Logger> logger_;
  std::shared_ptr<provider::ImageFinder> image_finder_;
  std::shared_ptr<provider::ImageReader> image_reader_;
  std::shared_ptr<provider::ImageWriter> image_writer_;
  std::shared_ptr<provider::ImageProcessor> image_processor_;
  std::shared_ptr<provider::TextFinder> text_finder_;
  std::shared_ptr<provider::WindowFinder> window_finder_;
  std::shared_ptr<provider::ColorFinder> color_finder_;
  std::shared_ptr<ElementInspectionProvider> element_inspection_;
  std::shared_ptr<ClipboardProvider> clipboard_;
};

}  // namespace vorlan::glimt::provider
