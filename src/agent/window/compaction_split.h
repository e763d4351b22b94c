// When to compact a window and where to cut it.
//
// Items before the split are summarised away; items from the split on are
// kept verbatim. The split lands after roughly a target share of the window's
// tokens and is then moved towards the start until the kept part holds no
// tool output without its call, no call cut off from its output, and no
// reasoning run cut off from the item it leads into. In this file call ids
// take part as stored (non-empty), not trimmed.
//
// Tokens come from a TokenCounter when the agent has a tokenizer; without one
// an item counts its JSON bytes / 4 and a window the bytes of the JSON array a
// request would carry / 4.
//
// Pure functions; the lookup tables live for one split search. Log lines go
// to the process log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/window/window_items.h"
#include "base/json.h"

namespace vorlan::tokenizer {
class Tokenizer;
}  // namespace vorlan::tokenizer

namespace vorlan::agent {

// A window is compacted once it (with the request's overhead) passes this
// share of the context window; the split then keeps about this share of the
// window's tokens after it. Every caller of shouldCompactContext that does
// not force a compaction passes these two.
inline constexpr double kCompactionThreshold = 0.8;
inline constexpr double kCompactionKeepFraction = 0.65;

// What the tokenizer offers the compaction code. Implementations must be safe
// to call from the agent's turn task.
class TokenCounter {
 public:
  virtual ~TokenCounter() = default;
  virtual int64_t CountTokens(std::string_view text) const = 0;
  virtual int64_t CountItemTokens(std::string_view item_json) const = 0;
};

// The agent's tokenizer as a TokenCounter; holds a reference, so the
// tokenizer must outlive it.
class TokenizerCounter final : public TokenCounter {
 public:
  explicit TokenizerCounter(const tokenizer::Tokenizer& t) : t_(t) {}
  int64_t CountTokens(std::string_view text) const override;
  int64_t CountItemTokens(std::string_view item_json) const override;

 private:
  const tokenizer::Tokenizer& t_;
};

// counter may be null.
int64_t estimateTokens(const Window& window, const TokenCounter* counter);
int64_t estimateOverheadTokens(std::string_view instructions,
                           const std::vector<base::OrderedJson>& tool_definitions,
                           const TokenCounter* counter);
// The same with the definitions' JSON array already written ("" for none).
int64_t estimateOverheadTokensOfArray(std::string_view instructions, std::string_view tool_definitions_array,
                                      const TokenCounter* counter);

bool shouldCompactContext(const Window& window, int64_t context_window_size,
                          const TokenCounter* counter, int preserved_count, int64_t overhead_tokens,
                          double threshold, double target_fraction);

int findSplitIndex(const Window& window, int64_t target_tokens, const TokenCounter* counter);

// The tables of one split search. Positions are the last item carrying an
// id; the reasoning map sends a reasoning item's position to the first
// non-reasoning item after it, in window order.
using CallIndexMap = std::unordered_map<std::string, int>;
using ReasoningSuccessors = std::vector<std::pair<int, int>>;

int adjustSplitIndexForDependencies(const Window& window, int split, const CallIndexMap& call_index,
                                    const CallIndexMap& output_index,
                                    const ReasoningSuccessors& reasoning_successor,
                                    const PrecomputedItemTypes& types);
int ensureNoOrphanedOutputs(const Window& window, int split, const CallIndexMap& call_index,
                            const PrecomputedItemTypes& types);
int validateSplitPreservesToolPairs(const Window& window, int split,
                                    const PrecomputedItemTypes& types);
// -1 when only reasoning items follow.
int nextNonReasoningIndex(const Window& window, int position);

}  // namespace vorlan::agent
