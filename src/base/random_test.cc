/*
 * Checks hex encoding, the random helpers and version 4 UUIDs. Where a ScopedRandomSource lives,
 * draws take its bytes in order, so expected strings can be worked out by hand, and one built
 * without bytes makes draws fail. The test on the real source can check only shape and
 * distinctness.
 */
#include "base/random.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "base/hex.h"
#include "base/random_testing.h"
#include "base/uuid.h"

namespace vorlan::base {
namespace {

TEST(HexEncode, TwoLowerCaseDigitsEachByteHighNibbleFirst) {
  EXPECT_EQ(HexEncode(""), "");
  // The length is given because a view built from the bare literal would stop at the zero byte and
  // be empty.
  EXPECT_EQ(HexEncode(std::string_view("\x00", 1)), "00");
  EXPECT_EQ(HexEncode("\x0f\xa0\xff"), "0fa0ff");
  std::string all;
  std::string want;
  for (int b = 0; b < 256; ++b) {
    all.push_back(static_cast<char>(b));
    want += fmt::format("{:02x}", b);
  }
  EXPECT_EQ(HexEncode(all), want);
  char buf[8] = "xxxxxxx";
  const unsigned char two[] = {0xab, 0x01};
  // The result points just past the last digit written, and no terminator is added: the x
  // characters after "ab01" stay.
  EXPECT_EQ(HexEncodeTo(buf, two, 2), buf + 4);
  EXPECT_EQ(std::string(buf), "ab01xxx");
}

TEST(Random, DrawsFromTheSource) {
  ScopedRandomSource source("\x01\x23\x45\xab\xcd");
  auto hex = RandomHex(5);  // three bytes, the last digit dropped
  ASSERT_TRUE(hex) << hex.error().Message();
  EXPECT_EQ(*hex, "01234");
  // The hex call took exactly three bytes, so the two left are these; one byte more drawn there
  // would make this draw fail.
  auto bytes = RandomBytes(2);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "\xab\xcd");
}

// 36 characters: bytes of 252 and over would favour "0" to "3" if folded.
TEST(Random, TokenCharactersAreEquallyLikely) {
  ScopedRandomSource source(std::string("\xff\xfc\x23\x24\x47", 5));
  // The first round draws three bytes: 0xff and 0xfc are dropped, 0x23 is 35, "z". The second
  // draws the two still wanted: 0x24 is 36, which folds to 0, "0", and 0x47 is 71, which folds to
  // 35, "z".
  auto token = RandomToken(3, kBase36);
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(*token, "z0z");
  // 64 characters fold without bias: every byte is used.
  ScopedRandomSource more(std::string("\xff\x00", 2));
  EXPECT_EQ(RandomToken(2, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-"), "-A");
}

TEST(Random, AFailedSourceIsAnErrorForEveryKind) {
  ScopedRandomSource failing;
  unsigned char buf[4];
  const std::string messages[] = {
      RandomFill(buf, sizeof buf).error().Message(),
      RandomBytes(16).error().Message(),
      RandomHex(8).error().Message(),
      RandomToken(6, kBase36).error().Message(),
      NewUUIDv4().error().Message(),
  };
  for (const auto& m : messages) EXPECT_TRUE(m.starts_with("random source failed")) << m;
  // Nothing asked, nothing drawn.
  EXPECT_TRUE(RandomFill(buf, 0));
  EXPECT_EQ(RandomHex(0), "");
}

TEST(Random, RealSourceGivesVersionFourUUIDsAndFreshTokens) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = NewUUIDv4();
    ASSERT_TRUE(id) << id.error().Message();
    EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << *id;
    seen.insert(*id);
    auto token = RandomToken(40, kBase36);
    ASSERT_TRUE(token);
    EXPECT_TRUE(std::regex_match(*token, std::regex("[0-9a-z]{40}"))) << *token;
    seen.insert(*token);
  }
  // 50 UUIDs and 50 tokens; at 36 and 40 characters the two kinds cannot equal each other.
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_FALSE(RandomToken(4, "a"));  // no choice to make
}

TEST(RandomDeathTest, MustRandomEndsTheProcessOnAFailedSource) {
  EXPECT_EQ(MustRandom(std::string("ok")), "ok");
  EXPECT_DEATH(MustRandom(Fail("random source failed: test")), "random source failed: test");
}

}  // namespace
}  // namespace vorlan::base
