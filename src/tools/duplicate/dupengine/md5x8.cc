/*
 * Computes MD5 for eight or sixteen messages in parallel by keeping one message per 32-bit vector
 * element and running the same 64 steps on all of them. The same-length entry points hash full
 * blocks straight from the caller's memory, then have PadTail copy each message's end and its
 * padding into a local buffer and run the one or two blocks there. Only the first 10 digest bytes
 * of a lane are written. The processor check for a width has to come before its entry points,
 * which use AVX2 or AVX-512F instructions unconditionally.
 */
#include "tools/duplicate/dupengine/md5x8.h"

#include <immintrin.h>

#include <array>
#include <cstring>
#include <utility>

namespace vorlan::tools::duplicate::dupengine::internal {
namespace {

constexpr uint32_t kK[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
// The row is the round (i / 16) and the column i % 4: step 17 rotates left by 9.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// The message word that step i adds, in a different order each round: step 16 takes (5 * 16 + 1) %
// 16 = 1, step 33 takes (3 * 33 + 5) % 16 = 8.
constexpr int WordOf(int i) {
  return i < 16 ? i : i < 32 ? (5 * i + 1) % 16 : i < 48 ? (3 * i + 5) % 16 : (7 * i) % 16;
}

// Element i of the four vectors together is the MD5 state of lane i.
struct Lanes {
  __m256i a, b, c, d;
};

// One MD5 step in eight lanes. The values trade places at the end, so each step can be called with
// a, b, c, d in the same order.
template <int I>
__attribute__((target("avx2"), always_inline)) inline void Step(__m256i& a, __m256i& b, __m256i& c,
                                                                __m256i& d, const __m256i* m) {
  __m256i f;
  if constexpr (I < 16) {
    // A bitwise choice: c where b has a set bit, d elsewhere, since andnot inverts its first
    // operand.
    f = _mm256_or_si256(_mm256_and_si256(b, c), _mm256_andnot_si256(b, d));
  } else if constexpr (I < 32) {
    f = _mm256_or_si256(_mm256_and_si256(d, b), _mm256_andnot_si256(d, c));
  } else if constexpr (I < 48) {
    f = _mm256_xor_si256(_mm256_xor_si256(b, c), d);
  } else {
    // XOR with all ones stands in for NOT, which AVX2 lacks as an instruction.
    f = _mm256_xor_si256(c, _mm256_or_si256(b, _mm256_xor_si256(d, _mm256_set1_epi32(-1))));
  }
  constexpr int kS = kShift[I / 16][I % 4];
  __m256i x =
      _mm256_add_epi32(_mm256_add_epi32(a, f),
                       _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(kK[I])), m[WordOf(I)]));
  // AVX2 has no 32-bit rotate, so two shifts make one; kS lies between 4 and 23, which keeps both
  // counts in range.
  x = _mm256_or_si256(_mm256_slli_epi32(x, kS), _mm256_srli_epi32(x, 32 - kS));
  // x already contains the old a, and b is overwritten last because c takes its old value.
  a = d;
  d = c;
  c = b;
  b = _mm256_add_epi32(b, x);
}

// A comma fold runs left to right, which keeps the steps in order; each one works on the state the
// previous one left.
template <int... I>
__attribute__((target("avx2"), always_inline)) inline void AllSteps(
    std::integer_sequence<int, I...>, __m256i& a, __m256i& b, __m256i& c, __m256i& d,
    const __m256i* m) {
  (Step<I>(a, b, c, d, m), ...);
}

// One 64-byte block of each lane: lane i's block is at base + offsets[i].
__attribute__((target("avx2"))) void Block(const uint8_t* base, __m256i offsets, Lanes& s) {
  __m256i m[16];
  for (int j = 0; j < 16; j++) {
    // Scale 1 makes the offsets plain byte counts, so a lane may start at any alignment: at stride
    // 20, word 3 of lane 2 is read from base + 12 + 40.
    m[j] = _mm256_i32gather_epi32(reinterpret_cast<const int*>(base + 4 * j), offsets, 1);
  }
  __m256i a = s.a, b = s.b, c = s.c, d = s.d;
  // The 64 steps unrolled at compile time: functions, constants and
  // rotations are fixed per step.
  AllSteps(std::make_integer_sequence<int, 64>{}, a, b, c, d, m);
  // MD5 adds the state from before the block back in; the sum is the input state of the next
  // block.
  s.a = _mm256_add_epi32(s.a, a);
  s.b = _mm256_add_epi32(s.b, b);
  s.c = _mm256_add_epi32(s.c, c);
  s.d = _mm256_add_epi32(s.d, d);
}

__attribute__((target("avx2"))) Lanes Start() {
  return {_mm256_set1_epi32(0x67452301), _mm256_set1_epi32(static_cast<int>(0xefcdab89)),
          _mm256_set1_epi32(static_cast<int>(0x98badcfe)), _mm256_set1_epi32(0x10325476)};
}

// Turns the vectors back into one 10-byte record per lane: all of a and b, then the low two bytes
// of c. The steps need d, but the shortened digest ends before it.
__attribute__((target("avx2"))) void Finish(const Lanes& s, uint8_t* out) {
  alignas(32) uint32_t a[8], b[8], c[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(a), s.a);
  _mm256_store_si256(reinterpret_cast<__m256i*>(b), s.b);
  _mm256_store_si256(reinterpret_cast<__m256i*>(c), s.c);
  for (int i = 0; i < 8; i++) {
    std::memcpy(out + 10 * i, &a[i], 4);  // MD5 writes its words little-endian
    std::memcpy(out + 10 * i + 4, &b[i], 4);
    std::memcpy(out + 10 * i + 8, &c[i], 2);
  }
}

// Writes the padded tail of a message (its last len % 64 bytes) into 128
// bytes at tail; returns the number of tail blocks (1 or 2).
int PadTail(const uint8_t* msg, size_t len, uint8_t* tail) {
  const size_t rest = len % 64;
  // Padding takes at least 9 bytes, the 0x80 and the 8-byte bit length: a rest of 55 fills one
  // block exactly, 56 spills into a second.
  const int blocks = rest + 9 <= 64 ? 1 : 2;
  std::memcpy(tail, msg + (len - rest), rest);
  tail[rest] = 0x80;
  // With one block the second 64 bytes of tail stay unwritten, so a caller must hash no more
  // blocks than the returned count.
  std::memset(tail + rest + 1, 0, static_cast<size_t>(64 * blocks) - rest - 1);
  const uint64_t bits = static_cast<uint64_t>(len) * 8;
  std::memcpy(tail + 64 * blocks - 8, &bits, 8);  // little-endian, as x86 stores it
  return blocks;
}

}  // namespace

bool HaveMd5x8() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

__attribute__((target("avx2"))) void Md5x8SameLength(const uint8_t* base, size_t stride, size_t len,
                                                     uint8_t* out) {
  Lanes s = Start();
  // Gather offsets are signed 32-bit numbers, so 7 * stride must fit an int.
  const int st = static_cast<int>(stride);
  __m256i offsets = _mm256_setr_epi32(0, st, 2 * st, 3 * st, 4 * st, 5 * st, 6 * st, 7 * st);
  const size_t full = len / 64;
  for (size_t b = 0; b < full; b++) Block(base + 64 * b, offsets, s);
  alignas(32) uint8_t tails[8 * 128];
  int blocks = 1;
  // Equal lengths give each lane the same block count, so the value left by the last lane holds
  // for all of them.
  for (int i = 0; i < 8; i++)
    blocks = PadTail(base + static_cast<size_t>(i) * stride, len, tails + 128 * i);
  const __m256i tail_offsets = _mm256_setr_epi32(0, 128, 256, 384, 512, 640, 768, 896);
  for (int b = 0; b < blocks; b++) Block(tails + 64 * b, tail_offsets, s);
  Finish(s, out);
}

// Lengths may differ between lanes because each message, even an empty one, pads to a single
// block, so all lanes finish together.
__attribute__((target("avx2"))) void Md5x8Short(const uint8_t* const msgs[8], const size_t lens[8],
                                                uint8_t* out) {
  alignas(32) uint8_t blocks[8 * 128];
  for (int i = 0; i < 8; i++)
    PadTail(msgs[i], lens[i], blocks + 128 * i);  // one block each: lens <= 55
  Lanes s = Start();
  Block(blocks, _mm256_setr_epi32(0, 128, 256, 384, 512, 640, 768, 896), s);
  Finish(s, out);
}


// ---- sixteen lanes (AVX-512F) ----------------------------------------------

namespace {

struct Lanes16 {
  __m512i a, b, c, d;
};

template <int I>
__attribute__((target("avx512f"), always_inline)) inline void Step16(__m512i& a, __m512i& b, __m512i& c,
                                                                    __m512i& d, const __m512i* m) {
  __m512i f;
  if constexpr (I < 16) {
    // The immediate is a truth table indexed by 4b + 2c + d: 0xCA has bits 1, 3, 6 and 7 set,
    // which is d while b is 0 and c while b is 1.
    f = _mm512_ternarylogic_epi32(b, c, d, 0xCA);  // b ? c : d
  } else if constexpr (I < 32) {
    f = _mm512_ternarylogic_epi32(d, b, c, 0xCA);  // d ? b : c
  } else if constexpr (I < 48) {
    f = _mm512_ternarylogic_epi32(b, c, d, 0x96);  // b ^ c ^ d
  } else {
    f = _mm512_ternarylogic_epi32(b, c, d, 0x39);  // c ^ (b | ~d)
  }
  constexpr int kS = kShift[I / 16][I % 4];
  __m512i x = _mm512_add_epi32(_mm512_add_epi32(a, f),
                               _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(kK[I])), m[WordOf(I)]));
  x = _mm512_rol_epi32(x, kS);
  a = d;
  d = c;
  c = b;
  b = _mm512_add_epi32(b, x);
}

template <int... I>
__attribute__((target("avx512f"), always_inline)) inline void AllSteps16(std::integer_sequence<int, I...>,
                                                                        __m512i& a, __m512i& b, __m512i& c,
                                                                        __m512i& d, const __m512i* m) {
  (Step16<I>(a, b, c, d, m), ...);
}

__attribute__((target("avx512f"))) void Block16(const uint8_t* base, __m512i offsets, Lanes16& s) {
  __m512i m[16];
  for (int j = 0; j < 16; j++) m[j] = _mm512_i32gather_epi32(offsets, base + 4 * j, 1);
  __m512i a = s.a, b = s.b, c = s.c, d = s.d;
  AllSteps16(std::make_integer_sequence<int, 64>{}, a, b, c, d, m);
  s.a = _mm512_add_epi32(s.a, a);
  s.b = _mm512_add_epi32(s.b, b);
  s.c = _mm512_add_epi32(s.c, c);
  s.d = _mm512_add_epi32(s.d, d);
}

// Block16 for sixteen messages 20 bytes apart (consecutive frames): word j
// of lane i is dword 5i + j of the 91 dwords from base, so six plain loads
// and three two-register permutes per word replace the gathers.
struct Stride20Plan {
  // Dword numbers modulo 32, so one index vector serves all three register pairs; low and mid then
  // tell which pair holds a lane's word, and a lane in neither uses the third.
  __m512i idx[16];
  __mmask16 low[16], mid[16];
};

__attribute__((target("avx512f"))) Stride20Plan MakeStride20Plan() {
  Stride20Plan p;
  for (int j = 0; j < 16; j++) {
    alignas(64) int32_t idx[16];
    uint32_t low = 0, mid = 0;
    for (int i = 0; i < 16; i++) {
      // Lane 7, word 3 is dword 38: index 6 with the mid bit set, hence element 6 of the pair that
      // starts at dword 32.
      const int k = 5 * i + j;
      idx[i] = k & 31;
      if (k < 32) {
        low |= 1u << i;
      } else if (k < 64) {
        mid |= 1u << i;
      }
    }
    p.idx[j] = _mm512_load_si512(idx);
    p.low[j] = static_cast<__mmask16>(low);
    p.mid[j] = static_cast<__mmask16>(mid);
  }
  return p;
}

__attribute__((target("avx512f"))) void Block16Stride20(const uint8_t* base, Lanes16& s) {
  static const Stride20Plan plan = MakeStride20Plan();
  const __m512i r0 = _mm512_loadu_si512(base);
  const __m512i r1 = _mm512_loadu_si512(base + 64);
  const __m512i r2 = _mm512_loadu_si512(base + 128);
  const __m512i r3 = _mm512_loadu_si512(base + 192);
  const __m512i r4 = _mm512_loadu_si512(base + 256);
  // Lane 15's block ends at byte 300 + 64 = 364, so only 11 dwords remain; the mask keeps the load
  // from touching memory beyond them.
  const __m512i r5 = _mm512_maskz_loadu_epi32(static_cast<__mmask16>(0x07ff), base + 320);  // dwords 80..90
  __m512i m[16];
  for (int j = 0; j < 16; j++) {
    const __m512i a = _mm512_permutex2var_epi32(r0, plan.idx[j], r1);
    const __m512i b = _mm512_permutex2var_epi32(r2, plan.idx[j], r3);
    const __m512i c = _mm512_permutex2var_epi32(r4, plan.idx[j], r5);
    // A set mask bit picks the last operand: the inner blend takes b over c for mid lanes, the
    // outer one a for low lanes.
    m[j] = _mm512_mask_blend_epi32(plan.low[j], _mm512_mask_blend_epi32(plan.mid[j], c, b), a);
  }
  __m512i a = s.a, b = s.b, c = s.c, d = s.d;
  AllSteps16(std::make_integer_sequence<int, 64>{}, a, b, c, d, m);
  s.a = _mm512_add_epi32(s.a, a);
  s.b = _mm512_add_epi32(s.b, b);
  s.c = _mm512_add_epi32(s.c, c);
  s.d = _mm512_add_epi32(s.d, d);
}

}  // namespace

bool HaveMd5x16() {
  static const bool have = __builtin_cpu_supports("avx512f");
  return have;
}

__attribute__((target("avx512f"))) void Md5x16SameLength(const uint8_t* base, size_t stride, size_t len,
                                                         uint8_t* out) {
  Lanes16 s{_mm512_set1_epi32(0x67452301), _mm512_set1_epi32(static_cast<int>(0xefcdab89)),
            _mm512_set1_epi32(static_cast<int>(0x98badcfe)), _mm512_set1_epi32(0x10325476)};
  alignas(64) int32_t offs[16];
  for (int i = 0; i < 16; i++) offs[i] = i * static_cast<int32_t>(stride);
  const __m512i offsets = _mm512_load_si512(offs);
  const size_t full = len / 64;
  // The permute plan is built for 20-byte spacing alone; other strides need the gathers.
  if (stride == 20) {
    for (size_t b = 0; b < full; b++) Block16Stride20(base + 64 * b, s);
  } else {
    for (size_t b = 0; b < full; b++) Block16(base + 64 * b, offsets, s);
  }
  alignas(64) uint8_t tails[16 * 128];
  int blocks = 1;
  for (int i = 0; i < 16; i++) blocks = PadTail(base + static_cast<size_t>(i) * stride, len, tails + 128 * i);
  // The message offsets are already in a register, so the array can be reused for the tails, which
  // lie 128 bytes apart and therefore go through Block16.
  for (int i = 0; i < 16; i++) offs[i] = i * 128;
  const __m512i tail_offsets = _mm512_load_si512(offs);
  for (int b = 0; b < blocks; b++) Block16(tails + 64 * b, tail_offsets, s);
  alignas(64) uint32_t a[16], b[16], c[16];
  _mm512_store_si512(a, s.a);
  _mm512_store_si512(b, s.b);
  _mm512_store_si512(c, s.c);
  for (int i = 0; i < 16; i++) {
    std::memcpy(out + 10 * i, &a[i], 4);
    std::memcpy(out + 10 * i + 4, &b[i], 4);
    std::memcpy(out + 10 * i + 8, &c[i], 2);
  }
}

}  // namespace vorlan::tools::duplicate::dupengine::internal
