#include "agent/model/encrypted_retry.h"

#include "agent/model/provider_errors.h"
#include "responses/json_scan.h"

namespace vorlan::agent {

std::string responseInputItemType(std::string_view item_json) {
  std::string type;
  (void)responses::json::ScanObject(item_json, [&](std::string_view k, std::string_view v) {
    if (k == "type") responses::json::StringValue(v, &type);
  });
  return type;
}

Stripped stripEncryptedReasoningIncludeForRetry(const responses::CreateRequest& request) {
  Stripped s{request, false};
  if (request.include.empty()) return s;
  std::erase(s.request.include, std::string(kEncryptedReasoningInclude));
  s.changed = s.request.include.size() != request.include.size();
  if (!s.changed) s.request.include = request.include;
  return s;
}

Stripped stripReasoningItemsForRetry(const responses::CreateRequest& request) {
  Stripped s{request, false};
  if (request.input.empty()) return s;
  std::erase_if(s.request.input, [](const std::string& item) { return responseInputItemType(item) == "reasoning"; });
  s.changed = s.request.input.size() != request.input.size();
  if (s.changed) s.request.input_text.reset();
  return s;
}

Stripped stripReasoningConfigForRetry(const responses::CreateRequest& request) {
  Stripped s{request, false};
  if (request.reasoning.empty()) return s;
  s.request.reasoning = {};
  s.changed = true;
  return s;
}

base::Result<responses::Response> retryWithoutReasoningOnInvalidEncryptedContent(
    const base::Context& ctx, const ModelCall& call, const responses::CreateRequest& request) {
  auto result = call(ctx, request);
  if (result || ctx.Err()) return result;
  if (!isInvalidEncryptedContentError(result.error())) return result;
  using Step = Stripped (*)(const responses::CreateRequest&);
  const Step steps[] = {stripEncryptedReasoningIncludeForRetry, stripReasoningItemsForRetry,
                        stripReasoningConfigForRetry};
  responses::CreateRequest current = request;
  for (Step step : steps) {
    Stripped next = step(current);
    if (!next.changed) continue;
    result = call(ctx, next.request);
    if (result || ctx.Err()) return result;
    if (!isInvalidEncryptedContentError(result.error())) return result;
    current = std::move(next.request);
  }
  return result;
}

}  // namespace vorlan::agent
