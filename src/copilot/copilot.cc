#include "copilot/copilot.h"

#include <cctype>

#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "base/json.h"
#include "base/vfs.h"
#include "buildsettings/buildsettings.h"

namespace vorlan::copilot {
namespace {

using base::Json;
using base::OrderedJson;

// Go's decoder: a present key of the wrong type is an error, null leaves the
// field alone, unknown keys are ignored.
base::Result<void> TypeError(std::string_view key, std::string_view want) {
  return base::Fail("json: cannot unmarshal into field {} of type {}", key, want);
}

base::Result<void> GetString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return TypeError(key, "string");
  out = it->get<std::string>();
  return base::Ok();
}

base::Result<void> GetInt(const Json& obj, const char* key, long long& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (it->is_number_integer() || it->is_number_unsigned()) {
    out = it->get<long long>();
    return base::Ok();
  }
  if (it->is_number_float()) {
    const double d = it->get<double>();
    if (d == static_cast<double>(static_cast<long long>(d))) {
      out = static_cast<long long>(d);
      return base::Ok();
    }
  }
  return TypeError(key, "int64");
}

base::Result<void> GetBool(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_boolean()) return TypeError(key, "bool");
  out = it->get<bool>();
  return base::Ok();
}

base::Result<void> GetDouble(const Json& obj, const char* key, double& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_number()) return TypeError(key, "float64");
  out = it->get<double>();
  return base::Ok();
}

base::Result<CopilotModel> ModelFrom(const Json& j) {
  CopilotModel m;
  if (!j.is_object())
    return base::Fail("json: cannot unmarshal into Go value of type copilot.CopilotModel");
  if (auto r = GetString(j, "id", m.ID); !r) return base::Fail(r.error());
  if (auto r = GetString(j, "name", m.Name); !r) return base::Fail(r.error());
  if (auto r = GetBool(j, "model_picker_enabled", m.ModelPickerEnabled); !r)
    return base::Fail(r.error());
  if (auto it = j.find("billing"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail(TypeError("billing", "object").error());
    CopilotModelBilling b;
    if (auto r = GetBool(*it, "is_premium", b.IsPremium); !r) return base::Fail(r.error());
    if (auto r = GetDouble(*it, "multiplier", b.Multiplier); !r) return base::Fail(r.error());
    m.Billing = b;
  }
  if (auto it = j.find("capabilities"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail(TypeError("capabilities", "object").error());
    CopilotModelCapabilities caps;
    if (auto lt = it->find("limits"); lt != it->end() && !lt->is_null()) {
      if (!lt->is_object()) return base::Fail(TypeError("capabilities.limits", "object").error());
      CopilotModelLimits l;
      if (auto r = GetInt(*lt, "max_context_window_tokens", l.MaxContextWindowTokens); !r)
        return base::Fail(r.error());
      if (auto r = GetInt(*lt, "max_output_tokens", l.MaxOutputTokens); !r)
        return base::Fail(r.error());
      if (auto r = GetInt(*lt, "max_prompt_tokens", l.MaxPromptTokens); !r)
        return base::Fail(r.error());
      caps.Limits = l;
    }
    m.Capabilities = caps;
  }
  return m;
}

// The file's bytes; nullopt when the home is blank or the file is missing.
base::Result<std::optional<std::string>> ReadHomeFile(std::string_view name) {
  const std::string home = base::TrimSpace(agentfs::VorlanHome());
  if (home.empty()) return std::optional<std::string>();
  auto fs = base::NewOsFs();
  auto data = base::ReadFile(*fs, base::PathJoin({home, std::string(name)}));
  if (!data) {
    if (data.error().Is(base::kNotExist)) return std::optional<std::string>();
    return base::Fail(data.error());
  }
  return std::optional<std::string>(std::move(*data));
}

}  // namespace

std::string MarshalTokens(const CopilotTokens& t) {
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
  if (!j.is_object())
    return base::Fail("json: cannot unmarshal into Go value of type copilot.CopilotTokens");
  CopilotTokens t;
  if (auto r = GetString(j, "access_token", t.AccessToken); !r) return base::Fail(r.error());
  if (auto r = GetString(j, "token_type", t.TokenType); !r) return base::Fail(r.error());
  if (auto r = GetString(j, "scope", t.Scope); !r) return base::Fail(r.error());
  if (auto r = GetString(j, "copilot_token", t.CopilotToken); !r) return base::Fail(r.error());
  if (auto r = GetInt(j, "copilot_token_expires_at", t.CopilotTokenExpiresAt); !r)
    return base::Fail(r.error());
  return t;
}

base::Result<std::vector<CopilotModel>> UnmarshalModels(std::string_view json) {
  auto parsed = base::ParseJSON(json);
  if (!parsed) return base::Fail(parsed.error());
  std::vector<CopilotModel> out;
  if (parsed->is_null()) return out;
  if (!parsed->is_array())
    return base::Fail("json: cannot unmarshal into Go value of type []copilot.CopilotModel");
  for (const auto& e : *parsed) {
    auto m = ModelFrom(e);
    if (!m) return base::Fail(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

base::Result<std::optional<CopilotTokens>> LoadTokens() {
  auto data = ReadHomeFile(kTokensFile);
  if (!data) return base::Fail(data.error());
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
  if (!*loaded || base::TrimSpace((*loaded)->AccessToken).empty()) {
    return base::Fail("no Copilot tokens found; run 'vor login-with-copilot'");
  }
  std::string bearer = base::TrimSpace((*loaded)->CopilotToken);
  if (bearer.empty()) bearer = base::TrimSpace((*loaded)->AccessToken);

  std::string base_url = base::TrimSpace(gateway_base_url);
  if (base_url.empty()) base_url = buildsettings::CopilotDefaultGateway();
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  base_url += "/copilot";

  http::transport::RequestOptions opts;
  opts.push_back(http::transport::WithAPIKey(""));
  opts.push_back(http::transport::WithBaseURL(base_url));
  opts.push_back(http::transport::WithHeader("Authorization", "Bearer " + bearer));
  return opts;
}

bool IsCopilotDirectModel(std::string_view model) {
  std::string id = base::TrimSpace(model);
  for (auto& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return id.starts_with("copilot-");
}

}  // namespace vorlan::copilot
