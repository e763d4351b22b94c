// The token file: its JSON form, loading and atomic saving.
#include <sys/stat.h>

#include "agentfs/agentfs.h"
#include "base/atomic_file.h"
#include "base/gostr.h"
#include "base/json.h"
#include "base/vfs.h"
#include "openai/openai.h"

namespace vorlan::openai {
namespace {

using base::Json;

constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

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

base::Result<void> GetInt64(const Json& obj, const char* key, long long& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (it->is_number_integer()) {
    out = it->get<long long>();
    return base::Ok();
  }
  if (it->is_number_unsigned()) {
    if (it->get<unsigned long long>() > 9223372036854775807ull) return TypeError(key, "int64");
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

base::Result<std::string> TokensPath() {
  const std::string home = base::TrimSpace(agentfs::VorlanHome());
  if (home.empty()) return std::string();
  return base::PathJoin({home, std::string(kTokensFile)});
}

}  // namespace

bool OAuthTokens::ExpiredOrNear() const {
  if (IsZeroTime(Expiry)) return false;
  return Expiry - std::chrono::system_clock::now() < std::chrono::seconds(60);
}

bool ExpiredOrNear(const std::optional<OAuthTokens>& tokens) {
  return !tokens || tokens->ExpiredOrNear();
}

std::string MarshalTokens(const OAuthTokens& t) {
  base::OrderedJson j = base::OrderedJson::object();
  j["access_token"] = t.AccessToken;
  j["refresh_token"] = t.RefreshToken;
  j["expiry"] =
      IsZeroTime(t.Expiry) ? std::string(kZeroTimeText) : base::FormatRFC3339Nano(t.Expiry);
  if (!t.Scope.empty()) j["scope"] = t.Scope;
  if (!t.TokenType.empty()) j["token_type"] = t.TokenType;
  if (!t.AccountID.empty()) j["account_id"] = t.AccountID;
  base::GoJSONOptions opts;
  opts.indent = "  ";
  return base::MarshalGo(j, opts).value_or("{}");
}

base::Result<OAuthTokens> UnmarshalTokens(std::string_view json) {
  auto parsed = base::ParseJSON(json);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_object())
    return base::Fail("json: cannot unmarshal into Go value of type openai.OAuthTokens");
  const Json& j = *parsed;
  OAuthTokens t;
  for (auto [key, field] :
       {std::pair{"access_token", &t.AccessToken}, std::pair{"refresh_token", &t.RefreshToken},
        std::pair{"scope", &t.Scope}, std::pair{"token_type", &t.TokenType},
        std::pair{"account_id", &t.AccountID}}) {
    if (auto r = GetString(j, key, *field); !r) return base::Fail(r.error());
  }
  if (auto it = j.find("expiry"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return base::Fail(TypeError("expiry", "time.Time").error());
    const std::string text = it->get<std::string>();
    if (text == kZeroTimeText) {
      t.Expiry = base::TimePoint{};
    } else {
      auto when = base::ParseRFC3339(text);
      if (!when) return base::Fail(when.error());
      t.Expiry = *when;
    }
  }
  return t;
}

base::Result<tokenResponse> UnmarshalTokenResponse(std::string_view json) {
  auto parsed = base::ParseJSON(json);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_object())
    return base::Fail("json: cannot unmarshal into Go value of type openai.tokenResponse");
  const Json& j = *parsed;
  tokenResponse r;
  for (auto [key, field] :
       {std::pair{"access_token", &r.AccessToken}, std::pair{"refresh_token", &r.RefreshToken},
        std::pair{"id_token", &r.IDToken}, std::pair{"scope", &r.Scope},
        std::pair{"token_type", &r.TokenType}, std::pair{"account_id", &r.AccountID}}) {
    if (auto e = GetString(j, key, *field); !e) return base::Fail(e.error());
  }
  if (auto e = GetInt64(j, "expires_in", r.ExpiresIn); !e) return base::Fail(e.error());
  return r;
}

base::Result<std::optional<OAuthTokens>> LoadTokens() {
  auto path = TokensPath();
  if (!path) return base::Fail(path.error());
  if (path->empty()) return std::optional<OAuthTokens>();
  auto fs = base::NewOsFs();
  auto data = base::ReadFile(*fs, *path);
  if (!data) {
    if (data.error().Is(base::kNotExist)) return std::optional<OAuthTokens>();
    return base::Fail(data.error());
  }
  auto t = UnmarshalTokens(*data);
  if (!t) return base::Fail(t.error());
  return std::optional<OAuthTokens>(std::move(*t));
}

base::Result<void> SaveTokens(const OAuthTokens* tokens) {
  if (tokens == nullptr) return base::Fail("cannot save nil tokens");
  const std::string home = base::TrimSpace(agentfs::VorlanHome());
  if (home.empty()) return base::Fail("could not determine Vorlan home for token file");
  auto fs = base::NewOsFs();
  if (auto r = fs->MkdirAll(home, 0700); !r) return r;
  const std::string path = base::PathJoin({home, std::string(kTokensFile)});
  if (auto r = base::WriteFileAtomic(path, MarshalTokens(*tokens), 0600); !r) return r;
  // The atomic writer keeps an existing file's mode; credentials stay 0600.
  if (::chmod(path.c_str(), 0600) != 0)
    return base::Fail(base::Error::FromErrno(errno, "chmod", path));
  return base::Ok();
}

}  // namespace vorlan::openai
