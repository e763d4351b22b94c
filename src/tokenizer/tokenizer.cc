/*
 * Counts tokens with a model's byte-pair encoding, or by byte length when there is none. New
 * settles which of the two a tokenizer uses, through EncodingForModel and the process-wide loader,
 * and that does not change afterwards. Items pass through SanitizeItem, then their text is counted
 * through a cache keyed by hash, and the image estimate is added last; long plain texts share that
 * cache. The loader sits behind one mutex, while each tokenizer's cache is split into shards with
 * a lock each.
 */
#include "tokenizer/tokenizer.h"

#include <xxhash.h>

#include <mutex>

#include "tokenizer/bpe.h"
#include "tokenizer/items.h"

namespace vorlan::tokenizer {
namespace {

struct LoaderSlot {
  std::mutex mu;
  EncodingLoader loader = DefaultEncodingLoader();  // guarded by mu
};

LoaderSlot& Loader() {
  static LoaderSlot* slot = new LoaderSlot;  // outlives every static user
  return *slot;
}

}  // namespace

Encoding::~Encoding() = default;

// A failed load becomes null here, which New turns into the fallback.
EncodingLoader DefaultEncodingLoader() {
  return [](std::string_view name) -> std::shared_ptr<const Encoding> {
    if (name.empty()) return nullptr;
    auto enc = LoadBuiltinEncoding(name);
    return enc ? *enc : nullptr;
  };
}

EncodingLoader SetEncodingLoader(EncodingLoader loader) {
  auto& slot = Loader();
  std::lock_guard lock(slot.mu);
  // After the swap the parameter holds the former loader, ready to return. Tokenizers already made
  // keep the encoding they have.
  std::swap(slot.loader, loader);
  return loader;
}

std::jthread LoadAhead(std::string model) {
  // The thread owns its copy of the model id, so the caller's string may go at once. It calls
  // LoadBuiltinEncoding directly, so an installed loader is not consulted.
  return std::jthread([model = std::move(model)] {
    if (const std::string name = EncodingForModel(model); !name.empty()) (void)LoadBuiltinEncoding(name);
  });
}

std::shared_ptr<Tokenizer> Tokenizer::New(std::string model) {
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<Tokenizer> t(new Tokenizer);
  t->model_ = std::move(model);
  const std::string name = EncodingForModel(t->model_);
  EncodingLoader loader;
  {
    auto& slot = Loader();
    std::lock_guard lock(slot.mu);
    // The loader is copied under the lock but called after it is released, so a slow load does not
    // hold up other threads and a loader may call SetEncodingLoader without a deadlock.
    loader = slot.loader;
  }
  if (loader && !name.empty()) t->encoding_ = loader(name);
  t->use_fallback_ = t->encoding_ == nullptr;
  return t;
}

std::size_t FallbackCount(std::string_view text) {
  if (text.empty()) return 0;
  if (text.size() < 4) return 1;
  return text.size() / 4;
}

std::size_t Tokenizer::CountTokens(std::string_view text) const {
  if (use_fallback_) return FallbackCount(text);
  // Long texts (the instructions, the tool definitions) are counted again on
  // every turn; hashing them costs far less than encoding them.
  if (text.size() >= kCountCacheMinBytes) return CountCached(text);
  return encoding_->Count(text);
}

std::vector<uint32_t> Tokenizer::Encode(std::string_view text) const {
  if (use_fallback_) return {};
  return encoding_->Encode(text);
}

std::string Tokenizer::EncodingName() const {
  // The name comes from the model table, not from the loaded encoding's own Name. The lookup is
  // made afresh, so it can turn up empty if the fine-tuned setting has changed since New.
  if (use_fallback_) return std::string(kFallbackEncodingName);
  const std::string name = EncodingForModel(model_);
  return name.empty() ? std::string(kFallbackEncodingName) : name;
}

bool Tokenizer::ItemCache::Lookup(uint64_t hash, std::size_t* count) const {
  const Shard& shard = shards_[hash % kShards];
  // Lookups in one shard can run side by side; only Store takes the lock alone. On a miss count is
  // left untouched.
  std::shared_lock lock(shard.mu);
  auto it = shard.counts.find(hash);
  if (it == shard.counts.end()) return false;
  *count = it->second;
  return true;
}

void Tokenizer::ItemCache::Store(uint64_t hash, std::size_t count) {
  Shard& shard = shards_[hash % kShards];
  std::unique_lock lock(shard.mu);
  shard.counts[hash] = count;
}

std::size_t Tokenizer::CountCached(std::string_view text) const {
  const uint64_t hash = XXH64(text.data(), text.size(), 0);
  std::size_t count = 0;
  if (item_cache_.Lookup(hash, &count)) return count;
  // Items arrive here without passing CountTokens, so the fallback must be tested again: encoding_
  // is null then. Two threads that miss on the same text both count it and store the same number.
  count = use_fallback_ ? FallbackCount(text) : encoding_->Count(text);
  item_cache_.Store(hash, count);
  return count;
}

std::size_t Tokenizer::CountItemTokens(std::string_view item_json) const {
  SanitizedItem item = SanitizeItem(item_json);
  // The view may point into item.json, so item must live until the count is done. Image tokens are
  // added outside the cache, which therefore holds text counts only.
  const std::string_view text = item.replaced ? std::string_view(item.json) : item_json;
  return item.image_tokens + CountCached(text);
}

std::size_t Tokenizer::CountItemTokens(const base::Json& item) const {
  auto text = base::MarshalGo(item);
  // An item that cannot be written as JSON adds nothing to the total and reports no error.
  if (!text) return 0;
  return CountItemTokens(std::string_view(*text));
}

std::size_t Tokenizer::CountItemTokens(const base::OrderedJson& item) const {
  auto text = base::MarshalGo(item);
  if (!text) return 0;
  return CountItemTokens(std::string_view(*text));
}

// A plain sum of the items, with nothing added per message; an empty list gives 0.
std::size_t Tokenizer::CountMessagesTokens(const std::vector<std::string>& item_jsons) const {
  std::size_t total = 0;
  for (const auto& item : item_jsons) total += CountItemTokens(std::string_view(item));
  return total;
}

std::size_t Tokenizer::CountMessagesTokens(const std::vector<base::Json>& items) const {
  std::size_t total = 0;
  for (const auto& item : items) total += CountItemTokens(item);
  return total;
}

}  // namespace vorlan::tokenizer
