// The prompt budget for a batch of tool results (its cuts as tool_exec.h's
// cutPoint places them; the whole texts go to tool execution's result store
// for paging).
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

}  // namespace

Window TurnLoop::enforcePromptLengthBudget(Window items) {
  if (!agent.tokenizer) return items;
  const int64_t maxPrompt = static_cast<int64_t>(tokenizer::GetMaxPromptLength(agent.choice.Model()));
  if (maxPrompt <= 0) return items;

  const int64_t safe = maxPrompt * 95 / 100;
  int64_t windowTokens = 0;
  for (const WindowItem& item : agent.conversation.window())
    windowTokens += static_cast<int64_t>(agent.tokenizer->CountItemTokens(item.JSON()));
  const int64_t instructionTokens =
      static_cast<int64_t>(agent.tokenizer->CountTokens(base::TrimSpace(agent.conversation.currentInstructions())));
  const int64_t definitionTokens = std::max(agent.toolDefinitionTokens, kMinToolDefinitionTokens);

  int64_t budget = safe - windowTokens - instructionTokens - definitionTokens;
  // A full window still leaves the batch a tenth of the safe length.
  if (budget <= 0) budget = safe / 10;

  std::vector<resultInfo> infos(items.size());
  int64_t total = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    auto output = plainFunctionCallOutput(items[i]);
    if (!output) continue;
    infos[i].tokens = static_cast<int64_t>(agent.tokenizer->CountTokens(*output));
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
    const bool pageable = offersTool(agent.toolSets.List().Tools(), "read_tool_result");
    if (pageable) {
      // The first complete text stays: an earlier per-result cut stored it,
      // in memory or, before a restart, in the session's file.
      const std::string folder = toolResultsFolder(agent.appContext.get());
      const bool kept = agent.executor.KeepsResult(info.callID);
      if (!kept && !tools::readtoolresult::HasResult(folder, info.callID)) {
        agent.executor.KeepWholeResult(info.callID, info.output);
      }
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

}  // namespace vorlan::agent
