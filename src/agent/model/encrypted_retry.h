// One model call retried without the provider's encrypted reasoning when the
// provider cannot read it: first without the include entry that asks for it,
// then also without reasoning items in the input, then also without the
// reasoning settings. Steps that change nothing are skipped, so at most four
// calls are made. The caller's request is never changed: each retry sends a
// stripped copy.
//
// Threads: runs on the model call's task; the calls run one after another.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "responses/responses.h"

namespace vorlan::agent {

inline constexpr std::string_view kEncryptedReasoningInclude = "reasoning.encrypted_content";

using ModelCall = std::function<base::Result<responses::Response>(const base::Context&, const responses::CreateRequest&)>;

base::Result<responses::Response> retryWithoutReasoningOnInvalidEncryptedContent(
    const base::Context& ctx, const ModelCall& call, const responses::CreateRequest& request);

struct Stripped {
  responses::CreateRequest request;
  bool changed = false;
};
Stripped stripEncryptedReasoningIncludeForRetry(const responses::CreateRequest& request);
Stripped stripReasoningItemsForRetry(const responses::CreateRequest& request);
Stripped stripReasoningConfigForRetry(const responses::CreateRequest& request);

// The item's "type"; "" when it is not a JSON object or has none.
std::string responseInputItemType(std::string_view item_json);

}  // namespace vorlan::agent
