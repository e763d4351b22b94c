/*
 * Pins the behaviour of the shared value types: their text forms, the numbers behind the key enum,
 * the validity rules of regions, sizes, images and queries, string matching, and when a match
 * result counts as a success. The tests build their values in place and need no display, clock or
 * provider, so they share no state and may run in any order. Where several rules can fail
 * together, the tables also pin which one is reported.
 */
#include "glimt/shared/shared.h"

#include <gtest/gtest.h>

namespace vorlan::glimt::shared {
namespace {

TEST(SharedTextTest, TypesPrintTheirFormsAndOutOfRangeEnumsTheirNumbers) {
  EXPECT_EQ((Point{3, -4}).String(), "(3, -4)");
  EXPECT_EQ((Size{1920, 1080}).String(), "(1920x1080)");
  EXPECT_EQ((Region{-10, 5, 0, 0}).String(), "(-10, 5, 0, 0)");
  EXPECT_EQ((RGBA{255, 0, 16, 128}).String(), "rgba(255,0,16,128)");
  // Each channel takes two lowercase hex digits in the order R, G, B, A: 255, 0, 16, 128 gives ff,
  // 00, 10, 80. The 0 catches a missing leading zero.
  EXPECT_EQ((RGBA{255, 0, 16, 128}).Hex(), "#ff001080");
  EXPECT_EQ(String(ColorMode::RGB), "RGB");
  EXPECT_EQ(String(static_cast<ColorMode>(7)), "ColorMode(7)");
  EXPECT_EQ(String(Button::Right), "right");
  EXPECT_EQ(String(static_cast<Button>(3)), "Button(3)");
  EXPECT_EQ(String(Key::Backspace), "Backspace");
  // 134 is one past AudioRandom, the highest number pinned in the next test, so it has no name to
  // print.
  EXPECT_EQ(String(static_cast<Key>(134)), "Key(134)");
  EXPECT_EQ(String(static_cast<Key>(-1)), "Key(-1)");
}

// The numbers are written out because inserting or moving an enumerator shifts those behind it:
// one new key ahead of Q would turn its 50 into 51 and fail here.
TEST(SharedTextTest, KeysAreNumberedInTheirListedOrder) {
  const std::pair<Key, int64_t> cases[] = {{Key::Escape, 0}, {Key::Backspace, 41}, {Key::Q, 50},
                                           {Key::A, 71},     {Key::Return, 82},    {Key::Z, 87},
                                           {Key::Enter, 102}, {Key::Space, 108},
                                           {Key::AudioRandom, 133}};
  for (auto [key, number] : cases) EXPECT_EQ(static_cast<int64_t>(key), number) << String(key);
  EXPECT_TRUE(Valid(Key::AudioRandom));
  // With 133 accepted just above, this fixes the upper bound exactly; the button checks do the
  // same with 3 and cover the negative side with -1.
  EXPECT_FALSE(Valid(static_cast<Key>(134)));
  EXPECT_FALSE(Valid(static_cast<Button>(3)));
  EXPECT_FALSE(Valid(static_cast<Button>(-1)));
  EXPECT_TRUE(Valid(Button::Left));
}

TEST(SharedGeometryTest, RegionCornerMayBeNegativeButNotItsExtent) {
  EXPECT_TRUE((Region{-10, 5, 0, 0}).Valid());
  // A zero extent is still valid and simply has no area; a negative width or height is what makes
  // a region invalid.
  EXPECT_EQ((Region{-10, 5, 0, 0}).Area(), 0);
  EXPECT_FALSE((Region{0, 0, -1, 3}).Valid());
  EXPECT_EQ((Region{1, 2, 3, 4}).Origin(), (Point{1, 2}));
  EXPECT_EQ((Region{1, 2, 3, 4}).Size(), (Size{3, 4}));
  EXPECT_FALSE((Size{0, -1}).Valid());
}

// The failing rows often break several rules at once to pin the order. The first has width -1, no
// channels and negative bits and byte width, yet the dimension message must win. The 0 by 0 row
// shows that an image without pixels is valid once it has a channel.
TEST(SharedImageTest, ValidateReportsTheFirstFailingRuleInOrder) {
  struct Case {
    int64_t width, height, channels, bits, byte_width;
    const char* want;  // null: valid
  } cases[] = {
      {-1, 0, 0, -1, -1, "image dimensions must be non-negative"},
      {0, -1, 1, 0, 0, "image dimensions must be non-negative"},
      {2, 2, 0, -1, -1, "image channels must be greater than zero"},
      {2, 2, -3, 0, 0, "image channels must be greater than zero"},
      {2, 2, 4, -1, -1, "image bitsPerPixel must be non-negative"},
      {2, 2, 4, 32, -1, "image byteWidth must be non-negative"},
      {0, 0, 1, 0, 0, nullptr},
      {2, 2, 4, 32, 8, nullptr},
  };
  for (const auto& c : cases) {
    // The data is three bytes in each case, although 2 x 2 pixels of 4 channels would need 16, so
    // the valid rows also show that the buffer length is not checked against the dimensions.
    auto made = NewImage(c.width, c.height, {1, 2, 3}, c.channels, "id", c.bits, c.byte_width,
                         ColorMode::RGB, {2, 0});
    // The image is filled in whether or not it is valid.
    EXPECT_EQ(made.Image.Width, c.width);
    EXPECT_EQ(made.Image.Data.size(), 3u);
    EXPECT_EQ(made.Image.ID, "id");
    if (c.want == nullptr) {
      // The streamed message is evaluated only when the expectation fails, which is when Err holds
      // a value to dereference.
      EXPECT_FALSE(made.Err.has_value()) << made.Err->Message();
    } else {
      // ASSERT leaves the test here, so the next line never dereferences an empty Err.
      ASSERT_TRUE(made.Err.has_value()) << c.want;
      EXPECT_EQ(made.Err->Message(), c.want);
    }
  }
}

TEST(SharedImageTest, ZeroScaleReadsAsOneAndAlphaNeedsFourChannels) {
  Image img;
  img.PixelDensity = {0, 2};
  EXPECT_EQ(img.NormalizedPixelDensity(), (PixelDensity{1, 2}));
  // Only a zero is replaced by one; a negative scale comes back unchanged, each axis on its own.
  img.PixelDensity = {-1, 0};
  EXPECT_EQ(img.NormalizedPixelDensity(), (PixelDensity{-1, 1}));
  img.Channels = 3;
  EXPECT_FALSE(img.HasAlphaChannel());
  img.Channels = 4;
  EXPECT_TRUE(img.HasAlphaChannel());
}

TEST(SharedMatcherTest, PatternSearchesAnywhereExactComparesWhole) {
  // Regex yields an optional that is empty when the pattern does not compile, as "(" shows at the
  // end, so it is checked before use.
  auto pattern = StringMatcher::Regex("ab");
  ASSERT_TRUE(pattern.has_value());
  EXPECT_TRUE(pattern->Match("xaby"));
  EXPECT_FALSE(StringMatcher::ExactText("ab").Match("xaby"));

  auto term = StringMatcher::Regex("Term");
  ASSERT_TRUE(term.has_value());
  EXPECT_TRUE(term->Match("My Terminal"));
  auto exact = StringMatcher::ExactText("Terminal");
  EXPECT_TRUE(exact.Match("Terminal"));
  EXPECT_FALSE(exact.Match("terminal"));
  EXPECT_FALSE(exact.Match("Terminal 2"));

  // A pattern wins over the exact text, and an empty matcher matches only "".
  StringMatcher both = *pattern;
  // "zzz" could not match "ab", so the success below can come only from the pattern.
  both.Exact = "zzz";
  EXPECT_TRUE(both.Match("ab"));
  EXPECT_TRUE(StringMatcher{}.Match(""));
  EXPECT_FALSE(StringMatcher{}.Match("a"));
  EXPECT_FALSE(StringMatcher{}.Valid());
  EXPECT_TRUE(StringMatcher::Regex("")->Valid());

  EXPECT_FALSE(StringMatcher::Regex("(").has_value());
}

TEST(SharedQueryTest, TextQueryNeedsExactlyOneOfWordAndLine) {
  // With both word and line set the query is neither kind, rather than one taking precedence.
  TextQuery both{"q", {"w", "l"}};
  EXPECT_FALSE(both.IsWord());
  EXPECT_FALSE(both.IsLine());
  EXPECT_FALSE(both.Valid());
  EXPECT_TRUE((TextQuery{"q", {"w", ""}}).IsWord());
  EXPECT_TRUE((TextQuery{"q", {"", "l"}}).IsLine());
  EXPECT_FALSE(TextQuery{}.Valid());
  EXPECT_EQ(TextQuery{}.Type(), "text");
  EXPECT_EQ(WindowElementQuery{}.Type(), "window-element");
  EXPECT_FALSE(WindowQuery{}.Valid());
  EXPECT_TRUE(ColorQuery{}.Valid());
}

// One usable field is enough. A matcher that is present but empty does not count as usable, yet it
// does no harm either: the last row passes on its exact selection despite the empty value matcher.
TEST(SharedQueryTest, WindowElementDescriptionValidity) {
  auto valid_pattern = *StringMatcher::Regex("x");
  struct Case {
    const char* name;
    WindowElementDescription desc;
    bool want;
  } cases[] = {
      {"empty", {}, false},
      {"id", {.ID = "a"}, true},
      {"role", {.Role = "button"}, true},
      {"type", {.Type = "t"}, true},
      {"empty title matcher", {.Title = StringMatcher{}}, false},
      {"exact title", {.Title = StringMatcher::ExactText("OK")}, true},
      {"pattern value", {.Value = valid_pattern}, true},
      {"empty value, exact selection",
       {.Value = StringMatcher{}, .SelectedText = StringMatcher::ExactText("s")},
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.desc.Valid(), c.want) << c.name;
}

// Success depends on the error alone and not on the number in front: 0.1 without an error
// succeeds, 0.99 with one fails.
TEST(SharedMatchTest, ResultSucceedsExactlyWithoutError) {
  MatchResult<Point> ok{0.1, {1, 2}, std::nullopt};
  EXPECT_TRUE(ok.Succeeded());
  MatchResult<Region> failed{0.99, {}, base::Error("no match")};
  EXPECT_FALSE(failed.Succeeded());
}

}  // namespace
}  // namespace vorlan::glimt::shared
