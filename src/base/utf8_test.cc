#include "base/utf8.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "base/gostr.h"

namespace vorlan::base {
namespace {

TEST(ValidUTF8, FollowsGoRules) {
  struct Case {
    std::string in;
    bool want;
  };
  const Case cases[] = {
      {"", true},
      {"abc", true},
      {"\u20ac", true},
      {"\U0001F600", true},
      {"\U0010FFFF", true},
      {"\xff", false},
      {"\x80", false},
      {"\xc0\x80", false},          // overlong NUL
      {"\xe0\x80\xaf", false},      // overlong '/'
      {"\xed\xa0\x80", false},      // surrogate U+D800
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe2\x82", false},          // cut short
      {"\xe2\x82x", false},
      // The word-at-a-time ASCII skip must still see a bad byte at either end.
      {std::string(21, 'a') + "\x80", false},
      {"\x80" + std::string(21, 'a'), false},
      {std::string(16, 'a') + "\u00e9" + std::string(9, 'b'), true},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.in), c.want) << GoQuote(c.in);
}

TEST(SanitizeUTF8, ReplacesEachInvalidByte) {
  const std::string R = "\ufffd";
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"h\u00e9llo \U0001F600", "h\u00e9llo \U0001F600"},
      {"a\xff" "b", "a" + R + "b"},
      {"\xe2\x82", R + R},
      {"\xe2\x82x", R + R + "x"},
      {"\xed\xa0\x80", R + R + R},
      {"\xf0\x9f\x98", R + R + R},
      {"\xc0\xaf", R + R},
      {"\xf0\x9f\x98\x80\x80", "\U0001F600" + R},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeUTF8(c.in), c.want) << GoQuote(c.in);
}

TEST(CutIndexUTF8, NeverSplitsAValidSequence) {
  struct Case {
    std::string s;
    size_t max;
    size_t want;
  };
  const std::string euro = "a\u20ac" "b";           // a E2 82 AC b
  const std::string emoji = "x\U0001F600y";         // x F0 9F 98 80 y
  const Case cases[] = {
      {"", 0, 0},
      {"", 5, 0},
      {"abc", 2, 2},
      {"abc", 10, 3},
      {euro, 0, 0},
      {euro, 1, 1},
      {euro, 2, 1},
      {euro, 3, 1},
      {euro, 4, 4},
      {euro, 5, 5},
      {emoji, 1, 1},
      {emoji, 2, 1},
      {emoji, 3, 1},
      {emoji, 4, 1},
      {emoji, 5, 5},
      {"\U0001F600", 3, 0},
      {"\u00e9\u00e9", 3, 2},
      // Invalid bytes are units of their own: a cut may fall after any.
      {"a\xff" "b", 1, 1},
      {"a\xff" "b", 2, 2},
      {"a\x80\x80" "b", 2, 2},
      {"a\x80\x80" "b", 3, 3},
      {"a\xe2\x82", 2, 2},
      {"a\xe2\x82", 3, 3},
      {"\xc0\xaf", 1, 1},
      {"\xed\xa0\x80", 2, 2},
      // A stray continuation byte right after a complete rune.
      {"\u00e9\x80", 2, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CutIndexUTF8(c.s, c.max), c.want) << GoQuote(c.s) << " at " << c.max;
    EXPECT_EQ(TruncateUTF8(c.s, c.max), c.s.substr(0, c.want)) << GoQuote(c.s) << " at " << c.max;
  }
}

TEST(CutIndexUTF8, EveryCutOfValidTextStaysValid) {
  const std::string text = "plain \u00e9\u00e8 \u65e5\u672c\u8a9e \U0001F600\U0001F680 \u20ac!";
  for (size_t max = 0; max <= text.size() + 1; ++max) {
    const size_t cut = CutIndexUTF8(text, max);
    EXPECT_LE(cut, max);
    EXPECT_LT(max - std::min(cut, max), 4u) << "backed up too far at " << max;
    EXPECT_TRUE(ValidUTF8(TruncateUTF8(text, max))) << "cut at " << max;
  }
}

// Random mixes of valid runes, stray continuation bytes, cut-short
// sequences and other bad bytes, the same on every run.
std::string RandomMessyText(std::mt19937& rng) {
  static const std::string pieces[] = {
      "a", " ", "\n", "\u00e9", "\u20ac", "\U0001F600", "\u65e5", "\x80", "\xbf", "\xff",
      "\xc0", "\xe2\x82", "\xf0\x9f\x98", "\xed\xa0\x80", "\xf4\x90\x80\x80", "<&>"};
  std::string s;
  const int n = int(rng() % 24);
  for (int i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
  return s;
}

TEST(CutIndexUTF8, CutsAtTheLastUnitBoundaryOfMessyText) {
  std::mt19937 rng(12345);
  for (int iter = 0; iter < 2000; ++iter) {
    const std::string s = RandomMessyText(rng);
    // Unit boundaries as Go's decoder walks the text: each valid rune or
    // each invalid byte is one unit.
    std::set<size_t> bounds = {0};
    for (size_t i = 0, size; i < s.size(); i += size) {
      DecodeRuneUTF8(s, i, &size);
      bounds.insert(i + size);
    }
    for (size_t max = 0; max <= s.size(); ++max) {
      const size_t want = *std::prev(bounds.upper_bound(max));
      ASSERT_EQ(CutIndexUTF8(s, max), want) << GoQuote(s) << " at " << max;
    }
    const std::string clean = SanitizeUTF8(s);
    ASSERT_TRUE(ValidUTF8(clean)) << GoQuote(s);
    ASSERT_EQ(ValidUTF8(s), clean == s) << GoQuote(s);
  }
}

TEST(DecodeRuneUTF8, ReportsSizeAndErrors) {
  size_t size = 99;
  EXPECT_EQ(DecodeRuneUTF8("\U0001F600", 0, &size), U'\U0001F600');
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(DecodeRuneUTF8("a\u00e9", 1, &size), U'\u00e9');
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(DecodeRuneUTF8("\xe2\x82", 0, &size), kRuneError);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(DecodeRuneUTF8("ab", 2, &size), kRuneError);
  EXPECT_EQ(size, 0u);
  // A valid U+FFFD is three bytes, not an error.
  EXPECT_EQ(DecodeRuneUTF8("\ufffd", 0, &size), kRuneError);
  EXPECT_EQ(size, 3u);

  std::string out;
  for (char32_t r : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600', char32_t(0xD800), char32_t(0x110000)}) {
    AppendRuneUTF8(out, r);
  }
  EXPECT_EQ(out, "a\u00e9\u20ac\U0001F600\ufffd\ufffd");
}

}  // namespace
}  // namespace vorlan::base
