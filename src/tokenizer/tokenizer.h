// Token counts and window sizes of models.
//
// A Tokenizer is built per model id with New, which never fails: a model with
// a known byte-pair encoding (o200k_base, p50k_base) counts exactly, every
// other model (and any model whose encoding cannot be loaded) counts bytes / 4.
// Conversation items are counted from their JSON text, with images taken out
// and estimated from their pixel size; counts of item texts are cached by
// their XXH64 hash for the tokenizer's lifetime, so the window counted again
// on every turn costs one hash per unchanged item.
//
// The window tables (GetContextWindowSize, GetMaxPromptLength) match the
// longest key that prefixes the lower-cased id; copilot- ids first consult
// the cached Copilot model list.
//
// Threads: a Tokenizer is immutable after New except for its item cache,
// which is sharded and safe for concurrent counting; share one Tokenizer
// across tasks freely. Encodings are immutable and safe to share. The
// encoding loader is process-wide; SetEncodingLoader is meant for start-up
// and tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/json.h"

namespace vorlan::tokenizer {

// A byte-pair encoding: ordinary encoding only (special-token markers are
// plain text, never rejected).
class Encoding {
 public:
  virtual ~Encoding();
  virtual std::string_view Name() const = 0;
  virtual std::vector<uint32_t> Encode(std::string_view text) const = 0;
  // Encode(text).size(), without keeping the ids.
  virtual std::size_t Count(std::string_view text) const = 0;
};

// Turns an encoding name into an encoding; null for "" or when it cannot be
// had. The default loader serves the encodings compiled into the library.
using EncodingLoader = std::function<std::shared_ptr<const Encoding>(std::string_view name)>;
// Installs loader (an empty function means none: every tokenizer falls back)
// and returns the one before.
EncodingLoader SetEncodingLoader(EncodingLoader loader);
EncodingLoader DefaultEncodingLoader();

class Tokenizer {
 public:
  static std::shared_ptr<Tokenizer> New(std::string model);

  // Texts at least this long are counted through the cache.
  static constexpr std::size_t kCountCacheMinBytes = 2048;

  std::size_t CountTokens(std::string_view text) const;
  // item_json is the item's Responses API JSON text.
  std::size_t CountItemTokens(std::string_view item_json) const;
  // Text overloads spelled out: a string converts to a JSON value too.
  std::size_t CountItemTokens(const std::string& item_json) const {
    return CountItemTokens(std::string_view(item_json));
  }
  std::size_t CountItemTokens(const char* item_json) const {
    return CountItemTokens(std::string_view(item_json));
  }
  std::size_t CountItemTokens(const base::Json& item) const;
  std::size_t CountItemTokens(const base::OrderedJson& item) const;
  std::size_t CountMessagesTokens(const std::vector<std::string>& item_jsons) const;
  std::size_t CountMessagesTokens(const std::vector<base::Json>& items) const;

  // Token ids of text; empty under the fallback.
  std::vector<uint32_t> Encode(std::string_view text) const;

  bool UseFallback() const { return use_fallback_; }
  // The encoding's name, or "fallback (chars/4)".
  std::string EncodingName() const;
  const std::string& Model() const { return model_; }

  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

 private:
  Tokenizer() = default;

  // Counts of item texts and long texts by XXH64; a shard's mutex guards its
  // map. Counts never include image estimates, and nothing is ever evicted.
  class ItemCache {
   public:
    bool Lookup(uint64_t hash, std::size_t* count) const;
    void Store(uint64_t hash, std::size_t count);

   private:
    static constexpr std::size_t kShards = 64;
    struct Shard {
      mutable std::shared_mutex mu;
      std::unordered_map<uint64_t, std::size_t> counts;  // guarded by mu
    };
    std::array<Shard, kShards> shards_;
  };

  std::size_t CountCached(std::string_view text) const;

  std::string model_;
  std::shared_ptr<const Encoding> encoding_;
  bool use_fallback_ = true;
  mutable ItemCache item_cache_;
};

inline constexpr std::string_view kFallbackEncodingName = "fallback (chars/4)";

// Byte length / 4, but 1 for 1 to 3 bytes and 0 for none.
std::size_t FallbackCount(std::string_view text);

// The encoding name of the model's table entry, or "".
std::string EncodingForModel(std::string_view model);

// Builds the built-in encoding of model on a thread of its own (its tables
// take milliseconds), so the first Tokenizer for that model finds it made
// instead of making it. For a program that counts tokens soon after it
// starts; the thread joins when the returned object goes.
[[nodiscard]] std::jthread LoadAhead(std::string model);
std::size_t GetContextWindowSize(std::string_view model);
std::size_t GetMaxPromptLength(std::string_view model);
bool IsOpenAIModel(std::string_view model);

// The token estimate of an image given by URL: data:image/ URLs of PNG, JPEG
// or GIF only, from their pixel size; 0 for anything else.
std::size_t EstimateImageTokens(std::string_view url);
// 85 per 512-pixel tile after scaling into 768 (short side) by 2048 (long side).
std::size_t ImageTokensForSize(long long width, long long height);

}  // namespace vorlan::tokenizer
