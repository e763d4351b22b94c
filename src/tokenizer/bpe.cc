/*
 * Turns text into token ranks by byte pair encoding, or only counts them. Run repairs invalid
 * UTF-8, cuts the text into pieces with the encoding's split pattern and hands each piece to
 * EncodePiece or CountPiece. A piece that is a token by itself is done at once; others start as
 * single bytes and have their lowest-ranked neighbours joined until no joined pair is a token.
 * Ranks are found through a hash table linked into the program beside the token bytes.
 * LoadBuiltinEncoding builds an encoding on its first request and shares it from then on, and the
 * working buffers belong to the thread, not to the encoding.
 */
#include "tokenizer/bpe.h"

// Must be defined before pcre2.h is included: it makes the plain pcre2_ names stand for the 8-bit
// functions, which take UTF-8.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <queue>

#include "tokenizer/rankindex/rankindex.h"

extern "C" {
// Start and end symbols of data linked into the program. The size of a table is the distance
// between its two symbols, and C linkage keeps the names unmangled so that they match the data.
extern const unsigned char vorlan_rank_o200k_base[];
extern const unsigned char vorlan_rank_o200k_base_end[];
extern const unsigned char vorlan_rank_p50k_base[];
extern const unsigned char vorlan_rank_p50k_base_end[];
extern const unsigned char vorlan_slots_o200k_base[];
extern const unsigned char vorlan_slots_o200k_base_end[];
extern const unsigned char vorlan_slots_p50k_base[];
extern const unsigned char vorlan_slots_p50k_base_end[];
}

namespace vorlan::tokenizer {
namespace {

// The largest value serves as "no token", so a plain less-than search for the lowest rank passes
// over it.
constexpr uint32_t kNoRank = std::numeric_limits<uint32_t>::max();
// Pieces longer than this merge through a heap; shorter ones rescan, which is
// faster while the piece fits in a few cache lines.
constexpr std::size_t kHeapThreshold = 128;

// Both encodings' split patterns use \s and \S as the Unicode White_Space
// property. PCRE2's \s leaves out U+0085, so spell the property out.
constexpr std::string_view kSpaceClassBody = "\\t-\\r\\x{85}\\p{Z}";

// Copies the pattern and replaces its white space escapes, following whether the position is
// inside a bracketed class. Outside one, \s becomes a class of its own; inside, only the body is
// inserted, so [^\s\p{L}] stays a single class.
std::string RewriteWhiteSpaceClasses(std::string_view pat) {
  std::string out;
  out.reserve(pat.size() + 64);
  bool in_class = false;
  for (std::size_t i = 0; i < pat.size(); ++i) {
    const char c = pat[i];
    // An escape is consumed as a pair. An escaped bracket therefore does not open or close a
    // class, and the s after an escaped backslash remains an ordinary letter. A lone backslash at
    // the end falls through and is copied.
    if (c == '\\' && i + 1 < pat.size()) {
      const char e = pat[i + 1];
      ++i;
      if (e == 's') {
        if (in_class) {
          out += kSpaceClassBody;
        } else {
          out += '[';
          out += kSpaceClassBody;
          out += ']';
        }
        continue;
      }
      // Inside a class \S is copied unchanged, since a negated set cannot be spliced into another
      // class as a list of members.
      if (e == 'S' && !in_class) {
        out += "[^";
        out += kSpaceClassBody;
        out += ']';
        continue;
      }
      out += '\\';
      out += e;
      continue;
    }
    // A further opening bracket inside a class does not start a new one.
    if (c == '[' && !in_class) {
      in_class = true;
      out += c;
      // A ']' or '^]' right after the opening bracket is literal.
      if (i + 1 < pat.size() && pat[i + 1] == '^') out += pat[++i];
      if (i + 1 < pat.size() && pat[i + 1] == ']') out += pat[++i];
      continue;
    }
    if (c == ']' && in_class) in_class = false;
    out += c;
  }
  return out;
}

// Per-thread PCRE2 scratch: any compiled pattern can use it, since we only
// read the whole match.
struct MatchScratch {
  pcre2_match_data* md = nullptr;
  pcre2_match_context* mctx = nullptr;
  pcre2_jit_stack* stack = nullptr;
  MatchScratch() {
    // One offset pair is enough for the whole match. If a pattern has groups, PCRE2 then returns 0
    // instead of a positive count, which is why Run treats only negative codes as the end.
    md = pcre2_match_data_create(1, nullptr);
    mctx = pcre2_match_context_create(nullptr);
    // The stack starts at 64 KiB and may grow to 16 MiB for long matches. If it cannot be created,
    // compiled patterns run on PCRE2's small default stack.
    stack = pcre2_jit_stack_create(64 * 1024, 16 * 1024 * 1024, nullptr);
    if (stack) pcre2_jit_stack_assign(mctx, nullptr, stack);
  }
  ~MatchScratch() {
    if (stack) pcre2_jit_stack_free(stack);
    pcre2_match_context_free(mctx);
    pcre2_match_data_free(md);
  }
};

// Created on a thread's first use and freed when the thread ends, so matching needs no lock.
MatchScratch& Scratch() {
  thread_local MatchScratch scratch;
  return scratch;
}

// Unchanged once FromBlob has returned it. Encode and Count write only to locals and thread-local
// buffers, so several threads can use one instance together.
class BpeEncoding final : public Encoding {
 public:
  // A half-open byte range that is not owned. The encoding keeps pointers into it, so the data
  // must outlive the encoding.
  struct Blob {
    const unsigned char *begin, *end;
  };
  // The encoding of a packed rank table and the slot table built for it.
  static base::Result<std::shared_ptr<const BpeEncoding>> FromBlob(std::string name, Blob ranks, Blob slots);
  // code_ is still null when FromBlob gives up before the pattern is compiled.
  ~BpeEncoding() override {
    if (code_) pcre2_code_free(code_);
  }

  std::string_view Name() const override { return name_; }

  std::vector<uint32_t> Encode(std::string_view text) const override {
    std::vector<uint32_t> out;
    // A guess of one token for three bytes, to limit regrowth; the result does not depend on it.
    out.reserve(text.size() / 3 + 1);
    Run(text, [&](const char* p, std::size_t n) { EncodePiece(p, n, out); });
    return out;
  }

  // Goes through the same pieces and merges as Encode without looking up the final tokens, so the
  // result must equal the size of Encode's list.
  std::size_t Count(std::string_view text) const override {
    std::size_t total = 0;
    Run(text, [&](const char* p, std::size_t n) { total += CountPiece(p, n); });
    return total;
  }

 private:
  BpeEncoding() = default;

  // A length is the gap between neighbouring offsets, so the table needs one entry more than there
  // are ranks, and r must be a real rank, never kNoRank.
  uint32_t TokenLen(uint32_t r) const { return offsets_[r + 1] - offsets_[r]; }
  const char* TokenBytes(uint32_t r) const { return bytes_ + offsets_[r]; }

  // Needs at least one byte. Single bytes are read straight from a table, without hashing.
  uint32_t Find(const char* p, std::size_t n) const {
    if (n == 1) return byte_rank_[static_cast<unsigned char>(*p)];
    return FindInSlots(p, n);
  }

  // Walks from the hashed position to the next slot until it meets the token or an empty slot. The
  // table must therefore contain an empty slot, or a search for an absent token would not end.
  uint32_t FindInSlots(const char* p, std::size_t n) const {
    const uint64_t h = rankindex::Hash(p, n);
    const uint32_t tag = rankindex::Tag(h, rank_mask_);
    // The mask wraps the index to the start, which works because the slot count is a power of two:
    // with 8 slots the mask is 7, and slot 7 is followed by slot 0.
    for (uint64_t i = h & mask_;; i = (i + 1) & mask_) {
      const uint32_t slot = slots_[i];
      if (slot == kEmptySlot) return kNoRank;
      const uint32_t r = slot & rank_mask_;
      // The tag in the upper bits rejects most other tokens without touching their bytes. The
      // length is compared before memcmp, so the comparison stays within the stored token.
      if ((slot & ~rank_mask_) == tag && TokenLen(r) == n && std::memcmp(TokenBytes(r), p, n) == 0) {
        return r;
      }
    }
  }

  template <typename Fn>
  void Run(std::string_view text, Fn&& piece) const {
    if (text.empty()) return;
    // Declared outside the branch because text may point into it for the rest of the function.
    std::string repaired;
    // Both match calls below skip PCRE2's own UTF-8 check, and its behaviour on invalid input is
    // undefined, so the text has to be valid from here on.
    if (!IsValidUTF8(text)) {
      repaired = RepairUTF8(text);
      text = repaired;
    }
    auto& sc = Scratch();
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    const std::size_t n = text.size();
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(sc.md);
    std::size_t pos = 0;
    while (pos < n) {
      int rc;
      if (jit_) {
        rc = pcre2_jit_match(code_, subject, n, pos, 0, sc.md, sc.mctx);
      } else {
        rc = pcre2_match(code_, subject, n, pos, PCRE2_NO_UTF_CHECK, sc.md, sc.mctx);
      }
      // No match and a match error are treated alike: the loop ends and the bytes from pos on give
      // no piece.
      if (rc < 0) break;
      const std::size_t s = ov[0], e = ov[1];
      if (e <= s) {
        // Neither pattern matches empty text; step over a code point if one ever does.
        pos = s + 1;
        while (pos < n && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
        continue;
      }
      piece(text.data() + s, e - s);
      pos = e;
    }
  }

  // The merge boundaries of a piece that is not itself a token: positions
  // where one token ends and the next begins, first 0 and last n.
  void MergeSmall(const char* p, std::size_t n,
                  std::vector<std::pair<uint32_t, uint32_t>>& parts) const {
    // An entry holds a token's start and the rank of that token joined with the next one. The
    // piece has at least two bytes, because a single byte is always a token.
    parts.clear();
    for (std::size_t i = 0; i + 1 < n; ++i) parts.emplace_back(i, Find(p + i, 2));
    parts.emplace_back(n - 1, kNoRank);
    // The last token has no neighbour to join, and the end position is not a token, so both carry
    // kNoRank. Three bytes give the starts 0, 1, 2 and 3.
    parts.emplace_back(n, kNoRank);
    auto rank_at = [&](std::size_t i) -> uint32_t {
      // The reach of three entries assumes that the entry after the merge point is still in the
      // list. Token i and its neighbour, one of which has just grown, then end at entry i + 3.
      if (i + 3 >= parts.size()) return kNoRank;
      return Find(p + parts[i].first, parts[i + 3].first - parts[i].first);
    };
    for (;;) {
      uint32_t best = kNoRank;
      std::size_t at = 0;
      for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        // Strictly less keeps the leftmost of equal ranks.
        if (parts[i].second < best) {
          best = parts[i].second;
          at = i;
        }
      }
      if (best == kNoRank) break;
      // Both ranks are computed before the erase, since rank_at counts on the old positions. For
      // "abc", where "ab" ranks below "bc" and "abc" is no token, joining at 0 leaves the
      // boundaries 0, 2 and 3.
      if (at > 0) parts[at - 1].second = rank_at(at - 1);
      parts[at].second = rank_at(at);
      parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(at) + 1);
    }
  }

  // A list node stored in an array at the index of its first byte. Joining absorbs the right node
  // into the left one, so node 0 stays alive and is where a walk over the result begins.
  struct HeapNode {
    uint32_t start;
    int32_t prev, next;
    uint32_t rank;  // of this node joined with the next
    bool alive;
  };

  // Lowest rank first, leftmost among equals, as the rescanning merge picks;
  // stale heap entries are recognised by their rank, since a rank names one
  // byte string.
  void MergeLarge(const char* p, std::size_t n, std::vector<HeapNode>& nodes) const {
    nodes.assign(n, HeapNode{});
    for (std::size_t i = 0; i < n; ++i) {
      nodes[i] = HeapNode{static_cast<uint32_t>(i), static_cast<int32_t>(i) - 1,
                          i + 1 < n ? static_cast<int32_t>(i + 1) : -1, kNoRank, true};
    }
    auto end_of = [&](int32_t i) -> std::size_t {
      const int32_t nx = nodes[i].next;
      return nx < 0 ? n : nodes[nx].start;
    };
    // The rank of the bytes from this node's start to the end of its neighbour, read from the
    // current links. It is therefore called after the links have been changed.
    auto pair_rank = [&](int32_t i) -> uint32_t {
      const int32_t nx = nodes[i].next;
      if (nx < 0) return kNoRank;
      return Find(p + nodes[i].start, end_of(nx) - nodes[i].start);
    };
    std::vector<uint64_t> heap_storage;
    heap_storage.reserve(n);
    std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<>> heap(
        std::greater<>(), std::move(heap_storage));
    for (std::size_t i = 0; i + 1 < n; ++i) {
      nodes[i].rank = Find(p + i, 2);
      // The rank fills the upper 32 bits and the start the lower ones, so the smallest key is the
      // lowest rank and then the leftmost position. Rank 5 at start 7 gives 21474836487.
      if (nodes[i].rank != kNoRank) heap.push((uint64_t{nodes[i].rank} << 32) | i);
    }
    while (!heap.empty()) {
      const uint64_t top = heap.top();
      heap.pop();
      const auto i = static_cast<int32_t>(top & 0xffffffffu);
      const auto r = static_cast<uint32_t>(top >> 32);
      HeapNode& node = nodes[i];
      // Entries are not removed from the heap when a merge outdates them; they are dropped here. A
      // rank that matches is never kNoRank, so the node still has a neighbour and j below is a
      // valid index.
      if (!node.alive || node.rank != r) continue;
      const int32_t j = node.next;
      nodes[j].alive = false;
      node.next = nodes[j].next;
      if (node.next >= 0) nodes[node.next].prev = i;
      node.rank = pair_rank(i);
      if (node.rank != kNoRank) heap.push((uint64_t{node.rank} << 32) | static_cast<uint32_t>(i));
      if (node.prev >= 0) {
        HeapNode& prev = nodes[node.prev];
        // The left neighbour's pair now ends further right, so its old rank no longer holds, and
        // its older heap entry becomes stale.
        prev.rank = pair_rank(node.prev);
        if (prev.rank != kNoRank)
          heap.push((uint64_t{prev.rank} << 32) | static_cast<uint32_t>(node.prev));
      }
    }
  }

  void EncodePiece(const char* p, std::size_t n, std::vector<uint32_t>& out) const {
    const uint32_t whole = Find(p, n);
    if (whole != kNoRank) {
      out.push_back(whole);
      return;
    }
    if (n < kHeapThreshold) {
      // Kept between calls so that its memory is reused; MergeSmall clears it first.
      thread_local std::vector<std::pair<uint32_t, uint32_t>> parts;
      MergeSmall(p, n, parts);
      for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        // This lookup always succeeds, because a remaining part is either a single byte or the
        // outcome of a join that had a rank.
        out.push_back(Find(p + parts[i].first, parts[i + 1].first - parts[i].first));
      }
      return;
    }
    thread_local std::vector<HeapNode> nodes;
    MergeLarge(p, n, nodes);
    for (int32_t i = 0; i >= 0; i = nodes[i].next) {
      const std::size_t end = nodes[i].next < 0 ? n : nodes[nodes[i].next].start;
      out.push_back(Find(p + nodes[i].start, end - nodes[i].start));
    }
  }

  std::size_t CountPiece(const char* p, std::size_t n) const {
    if (Find(p, n) != kNoRank) return 1;
    if (n < kHeapThreshold) {
      thread_local std::vector<std::pair<uint32_t, uint32_t>> parts;
      MergeSmall(p, n, parts);
      // There is one boundary more than there are tokens: 0, 2 and 3 mean two tokens.
      return parts.size() - 1;
    }
    thread_local std::vector<HeapNode> nodes;
    MergeLarge(p, n, nodes);
    std::size_t count = 0;
    for (int32_t i = 0; i >= 0; i = nodes[i].next) ++count;
    return count;
  }

  static constexpr uint32_t kEmptySlot = rankindex::kEmptySlot;

  std::string name_;
  const uint32_t* offsets_ = nullptr;  // rank count + 1 entries, into bytes_
  const char* bytes_ = nullptr;
  uint32_t count_ = 0;
  const uint32_t* slots_ = nullptr;  // hash tag | rank; open addressing, built with the library
  // The number of slots less one.
  uint64_t mask_ = 0;
  uint32_t rank_mask_ = 0;  // the low bits of a slot that hold its rank
  // The rank of each single byte, filled by FromBlob, which refuses a table where one is missing.
  uint32_t byte_rank_[256];
  pcre2_code* code_ = nullptr;
  // Tells Run which match function to call.
  bool jit_ = false;
};

// Checks both tables before it builds anything, then fills the byte ranks and compiles the split
// pattern. A failure at any step returns an error and no encoding.
base::Result<std::shared_ptr<const BpeEncoding>> BpeEncoding::FromBlob(std::string name, Blob ranks_blob,
                                                                       Blob slots_blob) {
  std::string why;
  const auto ranks = rankindex::ParseRanks(ranks_blob.begin, ranks_blob.end, &why);
  if (!ranks) return base::Fail("rank table {}: {}", name, why);
  const uint32_t rank_mask = rankindex::RankMask(ranks->count);
  if (rank_mask == 0) return base::Fail("rank table {}: {} ranks is too many", name, ranks->count);
  const auto slots = rankindex::ReadSlots(slots_blob.begin, slots_blob.end, ranks->count, &why);
  if (!slots) return base::Fail("rank table {}: {}", name, why);

  // The constructor is private, so make_shared could not call it.
  std::shared_ptr<BpeEncoding> enc(new BpeEncoding);
  enc->name_ = std::move(name);
  enc->count_ = ranks->count;
  enc->offsets_ = ranks->offsets;
  enc->bytes_ = ranks->bytes;
  enc->rank_mask_ = rank_mask;
  enc->slots_ = slots->data();
  enc->mask_ = slots->size() - 1;
  for (uint32_t b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    // Goes to the slots directly, since Find would read the very entry that is being filled.
    enc->byte_rank_[b] = enc->FindInSlots(&c, 1);
    // Merging starts from single bytes, so without a token for each of them some text would have
    // no encoding.
    if (enc->byte_rank_[b] == kNoRank) return base::Fail("rank table {}: byte {} has no token", enc->name_, b);
  }

  const std::string pattern = RewriteWhiteSpaceClasses(
      ranks->pattern);
  int err = 0;
  PCRE2_SIZE err_off = 0;
  enc->code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                             PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK, &err, &err_off, nullptr);
  if (!enc->code_) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(err, msg, sizeof msg);
    return base::Fail("split pattern of {}: {} at {}", enc->name_,
                      reinterpret_cast<const char*>(msg), err_off);
  }
  // Failing to compile to machine code is no error: jit_ stays false and Run uses the interpreting
  // matcher.
  enc->jit_ = pcre2_jit_compile(enc->code_, PCRE2_JIT_COMPLETE) == 0;
  return std::shared_ptr<const BpeEncoding>(std::move(enc));
}

}  // namespace

// Returns the same shared encoding on later calls for a name. A failed load is remembered as well,
// so it gives its error again without a second try.
base::Result<std::shared_ptr<const Encoding>> LoadBuiltinEncoding(std::string_view name) {
  struct Slot {
    std::once_flag once;
    std::shared_ptr<const Encoding> enc;
    std::optional<base::Error> err;
  };
  static Slot o200k, p50k;
  Slot* slot;
  BpeEncoding::Blob ranks, slots;
  if (name == "o200k_base") {
    slot = &o200k;
    ranks = {vorlan_rank_o200k_base, vorlan_rank_o200k_base_end};
    slots = {vorlan_slots_o200k_base, vorlan_slots_o200k_base_end};
  } else if (name == "p50k_base") {
    slot = &p50k;
    ranks = {vorlan_rank_p50k_base, vorlan_rank_p50k_base_end};
    slots = {vorlan_slots_p50k_base, vorlan_slots_p50k_base_end};
  } else {
    return base::Fail("unknown encoding {}", name);
  }
  // Threads that arrive during the first load wait for it. The outcome is stored in the slot,
  // error included, and the code after this reads it without a lock.
  std::call_once(slot->once, [&] {
    auto loaded = BpeEncoding::FromBlob(std::string(name), ranks, slots);
    if (loaded) {
      slot->enc = std::move(*loaded);
    } else {
      slot->err = loaded.error();
    }
  });
  if (slot->err) return base::Fail(*slot->err);
  return slot->enc;
}

}  // namespace vorlan::tokenizer
