// Plain value types exchanged by every layer of the desktop-automation
// library above the native bridge: screen geometry, colours, mouse buttons
// and keys, images, the queries the finders answer, window element
// descriptions and the records of matching.
//
// Threads: none. Values only; a StringMatcher's compiled pattern is shared
// read-only between copies and safe to use from several threads.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace vorlan::glimt::shared {

struct Point {
  int64_t X = 0;
  int64_t Y = 0;
  std::string String() const;
  bool operator==(const Point&) const = default;
};

struct Size {
  int64_t Width = 0;
  int64_t Height = 0;
  std::string String() const;
  bool Valid() const { return Width >= 0 && Height >= 0; }
  int64_t Area() const { return Width * Height; }
  bool operator==(const Size&) const = default;
};

struct Region {
  int64_t Left = 0;
  int64_t Top = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string String() const;
  // The corner may lie anywhere, negative coordinates included.
  bool Valid() const { return Width >= 0 && Height >= 0; }
  int64_t Area() const { return Width * Height; }
  Point Origin() const { return {Left, Top}; }
  shared::Size Size() const { return {Width, Height}; }
  bool operator==(const Region&) const = default;
};

using WindowHandle = uint64_t;

struct RGBA {
  uint8_t R = 0;
  uint8_t G = 0;
  uint8_t B = 0;
  uint8_t A = 0;
  std::string String() const;  // "rgba(255,0,16,128)"
  std::string Hex() const;     // "#ff001080"
  bool operator==(const RGBA&) const = default;
};

// The byte order of a pixel's colour channels.
enum class ColorMode : int64_t { BGR = 0, RGB = 1 };
std::string String(ColorMode mode);

enum class Button : int64_t { Left = 0, Middle = 1, Right = 2 };
std::string String(Button button);
bool Valid(Button button);

// 134 keys numbered from 0 (Escape) to 133 (AudioRandom).
enum class Key : int64_t {
  Escape, F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12, F13, F14, F15, F16, F17, F18, F19,
  F20, F21, F22, F23, F24, Print, ScrollLock, Pause, Grave, Num1, Num2, Num3, Num4, Num5, Num6,
  Num7, Num8, Num9, Num0, Minus, Equal, Backspace, Insert, Home, PageUp, NumLock, Divide,
  Multiply, Subtract, Tab, Q, W, E, R, T, Y, U, I, O, P, LeftBracket, RightBracket, Backslash,
  Delete, End, PageDown, NumPad7, NumPad8, NumPad9, Add, CapsLock, A, S, D, F, G, H, J, K, L,
  Semicolon, Quote, Return, NumPad4, NumPad5, NumPad6, LeftShift, Z, X, C, V, B, N, M, Comma,
  Period, Slash, RightShift, Up, NumPad1, NumPad2, NumPad3, Enter, LeftControl, LeftSuper,
  LeftWin, LeftCmd, LeftAlt, Space, RightAlt, RightSuper, RightWin, RightCmd, Menu, RightControl,
  Fn, Left, Down, Right, NumPad0, Decimal, Clear, AudioMute, AudioVolDown, AudioVolUp, AudioPlay,
  AudioStop, AudioPause, AudioPrev, AudioNext, AudioRewind, AudioForward, AudioRepeat,
  AudioRandom,
};
inline constexpr int64_t kKeyCount = 134;
std::string String(Key key);
bool Valid(Key key);

// An image's scale factor on each axis; 0 reads as 1.
struct PixelDensity {
  double ScaleX = 0;
  double ScaleY = 0;
  bool operator==(const PixelDensity&) const = default;
};

struct Image {
  int64_t Width = 0;
  int64_t Height = 0;
  std::vector<uint8_t> Data;
  int64_t Channels = 0;  // more than 3 means an alpha channel
  std::string ID;
  int64_t BitsPerPixel = 0;
  int64_t ByteWidth = 0;  // bytes per row
  shared::ColorMode ColorMode = shared::ColorMode::BGR;
  shared::PixelDensity PixelDensity;

  int64_t Area() const { return Width * Height; }
  bool HasAlphaChannel() const { return Channels > 3; }
  shared::PixelDensity NormalizedPixelDensity() const;
  // The first failing rule, in order: dimensions, channels, bits per pixel,
  // byte width. The data's length is not compared with the fields.
  base::Result<void> Validate() const;
};

struct NewImageResult {
  shared::Image Image;  // filled in even when Err is set
  std::optional<base::Error> Err;
};
NewImageResult NewImage(int64_t width, int64_t height, std::vector<uint8_t> data, int64_t channels,
                        std::string id, int64_t bits_per_pixel, int64_t byte_width,
                        ColorMode color_mode, PixelDensity pixel_density);

// An exact text, or a regular expression searched anywhere in the text.
struct StringMatcher {
  std::string Exact;
  std::shared_ptr<const re2::RE2> Pattern;  // null when absent

  // Exact; or the compiled pattern (its error when it does not compile).
  static StringMatcher ExactText(std::string exact);
  static base::Result<StringMatcher> Regex(std::string_view pattern);

  bool Valid() const;
  bool Match(std::string_view text) const;
};

using QueryType = std::string;
inline constexpr std::string_view kTextQuery = "text";
inline constexpr std::string_view kWindowQuery = "window";
inline constexpr std::string_view kColorQuery = "color";
inline constexpr std::string_view kWindowElementQuery = "window-element";

struct TextQueryBy {
  std::string Word;
  std::string Line;
};
struct TextQuery {
  std::string ID;
  TextQueryBy By;
  QueryType Type() const { return QueryType(kTextQuery); }
  bool IsWord() const { return !By.Word.empty() && By.Line.empty(); }
  bool IsLine() const { return !By.Line.empty() && By.Word.empty(); }
  bool Valid() const { return By.Word.empty() != By.Line.empty(); }
};

struct WindowQueryBy {
  StringMatcher Title;
};
struct WindowQuery {
  std::string ID;
  WindowQueryBy By;
  QueryType Type() const { return QueryType(kWindowQuery); }
  bool Valid() const { return By.Title.Valid(); }
};

struct ColorQueryBy {
  RGBA Color;
};
struct ColorQuery {
  std::string ID;
  ColorQueryBy By;
  QueryType Type() const { return QueryType(kColorQuery); }
  bool Valid() const { return true; }
};

struct WindowElementDescription {
  std::string ID;
  std::string Role;
  std::string Type;
  std::optional<StringMatcher> Title;
  std::optional<StringMatcher> Value;
  std::optional<StringMatcher> SelectedText;
  bool Valid() const;
};

struct WindowElementQueryBy {
  WindowElementDescription Description;
};
struct WindowElementQuery {
  std::string ID;
  WindowElementQueryBy By;
  QueryType Type() const { return QueryType(kWindowElementQuery); }
  bool Valid() const { return By.Description.Valid(); }
};

// A snapshot of an accessibility tree node; every field is optional.
struct WindowElement {
  std::optional<std::string> Type;
  std::optional<shared::Region> Region;
  std::optional<std::string> Title;
  std::optional<std::string> Value;
  std::optional<bool> IsFocused;
  std::optional<std::string> SelectedText;
  std::optional<bool> IsEnabled;
  std::optional<std::string> Role;
  std::optional<std::string> SubRole;
  std::optional<std::vector<WindowElement>> Children;
};

// Needle is an Image, a TextQuery or a ColorQuery.
template <typename NeedleT>
struct MatchRequest {
  shared::Image Haystack;
  NeedleT Needle;
  std::optional<double> Confidence;
  std::any ProviderData;  // handed to the provider as is
};

// Location is a Point or a Region.
template <typename LocationT>
struct MatchResult {
  double Confidence = 0;
  LocationT Location{};
  std::optional<base::Error> Error;
  // The confidence is not consulted.
  bool Succeeded() const { return !Error.has_value(); }
};

}  // namespace vorlan::glimt::shared
