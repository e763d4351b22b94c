// The model picker's options and the model controls of the user's team.
//
// The controls are fetched anew on every listing, model selection and
// launch. A failed fetch must not open up what the team closed: the last
// controls fetched successfully for the same team and user are kept for the
// life of this object (the application's, one per process) and stand in
// when a later fetch fails. Only when no fetch ever succeeded does a failure
// leave every model allowed.
//
// Locks: mu_ guards the last good controls and is a leaf; no fetch runs
// under it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "desktop/records/desktop_ops.h"

namespace vorlan::config {
class Config;
struct RuntimeTeamControls;
}  // namespace vorlan::config

namespace vorlan::desktop::app {

class ModelOptions {
 public:
  // The catalogue for the user's configuration, marked by the team's
  // controls.
  std::vector<DesktopModelOption> GetAvailableModels();
  // Fetches the team's model controls and attaches them to cfg; none when
  // signed out or when no fetch for the team ever succeeded.
  std::shared_ptr<const config::RuntimeTeamControls> ApplyTeamControls(config::Config* cfg);

 private:
  std::mutex mu_;
  // The last controls fetched successfully, by team and user.
  std::map<std::string, std::shared_ptr<const config::RuntimeTeamControls>> last_;
};

// A configuration loaded afresh; a file that exists but cannot be read or
// parsed is the error (a missing one is fine).
base::Result<std::shared_ptr<config::Config>> loadFreshConfig();
// The catalogue as picker options, marked by cfg's team controls.
std::vector<DesktopModelOption> desktopModelOptions(const config::Config* cfg);

}  // namespace vorlan::desktop::app
