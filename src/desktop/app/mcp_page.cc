// The MCP page: the configured servers merged with the runners' live
// status, their editing, reloading and OAuth sign-in (mcp_page.h).
#include <algorithm>
#include <set>

#include "base/gostr.h"
#include "config/config.h"
#include "desktop/app/mcp_page.h"
#include "desktop/runtime/lifecycle.h"
#include "desktop/records/pages.h"
#include "mcp/mcp.h"
#include "mcp/oauth.h"

namespace vorlan::desktop::app {

// A function-local static gives the process a single mutex, created thread-safely on first use. It
// is not recursive, so code holding it must not call another method that takes it, such as
// SaveMCPServer or editServer.
std::mutex& desktopConfigFileMu() {
  static std::mutex mu;
  return mu;
}

namespace {

// A configuration read as far as it goes; the error, if any, beside it.
struct mcpPageConfig {
  std::shared_ptr<config::Config> cfg;
  std::optional<base::Error> err;
};

// The returned cfg is non-null even when Load fails, and the caller decides what the error means.
// Listing and reloading carry on with what was read, while the writers refuse, since saving a
// half-read configuration would replace the full one on disk.
mcpPageConfig LoadMCPPageConfig() {
  mcpPageConfig out{config::NewConfig(), std::nullopt};
  if (auto r = out.cfg->Load(); !r) out.err = r.error();
  return out;
}

// Returns a copy, so callers may pass it on or point into it without keeping cfg alive. A missing
// server section reads as an empty map.
config::MCPServerMap ConfiguredMCPServers(const config::Config& cfg) {
  if (cfg.Properties && cfg.Properties->MCP.Servers) return *cfg.Properties->MCP.Servers;
  return {};
}

std::map<std::string, std::string> TrimmedStringMap(const std::map<std::string, std::string>& in) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : in) {
    std::string key = base::TrimSpace(k);
    // Keys that are blank after trimming are dropped. If two keys trim to the same text, the one
    // later in map order wins: with " K " and "K" the value of "K" stays, as a space sorts before
    // letters.
    if (!key.empty()) out[key] = base::TrimSpace(v);
  }
  return out;
}

void MaskMCPValues(std::map<std::string, std::string>& values) {
  for (auto& [k, v] : values) {
    // Empty values stay empty, so the window can tell an unset value from a hidden one.
    if (!v.empty()) v = std::string(kMaskedMCPValue);
  }
}

// Takes its argument by value and masks that copy. The client ID stays readable; only the client
// secret is hidden.
DesktopMCPServerConfig MaskedMCPConfig(DesktopMCPServerConfig c) {
  MaskMCPValues(c.Env);
  MaskMCPValues(c.Headers);
  if (c.OAuth && !c.OAuth->ClientSecret.empty()) c.OAuth->ClientSecret = std::string(kMaskedMCPValue);
  return c;
}

base::Error MaskedWithoutStoredValue(const std::string& name, const std::string& key) {
  return base::Error(fmt::format("mcp server {}: masked value for {} has no stored value", name,
                                 base::GoQuote(key)));
}

// Every masked value of submitted takes the stored value of its key.
base::Result<void> UnmaskMCPValues(const std::string& name, std::map<std::string, std::string>& submitted,
                                   const std::map<std::string, std::string>* stored) {
  for (auto& [k, v] : submitted) {
    if (v != kMaskedMCPValue) continue;
    // An optional keeps "no such key" apart from "stored but empty", which counts as a stored
    // value.
    std::optional<std::string> kept;
    if (stored) {
      for (const auto& [sk, sv] : *stored) {
        // Stored keys are trimmed for the comparison. The loop does not stop at a match, so the
        // last matching key in map order supplies the value.
        if (base::TrimSpace(sk) == k) kept = sv;
      }
    }
    // Entries handled earlier may already hold real values here, so a caller must discard
    // submitted on failure.
    if (!kept) return base::Fail(MaskedWithoutStoredValue(name, k));
    v = *kept;
  }
  return base::Ok();
}

// The pointer leads into cfg's own map. It is valid only while cfg lives and the entry is not
// erased, so copy the server before letting go of either.
base::Result<const config::MCPServerConfig*> FindMCPServer(const config::Config& cfg, const std::string& name) {
  if (!cfg.Properties || !cfg.Properties->MCP.Servers) return base::Fail("no mcp servers configured");
  auto it = cfg.Properties->MCP.Servers->find(name);
  if (it == cfg.Properties->MCP.Servers->end()) return base::Fail("mcp server not found: {}", name);
  return &it->second;
}

}  // namespace

MCPPage::MCPPage(MCPPageHost host) : host_(std::move(host)) {}

std::vector<DesktopMCPServerEntry> MCPPage::ListMCPServers() {
  auto loaded = LoadMCPPageConfig();
  const config::MCPServerMap configured = ConfiguredMCPServers(*loaded.cfg);

  std::map<std::string, mcp::ServerStatus> statuses;
  for (const auto& runner : host_.runners()) {
    for (auto& st : runner->MCPStatus()) {
      std::string key = base::TrimSpace(st.Name);
      if (key.empty()) continue;
      auto it = statuses.find(key);
      // A connected status is kept whatever later runners report; otherwise the latest one
      // replaces it. With runners reporting down, connected, down, the connected one is shown.
      if (it != statuses.end() && it->second.Connected) continue;
      statuses[key] = std::move(st);
    }
  }

  std::set<std::string> names;
  // These pointers lead into configured, which therefore has to stay alive and unchanged until the
  // entries are built.
  std::map<std::string, const config::MCPServerConfig*> by_name;
  for (const auto& [name, server] : configured) {
    std::string key = base::TrimSpace(name);
    if (key.empty()) continue;
    names.insert(key);
    by_name.emplace(key, &server);
  }
  // The set joins both sources without duplicates and gives the list its sorted order.
  for (const auto& [name, st] : statuses) names.insert(name);

  std::vector<DesktopMCPServerEntry> out;
  for (const auto& name : names) {
    config::MCPServerConfig server;
    auto st = statuses.find(name);
    if (auto it = by_name.find(name); it != by_name.end()) {
      server = *it->second;
    } else {
      // A name that is not configured can only have come from statuses, so st is valid here
      // without a check.
      server.Transport = st->second.Transport;
      server.Command = st->second.Command;
      server.Args = st->second.Args;
      server.Env = TrimmedStringMap(st->second.Env);
      server.URL = st->second.URL;
      server.Headers = TrimmedStringMap(st->second.Headers);
    }
    // Converting to the desktop form and back gives the sign-in status check a normalised server.
    // Masking waits until after that check, which thus sees the real values.
    DesktopMCPServerConfig desk = desktopMCPConfigFromConfig(server);
    const config::MCPServerConfig normal = configMCPServerFromDesktop(desk);

    DesktopMCPServerEntry e;
    e.Name = name;
    e.Enabled = !desk.Disabled;
    e.OAuthStatus = base::TrimSpace(oauthStatus ? oauthStatus(name, normal) : mcp::OAuthStatus(name, normal));
    // A failed token read is treated like a missing token and does not stop the listing.
    if (auto tokens = mcp::LoadOAuthTokens(name); tokens && *tokens && !(*tokens)->AccessToken.empty()) {
      e.HasOAuthToken = true;
    }
    e.Config = MaskedMCPConfig(std::move(desk));
    if (st != statuses.end()) {
      e.Connected = st->second.Connected;
      e.Error = base::TrimSpace(st->second.Error);
      e.ToolNames = st->second.ToolNames;
      e.PID = st->second.Pid;
    }
    out.push_back(std::move(e));
  }
  return out;
}

base::Result<void> MCPPage::SaveMCPServer(const std::string& raw_name, const DesktopMCPServerConfig& server) {
  const std::string name = base::TrimSpace(raw_name);
  if (name.empty()) return base::Fail("mcp server name is required");
  {
    // The block ends this lock before the reload, so the lock is not held while runners restart
    // their servers.
    std::lock_guard file_lock(desktopConfigFileMu());
    auto loaded = LoadMCPPageConfig();
    if (loaded.err) return base::Fail(*loaded.err);
    auto& cfg = *loaded.cfg;
    if (!cfg.Properties) cfg.Properties = std::make_shared<config::VorlanCliConfig>();
    if (!cfg.Properties->MCP.Servers) cfg.Properties->MCP.Servers.emplace();
    auto& servers = *cfg.Properties->MCP.Servers;

    // A copy, because the masks and OAuth settings below are resolved against the old entry, which
    // is replaced at the end.
    std::optional<config::MCPServerConfig> stored;
    if (auto it = servers.find(name); it != servers.end()) stored = it->second;

    DesktopMCPServerConfig submitted = normalizeDesktopMCPServerConfig(server);
    // Masks are resolved before anything in servers changes, so an unknown key returns with the
    // files untouched.
    if (auto r = UnmaskMCPValues(name, submitted.Env, stored ? &stored->Env : nullptr); !r) return r;
    if (auto r = UnmaskMCPValues(name, submitted.Headers, stored ? &stored->Headers : nullptr); !r) return r;
    if (submitted.OAuth && submitted.OAuth->ClientSecret == kMaskedMCPValue) {
      if (!stored || !stored->OAuth || stored->OAuth->ClientSecret.empty()) {
        return base::Fail(MaskedWithoutStoredValue(name, "client_secret"));
      }
      submitted.OAuth->ClientSecret = stored->OAuth->ClientSecret;
    }
    config::MCPServerConfig next = configMCPServerFromDesktop(submitted);
    // Leaving out the OAuth block means "keep it", not "clear it". The stored block passes through
    // the same conversions as a submitted one, so both end up in the same form.
    if (!next.OAuth && stored && stored->OAuth) {
      next.OAuth = configMCPServerFromDesktop(desktopMCPConfigFromConfig(*stored)).OAuth;
    }
    // The checks use the converted transport, not the submitted word: "sse" and "http" without an
    // address also end in this message.
    if (next.Transport == "streamable" && base::TrimSpace(next.URL).empty()) {
      return base::Fail("url is required for HTTP/SSE MCP server");
    }
    if (next.Transport == "stdio" && base::TrimSpace(next.Command).empty()) {
      return base::Fail("command is required for stdio MCP server");
    }
    servers[name] = std::move(next);
    // The first failed write skips the other write and the reload.
    if (auto r = cfg.Save(); !r) return r;
    if (auto r = cfg.SaveMCPServers(); !r) return r;
  }
  // An error from here comes after the files were written, so it does not mean that the edit was
  // lost.
  return ReloadMCPServers();
}

base::Result<void> MCPPage::editServer(const std::string& raw_name, bool remove) {
  const std::string name = base::TrimSpace(raw_name);
  if (name.empty()) return base::Fail("mcp server name is required");
  {
    std::lock_guard file_lock(desktopConfigFileMu());
    auto loaded = LoadMCPPageConfig();
    if (loaded.err) return base::Fail(*loaded.err);
    auto& cfg = *loaded.cfg;
    // Besides reporting an unknown name, this check guarantees that Properties and Servers exist
    // for the dereference below, and that servers[name] finds an entry instead of creating one.
    if (auto found = FindMCPServer(cfg, name); !found) return std::unexpected(found.error());
    auto& servers = *cfg.Properties->MCP.Servers;
    if (remove) {
      servers.erase(name);
    } else {
      servers[name].Disabled = !servers[name].Disabled;
    }
    if (auto r = cfg.Save(); !r) return r;
    if (auto r = cfg.SaveMCPServers(); !r) return r;
  }
  return ReloadMCPServers();
}

base::Result<void> MCPPage::ToggleMCPServer(const std::string& name) { return editServer(name, false); }
base::Result<void> MCPPage::DeleteMCPServer(const std::string& name) { return editServer(name, true); }

// Ignores a load error, so after a failed read the runners receive whatever servers were read,
// possibly none. Runners after the first failing one are not given the new map.
base::Result<void> MCPPage::ReloadMCPServers() {
  auto loaded = LoadMCPPageConfig();
  const config::MCPServerMap servers = ConfiguredMCPServers(*loaded.cfg);
  for (const auto& runner : host_.runners()) {
    runner->SetMCPServers(servers);
    if (auto r = runner->ReloadMCPServers(base::Context::Background()); !r) return r;
  }
  return base::Ok();
}

base::Result<config::MCPServerConfig> MCPPage::serverWithURL(const std::string& raw_name) {
  const std::string name = base::TrimSpace(raw_name);
  if (name.empty()) return base::Fail("mcp server name is required");
  auto loaded = LoadMCPPageConfig();
  auto found = FindMCPServer(*loaded.cfg, name);
  if (!found) return std::unexpected(found.error());
  if (base::TrimSpace((*found)->URL).empty()) return base::Fail("mcp server '{}' has no URL configured", name);
  // Copied out because found points into loaded, which ends with this call.
  return **found;
}

base::Result<void> MCPPage::StartMCPOAuthLogin(const std::string& raw_name) {
  const std::string name = base::TrimSpace(raw_name);
  auto server = serverWithURL(name);
  if (!server) return std::unexpected(server.error());
  auto started = startOAuthFlow ? startOAuthFlow(base::Context::Background(), name, *server)
                                   : mcp::StartOAuthFlow(base::Context::Background(), name, *server);
  if (!started) return std::unexpected(started.error());
  mcp::OAuthFlow flow = std::move(*started);
  // Runs Stop on every return below. It is declared after flow, so it is destroyed first, while
  // the flow's result channel still exists.
  struct stopOnExit {
    std::function<void()> stop;
    ~stopOnExit() {
      if (stop) stop();
    }
  } stopper{flow.Stop};

  // The window shows the address while it waits, so that a user whose
  // browser did not come up can open it by hand.
  base::OrderedJson shown = base::OrderedJson::object();
  shown["serverName"] = name;
  shown["url"] = flow.AuthorizationURL;
  host_.emit("mcp:oauth-url", shown);
  auto opened = host_.openBrowser(flow.AuthorizationURL);
  if (!opened) {
    return base::Fail(base::Error::Wrapped(
        fmt::format("could not open browser: {} (URL: {})", opened.error().Message(), flow.AuthorizationURL),
        opened.error()));
  }
  if (!flow.Results) return base::Fail("mcp oauth sign-in gave no result");
  // The background context sets no deadline, so this blocks until a result arrives or Receive
  // itself fails.
  auto result = flow.Results->Receive(base::Context::Background());
  if (!result) return std::unexpected(result.error());
  if (result->Error) return base::Fail(*result->Error);
  // Reached only when the result carries no error; a failed sign-in leaves the runners as they
  // were.
  return ReloadMCPServers();
}

// Errors concern only the name, the server and its address. The probe itself answers just true or
// false, and the timeout context bounds its run if the probe honours it.
base::Result<bool> MCPPage::ProbeMCPServerOAuth(const std::string& raw_name) {
  auto server = serverWithURL(raw_name);
  if (!server) return std::unexpected(server.error());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), probeLimit);
  const std::string url = base::TrimSpace(server->URL);
  bool out = serverRequiresOAuth ? serverRequiresOAuth(ctx, url) : mcp::ServerRequiresOAuth(ctx, url);
  cancel();
  return out;
}

}  // namespace vorlan::desktop::app
