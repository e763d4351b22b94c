/*
 * Readies a child agent for a side run and returns the message to send, which is either the
 * prompt, cut if needed, or split_prompt once the text sits in the window.
 */
#include "agent/subagent/side_run.h"

#include "agent/agent.h"
#include "agent/window/window_snapshot.h"
#include "tokenizer/tokenizer.h"

namespace vorlan::agent {

std::string prepareSideRun(Agent& side, std::string prompt, const std::string& model,
                           std::string_view split_prompt) {
  // The side run has no session of its own to name.
  side.Titles().SetTask([](const base::Context&, const std::string&) {});
  const std::size_t limit = tokenizer::GetMaxPromptLength(model);
  // Without a tokenizer nothing can be measured, so the prompt goes back unchanged.
  if (side.tokenizer && side.tokenizer->CountTokens(prompt) > limit) {
    prompt = truncateObserverPromptToFit(prompt, limit * 80 / 100, *side.tokenizer);
    if (side.tokenizer->CountTokens(prompt) > kObserverSplitChunkTokens) {
      side.conversation.window() = buildSplitObserverWindow("", prompt, side.tokenizer.get());
      prompt = std::string(split_prompt);
    }
  }
  return prompt;
}

}  // namespace vorlan::agent
