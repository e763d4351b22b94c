/*
 * Packs small rank tables in memory and reads them back, to show that looking up a token's bytes
 * gives its own rank and that cut or mismatched tables are refused. Pack makes the blob,
 * ParseRanks views it, and PackSlots and ReadSlots lead from there to a span of slots that the
 * first test probes with a loop of its own. The blob and table strings stay alive through each
 * test because the parsed results point into them.
 */
#include "tokenizer/rankindex/rankindex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace vorlan::tokenizer::rankindex {
namespace {

// A packed rank table as pack_ranks.py writes it.
std::string Pack(const std::vector<std::string>& tokens, std::string_view pattern = "\\S+") {
  std::string out = "VTK1";
  auto u32 = [&](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  u32(static_cast<uint32_t>(tokens.size()));
  u32(static_cast<uint32_t>(pattern.size()));
  out += pattern;
  // The default 3-byte pattern gets one zero byte. The outer remainder turns a padding of 4 into 0
  // when the length is already a multiple of four.
  out.append((4 - pattern.size() % 4) % 4, '\0');
  // Each offset is where a token starts, and one more closes the last: tokens a, b and ab give 0,
  // 1, 2, 4.
  uint32_t at = 0;
  for (const auto& t : tokens) {
    u32(at);
    at += static_cast<uint32_t>(t.size());
  }
  u32(at);
  for (const auto& t : tokens) out += t;
  return out;
}

const unsigned char* Begin(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
const unsigned char* End(const std::string& s) { return Begin(s) + s.size(); }

// Every token is found at its own rank through the slots; a special token's
// empty slot and bytes that are no token are not.
TEST(RankIndex, EachTokenIsFoundAtItsRankAndNothingElseIs) {
  // Eight ranks give 16 slots and mask 15. Rank 3 is the empty string, which PackSlots skips, so
  // seven slots are filled.
  const std::vector<std::string> tokens = {"a", "b", "ab", "", "abc", "bca", "ca", "c"};
  const std::string blob = Pack(tokens);
  std::string why;
  const auto ranks = ParseRanks(Begin(blob), End(blob), &why);
  ASSERT_TRUE(ranks) << why;
  EXPECT_EQ(ranks->pattern, "\\S+");
  const std::string table = PackSlots(*ranks);
  const auto slots = ReadSlots(Begin(table), End(table), ranks->count, &why);
  ASSERT_TRUE(slots) << why;
  const uint32_t mask = RankMask(ranks->count);
  // Starts at the slot PackSlots would try first and steps the same way. The tag is compared
  // before length and bytes, and an empty slot is what ends a miss, so the loop relies on the
  // table having one.
  auto find = [&](std::string_view text) -> int {
    const uint64_t h = Hash(text.data(), text.size());
    for (size_t i = h & (slots->size() - 1);; i = (i + 1) & (slots->size() - 1)) {
      const uint32_t slot = (*slots)[i];
      if (slot == kEmptySlot) return -1;
      const uint32_t r = slot & mask;
      if ((slot & ~mask) == Tag(h, mask) && ranks->Len(r) == text.size() &&
          std::memcmp(ranks->Bytes(r), text.data(), text.size()) == 0)
        return static_cast<int>(r);
    }
  };
  for (size_t r = 0; r < tokens.size(); ++r) {
    if (!tokens[r].empty()) EXPECT_EQ(find(tokens[r]), static_cast<int>(r)) << tokens[r];
  }
  for (std::string_view absent : {"", "ba", "abca", "d"}) EXPECT_EQ(find(absent), -1) << absent;
}

// A slot table is only read beside the rank table it was made for: one made
// for another table would find wrong ranks without a sign.
TEST(RankIndex, ABrokenOrForeignTableIsRefused) {
  const std::string blob = Pack({"a", "b", "ab"});
  // Nine tokens against three, so the rank count in the slot header already differs.
  const std::string other = Pack({"a", "b", "ab", "ba", "aa", "bb", "aba", "bab", "abab"});
  std::string why;
  const auto ranks = ParseRanks(Begin(blob), End(blob), &why);
  const auto other_ranks = ParseRanks(Begin(other), End(other), &why);
  ASSERT_TRUE(ranks && other_ranks) << why;
  const std::string foreign = PackSlots(*other_ranks);
  EXPECT_FALSE(ReadSlots(Begin(foreign), End(foreign), ranks->count, &why));
  EXPECT_EQ(why, "slot table made for another rank table");
  const std::string own = PackSlots(*ranks);
  // Three ranks make 4 slots, so the table is 12 + 16 = 28 bytes; without its last slot it is 24
  // and too short.
  EXPECT_FALSE(ReadSlots(Begin(own), End(own) - 4, ranks->count, &why));
  EXPECT_FALSE(ReadSlots(Begin(blob), End(blob), ranks->count, &why));
  EXPECT_EQ(why, "bad slot table header");

  // The final offset still counts the byte that was cut, so the token bytes reach one past the
  // end.
  EXPECT_FALSE(ParseRanks(Begin(blob), End(blob) - 1, &why));
  EXPECT_EQ(why, "truncated");
  EXPECT_FALSE(ParseRanks(Begin(own), End(own), &why));
  EXPECT_EQ(why, "bad header");
}

}  // namespace
}  // namespace vorlan::tokenizer::rankindex
