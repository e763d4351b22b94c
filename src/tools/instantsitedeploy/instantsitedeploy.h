// "deploy_instant_site": publishes a folder of built static files as a new
// site deployment of the working folder's project. One call zips the folder
// (deploy::ArchiveStaticSite), uploads it, waits until the preview is live
// (one listing at once, then one every 2 seconds on the call context's
// clock), and optionally names the preview, sets the project's production
// subdomain and promotes the deployment. Progress goes out as a terminal
// stream "instant-site-deploy:<project>".
//
// The folder passes the workspace path policy: one outside the working
// folder must have been approved through the external-access gate (the
// engine asks about `source_dir` and hands the approval in through
// SetExternalAllowlist). The temporary archive is removed on every way out.
//
// Threads: the engine runs one call of this tool at a time while an
// allow-list is set; the upload's progress line may come from the
// transport's thread, so the stream callback must take calls from there.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "context/context.h"
#include "tools/tool.h"
#include "tools/effects.h"

namespace vorlan::tools::instantsitedeploy {

inline constexpr const char* kToolName = "deploy_instant_site";

class Tool final : public tools::EffectsDeclaringTool, public ToolBase, public ExternalAccessTool {
 public:
  explicit Tool(context::AppContextPtr app) : app_(std::move(app)) {}

  std::vector<ToolDefinition> Definitions() override;
  bool Has(const std::string& name) override;
  std::optional<ToolEffects> DeclaredEffects(const std::string& name) override;
  // "unknown tool" for any other name; every failure is an error value.
  base::Result<Json> Exec(const std::string& name, Json args) override;
  void SetExternalAllowlist(std::vector<std::string> paths) override;

 private:
  base::Result<Json> execDeploy(const Json& args);
  std::vector<std::string> allowlist() const;

  const context::AppContextPtr app_;
  mutable std::mutex mu_;
  std::vector<std::string> allowlist_;  // guarded by mu_
};

std::shared_ptr<Tool> New(context::AppContextPtr app);

}  // namespace vorlan::tools::instantsitedeploy
