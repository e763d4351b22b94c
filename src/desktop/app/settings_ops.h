// The settings page (settings_ops.cc): the agent settings kept in
// config.toml, the desktop settings in settings.json, the tool inventory of
// the active thread and linked project folders; and the configuration of
// the user's own that the application's other parts are given.
//
// Locks: none of its own. The desktop state's lock is taken for each change
// of the desktop state (with the save of settings.json inside it) and let
// go before any runner is told; desktopConfigFileMu() (pages.h) is taken
// before it, around the agent settings' read and write of config.toml.
// Project state is read and written outside both.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "desktop/app/app_outlets.h"
#include "desktop/app/desktop_state.h"
#include "desktop/records/pages.h"
#include "desktop/records/records.h"

namespace vorlan::config {
class Config;
}

namespace vorlan::desktop::app {

struct SettingsPageHost {
  DesktopState& state;
  AppOutlets outlets;
  // The application's configuration loader when one is set, else null.
  std::function<std::shared_ptr<config::Config>()> configFactory;
  // The inference gateway the desktop's runtimes use.
  std::function<std::string(const config::Config*)> inferenceBaseURL;
  // Starts or stops the mobile link's listener (the saved switch).
  std::function<void(bool on)> setPhoneLinkListening;
  std::function<base::Result<void>()> reloadQuickPromptHotkey;
  std::function<base::Result<std::string>(const std::string& title,
                                          const std::string& start_folder)>
      openDirectoryDialog;
};

class SettingsPage {
 public:
  explicit SettingsPage(SettingsPageHost host) : host_(std::move(host)) {}

  // A configuration of the user's own (the host's loader's when set),
  // loaded; a load failure leaves the defaults.
  std::shared_ptr<config::Config> freshAgentConfig();
  // A fresh read of config.toml: each value as it is in force (the
  // environment's, else the file's, else the default) and in `sources`
  // where it comes from. The defaults when the file cannot be read.
  AgentConfig GetAgentConfig();
  // Writes only what differs from the values in force: config.toml first (a
  // file that exists but does not load fails before anything is written),
  // then the mobile link, settings.json and the active runner, which is told
  // only of changed values.
  base::Result<void> SaveAgentConfig(const AgentConfig& in);
  // The same with the fields of a JSON record; absent ones keep the values
  // in force, so a page may send only what the user changed. A field of the
  // wrong type fails before anything is written.
  base::Result<void> SaveAgentConfigFields(const base::Json& fields);
  // The desktop's browser settings into cfg's browser table (in memory).
  void applyDesktopBrowserSettings(config::Config* cfg);
  base::Result<std::vector<DesktopToolInventoryEntry>> GetSessionToolInventory();
  base::Result<DesktopSettings> GetDesktopSettings();
  base::Result<void> SaveDesktopSettings(const DesktopSettings& in);
  base::Result<std::string> PickLinkProjectFolder();
  base::Result<std::string> LinkProject(const std::string& path, bool permanent);

 private:
  // Both saves: fill turns the values in force into the record to save.
  base::Result<void> saveAgentConfigOver(
      const std::function<base::Result<void>(AgentConfig&)>& fill);

  const SettingsPageHost host_;
};

}  // namespace vorlan::desktop::app
