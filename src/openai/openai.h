// The ChatGPT-subscription route: the provider's OAuth tokens that
// `vor login-with-chatgpt` left in the agent home (auth.openai.json), their
// renewal at the provider's token endpoint, the provider account id found in
// the tokens' claims, and the request options of the route.
//
// Renewal is serialised: RenewIfExpiring takes a process mutex and an
// advisory flock on auth.openai.json.lock, reads the file again and renews
// only when the tokens it then finds still expire, so two agents sharing one
// rotating refresh token never spend it twice. Saves replace the file
// atomically (0600). Everything that renews goes through RenewIfExpiring.
//
// Threads: no state is kept besides that mutex; every function may run on
// any thread at once. Network calls are bounded only by the caller's context.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "http/transport/request_option.h"

namespace vorlan::openai {

inline constexpr std::string_view kTokensFile = "auth.openai.json";
inline constexpr std::string_view kLockFile = "auth.openai.json.lock";

// The zero time point (the epoch) stands for Go's zero time: unknown expiry,
// written as "0001-01-01T00:00:00Z".
inline bool IsZeroTime(base::TimePoint t) { return t == base::TimePoint{}; }

struct OAuthTokens {
  std::string AccessToken;   // "access_token"
  std::string RefreshToken;  // "refresh_token"
  base::TimePoint Expiry{};  // "expiry", RFC 3339; zero never expires
  std::string Scope;         // "scope", omitted when empty
  std::string TokenType;     // "token_type", omitted when empty
  std::string AccountID;     // "account_id", omitted when empty

  // Less than 60 seconds left (or past); a zero expiry never is.
  bool ExpiredOrNear() const;
  bool operator==(const OAuthTokens&) const = default;
};

// A missing record counts as expired.
bool ExpiredOrNear(const std::optional<OAuthTokens>& tokens);

// The token endpoint's reply.
struct tokenResponse {
  std::string AccessToken;   // "access_token"
  std::string RefreshToken;  // "refresh_token"
  std::string IDToken;       // "id_token"
  long long ExpiresIn = 0;   // "expires_in", seconds
  std::string Scope;         // "scope"
  std::string TokenType;     // "token_type"
  std::string AccountID;     // "account_id"
};

// The file's JSON (two-space indentation), and its reading.
std::string MarshalTokens(const OAuthTokens& tokens);
base::Result<OAuthTokens> UnmarshalTokens(std::string_view json);
base::Result<tokenResponse> UnmarshalTokenResponse(std::string_view json);

// No record (and no error) when the file is missing or the home is blank.
base::Result<std::optional<OAuthTokens>> LoadTokens();
// Creates the home (0700) and replaces the file atomically (0600).
base::Result<void> SaveTokens(const OAuthTokens* tokens);
inline base::Result<void> SaveTokens(const OAuthTokens& tokens) { return SaveTokens(&tokens); }

// One refresh_token grant at the token endpoint; the new record is returned,
// not saved.
base::Result<OAuthTokens> RefreshTokens(const base::Context& ctx, const OAuthTokens* tokens);

// Fills an empty AccountID from the access token's claims.
void ExtractAccountID(OAuthTokens& tokens);
// The account id in a JWT's payload, or "".
std::string extractAccountIDFromJWT(std::string_view token);

// The tokens of auth.openai.json, renewed and saved first when they expire
// within 60 s, under the process mutex and the file lock, re-read after both
// are held. Fails with "no OpenAI OAuth tokens found; run 'vor
// login-with-chatgpt'" when there are none.
base::Result<OAuthTokens> RenewIfExpiring(const base::Context& ctx);

// API key (the access token), ChatGPT-Account-Id when known, OpenAI-Beta
// "responses=experimental", originator "opencode".
base::Result<http::transport::RequestOptions> RequestOptionsForOAuth(const base::Context& ctx);

// The id, trimmed and lower-cased, is one of the models the route serves.
bool IsCodexDirectModel(std::string_view model);

}  // namespace vorlan::openai
