// Compaction by the provider's compact endpoint: one POST of the model, the
// window and the system prompt, answered by the compacted window. The route
// is the ChatGPT subscription backend (with that subscription's OAuth
// tokens) for subscription selections, else the inference gateway. The
// reply's items are kept as the bytes received, so the next request sends
// them back exactly.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/model/responses_ws.h"
#include "agent/persistence.h"
#include "base/gostr.h"
#include "base/govalue.h"
#include "base/json.h"
#include "base/json_string_scan.h"
#include "base/record_codec.h"
#include "buildsettings/buildsettings.h"
#include "config/catalogue.h"
#include "http/transport/transport.h"
#include "http/transport/url.h"
#include "openai/openai.h"

namespace vorlan::agent {
namespace {

constexpr std::string_view kCompactPath = "/responses/compact";
constexpr std::string_view kCompactPathV1 = "/v1/responses/compact";

// ---- the reply's "output", element by element, as received ----

// The raw elements of the top-level object's "output" list (the last such
// member, as a decoder keeps it); none when missing or null. body must be a
// valid JSON object.
base::Result<std::vector<std::string>> compactOutputElements(std::string_view body) {
  std::vector<std::string> out;
  std::size_t i = base::SkipJSONSpace(body, 0);
  if (i >= body.size() || body[i] != '{') return base::Fail(base::UnmarshalError("non-object", "compact reply"));
  i = base::SkipJSONSpace(body, i + 1);
  while (i < body.size() && body[i] != '}') {
    const std::size_t keyBegin = i;
    if (!base::SkipJSONValue(body, i)) break;
    auto key = base::ParseJSON(body.substr(keyBegin, i - keyBegin));
    i = base::SkipJSONSpace(body, i);
    i = base::SkipJSONSpace(body, i + 1);  // the colon
    const std::size_t valueBegin = i;
    if (!base::SkipJSONValue(body, i)) break;
    if (key && key->is_string() && key->get<std::string>() == "output") {
      out.clear();
      std::string_view value = body.substr(valueBegin, i - valueBegin);
      if (value == "null") {
        // Decodes as no list.
      } else if (value[0] != '[') {
        return base::Fail(base::UnmarshalError("non-array", "Go struct field .output"));
      } else {
        std::size_t j = base::SkipJSONSpace(value, 1);
        while (j < value.size() && value[j] != ']') {
          const std::size_t elementBegin = j;
          if (!base::SkipJSONValue(value, j)) break;
          out.emplace_back(value.substr(elementBegin, j - elementBegin));
          j = base::SkipJSONSpace(value, j);
          if (j < value.size() && value[j] == ',') j = base::SkipJSONSpace(value, j + 1);
        }
      }
    }
    i = base::SkipJSONSpace(body, i);
    if (i < body.size() && body[i] == ',') i = base::SkipJSONSpace(body, i + 1);
  }
  return out;
}

// Closes the reply's body on every way out.
struct compactBodyCloser {
  http::transport::Body* body;
  ~compactBodyCloser() {
    if (body != nullptr) body->Close();
  }
};

}  // namespace

base::Result<std::string> SessionPersistence::responsesCompactURL() const {
  if (config::IsChatGPTSelectionID(host_.session.SelectionID())) {
    std::string base = buildsettings::CodexBaseURL();
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + std::string(kCompactPath);
  }
  const std::string base = host_.session.BaseURL();
  auto parsed = parseInferenceBaseURL(base);
  if (!parsed) return std::unexpected(parsed.error());
  http::transport::URL u = *parsed;
  u.path = std::string(isOpenAIInferenceBaseURL(base) ? kCompactPathV1 : kCompactPath);
  return u.String();
}

base::Result<http::transport::Headers> SessionPersistence::responsesCompactHeaders(const base::Context& ctx) const {
  http::transport::Headers headers;
  if (config::IsChatGPTSelectionID(host_.session.SelectionID())) {
    auto stored = openai::LoadTokens();
    if (!stored) return base::Fail(stored.error());
    if (!*stored || base::TrimSpace((*stored)->AccessToken).empty()) {
      return base::Fail("openai oauth tokens not found");
    }
    openai::OAuthTokens tokens = **stored;
    if (tokens.ExpiredOrNear()) {
      // Renewal goes through the one serialised path (process mutex and file
      // lock, the file read again under both), which saves the new record, so
      // two agents near expiry never spend the rotating refresh token twice.
      auto renewed = openai::RenewIfExpiring(ctx);
      if (!renewed) return base::Fail(renewed.error());
      if (base::TrimSpace(renewed->AccessToken).empty()) {
        return base::Fail("openai oauth token refresh returned empty access token");
      }
      tokens = std::move(*renewed);
    }
    openai::ExtractAccountID(tokens);
    headers.Set("Authorization", "Bearer " + tokens.AccessToken);
    headers.Set("OpenAI-Beta", "responses=experimental");
    headers.Set("originator", "opencode");
    if (!base::TrimSpace(tokens.AccountID).empty()) headers.Set("ChatGPT-Account-Id", tokens.AccountID);
  } else {
    const std::string key = base::TrimSpace(host_.models.InferenceAPIKey());
    if (key.empty()) return base::Fail("inference API key is required for responses compact");
    headers.Set("Authorization", "Bearer " + key);
  }
  host_.models.ApplyInferenceMetadataHeaders(&headers);
  return headers;
}

base::Result<CompactionOutcome> SessionPersistence::CompactWithOpenAIResponsesAPI(const base::Context& ctx,
                                                                                 const Window& window) {
  const std::string instructions = base::TrimSpace(host_.instructions);
  if (instructions.empty()) return base::Fail("system prompt instructions are not set");

  std::vector<std::string> items;
  items.reserve(window.size());
  for (const WindowItem& item : window) items.push_back(item.JSON());
  std::string body = base::RawJSONObject({{"input", base::RawJSONArray(items)},
                                          {"instructions", base::GoJSONQuote(instructions)},
                                          {"model", base::GoJSONQuote(host_.session.Model())}});

  auto url = responsesCompactURL();
  if (!url) return base::Fail(url.error());
  http::transport::Request request;
  request.method = "POST";
  request.url = std::move(*url);
  request.body = std::move(body);
  request.ctx = ctx;
  auto headers = responsesCompactHeaders(ctx);
  if (!headers) return base::Fail(headers.error());
  request.headers = std::move(*headers);
  request.headers.Set("Content-Type", "application/json");

  // No timeout of its own: the reply, a transport error or the context ends
  // the request.
  const http::transport::HTTPClient fallback;
  const std::shared_ptr<http::transport::HTTPClient> httpClient = host_.session.HTTPClient();
  const http::transport::HTTPClient& client = httpClient ? *httpClient : fallback;
  auto response = client.Do(request);
  if (!response) return base::Fail(response.error());
  compactBodyCloser closer{response->body.get()};

  if (response->status_code < 200 || response->status_code > 299) {
    std::string partial;
    auto text = response->body->ReadAll(&partial);
    const std::string decoded = base::FormatGoMapOfBody(text ? *text : partial);
    return base::Fail(
        base::Error(fmt::format("responses compact failed with status {}: {}", response->status_code, decoded)));
  }
  auto text = response->body->ReadAll();
  if (!text) return base::Fail(text.error());
  if (auto valid = base::ParseJSON(*text); !valid) return base::Fail(valid.error());
  auto output = compactOutputElements(*text);
  if (!output) return base::Fail(output.error());
  if (output->empty()) return CompactionOutcome{window, false, ""};
  Window compacted;
  compacted.reserve(output->size());
  for (std::string& element : *output) compacted.push_back(WindowItem::Verbatim(std::move(element)));
  return CompactionOutcome{std::move(compacted), true, ""};
}

}  // namespace vorlan::agent
