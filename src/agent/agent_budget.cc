// The prompt budget for a batch of tool results, paging of the complete
// texts it cut, and the model that can summarise a given amount of text.
//
// Cuts count bytes, but never split a UTF-8 character: a cut that would land
// inside one moves back to the character's first byte before the line-feed
// rule, so neither side of a cut carries half a character.
#include <algorithm>

#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/tool_exec.h"
#include "base/gostr.h"
#include "base/utf8.h"
#include "llog/llog.h"
#include "tokenizer/tokenizer.h"
#include "tools/readtoolresult/readtoolresult.h"

namespace vorlan::agent {
namespace {

constexpr int64_t kMinToolDefinitionTokens = 5000;
constexpr int64_t kMinPerResultTokens = 500;

struct resultInfo {
  int64_t tokens = 0;
  std::string output;
  std::string callID;
};

// The plain-text output of a function-call output item; nullopt for any
// other item and for an output given as content parts.
std::optional<std::string> plainFunctionCallOutput(const WindowItem& item) {
  if (item.Type() != "function_call_output") return std::nullopt;
  auto object = item.Object();
  if (!object) return std::nullopt;
  auto it = object->find("output");
  if (it == object->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Where a page or cut of s that starts at from and may end at most at end
// finishes: moved back off a character's continuation bytes, then to just
// after the last line feed of the page when that lies past the page's first
// byte (a page) or past half of the cut (a budget cut, from 0).
enum class LineFeedRule { kPastFirstByte, kPastHalf };
size_t cutPoint(std::string_view s, size_t from, size_t end, LineFeedRule rule) {
  size_t cut = base::CutIndexUTF8(s, end);
  if (cut <= from && end > from) {
    // A limit smaller than the character at from: take that character whole
    // so a reader always moves on.
    size_t size = 0;
    base::DecodeRuneUTF8(s, from, &size);
    cut = std::min(s.size(), from + std::max<size_t>(size, 1));
  }
  if (cut == 0) return cut;
  const size_t after = rule == LineFeedRule::kPastHalf ? cut / 2 : from;
  size_t lf = s.rfind('\n', cut - 1);
  if (lf != std::string_view::npos && lf >= from && lf > after) cut = lf + 1;
  return cut;
}

}  // namespace

Window Agent::enforcePromptLengthBudget(Window items) {
  if (!tokenizer) return items;
  const int64_t maxPrompt = static_cast<int64_t>(tokenizer::GetMaxPromptLength(model));
  if (maxPrompt <= 0) return items;

  const int64_t safe = maxPrompt * 95 / 100;
  int64_t windowTokens = 0;
  for (const WindowItem& item : window) windowTokens += static_cast<int64_t>(tokenizer->CountItemTokens(item.JSON()));
  const int64_t instructionTokens =
      static_cast<int64_t>(tokenizer->CountTokens(base::TrimSpace(currentInstructions)));
  const int64_t definitionTokens = std::max(toolDefinitionTokens, kMinToolDefinitionTokens);

  int64_t budget = safe - windowTokens - instructionTokens - definitionTokens;
  // A full window still leaves the batch a tenth of the safe length.
  if (budget <= 0) budget = safe / 10;

  std::vector<resultInfo> infos(items.size());
  int64_t total = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    auto output = plainFunctionCallOutput(items[i]);
    if (!output) continue;
    infos[i].tokens = static_cast<int64_t>(tokenizer->CountTokens(*output));
    infos[i].output = std::move(*output);
    infos[i].callID = items[i].CallID();
    total += infos[i].tokens;
  }
  if (total <= budget) return items;

  const int64_t withText = std::count_if(infos.begin(), infos.end(), [](const resultInfo& r) { return r.tokens > 0; });
  if (withText == 0) return items;
  const int64_t perResult = std::max(budget / withText, kMinPerResultTokens);

  for (size_t i = 0; i < items.size(); ++i) {
    resultInfo& info = infos[i];
    if (info.tokens <= perResult) continue;
    const bool pageable = offersTool(toolSets.List().Tools(), "read_tool_result");
    if (pageable) {
      // The first complete text stays: an earlier per-result cut stored it,
      // in memory or, before a restart, in the session's file.
      const std::string folder = toolResultsFolder(appContext.get());
      bool kept;
      {
        std::shared_lock lock(toolResultStoreMu);
        kept = toolResultStore.contains(info.callID);
      }
      if (!kept && !tools::readtoolresult::HasResult(folder, info.callID)) keepWholeResult(info.callID, info.output);
    }
    const size_t end = std::min(info.output.size(), static_cast<size_t>(4 * perResult));
    const size_t cut = cutPoint(info.output, 0, end, LineFeedRule::kPastHalf);
    std::string text = info.output.substr(0, cut);
    if (pageable) {
      text += fmt::format(
          "\n\n[Output truncated to fit prompt length budget (~{} tokens per result, {} results). Use "
          "read_tool_result with call_id {} and offset {} to read more.]",
          perResult, withText, base::GoQuote(info.callID), cut);
    } else {
      text += fmt::format(
          "\n\n[Output truncated to fit prompt length budget (~{} tokens per result, {} results); the rest of "
          "this result cannot be read back.]",
          perResult, withText);
    }
    items[i] = buildFunctionCallOutputItem(info.callID, text);
  }
  return items;
}

ToolResultPage Agent::GetToolResultPage(const std::string& callID, int64_t offset, int64_t limit) {
  std::shared_lock lock(toolResultStoreMu);
  auto it = toolResultStore.find(callID);
  if (it == toolResultStore.end()) {
    lock.unlock();
    // Kept by an earlier run of the engine: the page from the session's file.
    if (offset < 0) offset = 0;
    auto range = tools::readtoolresult::ReadResult(toolResultsFolder(appContext.get()), callID, offset,
                                                   std::max<int64_t>(limit, 0));
    if (!range) {
      if (!range.error().Is(base::kNotExist)) llog::Info("tool result", callID, ":", range.error());
      return ToolResultPage{};
    }
    std::string page = std::move(range->bytes);
    if (offset + static_cast<int64_t>(page.size()) < range->total) {
      page.resize(cutPoint(page, 0, page.size(), LineFeedRule::kPastFirstByte));
    }
    return ToolResultPage{std::move(page), range->total, true};
  }
  const std::string_view text = it->second;
  const int64_t total = static_cast<int64_t>(text.size());
  if (offset < 0) offset = 0;
  if (offset >= total) return ToolResultPage{"", total, true};
  const size_t from = static_cast<size_t>(offset);
  size_t end = static_cast<size_t>(std::min(offset + std::max<int64_t>(limit, 0), total));
  if (end < text.size()) end = cutPoint(text, from, end, LineFeedRule::kPastFirstByte);
  return ToolResultPage{std::string(text.substr(from, end - from)), total, true};
}

std::string Agent::resolveModelForTokenBudget(int64_t budget) const {
  std::vector<std::string> candidates;
  if (cfg) {
    for (const std::string& helper : {cfg->MicroModel(), cfg->SmallModel()}) {
      std::string trimmed = base::TrimSpace(helper);
      if (!trimmed.empty()) candidates.push_back(std::move(trimmed));
    }
  }
  candidates.push_back(model);
  const auto required = static_cast<int64_t>(static_cast<double>(budget) * 1.3);
  for (const std::string& candidate : candidates) {
    if (static_cast<int64_t>(tokenizer::GetContextWindowSize(candidate)) >= required) return candidate;
  }
  return model;
}

}  // namespace vorlan::agent
