#include "agent/window/compaction_split.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_set>

#include "llog/llog.h"
#include "tokenizer/tokenizer.h"

namespace vorlan::agent {

int64_t TokenizerCounter::CountTokens(std::string_view text) const { return t_.CountTokens(text); }

int64_t TokenizerCounter::CountItemTokens(std::string_view item_json) const { return t_.CountItemTokens(item_json); }

namespace {

int64_t splitItemTokens(const WindowItem& item, const TokenCounter* counter) {
  if (counter != nullptr) return counter->CountItemTokens(item.JSON());
  return static_cast<int64_t>(item.ByteLength() / 4);
}

int64_t splitTextTokens(std::string_view text, const TokenCounter* counter) {
  if (counter != nullptr) return counter->CountTokens(text);
  return static_cast<int64_t>(text.size() / 4);
}

bool IsCall(const ItemTypeInfo& info) { return IsToolCallType(info.Type) && !info.CallID.empty(); }
bool IsOutput(const ItemTypeInfo& info) {
  return IsToolOutputType(info.Type) && !info.CallID.empty();
}

}  // namespace

int64_t estimateTokens(const Window& window, const TokenCounter* counter) {
  if (counter != nullptr) {
    int64_t sum = 0;
    for (const auto& item : window) sum += counter->CountItemTokens(item.JSON());
    return sum;
  }
  // "[" item ("," item)* "]": the bytes are known without writing the array.
  size_t bytes = 2;
  for (const auto& item : window) bytes += item.ByteLength();
  if (!window.empty()) bytes += window.size() - 1;
  return static_cast<int64_t>(bytes / 4);
}

int64_t estimateOverheadTokens(std::string_view instructions,
                           const std::vector<base::OrderedJson>& tool_definitions,
                           const TokenCounter* counter) {
  std::string array;
  if (!tool_definitions.empty()) {
    base::OrderedJson list(tool_definitions);
    if (auto text = base::MarshalGo(list)) array = std::move(*text);
  }
  return estimateOverheadTokensOfArray(instructions, array, counter);
}

int64_t estimateOverheadTokensOfArray(std::string_view instructions, std::string_view tool_definitions_array,
                                      const TokenCounter* counter) {
  int64_t tokens = instructions.empty() ? 0 : splitTextTokens(instructions, counter);
  if (!tool_definitions_array.empty()) tokens += splitTextTokens(tool_definitions_array, counter);
  return tokens;
}

bool shouldCompactContext(const Window& window, int64_t context_window_size,
                          const TokenCounter* counter, int preserved_count, int64_t overhead_tokens,
                          double threshold, double target_fraction) {
  const int64_t tokens = estimateTokens(window, counter);
  const auto limit = static_cast<int64_t>(std::trunc(threshold * static_cast<double>(context_window_size)));
  if (tokens + overhead_tokens < limit) return false;
  const auto target = static_cast<int64_t>(std::trunc(target_fraction * static_cast<double>(tokens)));
  int split = findSplitIndex(window, target, counter);
  split = std::max(split, preserved_count);
  return split > 0 && split < static_cast<int>(window.size()) - 2;
}

int nextNonReasoningIndex(const Window& window, int position) {
  for (int i = position + 1; i < static_cast<int>(window.size()); ++i) {
    if (window[static_cast<size_t>(i)].Type() != "reasoning") return i;
  }
  return -1;
}

int findSplitIndex(const Window& window, int64_t target_tokens, const TokenCounter* counter) {
  PrecomputedItemTypes types = precomputeItemTypes(window);
  const int length = static_cast<int>(window.size());
  CallIndexMap call_index, output_index;
  ReasoningSuccessors reasoning;
  // One backward sweep gives every reasoning item its successor without
  // rescanning each run.
  std::vector<int> successor(static_cast<size_t>(length), -1);
  for (int i = length - 1, next = -1; i >= 0; --i) {
    successor[static_cast<size_t>(i)] = next;
    if (types.At(static_cast<size_t>(i)).Type != "reasoning") next = i;
  }
  for (int i = 0; i < length; ++i) {
    const ItemTypeInfo& info = types.At(static_cast<size_t>(i));
    if (IsCall(info)) {
      call_index[info.CallID] = i;
    } else if (IsOutput(info)) {
      output_index[info.CallID] = i;
    } else if (info.Type == "reasoning" && successor[static_cast<size_t>(i)] != -1) {
      reasoning.emplace_back(i, successor[static_cast<size_t>(i)]);
    }
  }

  int split = 0;
  int64_t sum = 0;
  for (int i = 0; i < length; ++i) {
    const ItemTypeInfo& info = types.At(static_cast<size_t>(i));
    sum += splitItemTokens(window[static_cast<size_t>(i)], counter);
    int reach = i;
    if (IsCall(info)) {
      if (auto it = output_index.find(info.CallID); it != output_index.end()) {
        reach = std::max(reach, it->second);
      }
    } else if (IsOutput(info)) {
      if (auto it = call_index.find(info.CallID); it != call_index.end()) {
        reach = std::max(reach, it->second);
      }
    }
    if (sum >= target_tokens && reach <= i) {
      split = i + 1;
      break;
    }
  }

  split =
      adjustSplitIndexForDependencies(window, split, call_index, output_index, reasoning, types);
  if (split >= length - 2) split = std::max(length - 2, 0);
  split =
      adjustSplitIndexForDependencies(window, split, call_index, output_index, reasoning, types);
  split = ensureNoOrphanedOutputs(window, split, call_index, types);
  return validateSplitPreservesToolPairs(window, split, types);
}

int adjustSplitIndexForDependencies(const Window& window, int split, const CallIndexMap& call_index,
                                    const CallIndexMap& output_index,
                                    const ReasoningSuccessors& reasoning_successor,
                                    const PrecomputedItemTypes& types) {
  const int length = static_cast<int>(window.size());
  int s = split;
  if (s <= 0 || s >= length) return s;
  // jump[p]: where the reasoning step sends a split at p, the smallest r of
  // the entries with r < p <= n. Runs are disjoint, so filling each run's
  // range once from its first entry costs one visit per position.
  std::vector<int> jump(static_cast<size_t>(length) + 1);
  for (int p = 0; p <= length; ++p) jump[static_cast<size_t>(p)] = p;
  std::unordered_map<int, int> first_of_run;  // successor -> smallest r
  for (const auto& [r, n] : reasoning_successor) {
    auto [it, inserted] = first_of_run.try_emplace(n, r);
    if (!inserted) it->second = std::min(it->second, r);
  }
  for (const auto& [n, r] : first_of_run) {
    for (int p = std::max(r + 1, 0); p <= std::min(n, length); ++p) {
      jump[static_cast<size_t>(p)] = std::min(jump[static_cast<size_t>(p)], r);
    }
  }
  // The pair step's t is min(s, every partner position of the items from s
  // on). s only moves towards the start, so each pass scans only the items
  // the previous pass did not.
  int scanned_from = length;
  int partner_min = length;
  auto partner_of = [&](int i) {
    const ItemTypeInfo& info = types.At(static_cast<size_t>(i));
    if (IsOutput(info)) {
      if (auto it = call_index.find(info.CallID); it != call_index.end()) return it->second;
    } else if (IsCall(info)) {
      if (auto it = output_index.find(info.CallID); it != output_index.end()) return it->second;
    }
    return length;
  };
  for (;;) {
    const int start = s;
    while (s > 0 && jump[static_cast<size_t>(s)] < s) s = jump[static_cast<size_t>(s)];
    for (; scanned_from > s; --scanned_from) {
      partner_min = std::min(partner_min, partner_of(scanned_from - 1));
    }
    int t = std::min(s, partner_min);
    if (t == start || t <= 0) return t;
    s = t;
  }
}

int ensureNoOrphanedOutputs(const Window& window, int split, const CallIndexMap& call_index,
                            const PrecomputedItemTypes& types) {
  const int length = static_cast<int>(window.size());
  if (split <= 0 || split >= length) return split;
  int r = split;
  for (int i = split; i < length; ++i) {
    const ItemTypeInfo& info = types.At(static_cast<size_t>(i));
    if (!IsOutput(info)) continue;
    if (auto it = call_index.find(info.CallID); it != call_index.end() && it->second < r) {
      r = it->second;
    }
  }
  if (r < split) {
    llog::Print(fmt::format(
        "compaction: adjusting split from {} to {} to avoid orphaning function_call_output", split,
        r));
    return r;
  }
  return split;
}

int validateSplitPreservesToolPairs(const Window& window, int split,
                                    const PrecomputedItemTypes& types) {
  const int length = static_cast<int>(window.size());
  if (split <= 0 || split >= length) return split;
  // Written as a loop over the levels of the search, each level being the
  // check at one split s: the outputs from s on are read in order; an output
  // with no call at s or later either has a call before s (the split moves to
  // its first one, and the next level starts) or has no call anywhere (a
  // warning, and the scan goes on). Which outputs have no call anywhere never
  // changes; the outputs that would move the split are kept in position
  // order and updated as s moves back, so the loop costs O(n log n) plus the
  // warnings it writes.
  std::unordered_map<std::string, int> first_call, last_call;
  for (int i = 0; i < length; ++i) {
    const ItemTypeInfo& info = types.At(static_cast<size_t>(i));
    if (!IsCall(info)) continue;
    first_call.try_emplace(info.CallID, i);
    last_call[info.CallID] = i;
  }
  std::vector<int> callless;  // outputs whose call is nowhere
  std::vector<std::vector<int>> by_last_call(static_cast<size_t>(length));
  std::vector<int> output_last_call(static_cast<size_t>(length), -1);
  for (int i = 0; i < length; ++i) {
    const ItemTypeInfo& info = types.At(static_cast<size_t>(i));
    if (!IsOutput(info)) continue;
    auto it = last_call.find(info.CallID);
    if (it == last_call.end()) {
      callless.push_back(i);
    } else {
      output_last_call[static_cast<size_t>(i)] = it->second;
      by_last_call[static_cast<size_t>(it->second)].push_back(i);
    }
  }
  auto movers_from = [&](int from, int to, int s, std::set<int>& movers) {
    for (int i = from; i < to; ++i) {
      int last = output_last_call[static_cast<size_t>(i)];
      if (last >= 0 && last < s) movers.insert(i);
    }
  };
  std::set<int> movers;
  int s = split;
  movers_from(s, length, s, movers);
  for (;;) {
    if (s <= 0 || s >= length) return s;
    int p = movers.empty() ? length : *movers.begin();
    for (auto it = std::lower_bound(callless.begin(), callless.end(), s);
         it != callless.end() && *it < p; ++it) {
      llog::Print(
          fmt::format("compaction: warning - function_call_output with call_id {} has no matching "
                      "function_call in window",
                      types.At(static_cast<size_t>(*it)).CallID));
    }
    if (p == length) return s;
    const std::string& id = types.At(static_cast<size_t>(p)).CallID;
    int j = first_call.at(id);
    llog::Print(fmt::format(
        "compaction: final validation moving split from {} to {} to include function_call for {}",
        s, j, id));
    for (int c = j; c < s; ++c) {
      for (int pos : by_last_call[static_cast<size_t>(c)]) movers.erase(pos);
    }
    movers_from(j, s, j, movers);
    s = j;
  }
}

}  // namespace vorlan::agent
