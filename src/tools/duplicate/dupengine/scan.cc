/*
 * Turns token windows into rolling-hash frames, remembers where each frame was first seen, and
 * reports a file's repeats. ScanKeys::Frames makes the frames; ScanLane::Add looks them up on the
 * calling thread or queues the file for the shard threads. Each shard owns one FirstSeen table and
 * the keys that fall to it by key1 % shards, and visits files in the order they were added, so the
 * first sighting doesn't depend on thread timing. The last shard to finish a file passes its
 * results to scanClones and done_. Finish closes the queue and waits for the shards, so it belongs
 * after the last Add.
 */
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>

#include "tools/duplicate/dupengine/internal.h"

namespace vorlan::tools::duplicate::dupengine {
namespace {

constexpr uint64_t kP = (uint64_t{1} << 61) - 1;

// 2^61 is 1 modulo kP, so the high bits are simply added to the low ones. For any 64-bit x the sum
// is at most kP + 7, and one subtraction is enough; kP itself becomes 0.
uint64_t reduce(uint64_t x) {
  x = (x & kP) + (x >> 61);
  return x >= kP ? x - kP : x;
}

// a * b mod 2^61 - 1, both below the modulus.
uint64_t mulMod(uint64_t a, uint64_t b) {
  // The product stays below 2^122, so both halves are below 2^61 and their sum fits 64 bits.
  const unsigned __int128 x = static_cast<unsigned __int128>(a) * b;
  const uint64_t lo = static_cast<uint64_t>(x) & kP;
  const uint64_t hi = static_cast<uint64_t>(x >> 61);
  return reduce(lo + hi);
}

uint64_t powMod(uint64_t b, uint64_t e) {
  uint64_t r = 1;
  for (; e != 0; e >>= 1, b = mulMod(b, b)) {
    if (e & 1) r = mulMod(r, b);
  }
  return r;
}

// (h - out * pw) * b + in, mod 2^61 - 1.
uint64_t roll(uint64_t h, uint64_t out, uint64_t pw, uint64_t b, uint64_t in) {
  const uint64_t drop = mulMod(out, pw);
  // Adding kP first keeps the unsigned subtraction from wrapping when drop is larger than h.
  h = h >= drop ? h - drop : h + kP - drop;
  return reduce(mulMod(h, b) + in);
}

// A base in [2^32, 2^61 - 2^32): far from the small values a short hash
// could be weak at.
uint64_t drawBase(std::mt19937_64& rng) {
  std::uniform_int_distribution<uint64_t> d(uint64_t{1} << 32, kP - (uint64_t{1} << 32));
  return d(rng);
}

// The home of a slot's second key in a table of size slots (any size, not
// only powers of two), so that growing moves slots without reading entries.
size_t home(uint32_t key2, size_t size) {
  // Scales key2 from 32 bits to the range 0 to size - 1: with 1536 slots, key2 = 2^31 lands on
  // 768.
  return static_cast<size_t>((uint64_t{key2} * size) >> 32);
}

// The high half is the entry number plus one, so a slot of 0 means empty even for entry 0 with a
// zero key2.
uint32_t slotEntry(uint64_t slot) { return static_cast<uint32_t>(slot >> 32); }
uint32_t slotKey2(uint64_t slot) { return static_cast<uint32_t>(slot); }

}  // namespace

// The bases are random, so keys can be compared only between frames made by the same ScanKeys or
// by ones with equal bases.
ScanKeys::ScanKeys() {
  std::random_device device;
  std::mt19937_64 rng((static_cast<uint64_t>(device()) << 32) ^ device());
  b1_ = drawBase(rng);
  b2_ = drawBase(rng);
}

ScanKeys::ScanKeys(uint64_t seed) {
  std::mt19937_64 rng(seed);
  b1_ = drawBase(rng);
  b2_ = drawBase(rng);
}

std::vector<ScanFrame> ScanKeys::Frames(const std::vector<Token>& tokens, int window) const {
  const size_t w = static_cast<size_t>(std::max(window, 1));
  const size_t n = tokens.size();
  std::vector<ScanFrame> out;
  if (n < w) return out;
  // Each token's two hash values, seeded by its hash letter so that tokens
  // hash alike exactly when TokenHash makes them alike.
  std::vector<std::pair<uint64_t, uint64_t>> th(n);
  for (size_t k = 0; k < n; k++) {
    const Token& t = tokens[k];
    const XXH128_hash_t h = XXH3_128bits_withSeed(t.Value.data(), t.Value.size(),
                                                  static_cast<uint64_t>(hashLetter(t.Type)));
    th[k] = {reduce(h.low64), reduce(h.high64)};
  }
  // The oldest token of a window carries the factor b^(w - 1), which roll needs to remove it; a
  // window of 1 gives 1.
  const uint64_t pw1 = powMod(b1_, w - 1), pw2 = powMod(b2_, w - 1);
  uint64_t h1 = 0, h2 = 0;
  for (size_t k = 0; k < w; k++) {
    h1 = reduce(mulMod(h1, b1_) + th[k].first);
    h2 = reduce(mulMod(h2, b2_) + th[k].second);
  }
  out.resize(n - w + 1);
  // Ten tokens and a window of 4 give 7 frames; the break comes before the roll, so th[pos + w]
  // stays in range.
  for (size_t pos = 0;; pos++) {
    out[pos] = ScanFrame{h1, static_cast<uint32_t>(h2), tokens[pos].Line, tokens[pos + w - 1].Line};
    if (pos + w == n) break;
    h1 = roll(h1, th[pos].first, pw1, b1_, th[pos + w].first);
    h2 = roll(h2, th[pos].second, pw2, b2_, th[pos + w].second);
  }
  return out;
}

// Returns the earlier place of an equal frame and leaves it unchanged, or stores this one and
// returns nullopt.
std::optional<FirstSeen::Frame> FirstSeen::FindOrAdd(const ScanFrame& f, SourceId source) {
  // Grow by half at a load of 0.7 (by half, not double: the tables of a
  // large folder's scan take tens of megabytes), moving the slots only: a
  // slot carries the second key, which places it, and a probe reads an
  // entry only when that matches.
  if ((static_cast<size_t>(entries_) + 1) * 10 > slots_.size() * 7) {
    // An empty table also gets here, so the probe below has slots. With 1024 slots the 717th entry
    // triggers growth to 1536; the free slots that remain are what ends a probe.
    std::vector<uint64_t> grown(slots_.empty() ? 1024 : slots_.size() + slots_.size() / 2, 0);
    const size_t size = grown.size();
    for (const uint64_t s : slots_) {
      if (s == 0) continue;
      size_t i = home(slotKey2(s), size);
      while (grown[i] != 0) i = i + 1 == size ? 0 : i + 1;
      grown[i] = s;
    }
    slots_ = std::move(grown);
  }
  const size_t size = slots_.size();
  size_t i = home(f.key2, size);
  for (;; i = i + 1 == size ? 0 : i + 1) {
    const uint64_t s = slots_[i];
    if (s == 0) break;
    if (slotKey2(s) != f.key2) continue;
    const Entry& e = entryAt(slotEntry(s) - 1);
    if (e.Key1() == f.key1) return e.frame;
  }
  const uint32_t n = entries_++;
  if ((n >> kChunkBits) >= chunks_.size()) chunks_.emplace_back(new Entry[size_t{1} << kChunkBits]);
  Entry& e = entryAt(n);
  std::memcpy(e.key1, &f.key1, sizeof e.key1);
  e.frame = Frame{source, f.startLine, f.endLine};
  // i is the empty slot where the probe stopped, valid only because growing came first.
  slots_[i] = static_cast<uint64_t>(n + 1) << 32 | f.key2;
  return std::nullopt;
}

void FirstSeen::PrefetchSlot(const ScanFrame& f) const {
  if (!slots_.empty()) __builtin_prefetch(&slots_[home(f.key2, slots_.size())]);
}

void FirstSeen::PrefetchEntry(const ScanFrame& f) const {
  if (slots_.empty()) return;
  // This reads the slot itself, so it pays off some frames after PrefetchSlot; it checks the home
  // slot only and is just a hint.
  const uint64_t s = slots_[home(f.key2, slots_.size())];
  if (s != 0 && slotKey2(s) == f.key2) __builtin_prefetch(&entryAt(slotEntry(s) - 1));
}

struct ScanLane::Work {
  size_t file;
  SourceId source;
  std::vector<ScanFrame> frames;
  // Parallel to frames. Shards write different elements, so no lock is needed.
  std::vector<FirstSeen::Frame> found;
  std::atomic<size_t> left;  // shards yet to look this file up
};

ScanLane::ScanLane(size_t shards, std::string format, int min_lines, Done done)
    : format_(std::move(format)), min_lines_(min_lines), done_(std::move(done)) {
  // With zero shards there is still one table, which Add uses on the caller's thread.
  seen_.resize(std::max<size_t>(shards, 1));
  cursor_.assign(shards, 0);
  threads_.reserve(shards);
  // Threads start last because run reads seen_ and cursor_ at once.
  for (size_t s = 0; s < shards; s++) threads_.emplace_back([this, s] { run(s); });
}

ScanLane::~ScanLane() { Finish(); }

void ScanLane::Add(size_t file, std::vector<ScanFrame> frames, SourceId source) {
  if (threads_.empty()) {
    std::vector<FirstSeen::Frame> found(frames.size());
    for (size_t i = 0; i < frames.size(); i++) {
      if (i + 16 < frames.size()) seen_[0].PrefetchSlot(frames[i + 16]);
      if (i + 8 < frames.size()) seen_[0].PrefetchEntry(frames[i + 8]);
      if (std::optional<FirstSeen::Frame> g = seen_[0].FindOrAdd(frames[i], source)) found[i] = *g;
    }
    done_(file, scanClones(frames, source, found, format_, min_lines_));
    return;
  }
  constexpr size_t kRoom = 64;
  auto w = std::make_unique<Work>();
  w->file = file;
  w->source = source;
  w->found.resize(frames.size());
  w->frames = std::move(frames);
  w->left.store(seen_.size());
  std::unique_lock lock(mu_);
  // added_ - front_ is the queue's length; Add blocks at 64 files to bound memory.
  room_.wait(lock, [&] { return added_ - front_ < kRoom; });
  queue_.push_back(std::move(w));
  added_++;
  more_.notify_all();
}

void ScanLane::Finish() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  more_.notify_all();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void ScanLane::run(size_t shard) {
  const size_t shards = seen_.size();
  FirstSeen& seen = seen_[shard];
  for (size_t pos = 0;; pos++) {
    Work* w;
    {
      std::unique_lock lock(mu_);
      more_.wait(lock, [&] { return pos < added_ || closed_; });
      // Closing alone doesn't stop a shard: it first works through the files already queued.
      if (pos >= added_) return;
      w = queue_[pos - front_].get();  // stays until this shard moves past it
    }
    constexpr size_t kSlotAhead = 16, kEntryAhead = 8;
    const std::vector<ScanFrame>& frames = w->frames;
    const size_t n = frames.size();
    for (size_t i = 0; i < n; i++) {
      if (i + kSlotAhead < n && frames[i + kSlotAhead].key1 % shards == shard)
        seen.PrefetchSlot(frames[i + kSlotAhead]);
      if (i + kEntryAhead < n && frames[i + kEntryAhead].key1 % shards == shard)
        seen.PrefetchEntry(frames[i + kEntryAhead]);
      if (frames[i].key1 % shards != shard) continue;
      if (std::optional<FirstSeen::Frame> g = seen.FindOrAdd(frames[i], w->source))
        w->found[i] = *g;
    }
    // acq_rel lets the last shard see what the others wrote to found. Calls to done_ never overlap
    // and follow the order of Add, since the shard making one must return from it before it can
    // count down the next file.
    if (w->left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      done_(w->file, scanClones(frames, w->source, w->found, format_, min_lines_));
    }
    std::lock_guard lock(mu_);
    cursor_[shard] = pos + 1;
    // A file is freed once the slowest shard has passed it: cursors 5, 3 and 4 with front_ at 2
    // release one file.
    const size_t passed = *std::min_element(cursor_.begin(), cursor_.end());
    if (passed > front_) {
      while (front_ < passed) {
        queue_.pop_front();
        front_++;
      }
      room_.notify_all();
    }
  }
}

}  // namespace vorlan::tools::duplicate::dupengine
