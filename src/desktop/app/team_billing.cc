// The team's billing usage, asked of the account service with the signed-in
// user's token; none without a team.
#include "base/gostr.h"
#include "config/config.h"
#include "context/request_tags.h"
#include "desktop/app/app.h"
#include "desktop/app/envelope.h"
#include "http/client.h"
#include "http/records.h"

namespace vorlan::desktop::app {

base::Result<std::shared_ptr<const http::TeamBillingUsageResponse>> App::GetTeamBillingUsage() {
  using Usage = std::shared_ptr<const http::TeamBillingUsageResponse>;
  // Every return passes through here, so the window hears of each outcome: an error, a JSON null
  // when there is no usage to show, or the usage record.
  auto done = [this](base::Result<Usage> out) {
    if (!out) window_.EmitCallResult("GetTeamBillingUsage", nullptr, &out.error());
    else window_.EmitCallResult("GetTeamBillingUsage", *out ? ToJSON(**out) : base::OrderedJson(nullptr), nullptr);
    return out;
  };
  std::shared_ptr<config::Config> cfg;
  // Without a factory, or when it yields nothing, a fresh config is loaded. A failed load is
  // ignored and sign-in is resolved with what the config then holds.
  if (configFactory) cfg = configFactory();
  if (!cfg) {
    cfg = config::NewConfig();
    (void)cfg->Load();
  }
  ResolvedAuth auth = signIn_->Resolve(cfg, true);
  const std::string team = base::TrimSpace(auth.status.TeamID);
  const std::string token = base::TrimSpace(auth.token);
  // A missing team or token is a success with a null pointer, not an error, and no request is
  // sent.
  if (team.empty() || token.empty()) return done(Usage());
  // A base URL set in the config's properties wins; a blank one falls back to the config's own
  // APIBaseURL().
  std::string api = base::TrimSpace(cfg->Properties->API.BaseURL);
  if (api.empty()) api = cfg->APIBaseURL();
  auto client = http::Client::NewClientWithHTTPClient(api, token, context::BuildUserAgent(std::string(kAppVersion)),
                                                      nullptr);
  auto got = client->GetTeamBillingUsage(team);
  if (!got) return done(std::unexpected(got.error()));
  return done(Usage(std::make_shared<const http::TeamBillingUsageResponse>(std::move(*got))));
}

}  // namespace vorlan::desktop::app
