// The language-server page: the active thread's servers, the package
// installer (through the thread's manager, else a stand-alone installer
// made for the call) and the [lsp.<name>] tables of the active workspace's
// topmost project configuration.
//
// Locks: none of its own; the host's look-ups take the desktop state's lock
// for reading only while they run. The seams and limits are set before the
// page is first used.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "desktop/bridge/runner.h"
#include "desktop/records/pages.h"

namespace vorlan::lsp {
class Manager;
}
namespace vorlan::lsp::mason {
class Mason;
}
namespace vorlan::repoconfig {
struct Config;
}

namespace vorlan::desktop::app {

// What the page needs of the application.
struct LSPPageHost {
  // The active thread's runner, or none.
  std::function<std::shared_ptr<desktopRunner>()> activeRunner;
  // The active workspace's folder, or "".
  std::function<std::string()> activeWorkspacePath;
};

class LSPPage {
 public:
  explicit LSPPage(LSPPageHost host);

  std::vector<DesktopLSPServerStatus> GetLSPStatus();
  DesktopLSPRegistryInfo GetLSPRegistryInfo();
  std::vector<DesktopLSPPackageInfo> ListLSPPackages();
  base::Result<void> InstallLSPRegistry();
  base::Result<void> UpdateLSPRegistry();
  base::Result<void> InstallLSPPackage(const std::string& name);
  base::Result<void> UninstallLSPPackage(const std::string& name);
  base::Result<void> UpdateLSPPackages();
  base::Result<std::vector<DesktopLSPServerConfigEntry>> ListLSPServerConfigs();
  base::Result<void> SaveLSPServerConfig(const std::string& name, const DesktopLSPServerConfig& config);
  base::Result<void> DeleteLSPServerConfig(const std::string& name);
  base::Result<void> RestartLSPServers();
  std::optional<DesktopLSPServerConfig> GetDefaultLSPServerConfig(const std::string& name);

  // Seam: the stand-alone installer (mason::New when unset); and the limits.
  std::function<std::shared_ptr<lsp::mason::Mason>()> masonFactory;
  base::Duration registryLimit = std::chrono::minutes(5);
  base::Duration packageInstallLimit = std::chrono::minutes(10);
  base::Duration packagesUpdateLimit = std::chrono::minutes(15);
  base::Duration restartLimit = std::chrono::seconds(30);

 private:
  std::shared_ptr<lsp::Manager> managerFromActiveRuntime();
  std::shared_ptr<lsp::mason::Mason> masonOnly();
  // The active runtime's manager takes the saved configuration and starts
  // again (within restartLimit); nothing without one.
  void refreshManager(const repoconfig::Config& cfg);

  const LSPPageHost host_;
};

}  // namespace vorlan::desktop::app
