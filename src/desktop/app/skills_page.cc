// The skills page (discovery for the open workspace, installs from a pasted
// command) and the start page's suggested tasks: the stored list answered at
// once, a refresh generated on a task (skills_page.h).
#include "base/gostr.h"
#include "config/config.h"
#include "desktop/app/model_options.h"
#include "desktop/app/skills_page.h"
#include "desktop/records/pages.h"
#include "projectstate/projectstate.h"
#include "skills/install.h"
#include "skills/skills.h"
#include "suggestedtasks/suggestedtasks.h"

namespace vorlan::desktop::app {

namespace {

// previous_suggested_tasks keeps at most this many, newest last.
constexpr size_t kPreviousSuggestedTasks = 24;

}  // namespace

SkillsPage::SkillsPage(SkillsPageHost host) : host_(std::move(host)) {}

base::Result<std::vector<DesktopSkillEntry>> SkillsPage::ListSkills() {
  if (auto r = host_.ensureStateLoaded(); !r) return std::unexpected(r.error());
  const std::string base_dir = host_.skillsFolder();
  auto found = skills::Discover(base_dir);
  found.Sorted();
  std::vector<DesktopSkillEntry> out;
  for (const auto& s : found.Skills) {
    const std::string dir = base::TrimSpace(s.Dir);
    out.push_back({base::TrimSpace(s.Name), base::TrimSpace(s.Description), s.Scope, dir,
                   skills::RelativeSkillDir(base_dir, dir)});
  }
  return out;
}

std::pair<DesktopSkillInstallResult, std::optional<base::Error>> SkillsPage::InstallSkill(
    const std::string& raw_command, const std::string& scope) {
  DesktopSkillInstallResult out;
  if (auto r = host_.ensureStateLoaded(); !r) return {out, r.error()};
  const std::string command = base::TrimSpace(raw_command);
  if (command.empty()) return {out, base::Error("install command is required")};
  auto parsed = parseInstallScope(scope);
  if (!parsed) return {out, parsed.error()};

  out.Scope = parsed->scope;
  std::string install_scope = parsed->scope;
  if (parsed->scope == "custom") {
    out.CWD = parsed->path;
    install_scope = "local";
  } else {
    out.CWD = host_.skillsFolder();
  }
  auto progress = [&out](std::string_view line) {
    std::string t = base::TrimSpace(line);
    if (!t.empty()) out.StatusLines.push_back(std::move(t));
  };
  auto installed =
      installer
          ? installer(base::Context::Background(), command, out.CWD, install_scope, progress)
          : skills::InstallFromCommandWithProgress(base::Context::Background(), command, out.CWD, install_scope,
                                                   progress);
  if (!installed) return {out, installed.error()};
  for (const auto& s : *installed) out.Installed.push_back({base::TrimSpace(s.Name), base::TrimSpace(s.Dir)});
  return {out, std::nullopt};
}

std::vector<DesktopSuggestedTask> SkillsPage::GetSuggestedTasks(const std::string& workspace_path, bool refresh) {
  std::string path = base::TrimSpace(workspace_path);
  if (path.empty()) path = host_.activeWorkspacePath();
  if (path.empty()) return {};
  auto state = projectstate::Load(path);
  if (!state) return {};
  std::vector<DesktopSuggestedTask> out;
  for (const auto& t : state->SuggestedTasks) {
    out.push_back({base::TrimSpace(t.Title), base::TrimSpace(t.Prompt), base::TrimSpace(t.Icon)});
  }
  if (refresh) {
    host_.go([this, path, since = state->SuggestedTasksLastEndUnix, previous = state->PreviousSuggestedTasks] {
      refreshSuggestedTasks(path, since, previous);
    });
  }
  return out;
}

// The project's threads are sent to the model (a summary, then the tasks)
// only when one of them ended since the last attempt: the latest end seen
// is kept in the project's state after every attempt, a failed one too, so
// a start with nothing new asks the model nothing. Each step is announced
// with its state ("unchanged", "working", then "ready" or "failed"), so the
// window can say while the model is asked.
void SkillsPage::refreshSuggestedTasks(const std::string& path, int64_t since,
                                       std::vector<projectstate::SuggestedTask> previous) {
  auto announce = [&](std::string_view state, const std::string& error = "") {
    base::OrderedJson payload;
    payload["workspace_path"] = path;
    payload["state"] = state;
    if (!error.empty()) payload["error"] = error;
    host_.emit("suggested_tasks:updated", payload);
  };
  auto latest = suggestedtasks::LatestSessionEnd(path);
  if (!latest || *latest == 0 || (since >= 1 && *latest <= since)) return announce("unchanged");
  auto cfg = loadFreshConfig();
  if (!cfg) return announce("failed", cfg.error().Message());
  announce("working");
  suggestedtasks::GenerateOptions opts;
  // The generator's agents have no gateway of their own: they use the one
  // the desktop's runtimes use.
  opts.baseURL = host_.inferenceBaseURL(cfg->get());
  opts.since = since;
  opts.previous = std::move(previous);
  // The application's end cuts the model calls short rather than waiting
  // them out.
  auto [ctx, cancel] = base::WithTimeout(host_.stopping(), suggestedTasksLimit);
  auto gen = suggestedTasksGenerator ? suggestedTasksGenerator(&ctx, path, *cfg, opts)
                                     : suggestedtasks::Generate(&ctx, path, *cfg, opts);
  cancel();
  // Cut short so: nothing is recorded as seen, and the next start asks again.
  if (!gen && host_.stopping().IsDone()) return;

  auto loaded = projectstate::Load(path);
  projectstate::ProjectState state = loaded ? std::move(*loaded) : projectstate::ProjectState{};
  state.SuggestedTasksLastEndUnix = gen && gen->LatestEndUnix > 0 ? gen->LatestEndUnix : *latest;
  if (gen && !gen->Skipped) {
    state.SuggestedTasks = gen->Tasks;
    state.SuggestedTasksGeneratedAt = gen->GeneratedAt;
    if (!gen->Tasks.empty()) {
      auto& prev = state.PreviousSuggestedTasks;
      prev.insert(prev.end(), gen->Tasks.begin(), gen->Tasks.end());
      if (prev.size() > kPreviousSuggestedTasks) prev.erase(prev.begin(), prev.end() - kPreviousSuggestedTasks);
    }
  }
  if (auto saved = projectstate::Save(path, state); !saved) return announce("failed", saved.error().Message());
  if (!gen) return announce("failed", gen.error().Message());
  announce("ready");
}

}  // namespace vorlan::desktop::app
