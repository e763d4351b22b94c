// The Copilot route: credentials that `vor login-with-copilot` left in the
// agent home (auth.copilot.json), the cached list of Copilot models
// (auth.copilot_models.json), and the request options that send model
// requests through the gateway's Copilot proxy. Files are read afresh on
// every call and never written here; nothing is renewed.
//
// Threads: no state is kept; every function may run on any thread at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/transport/request_option.h"

namespace vorlan::copilot {

inline constexpr std::string_view kTokensFile = "auth.copilot.json";
inline constexpr std::string_view kModelsFile = "auth.copilot_models.json";

struct CopilotTokens {
  std::string AccessToken;              // "access_token"
  std::string TokenType;                // "token_type", omitted when empty
  std::string Scope;                    // "scope", omitted when empty
  std::string CopilotToken;             // "copilot_token", omitted when empty
  long long CopilotTokenExpiresAt = 0;  // "copilot_token_expires_at", omitted when 0
};

struct CopilotModelBilling {
  bool IsPremium = false;  // "is_premium", omitted when false
  double Multiplier = 0;   // "multiplier", omitted when 0
};

struct CopilotModelLimits {
  long long MaxContextWindowTokens = 0;  // "max_context_window_tokens"
  long long MaxOutputTokens = 0;         // "max_output_tokens"
  long long MaxPromptTokens = 0;         // "max_prompt_tokens"
};

struct CopilotModelCapabilities {
  std::optional<CopilotModelLimits> Limits;  // "limits"
};

struct CopilotModel {
  std::string ID;                                        // "id"
  std::string Name;                                      // "name"
  bool ModelPickerEnabled = false;                       // "model_picker_enabled"
  std::optional<CopilotModelBilling> Billing;            // "billing"
  std::optional<CopilotModelCapabilities> Capabilities;  // "capabilities"
};

// JSON forms, keys in field order with the omissions above.
std::string MarshalTokens(const CopilotTokens& tokens);
base::Result<CopilotTokens> UnmarshalTokens(std::string_view json);
base::Result<std::vector<CopilotModel>> UnmarshalModels(std::string_view json);

// No record (and no error) when the file is missing or the home is blank.
base::Result<std::optional<CopilotTokens>> LoadTokens();
// An empty list when the file is missing.
base::Result<std::vector<CopilotModel>> LoadCachedModels();

// API key "", base URL <gateway>/copilot, Authorization "Bearer <token>".
// A blank gateway_base_url means the built-in default gateway.
base::Result<http::transport::RequestOptions> RequestOptionsForCopilot(
    const base::Context& ctx, std::string_view gateway_base_url);

// The id, trimmed and lower-cased, starts with "copilot-".
bool IsCopilotDirectModel(std::string_view model);

}  // namespace vorlan::copilot
