// The MCP page: the configured servers merged with the runners' live
// status, their editing, reloading and OAuth sign-in. Every operation reads
// the configuration afresh.
//
// Locks: none of its own. Writers hold desktopConfigFileMu() (pages.h) over
// their whole load, change and write so that overlapping edits never lose
// each other; the reload that follows runs after it is released. The seams
// and limit are set before the page is first used.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "desktop/bridge/runner.h"
#include "desktop/records/pages.h"

namespace vorlan::config {
struct MCPServerConfig;
}
namespace vorlan::mcp {
struct OAuthFlow;
}

namespace vorlan::desktop::app {

// What the page needs of the application.
struct MCPPageHost {
  // Every thread runtime's runner (absent ones left out).
  std::function<std::vector<std::shared_ptr<desktopRunner>>()> runners;
  std::function<void(const std::string& name, const base::OrderedJson& payload)> emit;
  // Opens an address in the user's browser.
  std::function<base::Result<void>(const std::string& url)> openBrowser;
};

class MCPPage {
 public:
  explicit MCPPage(MCPPageHost host);

  // Configured servers merged with every runner's live status, by name;
  // env, header and client-secret values come masked. Never fails.
  std::vector<DesktopMCPServerEntry> ListMCPServers();
  // A masked value saved back keeps the stored value of its key.
  base::Result<void> SaveMCPServer(const std::string& name, const DesktopMCPServerConfig& server);
  base::Result<void> ToggleMCPServer(const std::string& name);
  base::Result<void> DeleteMCPServer(const std::string& name);
  // SetMCPServers then ReloadMCPServers on every runner; the first failure
  // ends it.
  base::Result<void> ReloadMCPServers();
  // Returns once the browser sign-in has ended.
  base::Result<void> StartMCPOAuthLogin(const std::string& server_name);
  base::Result<bool> ProbeMCPServerOAuth(const std::string& server_name);

  // Seams (the mcp package's functions when unset) and the probe's limit.
  std::function<std::string(const std::string&, const config::MCPServerConfig&)> oauthStatus;
  std::function<base::Result<mcp::OAuthFlow>(const base::Context&, const std::string&,
                                             const config::MCPServerConfig&)>
      startOAuthFlow;
  std::function<bool(const base::Context&, const std::string&)> serverRequiresOAuth;
  base::Duration probeLimit = std::chrono::seconds(10);

 private:
  base::Result<void> editServer(const std::string& name, bool remove);
  base::Result<config::MCPServerConfig> serverWithURL(const std::string& name);

  const MCPPageHost host_;
};

}  // namespace vorlan::desktop::app
