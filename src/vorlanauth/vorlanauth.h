// The user's account credentials in <VorlanHome>/auth.json, with environment
// overrides (VORLAN_AUTH_*), renewal at the account service's refresh
// endpoint, and a login log (login.log) noting each save without any token.
//
// No state in memory and no lock: every call reads or writes the files
// directly, so calls are safe from any thread; concurrent saves each replace
// auth.json whole and the later one wins.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace vorlan::vorlanauth {

struct VorlanAuthTokens {
  std::string Token;
  std::string RefreshToken;  // left out of the file when empty
  base::TimePoint Expiry{};  // the epoch stands for unknown
  std::string UserID;
  std::string TeamID;
  std::string TeamName;
  std::string TeamSlug;

  // Less than 24 hours left; an unknown expiry never expires.
  bool ExpiredOrNear() const;
  bool operator==(const VorlanAuthTokens&) const = default;
};

std::string MarshalTokens(const VorlanAuthTokens& tokens);
base::Result<VorlanAuthTokens> UnmarshalTokens(std::string_view text);

// The record of auth.json with the environment applied; none when there is
// neither a file nor VORLAN_AUTH_TOKEN.
base::Result<std::optional<VorlanAuthTokens>> LoadTokens();
// POSTs the refresh token to <base>/auth/cli-refresh, updates tokens and
// saves them. A reply without a token fails and leaves everything as it was.
base::Result<void> RefreshToken(std::string_view base_url, VorlanAuthTokens* tokens);
// The new token when the stored one was near expiry and renewal worked, else "".
std::string MaybeRefresh(std::string_view base_url);
base::Result<void> SaveTokens(const VorlanAuthTokens* tokens);

}  // namespace vorlan::vorlanauth
