// The desktop's view of a thread in the session store: its metadata.toml
// record and its entry of sessions.json. Both files are shared with the
// session store's own writer, so both are changed through the store's
// locked updates: metadata.toml is merged under its folder's lock (the
// desktop keeps the activity, file, line and token fields the engine
// writes) and the index entry is replaced under the index lock (keeping the
// stored submitter). Every failure is silent; the next save tries again.
#include <filesystem>

#include "agentfs/agentfs.h"
#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/gostr.h"
#include "context/context.h"
#include "desktop/app/threads.h"
#include "telemetry/sessionpersist/sessionpersist.h"

namespace vorlan::desktop::app {

namespace sp = telemetry::sessionpersist;

base::Result<void> writeJSONOrRawAtomic(const std::string& path, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(base::PathDir(path), ec);
  if (ec) return base::Fail(base::Error(fmt::format("mkdir {}: {}", base::PathDir(path), ec.message())));
  return base::WriteFileAtomic(path, bytes, 0644);
}

void ThreadList::persistThreadMetadataImpl(const std::shared_ptr<threadRuntime>& rt,
                                        const agent::WindowSavePayload* snap) {
  if (!rt || !rt->appContext) return;
  const base::TimePoint now = base::RealClock()->Now();
  base::TimePoint start = rt->appContext->StartTime();
  if (start == base::TimePoint{}) start = now;
  const std::string id = rt->threadID;
  const std::string dir = agentfs::CliSessionDir(id, start);
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return;

  std::string model = snap ? base::TrimSpace(snap->Model) : "";
  if (model.empty()) model = base::TrimSpace(rt->profile.Model);
  std::string prompt_id = snap ? base::TrimSpace(snap->SystemPromptID) : "";
  if (prompt_id.empty()) prompt_id = base::TrimSpace(rt->profile.SystemPromptID);
  const base::Duration span = now - start;
  const std::string cwd = base::TrimSpace(rt->workspacePath);
  const DesktopLaunchConfig launch = rt->profile.LaunchConfig;

  // A thread's time is its last activity: only a running thread's record
  // moves its end; a snapshot, a close or a quit keeps the stored one.
  const bool running = rt->runner && rt->runner->IsRunning();
  std::string title;
  (void)sp::UpdateMetadata(dir, [&](sp::Metadata& m, const sp::Metadata* stored) {
    title = snap ? base::TrimSpace(snap->SessionTitle) : "";
    if (title.empty() && stored) title = base::TrimSpace(stored->Title);
    if (title.empty()) title = "Untitled thread";
    m.SessionID = id;
    m.Title = title;
    m.CWD = cwd;
    m.TimeStarted = sp::LocalTime(start);
    if (running || !stored || !stored->TimeEnded) {
      m.TimeEnded = sp::LocalTime(now);
      m.DurationSeconds = std::chrono::duration_cast<std::chrono::seconds>(span).count();
      m.Duration = base::FormatDuration(span);
    }
    m.Model = model;
    m.OrchestrationAgentID = base::TrimSpace(rt->profile.OrchestrationAgentID);
    m.SystemPromptID = prompt_id;
    m.ReasoningLevel = rt->profile.ReasoningEffort;
    m.Mode = rt->profile.Mode;
    m.LaunchLocation = launch.Location;
    m.LaunchBaseBranch = launch.BaseBranch;
    m.LaunchBranch = launch.Branch;
    m.LaunchEnvironment = launch.Environment;
    m.LaunchRuntimeID = base::TrimSpace(rt->launchRuntimeID);
    m.WorkspaceRoot = base::TrimSpace(rt->workspaceRoot);
  });
  if (title.empty()) title = "Untitled thread";  // the metadata write failed before reading

  const int64_t now_unix = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  const sp::ZonedTime zoned = sp::LocalTime(start);
  (void)sp::UpdateIndexEntry(id, [&](const sp::IndexEntry* stored) {
    sp::IndexEntry e;
    e.SessionID = id;
    e.Title = title;
    e.CWD = cwd;
    {
      // The start date in the zone the metadata records.
      const auto local = zoned.At + std::chrono::seconds(zoned.OffsetSeconds);
      const auto days = std::chrono::floor<std::chrono::days>(local);
      const std::chrono::year_month_day ymd{days};
      e.Date = fmt::format("{:04}-{:02}-{:02}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
    }
    e.Path = dir;
    e.EndUnix = now_unix;
    if (!running && stored && stored->EndUnix > 0) e.EndUnix = stored->EndUnix;
    e.Branch = launch.Branch;
    if (stored) e.Submitter = stored->Submitter;
    return e;
  });
}

}  // namespace vorlan::desktop::app
