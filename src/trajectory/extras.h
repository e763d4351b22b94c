// Private to the package: the extras an inference server in the style of
// vLLM may put into its raw JSON response (token ids, log-probabilities,
// mask ids, a source object), read leniently: a key that is missing or of
// another shape is skipped.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace vorlan::trajectory {

struct vllmExtras {
  std::vector<int64_t> PromptTokenIDs;
  std::vector<double> PromptLogprobs;
  std::vector<int64_t> CompletionTokenIDs;
  std::vector<double> Logprobs;
  int64_t CachedTokens = 0;
  std::vector<int64_t> MaskIDs;
  std::vector<int64_t> FullTokenIDs;
  base::Json Sources = base::Json::object();
};

// All empty when raw is not a JSON object.
vllmExtras extractVLLMExtras(std::string_view raw);

struct tokenLogprobs {
  std::vector<int64_t> ids;
  std::vector<double> values;
};
// An object's "token_ids"/"token_logprobs", or a list of per-token objects
// ("logprob", "token_logprob", "token_id"); anything else is empty.
tokenLogprobs parseTokenLogprobs(const base::Json& value);
// The first choice's logprobs into extras (see the .cc).
void vllmChoicesLogprobs(const base::Json& choices, vllmExtras& extras);
void vllmOutputLogprobs(const base::Json& output, vllmExtras& extras);
// The "tokens" of a list of message objects concatenated, else of one object.
std::vector<int64_t> extractResponseMessageTokens(const base::Json& value);

}  // namespace vorlan::trajectory
