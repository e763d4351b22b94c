/*
 * Reads the Copilot login and model list from JSON files in the agent home and turns the login
 * into request options. Both loaders go through ReadHomeFile, which keeps a missing file apart
 * from a failed read, and then through the matching Unmarshal function. RequestOptionsForCopilot
 * starts from LoadTokens on each call, so a new login takes effect without a restart.
 */
#include "copilot/copilot.h"

#include <cctype>

#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "base/json.h"
#include "base/record_codec.h"
#include "base/vfs.h"
#include "buildsettings/buildsettings.h"

namespace vorlan::copilot {
namespace {

using base::Json;
using base::OrderedJson;

// Go's decoder: a present key of the wrong type is an error, null leaves the
// field alone, unknown keys are ignored; these files' errors have always
// named the key alone, and a count written as 5.0 reads as 5.
constexpr base::codec::Decoding kDecoding{
    .go_package = "copilot", .wording = base::codec::Decoding::Wording::kField, .integral_floats = true};

// Reads one list element through a chain of field readers whose outcome is checked once, at Done.
// Absent keys keep the struct's defaults, so {"id":"bare"} is a valid model.
base::Result<CopilotModel> ModelFrom(const Json& j) {
  CopilotModel m;
  if (!j.is_object()) return base::Fail(base::UnmarshalValueError("", "copilot.CopilotModel"));
  using base::codec::Reader;
  auto ok = Reader(j, "CopilotModel", kDecoding)
                .Str("id", &m.ID)
                .Str("name", &m.Name)
                .Bool("model_picker_enabled", &m.ModelPickerEnabled)
                .Nested("billing", "object", "CopilotModelBilling",
                        [&](Reader& b) {
                          // The optional must hold a value before the next line takes the
                          // addresses of its fields.
                          m.Billing.emplace();
                          b.Bool("is_premium", &m.Billing->IsPremium).Float("multiplier", &m.Billing->Multiplier);
                        })
                .Nested("capabilities", "object", "CopilotModelCapabilities",
                        [&](Reader& c) {
                          // Filled as soon as the object is present, so "capabilities":{} gives
                          // Capabilities with no Limits, while a missing key gives no
                          // Capabilities.
                          auto& caps = m.Capabilities.emplace();
                          c.Nested("limits", "object", "CopilotModelLimits", [&](Reader& l) {
                            auto& limits = caps.Limits.emplace();
                            l.Int("max_context_window_tokens", &limits.MaxContextWindowTokens)
                                .Int("max_output_tokens", &limits.MaxOutputTokens)
                                .Int("max_prompt_tokens", &limits.MaxPromptTokens);
                          });
                        })
                .Done();
  if (!ok) return base::Fail(ok.error());
  return m;
}

// The file's bytes; nullopt when the home is blank or the file is missing.
base::Result<std::optional<std::string>> ReadHomeFile(std::string_view name) {
  const std::string home = base::TrimSpace(agentfs::VorlanHome());
  // Without a home there is no folder to look in, so this counts as a missing file, not an error.
  if (home.empty()) return std::optional<std::string>();
  auto fs = base::NewOsFs();
  auto data = base::ReadFile(*fs, base::PathJoin({home, std::string(name)}));
  if (!data) {
    // Only a missing file becomes nullopt; other read failures, such as denied permission, reach
    // the caller as errors.
    if (data.error().Is(base::kNotExist)) return std::optional<std::string>();
    return base::Fail(data.error());
  }
  return std::optional<std::string>(std::move(*data));
}

}  // namespace

std::string MarshalTokens(const CopilotTokens& t) {
  // The ordered object writes keys as they are inserted, so the order of these assignments is the
  // order in the output. The access token is written even when empty.
  OrderedJson j = OrderedJson::object();
  j["access_token"] = t.AccessToken;
  if (!t.TokenType.empty()) j["token_type"] = t.TokenType;
  if (!t.Scope.empty()) j["scope"] = t.Scope;
  if (!t.CopilotToken.empty()) j["copilot_token"] = t.CopilotToken;
  if (t.CopilotTokenExpiresAt != 0) j["copilot_token_expires_at"] = t.CopilotTokenExpiresAt;
  return base::MarshalGo(j).value_or("{}");
}

base::Result<CopilotTokens> UnmarshalTokens(std::string_view json) {
  auto parsed = base::ParseJSON(json);
  if (!parsed) return base::Fail(parsed.error());
  const Json& j = *parsed;
  // A top-level null is refused here, whereas UnmarshalModels reads it as an empty list.
  if (!j.is_object()) return base::Fail(base::UnmarshalValueError("", "copilot.CopilotTokens"));
  CopilotTokens t;
  auto ok = base::codec::Reader(j, "CopilotTokens", kDecoding)
                .Str("access_token", &t.AccessToken)
                .Str("token_type", &t.TokenType)
                .Str("scope", &t.Scope)
                .Str("copilot_token", &t.CopilotToken)
                .Int("copilot_token_expires_at", &t.CopilotTokenExpiresAt)
                .Done();
  if (!ok) return base::Fail(ok.error());
  return t;
}

base::Result<std::vector<CopilotModel>> UnmarshalModels(std::string_view json) {
  auto parsed = base::ParseJSON(json);
  if (!parsed) return base::Fail(parsed.error());
  std::vector<CopilotModel> out;
  // As in Go, where null decodes to a nil slice.
  if (parsed->is_null()) return out;
  if (!parsed->is_array()) return base::Fail(base::UnmarshalValueError("", "[]copilot.CopilotModel"));
  for (const auto& e : *parsed) {
    auto m = ModelFrom(e);
    // One bad element fails the whole list; the models read before it are not returned.
    if (!m) return base::Fail(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

base::Result<std::optional<CopilotTokens>> LoadTokens() {
  auto data = ReadHomeFile(kTokensFile);
  if (!data) return base::Fail(data.error());
  // The outer test was for a failed read; this one is for an absent file, which gives success with
  // no record.
  if (!*data) return std::optional<CopilotTokens>();
  auto t = UnmarshalTokens(**data);
  if (!t) return base::Fail(t.error());
  return std::optional<CopilotTokens>(std::move(*t));
}

base::Result<std::vector<CopilotModel>> LoadCachedModels() {
  auto data = ReadHomeFile(kModelsFile);
  if (!data) return base::Fail(data.error());
  if (!*data) return std::vector<CopilotModel>();
  return UnmarshalModels(**data);
}

base::Result<http::transport::RequestOptions> RequestOptionsForCopilot(
    const base::Context& ctx, std::string_view gateway_base_url) {
  auto loaded = LoadTokens();
  if (!loaded) return base::Fail(loaded.error());
  // The presence test must come first, as the second half dereferences the record. A blank access
  // token counts as not logged in, even when a Copilot token is there.
  if (!*loaded || base::TrimSpace((*loaded)->AccessToken).empty()) {
    return base::Fail("no Copilot tokens found; run 'vor login-with-copilot'");
  }
  // The Copilot token is preferred and the access token is the fallback; both are trimmed so no
  // stray space ends up in the header.
  std::string bearer = base::TrimSpace((*loaded)->CopilotToken);
  if (bearer.empty()) bearer = base::TrimSpace((*loaded)->AccessToken);

  std::string base_url = base::TrimSpace(gateway_base_url);
  if (base_url.empty()) base_url = buildsettings::CopilotDefaultGateway();
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  base_url += "/copilot";

  http::transport::RequestOptions opts;
  // Order matters: the empty API key itself sets an Authorization of "Bearer " with no token,
  // which the last option then replaces. The other way round, the real bearer would be lost.
  opts.push_back(http::transport::WithAPIKey(""));
  opts.push_back(http::transport::WithBaseURL(base_url));
  opts.push_back(http::transport::WithHeader("Authorization", "Bearer " + bearer));
  return opts;
}

bool IsCopilotDirectModel(std::string_view model) {
  std::string id = base::TrimSpace(model);
  // The cast keeps bytes above 0x7F from reaching tolower as negative values, which is undefined
  // behavior.
  for (auto& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The hyphen is part of the match, so a plain "copilot" is not a direct model.
  return id.starts_with("copilot-");
}

}  // namespace vorlan::copilot
