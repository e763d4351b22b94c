// How a packed rank table (pack_ranks.py's "VTK1" blob) is read, and the
// table that finds a token's rank by its bytes: open addressing over XXH3 of
// the bytes, each slot the hash's high bits above the rank's bits, then the
// rank. Building that table for o200k takes longer than everything else a
// short run does before its first request, so it is built once, with the
// library (rankindex/pack_slots_main.cc), and read in place at run time.
#pragma once

#include <xxhash.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorlan::tokenizer::rankindex {

// No rank has all its bits set (ranks stay below the count, which fits in
// the rank bits), so no filled slot reads as empty.
inline constexpr uint32_t kEmptySlot = std::numeric_limits<uint32_t>::max();
inline constexpr uint32_t kMaxRankBits = 24;

struct Ranks {
  uint32_t count = 0;
  std::string_view pattern;
  const uint32_t* offsets = nullptr;  // count + 1 entries, into bytes
  const char* bytes = nullptr;

  uint32_t Len(uint32_t r) const { return offsets[r + 1] - offsets[r]; }
  const char* Bytes(uint32_t r) const { return bytes + offsets[r]; }
};

// The blob's parts; nullopt, with why set, when it is not whole.
std::optional<Ranks> ParseRanks(const unsigned char* begin, const unsigned char* end, std::string* why);

// The low bits of a slot that hold its rank; 0 when count needs more than
// kMaxRankBits.
uint32_t RankMask(uint32_t count);

// The hash's high word above the rank's bits: kept beside the rank, so most
// probes that miss never read the token's bytes.
inline uint32_t Tag(uint64_t hash, uint32_t rank_mask) { return static_cast<uint32_t>(hash >> 32) & ~rank_mask; }

inline uint64_t Hash(const char* p, std::size_t n) { return XXH3_64bits(p, n); }

// The slot table of ranks (a power of two of slots, at most four in five
// filled), its header first: "VTS1", the rank count, the slot count.
std::string PackSlots(const Ranks& ranks);

// The slots of a PackSlots table made for count ranks; nullopt, with why
// set, when it is not one.
std::optional<std::span<const uint32_t>> ReadSlots(const unsigned char* begin, const unsigned char* end,
                                                   uint32_t count, std::string* why);

}  // namespace vorlan::tokenizer::rankindex
