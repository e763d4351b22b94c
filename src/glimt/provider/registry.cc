/*
 * Turns the registry's stored pointers into results. Each provider getter hands its slot to one
 * helper, which gives either the shared provider or an error carrying a MissingProviderError with
 * the kind's name. The IsMissingProvider overloads recover such records from an error, even one
 * wrapped by callers, and compare the names. The logger is the exception: an empty slot gives a
 * logger that drops messages instead of an error.
 */
#include <fmt/format.h>

#include "base/gostr.h"
#include "glimt/provider/provider.h"

namespace vorlan::glimt::provider {

namespace {

// kind ends up in both the message and the record, and matching goes by it, so changing a string
// in a getter below breaks callers that compare with the old one. On success the caller shares
// ownership with the registry.
template <typename T>
base::Result<std::shared_ptr<T>> slot(const std::shared_ptr<T>& value, const char* kind) {
  if (value == nullptr) return base::Fail(MissingProviderError{kind}.ToError());
  return value;
}

}  // namespace

// The name is quoted with escapes, so a quote or line break inside it cannot blur where it ends.
std::string MissingProviderError::Error() const {
  return fmt::format("provider {} is not registered", base::GoQuote(Name));
}

// The text is rendered here, and the record travels along as the detail for From to find.
base::Error MissingProviderError::ToError() const {
  return base::Error::WithDetail(Error(), *this);
}

// Names are compared exactly, and a null target matches nothing.
bool MissingProviderError::Is(const MissingProviderError* target) const {
  return target != nullptr && target->Name == Name;
}

const MissingProviderError* MissingProviderError::From(const base::Error& err) {
  return err.Detail<MissingProviderError>();
}

bool IsMissingProvider(const base::Error& err, const MissingProviderError* target) {
  if (target == nullptr) return false;
  // Detail finds the nearest record from where it starts, so starting at
  // every link visits each record along the chain.
  for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
    const auto* found = e->Detail<MissingProviderError>();
    // Nothing found from this link means that nothing lies further down either, so the walk can
    // stop.
    if (found == nullptr) return false;
    // A mismatch does not end the search: with a keyboard record wrapped around a clipboard one, a
    // clipboard target matches once the walk has passed the keyboard link.
    if (found->Is(target)) return true;
  }
  return false;
}

bool IsMissingProvider(const base::Error& err, const MissingProviderError& target) {
  return IsMissingProvider(err, &target);
}

// A target without a record becomes null here and so gives false, even if its text equals that of
// a real one.
bool IsMissingProvider(const base::Error& err, const base::Error& target) {
  return IsMissingProvider(err, MissingProviderError::From(target));
}

base::Result<std::shared_ptr<KeyboardProvider>> Registry::Keyboard() const {
  return slot(keyboard_, "keyboard");
}
base::Result<std::shared_ptr<MouseProvider>> Registry::Mouse() const {
  return slot(mouse_, "mouse");
}
base::Result<std::shared_ptr<ScreenProvider>> Registry::Screen() const {
  return slot(screen_, "screen");
}
base::Result<std::shared_ptr<WindowProvider>> Registry::Window() const {
  return slot(window_, "window");
}
base::Result<std::shared_ptr<AccessibilityProvider>> Registry::Accessibility() const {
  return slot(accessibility_, "accessibility");
}
// Callers can log without a null check.
std::shared_ptr<log::Logger> Registry::Logger() const {
  return logger_ != nullptr ? logger_ : log::NopLogger();
}
base::Result<std::shared_ptr<provider::ImageFinder>> Registry::ImageFinder() const {
  return slot(image_finder_, "image-finder");
}
base::Result<std::shared_ptr<provider::ImageReader>> Registry::ImageReader() const {
  return slot(image_reader_, "image-reader");
}
base::Result<std::shared_ptr<provider::ImageWriter>> Registry::ImageWriter() const {
  return slot(image_writer_, "image-writer");
}
base::Result<std::shared_ptr<provider::ImageProcessor>> Registry::ImageProcessor() const {
  return slot(image_processor_, "image-processor");
}
base::Result<std::shared_ptr<provider::TextFinder>> Registry::TextFinder() const {
  return slot(text_finder_, "text-finder");
}
base::Result<std::shared_ptr<provider::WindowFinder>> Registry::WindowFinder() const {
  return slot(window_finder_, "window-finder");
}
base::Result<std::shared_ptr<provider::ColorFinder>> Registry::ColorFinder() const {
  return slot(color_finder_, "color-finder");
}
base::Result<std::shared_ptr<ElementInspectionProvider>> Registry::ElementInspection() const {
  return slot(element_inspection_, "element-inspection");
}
base::Result<std::shared_ptr<ClipboardProvider>> Registry::Clipboard() const {
  return slot(clipboard_, "clipboard");
}

}  // namespace vorlan::glimt::provider
