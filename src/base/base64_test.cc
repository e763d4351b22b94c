/*
 * Checks the four base64 variants in both directions, mostly against tables of literal inputs and
 * outputs. Encoding is pinned to fixed strings first; the round-trip test then feeds encoder
 * output back into the decoder. The remaining tables give the decoder hand-written text, including
 * forms the encoder does not produce, such as line breaks and broken padding. Calls that name no
 * variant are expected to act as the padded standard one. Error messages are compared in full, so
 * both the wording and the byte offset are fixed here.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace vorlan::base {
namespace {

TEST(EncodeBase64, EachAlphabetWithAndWithoutPadding) {
  struct Case {
    std::string in;
    // The bytes ff fe 00 split into the six-bit values 63, 63, 56 and 0, which gives //4A or __4A.
    // That row passes its length because a plain literal would end at the zero byte.
    std::string std, url, raw_std, raw_url;
  } cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg==", "Zg", "Zg"},
      {"fo", "Zm8=", "Zm8=", "Zm8", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      // The two alphabets differ in their last two characters only.
      {std::string("\xff\xfe\x00", 3), "//4A", "__4A", "//4A", "__4A"},
      {"\xfb\xff", "+/8=", "-_8=", "+/8", "-_8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EncodeBase64(c.in), c.std);
    EXPECT_EQ(EncodeBase64(c.in, Base64::kURL), c.url);
    EXPECT_EQ(EncodeBase64(c.in, Base64::kRawStd), c.raw_std);
    EXPECT_EQ(EncodeBase64(c.in, Base64::kRawURL), c.raw_url);
  }
  // Starts from a non-empty string to show that AppendBase64 adds to its target and does not
  // replace it.
  std::string out = "data:";
  AppendBase64(out, "fo");
  EXPECT_EQ(out, "data:Zm8=");
}

TEST(DecodeBase64, RoundTripsEveryLengthAndByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  for (Base64 e : {Base64::kStd, Base64::kURL, Base64::kRawStd, Base64::kRawURL}) {
    for (size_t n = 0; n <= 7; ++n) {
      // Lengths 0 to 7 meet each remainder modulo 3 at least twice. The slice ends just before
      // byte 250, so n = 7 takes bytes 243 to 249, all with the high bit set.
      const std::string s = all.substr(250 - n, n);
      auto back = DecodeBase64(EncodeBase64(s, e), e);
      ASSERT_TRUE(back) << n << ": " << back.error().Message();
      EXPECT_EQ(*back, s) << n;
    }
    // 256 bytes are 85 groups of three and one byte over, so the long input also ends in a partial
    // group.
    auto back = DecodeBase64(EncodeBase64(all, e), e);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, all);
  }
}

TEST(DecodeBase64, StandardPaddedAsGoReadsIt) {
  // In Zh== the two characters carry 011001 and 100001: the first eight bits are f, and the last
  // four, 0001, are dropped.
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"", true, ""},
      {"Zg==", true, "f"},
      {"Zm8=", true, "fo"},
      {"Zm9v", true, "foo"},
      {"aGk/", true, "hi?"},
      {"aGVsbG8=", true, "hello"},
      {"aGVs\r\nbG8=", true, "hello"},
      {"Zm\n9v\r\n", true, "foo"},
      {"Zm9v\n\n", true, "foo"},
      {"Zg=\n=", true, "f"},  // a line break may split the padding
      {"Zh==", true, "f"},    // left-over bits are not checked
      {"Zg", false, ""},      // no padding
      {"aGk", false, ""},
      {"Zg=", false, ""},     // half the padding
      {"aG=k", false, ""},    // padding inside
      {"Zg==Zg==", false, ""},  // data after the padding
      {"Zm9v_w==", false, ""},  // the URL alphabet
      {"Z===", false, ""},
      {"!!!!", false, ""},
      {"Zm9v Zm9v", false, ""},  // a space is no line break
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = DecodeBase64(c.in);
    // A mismatch must end the test here, because *got below needs a value. The message shows the
    // unexpected text or error.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().Message());
    if (c.ok) {
      EXPECT_EQ(*got, c.out);
    }
  }
}

// The byte an error names is Go's, so a message quoting it reads as the Go
// tools write it.
TEST(DecodeBase64, ErrorsNameTheByteGoNames) {
  struct Case {
    std::string in;
    // Zero-based offset into the input. It equals the length when the text stops too early: AA=
    // lacks its second = and reports 3. AAAAA reports 4, where its incomplete group starts.
    size_t at;
  } cases[] = {
      {"!!!!", 0},  {"====", 0},  {"x===", 1},     {"=AAA", 0},        {"A=AA", 1},   {"AA=A", 2},
      {"AA==A", 4}, {"AAA=AAAA", 4}, {"AAAAA", 4}, {"AAAAAA", 4},      {"A=", 1},     {"A==", 1},
      {"AA=", 3},   {"AAAAAA=", 7}, {"YWJjZA=====", 8}, {"A!\n", 1}, {"A=\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = DecodeBase64(c.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "illegal base64 data at input byte " + std::to_string(c.at));
  }
}

TEST(DecodeBase64, URLAndRawEncodings) {
  struct Case {
    Base64 e;
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {Base64::kURL, "-_8=", true, "\xfb\xff"},
      {Base64::kURL, "+/8=", false, ""},  // the standard alphabet's characters
      {Base64::kURL, "-_8", false, ""},   // padding needed
      {Base64::kRawURL, "-_8", true, "\xfb\xff"},
      {Base64::kRawURL, "Zg", true, "f"},
      {Base64::kRawURL, "Zm8", true, "fo"},
      {Base64::kRawURL, "-_8=", false, ""},  // padding refused
      {Base64::kRawURL, "Z", false, ""},     // one character holds no byte
      {Base64::kRawURL, "Zm9vY", false, ""},
      {Base64::kRawStd, "+/8", true, "\xfb\xff"},
      {Base64::kRawStd, "-_8", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = DecodeBase64(c.in, c.e);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.out);
    }
  }
  // Zm9v fills one group; the Y left at offset 4 carries six bits, too few for a byte.
  auto cut = DecodeBase64("Zm9vY", Base64::kRawURL);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(), "illegal base64 data at input byte 4");
  // In a raw variant the first = is itself the illegal byte, hence offset 2.
  auto pad = DecodeBase64("Zg==", Base64::kRawStd);
  ASSERT_FALSE(pad);
  EXPECT_EQ(pad.error().Message(), "illegal base64 data at input byte 2");
}

}  // namespace
}  // namespace vorlan::base
