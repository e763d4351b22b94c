// The skills page (discovery for the open workspace, installs from a pasted
// command) and the start page's suggested tasks: the stored list answered at
// once, a refresh generated on a task of the application's, saved in the
// project state and announced with "suggested_tasks:updated".
//
// Locks: none of its own; the project state file is the refresh's only
// state. The seams and limit are set before the page is first used.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "desktop/records/pages.h"

namespace vorlan::config {
class Config;
}
namespace vorlan::skills {
struct InstalledSkill;
}
namespace vorlan::suggestedtasks {
struct Generation;
struct GenerateOptions;
}  // namespace vorlan::suggestedtasks
namespace vorlan::projectstate {
struct SuggestedTask;
}

namespace vorlan::desktop::app {

// What the page needs of the application.
struct SkillsPageHost {
  // Loads the desktop state once (see App::ensureStateLoaded).
  std::function<base::Result<void>()> ensureStateLoaded;
  // The folder skills are discovered from and installed into by default.
  std::function<std::string()> skillsFolder;
  // The active workspace's folder, or "".
  std::function<std::string()> activeWorkspacePath;
  std::function<void(const std::string& name, const base::OrderedJson& payload)> emit;
  // Runs fn on a task of the application's; stopping is done once the
  // application stops them.
  std::function<void(std::function<void()>)> go;
  std::function<const base::Context&()> stopping;
  // The inference gateway the desktop's runtimes use.
  std::function<std::string(const config::Config*)> inferenceBaseURL;
};

class SkillsPage {
 public:
  explicit SkillsPage(SkillsPageHost host);

  base::Result<std::vector<DesktopSkillEntry>> ListSkills();
  // The result and, on failure, the error. A failing installer leaves the
  // result without installed skills but with the status lines it gave, the
  // scope and the folder; a refused request leaves it empty.
  std::pair<DesktopSkillInstallResult, std::optional<base::Error>> InstallSkill(const std::string& command,
                                                                               const std::string& scope);
  // The stored tasks at once; a refresh regenerates them on a task that
  // saves and announces "suggested_tasks:updated". Never fails.
  std::vector<DesktopSuggestedTask> GetSuggestedTasks(const std::string& workspace_path, bool refresh);

  // Seams (the skills and suggestedtasks packages when unset) and the limit.
  std::function<base::Result<std::vector<skills::InstalledSkill>>(
      const base::Context&, std::string_view, std::string_view, std::string_view,
      const std::function<void(std::string_view)>&)>
      installer;
  std::function<base::Result<suggestedtasks::Generation>(const base::Context*, std::string_view,
                                                         std::shared_ptr<config::Config>,
                                                         const suggestedtasks::GenerateOptions&)>
      suggestedTasksGenerator;
  base::Duration suggestedTasksLimit = std::chrono::seconds(90);

 private:
  void refreshSuggestedTasks(const std::string& path, int64_t since,
                             std::vector<projectstate::SuggestedTask> previous);

  const SkillsPageHost host_;
};

}  // namespace vorlan::desktop::app
