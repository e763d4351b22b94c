// The model picker's options and the team's model controls (model_options.h).
#include <fmt/format.h>

#include <chrono>

#include "base/gostr.h"
#include "config/catalogue.h"
#include "config/config.h"
#include "context/request_tags.h"
#include "desktop/app/model_options.h"
#include "http/client.h"
#include "http/transport/transport.h"
#include "tokenizer/tokenizer.h"

namespace vorlan::desktop::app {
namespace {

constexpr const char* kTeamControlsClientVersion = "2.0.0-alpha";
// A stuck account service must not hold the model picker or a send.
constexpr auto kTeamControlsTimeout = std::chrono::seconds(10);

// Only disabled models are collected, trimmed and without duplicates. As callers add to one set, a
// later policy can disable more models but cannot enable one again.
void AddDisabledModelPolicies(const std::vector<http::TeamControlModelPolicy>& policies, std::set<std::string>& out) {
  for (const auto& p : policies) {
    if (p.enabled) continue;
    std::string value = base::TrimSpace(p.model);
    if (!value.empty()) out.insert(std::move(value));
  }
}

}  // namespace

// Unlike GetAvailableModels, this passes a load error on and returns no configuration with it.
base::Result<std::shared_ptr<config::Config>> loadFreshConfig() {
  auto cfg = config::NewConfig();
  if (auto r = cfg->Load(); !r) return std::unexpected(r.error());
  return cfg;
}

// Fetches the team's controls and sets them on cfg. Returns null, leaving cfg alone, when there is
// no team or token, or when the fetch fails with nothing remembered.
std::shared_ptr<const config::RuntimeTeamControls> ModelOptions::ApplyTeamControls(config::Config* cfg) {
  if (!cfg || !cfg->Properties) return nullptr;
  const auto& auth = cfg->Properties->Auth;
  const std::string team = base::TrimSpace(auth.TeamID);
  const std::string token = base::TrimSpace(auth.Token);
  if (team.empty() || token.empty()) return nullptr;
  const std::string user = base::TrimSpace(auth.UserId);
  // The newline keeps the two parts distinct: team "ab" with user "c" and team "a" with user "bc"
  // get different keys.
  const std::string cache_key = team + '\n' + user;

  std::string endpoint = base::TrimSpace(cfg->Properties->API.BaseURL);
  if (endpoint.empty()) endpoint = cfg->APIBaseURL();
  auto http_client = std::make_shared<http::transport::HTTPClient>();
  http_client->timeout = kTeamControlsTimeout;
  auto client = http::Client::NewClientWithHTTPClient(
      endpoint, token, context::BuildUserAgent(kTeamControlsClientVersion), http_client);
  auto fetched = client->GetTeamControls(team);
  // A failed fetch falls back to the last controls seen for this team and user, so a brief outage
  // does not lift the team's restrictions.
  if (!fetched) {
    std::shared_ptr<const config::RuntimeTeamControls> last;
    {
      // The lock covers only the map access and not the request, so a slow fetch does not hold up
      // other callers.
      std::lock_guard lock(mu_);
      if (auto it = last_.find(cache_key); it != last_.end()) last = it->second;
    }
    if (last) cfg->SetRuntimeTeamControls(last);
    return last;
  }
  auto controls = std::make_shared<config::RuntimeTeamControls>();
  controls->CLIAllowed = true;
  AddDisabledModelPolicies(fetched->models, controls->DisabledModelValues);
  for (const auto& policy : fetched->user_policies) {
    if (base::TrimSpace(policy.user_id) != user) continue;
    AddDisabledModelPolicies(policy.model_policies, controls->DisabledModelValues);
    // Only the first entry for this user counts.
    break;
  }
  // Shared as const, since the cache and cfg hold the same object from here on.
  std::shared_ptr<const config::RuntimeTeamControls> out = controls;
  {
    std::lock_guard lock(mu_);
    last_[cache_key] = out;
  }
  cfg->SetRuntimeTeamControls(out);
  return out;
}

std::vector<DesktopModelOption> desktopModelOptions(const config::Config* cfg) {
  std::vector<DesktopModelOption> out;
  std::string team_name;
  if (cfg && cfg->Properties) team_name = base::TrimSpace(cfg->Properties->Auth.TeamName);
  const std::string reason =
      team_name.empty() ? std::string("Disabled by your team Admin") : fmt::format("Disabled by {} team Admin", team_name);
  for (const auto& entry : config::AvailableModels(nullptr)) {
    DesktopModelOption o;
    // Disabled models stay in the list, with the reason shown in place of the provider.
    o.Disabled = config::IsModelDisabled(cfg, entry.Value);
    if (o.Disabled) {
      o.DisabledReason = reason;
      o.Provider = reason;
    } else {
      o.Provider = base::TrimSpace(entry.Provider);
    }
    o.ID = base::TrimSpace(entry.ID);
    o.Label = base::TrimSpace(entry.Label);
    o.BadgeLabel = base::TrimSpace(entry.BadgeLabel);
    o.Value = base::TrimSpace(entry.Value);
    o.CreditMultiplier = base::TrimSpace(entry.CreditMultiplier);
    o.ContextWindow = static_cast<int>(tokenizer::GetContextWindowSize(entry.Value));
    out.push_back(std::move(o));
  }
  return out;
}

std::vector<DesktopModelOption> ModelOptions::GetAvailableModels() {
  auto cfg = config::NewConfig();
  (void)cfg->Load();
  // Has to run before the options are built, because the disabled check reads cfg. The ignored
  // load error above means the picker still gets a list.
  ApplyTeamControls(cfg.get());
  return desktopModelOptions(cfg.get());
}

}  // namespace vorlan::desktop::app
