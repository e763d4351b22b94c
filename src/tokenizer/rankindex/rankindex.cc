/*
 * Builds the table that maps a token's bytes to its rank, and reads both that table and the rank
 * table in place. ParseRanks lays views over the rank blob, PackSlots hashes the non-empty tokens
 * into an open-addressed array behind a 12-byte header, and ReadSlots checks that header against
 * the rank count before giving a span over the slots. The views own nothing, so the buffers must
 * outlive them. Writer and reader both take the capacity from SlotCount, so a change to it makes
 * ReadSlots refuse tables packed before with another capacity.
 */
#include "tokenizer/rankindex/rankindex.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vorlan::tokenizer::rankindex {
namespace {

// Copying reads four bytes at any alignment, in the machine's own byte order, which is also how
// PackSlots writes its header.
uint32_t U32(const unsigned char* at) {
  uint32_t v;
  std::memcpy(&v, at, 4);
  return v;
}

std::size_t SlotCount(uint32_t count) {
  // At most four slots in five filled: o200k's table is 1 MB. A miss scans
  // about nine slots, under two cache lines, and the tag in each slot
  // rejects nearly every wrong one without reading the token's bytes.
  std::size_t cap = 1;
  while (cap < std::size_t{count} + count / 4) cap <<= 1;
  return cap;
}

constexpr std::size_t kSlotsHeader = 12;

}  // namespace

std::optional<Ranks> ParseRanks(const unsigned char* begin, const unsigned char* end, std::string* why) {
  const std::size_t size = static_cast<std::size_t>(end - begin);
  if (size < 12 || std::memcmp(begin, "VTK1", 4) != 0) {
    *why = "bad header";
    return std::nullopt;
  }
  Ranks r;
  r.count = U32(begin + 4);
  const uint32_t pat_len = U32(begin + 8);
  // The pattern's length is rounded up to a multiple of four so that the offsets after it start on
  // a four-byte step: a 3-byte pattern puts them at 12 + 4 = 16.
  const std::size_t off_at = 12 + ((std::size_t{pat_len} + 3u) & ~std::size_t{3});
  const std::size_t bytes_at = off_at + (std::size_t{r.count} + 1) * 4;
  if (bytes_at > size) {
    *why = "truncated";
    return std::nullopt;
  }
  r.pattern = std::string_view(reinterpret_cast<const char*>(begin + 12), pat_len);
  r.offsets = reinterpret_cast<const uint32_t*>(begin + off_at);
  r.bytes = reinterpret_cast<const char*>(begin + bytes_at);
  // The last offset is the total length of the token bytes. It may be read only now, after the
  // check above has shown that the offset array lies inside the blob.
  if (bytes_at + r.offsets[r.count] > size) {
    *why = "truncated";
    return std::nullopt;
  }
  return r;
}

uint32_t RankMask(uint32_t count) {
  // A count of 8 has bit width 4 and so mask 15, while its ranks stop at 7; a count of 7 gives
  // mask 7 and ranks up to 6.
  const int rank_bits = std::max(1, static_cast<int>(std::bit_width(count)));
  if (rank_bits > static_cast<int>(kMaxRankBits)) return 0;
  return (uint32_t{1} << rank_bits) - 1;
}

std::string PackSlots(const Ranks& ranks) {
  const uint32_t mask = RankMask(ranks.count);
  const std::size_t cap = SlotCount(ranks.count);
  std::vector<uint32_t> slots(cap, kEmptySlot);
  for (uint32_t r = 0; mask != 0 && r < ranks.count; ++r) {
    const uint32_t len = ranks.Len(r);
    if (len == 0) continue;  // a special token's slot
    const uint64_t h = Hash(ranks.Bytes(r), len);
    // The capacity is a power of two, so the AND is a remainder; a taken slot sends the search to
    // the next one, wrapping at the end. Lookups must walk in the same way.
    std::size_t i = h & (cap - 1);
    while (slots[i] != kEmptySlot) i = (i + 1) & (cap - 1);
    slots[i] = Tag(h, mask) | r;
  }
  std::string out = "VTS1";
  const uint32_t head[2] = {ranks.count, static_cast<uint32_t>(cap)};
  out.append(reinterpret_cast<const char*>(head), sizeof head);
  out.append(reinterpret_cast<const char*>(slots.data()), slots.size() * 4);
  return out;
}

std::optional<std::span<const uint32_t>> ReadSlots(const unsigned char* begin, const unsigned char* end,
                                                   uint32_t count, std::string* why) {
  const std::size_t size = static_cast<std::size_t>(end - begin);
  if (size < kSlotsHeader || std::memcmp(begin, "VTS1", 4) != 0) {
    *why = "bad slot table header";
    return std::nullopt;
  }
  const std::size_t cap = U32(begin + 8);
  if (U32(begin + 4) != count || cap != SlotCount(count) || size < kSlotsHeader + cap * 4) {
    *why = "slot table made for another rank table";
    return std::nullopt;
  }
  return std::span(reinterpret_cast<const uint32_t*>(begin + kSlotsHeader), cap);
}

}  // namespace vorlan::tokenizer::rankindex
