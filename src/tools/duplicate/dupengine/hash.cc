/*
 * Turns source text into the fixed-size ids by which duplicate code is found. Text is tokenized
 * and filtered, each remaining token is hashed to 20 hex digits, and a window sliding over the
 * joined digits yields one frame id per position, the first 10 bytes of an MD5. PrepareTokensMap
 * runs this chain, and Next then hands out the frames in order. Digest contexts and the token memo
 * belong to one thread and need no lock, while interned source names are shared by the process
 * under a shared mutex.
 */
#include <openssl/evp.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tools/duplicate/dupengine/dupengine.h"
#include "base/hex.h"
#include "tools/duplicate/dupengine/internal.h"
#include "tools/duplicate/dupengine/md5x8.h"

namespace vorlan::tools::duplicate::dupengine {
namespace {

// One digest context per thread, reused for every hash it computes.
class Md5 {
 public:
  Md5() : ctx_(EVP_MD_CTX_new()) {}
  ~Md5() { EVP_MD_CTX_free(ctx_); }
  // The context is owned and freed by the destructor, so a copy would free it twice.
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  // The first 10 bytes of MD5(a + b).
  FrameId Digest(std::string_view a, std::string_view b) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Starting anew discards the state of the previous hash, which is what lets one context serve
    // call after call.
    EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr);
    if (!a.empty()) EVP_DigestUpdate(ctx_, a.data(), a.size());
    if (!b.empty()) EVP_DigestUpdate(ctx_, b.data(), b.size());
    EVP_DigestFinal_ex(ctx_, out, &len);
    FrameId id;
    std::memcpy(id.data(), out, id.size());
    return id;
  }

 private:
  EVP_MD_CTX* ctx_;
};

Md5& ThreadMd5() {
  thread_local Md5 md5;
  return md5;
}

// A thread's memo of token hashes made lately: letter and value to the 20
// hex digits, in a direct-mapped table. Most tokens of a file (keywords,
// punctuation, common names) were hashed moments before, in it or in the
// file before.
class TokenMemo {
 public:
  // With the letter, the length and the 20 digits a slot takes 1 + 1 + 22 + 20 = 44 bytes, so the
  // 4096 slots come to 176 KiB per thread.
  static constexpr size_t kLongest = 22;  // longer values are not kept

  // The slot of a value of at most kLongest bytes.
  size_t SlotOf(char letter, std::string_view value) const {
    // The letter is the seed, so the same text under two letters tends to land in different slots.
    // The mask works as a modulo only while kSlots is a power of two.
    return XXH3_64bits_withSeed(value.data(), value.size(), static_cast<uint8_t>(letter)) &
           (kSlots - 1);
  }
  // The kept hex digits of letter and value in slot, or nullptr.
  const char* Find(size_t slot, char letter, std::string_view value) const {
    const Slot& s = slots_[slot];
    // Hash collisions are settled here by comparing letter, length and bytes. An empty slot has
    // letter 0, which hashLetter does not return, so its unset bytes are not compared.
    if (s.letter != letter || s.len != value.size() ||
        std::memcmp(s.value, value.data(), value.size()) != 0) {
      return nullptr;
    }
    return s.hex;
  }
  // Overwrites whatever the slot held, which costs a later rehash at worst. The value must fit
  // kLongest, as it is copied without a check.
  void Keep(size_t slot, char letter, std::string_view value, const char* hex) {
    Slot& s = slots_[slot];
    s.letter = letter;
    s.len = static_cast<uint8_t>(value.size());
    std::memcpy(s.value, value.data(), value.size());
    std::memcpy(s.hex, hex, 20);
  }

 private:
  static constexpr size_t kSlots = 4096;
  struct Slot {
    char letter = 0;  // 0: empty
    uint8_t len = 0;
    char value[kLongest];
    char hex[20];
  };
  // new sets letter and len to 0 and leaves value and hex unset; Find looks at those only after
  // the letter has matched.
  std::unique_ptr<Slot[]> slots_{new Slot[kSlots]};
};

TokenMemo& ThreadMemo() {
  thread_local TokenMemo memo;
  return memo;
}

void WriteHex(const FrameId& id, char* out) { base::HexEncodeTo(out, id.data(), id.size()); }

void AppendHex(const FrameId& id, std::string& out) {
  const size_t at = out.size();
  out.resize(at + 2 * id.size());
  base::HexEncodeTo(out.data() + at, id.data(), id.size());
}

}  // namespace

// Kinds with the same letter hash alike when their text is equal, as with an operator and a
// punctuation mark. The letters go into every frame id, so changing one makes the ids in saved
// snapshots stop matching.
char hashLetter(Kind kind) {
  switch (kind) {
    case Kind::kNumber:
    case Kind::kString:
      return 'L';
    case Kind::kComment:
      return 'C';
    case Kind::kOperator:
    case Kind::kPunctuation:
      return 'P';
    default:
      return 'W';
  }
}

namespace {

// Names interned for the life of the process; ids index `names`.
struct Interner {
  std::shared_mutex mu;
  // A deque keeps its strings in place as it grows, which the views in ids and the references
  // handed out by SourceName rely on.
  std::deque<std::string> names;                       // guarded by mu; never shrinks
  std::unordered_map<std::string_view, SourceId> ids;  // guarded by mu; keys view `names`
};

Interner& Sources() {
  // Never deleted, so names can still be used while other static objects are being destroyed.
  static Interner* interner = new Interner();  // lives for the process
  return *interner;
}

}  // namespace

size_t FrameIdHash::operator()(const FrameId& id) const noexcept {
  size_t h;
  std::memcpy(&h, id.data(), sizeof h);  // MD5 bytes are uniform already
  return h;
}

std::string FrameIdHex(const FrameId& id) {
  std::string out;
  out.reserve(20);
  AppendHex(id, out);
  return out;
}

// Accepts exactly 20 lowercase digits. After a bad digit the bytes before it have already been
// written, so out means something only when the result is true.
bool ParseFrameIdHex(std::string_view hex, FrameId* out) {
  if (hex.size() != 20) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < 10; i++) {
    const int hi = nibble(hex[2 * i]);
    const int lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    (*out)[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// The single-token form of what the TokensMap constructor does in batches: MD5 over the letter
// followed by the value. The two must agree for their digits to be comparable.
std::string TokenHash(Kind kind, std::string_view value) {
  const char letter = hashLetter(kind);
  return FrameIdHex(ThreadMd5().Digest(std::string_view(&letter, 1), value));
}

std::string FrameHash(std::string_view text) { return FrameIdHex(FrameHashId(text)); }

FrameId FrameHashId(std::string_view text) { return ThreadMd5().Digest(text, {}); }

// The name depends on the text alone, so checking the same snippet again gives the same source.
std::string SnippetID(std::string_view text) { return "<snippet>/snippet_" + FrameHash(text); }

SourceId InternSource(std::string_view name) {
  Interner& in = Sources();
  {
    std::shared_lock lock(in.mu);
    if (auto it = in.ids.find(name); it != in.ids.end()) return it->second;
  }
  std::unique_lock lock(in.mu);
  // Looked up again because another thread may have added the name between the release of the
  // shared lock and this one.
  if (auto it = in.ids.find(name); it != in.ids.end()) return it->second;
  const SourceId id = static_cast<SourceId>(in.names.size());
  in.names.emplace_back(name);
  // The key must view the stored copy, since the caller's name may be gone after this call.
  in.ids.emplace(in.names.back(), id);
  return id;
}

const std::string& SourceName(SourceId id) {
  static const std::string kEmpty;
  if (id == kNoSource) return kEmpty;
  Interner& in = Sources();
  std::shared_lock lock(in.mu);
  return id < in.names.size() ? in.names[id] : kEmpty;  // deque elements never move
}

TokensMap::TokensMap(SourceId source, std::vector<Token> tokens, std::string format, int window)
    : source_(source),
      format_(std::move(format)),
      tokens_(std::move(tokens)),
      window_(std::max(window, 1)) {
  // Each token has its 20 characters reserved up front, so hashes may be written out of order:
  // token k always goes to k * 20.
  hash_map_.resize(tokens_.size() * 20);
  Md5& md5 = ThreadMd5();
  TokenMemo& memo = ThreadMemo();
  const bool lanes = internal::HaveMd5x8();
  // A token hashed lately is copied from the memo; other short tokens go
  // eight at a time through the lanes, each staged as its letter and value;
  // long ones (and all without AVX2) through OpenSSL.
  uint8_t staged[8][56];
  const uint8_t* msgs[8];
  size_t lens[8];
  size_t index[8];
  size_t slot[8];  // the memo's slot, or SIZE_MAX for a value too long to keep
  int batch = 0;
  auto flush = [&] {
    if (batch == 0) return;
    // The lane function takes eight messages at a time, so a short batch is padded and only its
    // first results are used.
    for (int i = batch; i < 8; i++) {  // unused lanes hash a copy of lane 0
      msgs[i] = msgs[0];
      lens[i] = lens[0];
    }
    uint8_t out[80];
    internal::Md5x8Short(msgs, lens, out);
    for (int i = 0; i < batch; i++) {
      FrameId id;
      std::memcpy(id.data(), out + 10 * i, 10);
      char* hex = &hash_map_[index[i] * 20];
      WriteHex(id, hex);
      if (slot[i] != SIZE_MAX) {
        memo.Keep(slot[i], static_cast<char>(msgs[i][0]),
                  std::string_view(reinterpret_cast<const char*>(msgs[i]) + 1, lens[i] - 1), hex);
      }
    }
    batch = 0;
  };
  for (size_t k = 0; k < tokens_.size(); k++) {
    const Token& t = tokens_[k];
    const char letter = hashLetter(t.Type);
    size_t at = SIZE_MAX;
    if (t.Value.size() <= TokenMemo::kLongest) {
      at = memo.SlotOf(letter, t.Value);
      if (const char* hex = memo.Find(at, letter, t.Value)) {
        std::memcpy(&hash_map_[k * 20], hex, 20);
        // A memo hit takes no lane, so tokens in a batch need not be neighbours; index records
        // where each one belongs.
        continue;
      }
    }
    // The letter plus 54 bytes makes 55, the longest message that fits one 64-byte MD5 block
    // beside its end marker byte and 8-byte length.
    if (!lanes || t.Value.size() > 54) {
      WriteHex(md5.Digest(std::string_view(&letter, 1), t.Value), &hash_map_[k * 20]);
      if (at != SIZE_MAX) memo.Keep(at, letter, t.Value, &hash_map_[k * 20]);
      continue;
    }
    slot[batch] = at;
    staged[batch][0] = static_cast<uint8_t>(letter);
    std::memcpy(&staged[batch][1], t.Value.data(), t.Value.size());
    msgs[batch] = staged[batch];
    lens[batch] = t.Value.size() + 1;
    index[batch] = k;
    if (++batch == 8) flush();
  }
  // Hashes the last one to seven tokens; without it their places in hash_map_ would stay unfilled.
  flush();
}

bool TokensMap::Next(MapFrame* frame) {
  const size_t n = tokens_.size();
  const size_t w = static_cast<size_t>(window_);
  // n < w is tested first because n - w is unsigned and would wrap. With 40 tokens and a window of
  // 35 the positions run from 0 to 5, giving six frames.
  if (n < w || pos_ > n - w || hash_map_.size() < (pos_ + w) * 20) {
    *frame = MapFrame{};
    return false;
  }
  if (pos_ >= batch_begin_ + batch_count_) {
    // The next frames' ids, eight at once when eight are left.
    batch_begin_ = pos_;
    // Counts the frames still to come, this one included. With 60 tokens and a window of 35 there
    // are 26, taken with both lane widths at hand as 16, then 8, then two single ones.
    const size_t left = n - w + 1 - pos_;
    if (left >= 16 && internal::HaveMd5x16()) {
      // Neighbouring windows start 20 bytes, one token, apart and overlap; each covers w * 20
      // bytes, or 700 for a window of 35.
      internal::Md5x16SameLength(reinterpret_cast<const uint8_t*>(hash_map_.data()) + pos_ * 20, 20,
                                 w * 20, batch_[0].data());
      batch_count_ = 16;
    } else if (left >= 8 && internal::HaveMd5x8()) {
      internal::Md5x8SameLength(reinterpret_cast<const uint8_t*>(hash_map_.data()) + pos_ * 20, 20,
                                w * 20, batch_[0].data());
      batch_count_ = 8;
    } else {
      // Must give the same id as the lanes would, because the same code can be hashed by either
      // road depending on its place in a file.
      batch_[0] = FrameHashId(std::string_view(hash_map_).substr(pos_ * 20, w * 20));
      batch_count_ = 1;
    }
  }
  frame->ID = batch_[pos_ - batch_begin_];
  frame->Source = source_;
  frame->Start = {tokens_[pos_].Line, tokens_[pos_].Col};
  // Points at the last token of the window and not at the first one after it.
  frame->End = {tokens_[pos_ + w - 1].Line, tokens_[pos_ + w - 1].Col};
  pos_++;
  return true;
}

TokensMap NewTokensMap(std::string_view source_id, std::vector<Token> tokens, std::string format,
                       int window) {
  return TokensMap(InternSource(source_id), std::move(tokens), std::move(format), window);
}

int Options::EffectiveMinTokens() const {
  // The default is repeated here so that options which did not pass through WithDefaults get the
  // same window.
  const int min_tokens = MinTokens <= 0 ? 50 : MinTokens;
  const int w = static_cast<int>(std::trunc(static_cast<double>(min_tokens) * 0.7));
  // A MinTokens of 1 truncates to 0, and a window needs at least one token.
  return w <= 0 ? 1 : w;
}

Options WithDefaults(Options o) {
  if (o.MinTokens <= 0) o.MinTokens = 50;
  if (o.MinLines <= 0) o.MinLines = 5;
  if (o.MaxFileSize <= 0) o.MaxFileSize = 102400;
  if (o.MaxLines <= 0) o.MaxLines = 1000;
  if (o.Mode.empty()) o.Mode = "mild";
  if (o.Workers <= 0) {
    // sysconf returns -1 on failure, which counts as one processor. Half of them are used, but at
    // least one worker: 8 give 4, and 1 gives 1.
    const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    o.Workers = std::max(1, static_cast<int>(cpus > 0 ? cpus : 1) / 2);
  }
  return o;
}

std::optional<std::vector<Token>> prepareTokens(std::string_view content, std::string_view format,
                                                const Options& options) {
  auto tokens = Tokenize(content, format);
  if (!tokens) return std::nullopt;
  std::vector<Token> kept =
      FilterTokens(std::move(*tokens), options.Mode.empty() ? "mild" : options.Mode);
  // With fewer tokens than the window is long there would be no frame at all, so the text is
  // dropped here.
  if (kept.size() < static_cast<size_t>(options.EffectiveMinTokens())) return std::nullopt;
  return kept;
}

std::optional<TokensMap> PrepareTokensMap(std::string_view source_id, std::string_view content,
                                          std::string_view format, const Options& options) {
  std::optional<std::vector<Token>> kept = prepareTokens(content, format, options);
  if (!kept) return std::nullopt;
  // The window is the same number that prepareTokens used as its minimum, so a map returned from
  // here has at least one frame.
  return NewTokensMap(source_id, std::move(*kept), std::string(format),
                      options.EffectiveMinTokens());
}

}  // namespace vorlan::tools::duplicate::dupengine
