/*
 * Sends one draft to the model and hands back its output text uncleaned. Execute checks its
 * inputs, gathers transport options for a client built for this call, fills the request body and
 * runs it under a deadline.
 */
#include <string>

#include "base/gostr.h"
#include "base/json.h"
#include "context/request_tags.h"
#include "http/transport/request_option.h"
#include "responses/responses.h"
#include "textprediction/textprediction.h"

namespace vorlan::textprediction {

base::Result<std::string> Execute(const base::Context& ctx, const Request& req, base::Duration timeout) {
  namespace t = http::transport;
  // Tested ahead of the configuration checks, so a blank draft succeeds with an empty string even
  // when the URL and key are both missing.
  if (base::TrimSpace(req.BaseText).empty()) return std::string();
  if (base::TrimSpace(req.BaseURL).empty()) {
    return base::Fail(base::Error("text prediction inference base URL not configured"));
  }
  if (base::TrimSpace(req.APIKey).empty()) return base::Fail(base::Error("text prediction API key not configured"));

  t::RequestOptions options = {t::WithAPIKey(req.APIKey), t::WithBaseURL(req.BaseURL)};
  if (std::string ua = base::TrimSpace(context::BuildUserAgent(req.Version)); !ua.empty()) {
    options.push_back(t::WithHeader("User-Agent", ua));
  }
  if (!req.TeamID.empty()) options.push_back(t::WithHeader("Vorlan-Team-Id", req.TeamID));
  options = context::WithVorlanOriginHeader(std::move(options), "cli");
  options = context::WithVorlanTags(std::move(options),
                                    {"mode:" + req.Mode, "submitter:human", "feature:text_prediction"});
  const responses::Client client(std::move(options));

  responses::CreateRequest create;
  create.model = std::string(kSuggestionModel);
  create.instructions = Instructions();
  base::OrderedJson message = {{"role", "user"}, {"content", BuildPrompt(req)}};
  // The input is a list holding one serialized user message; the system text travels apart from
  // it, in instructions.
  create.input = {base::DumpJSON(message)};
  create.store.Set(false);
  context::ApplyUserToResponseParams(&create.user, req.UserID, false);
  const t::RequestOptions call = {t::WithJSONSet("max_output_tokens", kMaxOutputTokens),
                                  t::WithJSONSet("temperature", kTemperature)};

  // The timeout covers only the call to New. cancel runs before the result is examined, so success
  // and failure both reach it.
  auto [deadlineCtx, cancel] = base::WithTimeout(ctx, timeout);
  auto response = client.New(deadlineCtx, create, call);
  cancel();
  if (!response) return base::Fail(response.error());
  return response->OutputTextOfEveryItem();
}

}  // namespace vorlan::textprediction
