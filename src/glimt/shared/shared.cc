/*
 * Implements the text forms, validity checks and factories of the shared value types, with no
 * state beyond a constant table of key names. Numbers outside an enum still print, as the type
 * name with the number, so bad input stays readable in messages. Validation reports and does not
 * repair: NewImage returns the image along with the error. Matchers built by the StringMatcher
 * factories are tried with Match, and their validity counts toward that of a
 * WindowElementDescription.
 */
#include "glimt/shared/shared.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>

namespace vorlan::glimt::shared {

namespace {

// Indexed by the key's number, so the order must follow the Key enum exactly; a name left out
// would shift the later ones and leave the last entry empty.
constexpr std::array<std::string_view, kKeyCount> kKeyNames = {
    "Escape", "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12", "F13",
    "F14", "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24", "Print",
    "ScrollLock", "Pause", "Grave", "Num1", "Num2", "Num3", "Num4", "Num5", "Num6", "Num7", "Num8",
    "Num9", "Num0", "Minus", "Equal", "Backspace", "Insert", "Home", "PageUp", "NumLock", "Divide",
    "Multiply", "Subtract", "Tab", "Q", "W", "E", "R", "T", "Y", "U", "I", "O", "P",
    "LeftBracket", "RightBracket", "Backslash", "Delete", "End", "PageDown", "NumPad7", "NumPad8",
    "NumPad9", "Add", "CapsLock", "A", "S", "D", "F", "G", "H", "J", "K", "L", "Semicolon",
    "Quote", "Return", "NumPad4", "NumPad5", "NumPad6", "LeftShift", "Z", "X", "C", "V", "B", "N",
    "M", "Comma", "Period", "Slash", "RightShift", "Up", "NumPad1", "NumPad2", "NumPad3", "Enter",
    "LeftControl", "LeftSuper", "LeftWin", "LeftCmd", "LeftAlt", "Space", "RightAlt",
    "RightSuper", "RightWin", "RightCmd", "Menu", "RightControl", "Fn", "Left", "Down", "Right",
    "NumPad0", "Decimal", "Clear", "AudioMute", "AudioVolDown", "AudioVolUp", "AudioPlay",
    "AudioStop", "AudioPause", "AudioPrev", "AudioNext", "AudioRewind", "AudioForward",
    "AudioRepeat", "AudioRandom",
};

// These pins catch an inserted or dropped name at compile time, but not a swap of two other names.
static_assert(kKeyNames[static_cast<size_t>(Key::Backspace)] == "Backspace");
static_assert(kKeyNames[static_cast<size_t>(Key::Space)] == "Space");
static_assert(kKeyNames[static_cast<size_t>(Key::AudioRandom)] == "AudioRandom");

double normalizedScale(double scale) { return scale == 0 ? 1 : scale; }

}  // namespace

std::string Point::String() const { return fmt::format("({}, {})", X, Y); }

std::string Size::String() const { return fmt::format("({}x{})", Width, Height); }

std::string Region::String() const {
  return fmt::format("({}, {}, {}, {})", Left, Top, Width, Height);
}

std::string RGBA::String() const { return fmt::format("rgba({},{},{},{})", R, G, B, A); }

std::string RGBA::Hex() const { return fmt::format("#{:02x}{:02x}{:02x}{:02x}", R, G, B, A); }

std::string String(ColorMode mode) {
  switch (mode) {
    case ColorMode::BGR:
      return "BGR";
    case ColorMode::RGB:
      return "RGB";
  }
  // Reached by a number cast to the enum, such as 7, which prints as ColorMode(7).
  return fmt::format("ColorMode({})", static_cast<int64_t>(mode));
}

std::string String(Button button) {
  switch (button) {
    case Button::Left:
      return "left";
    case Button::Middle:
      return "middle";
    case Button::Right:
      return "right";
  }
  return fmt::format("Button({})", static_cast<int64_t>(button));
}

bool Valid(Button button) {
  const auto v = static_cast<int64_t>(button);
  return v >= 0 && v <= 2;
}

std::string String(Key key) {
  // The check guards the table index: 134 prints as Key(134) instead of reading past the end.
  if (!Valid(key)) return fmt::format("Key({})", static_cast<int64_t>(key));
  return std::string(kKeyNames[static_cast<size_t>(key)]);
}

bool Valid(Key key) {
  const auto v = static_cast<int64_t>(key);
  return v >= 0 && v < kKeyCount;
}

PixelDensity Image::NormalizedPixelDensity() const {
  // Each axis is handled separately, so {0, 2} becomes {1, 2}.
  return {normalizedScale(PixelDensity.ScaleX), normalizedScale(PixelDensity.ScaleY)};
}

base::Result<void> Image::Validate() const {
  if (Width < 0 || Height < 0) return base::Fail("image dimensions must be non-negative");
  // Zero is accepted for the other numbers but not for channels, so a default-constructed Image
  // fails here.
  if (Channels <= 0) return base::Fail("image channels must be greater than zero");
  if (BitsPerPixel < 0) return base::Fail("image bitsPerPixel must be non-negative");
  if (ByteWidth < 0) return base::Fail("image byteWidth must be non-negative");
  return base::Ok();
}

NewImageResult NewImage(int64_t width, int64_t height, std::vector<uint8_t> data, int64_t channels,
                        std::string id, int64_t bits_per_pixel, int64_t byte_width,
                        ColorMode color_mode, PixelDensity pixel_density) {
  NewImageResult out;
  // Positional initialisation: the arguments must follow the field order of Image, where some
  // neighbours share a type.
  out.Image = shared::Image{width,          height,     std::move(data), channels,
                            std::move(id), bits_per_pixel, byte_width, color_mode,
                            pixel_density};
  if (auto ok = out.Image.Validate(); !ok) out.Err = ok.error();
  return out;
}

StringMatcher StringMatcher::ExactText(std::string exact) {
  StringMatcher m;
  m.Exact = std::move(exact);
  return m;
}

base::Result<StringMatcher> StringMatcher::Regex(std::string_view pattern) {
  // Built from pointer and length, since a string_view need not end in a null byte. Quiet keeps
  // RE2 from logging a bad pattern, which is returned as an error instead.
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()),
                                             re2::RE2::Quiet);
  if (!re->ok()) return base::Fail("invalid pattern {:?}: {}", std::string(pattern), re->error());
  StringMatcher m;
  m.Pattern = std::move(re);
  return m;
}

bool StringMatcher::Valid() const { return Pattern != nullptr || !Exact.empty(); }

bool StringMatcher::Match(std::string_view text) const {
  // A pattern takes precedence over Exact. The pattern ok is found inside look, while an exact ok
  // needs the whole text to be ok.
  if (Pattern) return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *Pattern);
  return text == Exact;
}

bool WindowElementDescription::Valid() const {
  if (!ID.empty() || !Role.empty() || !Type.empty()) return true;
  // A matcher that is present but empty does not count; one usable matcher is enough.
  for (const auto* m : {&Title, &Value, &SelectedText}) {
    if (m->has_value() && (*m)->Valid()) return true;
  }
  return false;
}

}  // namespace vorlan::glimt::shared
