/*
 * Loads the desktop's settings and workspaces from disk, writes them back and keeps the mirror of
 * the active thread's run in step. ensureLoaded takes the write lock and loadLocked reads both
 * files into locals, then fills the fields, syncs the mirror and saves. syncActiveRuntimeLocked
 * copies from the active thread's runtime when it has a runner, and otherwise from
 * defaultProfileLocked, which merges the mirror, the last profile and the settings. The Locked
 * methods take no lock themselves and share all their data through the fields under mu.
 */
#include "desktop/app/desktop_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>

#include "base/atomic_file.h"
#include "base/file_io.h"
#include "base/gostr.h"

namespace vorlan::desktop::app {
namespace {

// The two outcomes that let a load go on; a file that exists but cannot be read is the error side
// of the Result.
enum class FileRead { kMissing, kRead };

// Reads a whole state file. A missing file is not an error; anything else
// that keeps it from being read (permissions, a folder in its place, an I/O
// error) is "read <path>: <cause>".
base::Result<FileRead> ReadStateFile(const std::string& path, std::string& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only ENOENT counts as missing. The load ends by writing both files, so treating a permission
    // error as missing would put defaults in place of a file that is still there.
    if (errno == ENOENT) return FileRead::kMissing;
    return base::Fail("read {}: {}", path, base::Error::FromErrno(errno).Message());
  }
  if (S_ISDIR(st.st_mode)) return base::Fail("read {}: is a directory", path);
  auto text = base::ReadWholeFile(path);
  if (!text) {
    const int err = text.error().Errno();
    // A failed read that carries no errno is reported as EIO, so the message still names a cause.
    return base::Fail("read {}: {}", path, base::Error::FromErrno(err != 0 ? err : EIO).Message());
  }
  out = std::move(*text);
  return FileRead::kRead;
}

// A state file that exists but does not decode is kept aside as
// "<name>.damaged-<unix seconds>" before defaults replace it.
base::Result<void> SetAsideDamaged(const std::string& path, int64_t now) {
  // With now at 1735800000, settings.json becomes settings.json.damaged-1735800000. The target is
  // in the same folder, so the rename does not cross file systems.
  std::string target = fmt::format("{}.damaged-{}", path, now);
  if (::rename(path.c_str(), target.c_str()) != 0) {
    return std::unexpected(base::Error::FromErrno(errno, "rename", path));
  }
  return base::Ok();
}

template <class R>
base::Result<void> WriteRecord(const std::string& path, const R& rec) {
  // Encoding comes before any change on disk, so a record that cannot be encoded leaves the old
  // file as it was.
  auto text = EncodeRecord(rec);
  if (!text) return std::unexpected(text.error());
  std::error_code ec;
  std::filesystem::create_directories(base::PathDir(path), ec);
  if (ec) return base::Fail("mkdir {}: {}", base::PathDir(path), ec.message());
  return base::WriteFileAtomic(path, *text, 0644);
}

// Reads and decodes one store file into rec. Returns whether rec holds the
// file's content.
template <class R>
base::Result<bool> LoadStoreFile(const std::string& path, R& rec, int64_t now) {
  std::string text;
  auto got = ReadStateFile(path, text);
  if (!got) return std::unexpected(got.error());
  // An empty file counts as missing: the caller uses defaults and no damaged copy is kept.
  if (*got == FileRead::kMissing || text.empty()) return false;
  if (auto dec = DecodeRecord(text, rec); !dec) {
    // If the damaged file cannot be moved, the load fails, since going on would let the save at
    // its end overwrite the only copy. After a false return rec must not be used, as decoding may
    // have filled part of it.
    if (auto moved = SetAsideDamaged(path, now); !moved) return std::unexpected(moved.error());
    return false;
  }
  return true;
}

}  // namespace

// Model is left alone, so an "orch:<id>" value there stays until the caller replaces it.
void ClearOrchestrationFields(threadProfile& p) {
  p.OrchestrationAgentID.clear();
  p.OrchestrationAgentName.clear();
  p.MaxTurns = 0;
  p.MaxContextTokens = 0;
  p.SystemPromptOverride.clear();
  p.BeforeToolExec = nullptr;
}

DesktopState::DesktopState(std::function<int64_t()> now) : now_(std::move(now)) {}

// The shared pointer lets a caller look up under mu, release it and still use the runtime, even if
// the table drops the entry meanwhile.
std::shared_ptr<threadRuntime> DesktopState::runtimeWithRunnerLocked(const std::string& id) const {
  if (!runtimes) return nullptr;
  auto it = runtimes->find(id);
  if (it == runtimes->end() || !it->second || !it->second->runner) return nullptr;
  return it->second;
}

// A workspace with a blank path also gives "", so use hasWorkspaceLocked to learn whether the id
// exists.
std::string DesktopState::workspacePathLocked(const std::string& id) const {
  for (const auto& w : workspaces) {
    if (w.ID == id) return base::TrimSpace(w.Path);
  }
  return {};
}

bool DesktopState::hasWorkspaceLocked(std::string_view id) const {
  for (const auto& w : workspaces) {
    if (w.ID == id) return true;
  }
  return false;
}

// Works on a copy of the list, so clearing Unavailable for the file leaves the live flags as they
// are.
base::Result<void> DesktopState::saveWorkspaceStateLocked() {
  workspaceStoreFile file;
  file.Version = 1;
  file.ActiveWorkspaceID = activeWorkspaceID;
  file.ActiveThreadID = activeThreadID;
  file.PendingLaunchConfig = normalizeLaunchConfig(pendingLaunchConfig);
  file.Workspaces = workspaces;
  for (auto& w : file.Workspaces) w.Unavailable = false;  // in memory only
  return WriteRecord(desktopWorkspaceStorePath(), file);
}

base::Result<void> DesktopState::saveSettingsLocked() {
  settingsStoreFile file;
  file.Version = 1;
  // Only the written copy is normalized; the settings in memory stay unchanged.
  file.Settings = normalizeDesktopSettings(settings);
  return WriteRecord(desktopSettingsStorePath(), file);
}

base::Result<void> DesktopState::ensureLoaded() {
  // One write hold for the whole load, so concurrent first calls load once;
  // a failed load leaves loaded false and the next call tries again.
  std::unique_lock lock(mu);
  if (loaded) return base::Ok();
  return loadLocked();
}

base::Result<void> DesktopState::loadLocked() {
  const int64_t now = now_();
  DesktopSettings loaded_settings = defaultDesktopSettings();

  settingsStoreFile sfile;
  auto s_ok = LoadStoreFile(desktopSettingsStorePath(), sfile, now);
  if (!s_ok) return std::unexpected(s_ok.error());
  if (*s_ok) loaded_settings = normalizeDesktopSettings(sfile.Settings);

  workspaceStoreFile wfile;
  auto w_ok = LoadStoreFile(desktopWorkspaceStorePath(), wfile, now);
  if (!w_ok) return std::unexpected(w_ok.error());

  std::vector<WorkspaceEntry> list;
  std::string active_ws, active_thread;
  DesktopLaunchConfig pending = normalizeLaunchConfig(nullptr);
  if (*w_ok) {
    list = normalizeWorkspaces(std::move(wfile.Workspaces), now);
    active_ws = base::TrimSpace(wfile.ActiveWorkspaceID);
    active_thread = base::TrimSpace(wfile.ActiveThreadID);
    pending = normalizeLaunchConfig(wfile.PendingLaunchConfig);
  }
  if (list.empty() && addWorkingFolderOnFirstLoad) {
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return std::unexpected(base::Error::FromErrno(errno, "getwd"));
    auto path = normalizeWorkspacePath(buf);
    if (!path) return std::unexpected(path.error());
    auto id = newWorkspaceID();
    if (!id) return std::unexpected(id.error());
    list.push_back(WorkspaceEntry{*id, workspaceName(*path), *path, now, now, false, false});
    active_ws = *id;
  }

  // Nothing above changes a field, so an error return up to here leaves the state as it was before
  // the call.
  settings = std::move(loaded_settings);
  workspaces = std::move(list);
  activeWorkspaceID = active_ws;
  activeThreadID = active_thread;
  pendingLaunchConfig = pending;
  // A saved active id that names no workspace falls back to the first one, and the thread is
  // dropped with it. Saved "w9" with a list of w1 and w2 gives w1 and no thread; an empty list
  // gives neither.
  if (!hasWorkspaceLocked(activeWorkspaceID)) {
    activeWorkspaceID = workspaces.empty() ? std::string() : workspaces.front().ID;
    activeThreadID.clear();
  }
  if (base::TrimSpace(settings.SystemPromptID).empty()) settings.SystemPromptID = "vexil";

  // A mode or effort that does not parse becomes "manual" or "medium" instead of failing the load.
  // ExperienceMode stays unset, since defaultProfileLocked looks in the settings for it first.
  threadProfile profile;
  auto m = parseMode(settings.Mode);
  profile.Mode = m ? *m : "manual";
  profile.Model = base::TrimSpace(settings.Model);
  auto e = parseReasoningEffort(settings.ReasoningEffort);
  profile.ReasoningEffort = e ? *e : "medium";
  profile.SystemPromptID = base::TrimSpace(settings.SystemPromptID);
  profile.LaunchConfig = normalizeLaunchConfig(pendingLaunchConfig);
  lastProfile = std::move(profile);
  // Created only when absent, because emplace on an existing table would throw away its runtimes.
  if (!runtimes) runtimes.emplace();

  // Must come before the sync: defaultProfileLocked prefers this field to settings.Mode, so an old
  // value left here would win.
  mode = lastProfile.Mode;
  systemPromptID = settings.SystemPromptID;
  model = base::TrimSpace(settings.Model);
  syncActiveRuntimeLocked();

  loaded = true;
  base::Result<void> saved = saveWorkspaceStateLocked();
  if (saved) saved = saveSettingsLocked();
  // Runs after both saves and leaves settings.Model alone, so the override is not in the files
  // just written.
  applyStartupModelOverrideLocked();
  return saved;
}

void DesktopState::applyStartupModelOverrideLocked() {
  std::string m = base::TrimSpace(startupModel);
  if (m.empty()) return;
  lastProfile.Model = m;
  model = m;
  if (runtimes) {
    if (auto it = runtimes->find(activeThreadID); it != runtimes->end() && it->second) {
      // The runtime's profile has to change too, or the sync below would copy its old model back
      // into the mirror.
      it->second->profile.Model = m;
      if (it->second->runner) it->second->runner->SetModel(m);
    }
  }
  syncActiveRuntimeLocked();
}

// Each value is taken from the first source that has one. For the prompt, a blank in lastProfile
// with "abc" in the settings gives "abc", and blanks in both give "vexil". Model has no such
// fallback and may be empty.
threadProfile DesktopState::defaultProfileLocked() const {
  threadProfile p;
  if (!mode.empty()) {
    p.Mode = mode;
  } else {
    auto m = parseMode(settings.Mode);
    p.Mode = m ? *m : "manual";
  }
  p.Model = base::TrimSpace(lastProfile.Model);
  if (!lastProfile.ReasoningEffort.empty()) {
    p.ReasoningEffort = lastProfile.ReasoningEffort;
  } else {
    auto e = parseReasoningEffort(settings.ReasoningEffort);
    p.ReasoningEffort = e ? *e : "medium";
  }
  p.SystemPromptID = base::TrimSpace(lastProfile.SystemPromptID);
  if (p.SystemPromptID.empty()) p.SystemPromptID = base::TrimSpace(settings.SystemPromptID);
  if (p.SystemPromptID.empty()) p.SystemPromptID = "vexil";
  // The order is reversed here: the settings come before lastProfile.
  std::string exp = base::TrimSpace(settings.ExperienceMode);
  if (exp.empty()) exp = base::TrimSpace(lastProfile.ExperienceMode);
  auto pe = parseExperienceMode(exp);
  p.ExperienceMode = pe ? *pe : "developer";
  p.LaunchConfig = normalizeLaunchConfig(pendingLaunchConfig);
  return p;
}

void DesktopState::syncActiveRuntimeLocked() {
  // Taken before the mirror is changed, since the defaults themselves read mode. Both branches
  // below use it.
  threadProfile def = defaultProfileLocked();
  std::shared_ptr<threadRuntime> rt;
  if (runtimes) {
    if (auto it = runtimes->find(activeThreadID); it != runtimes->end()) rt = it->second;
  }
  if (rt && rt->runner) {
    runner = rt->runner;
    sessionPersist = rt->sessionPersist;
    root = base::TrimSpace(rt->workspacePath);
    // Blank profile fields fall back one by one: a runtime with its own mode but no model keeps
    // that mode and shows the default model.
    mode = base::TrimSpace(rt->profile.Mode);
    if (mode.empty()) mode = def.Mode;
    systemPromptID = base::TrimSpace(rt->profile.SystemPromptID);
    if (systemPromptID.empty()) systemPromptID = def.SystemPromptID;
    model = base::TrimSpace(rt->profile.Model);
    if (model.empty()) model = def.Model;
    // The effort and the launch configuration also go into saved fields, so the next save stores
    // those of the active thread.
    if (!rt->profile.ReasoningEffort.empty()) settings.ReasoningEffort = rt->profile.ReasoningEffort;
    pendingLaunchConfig = normalizeLaunchConfig(rt->profile.LaunchConfig);
    return;
  }
  // Only the mirror's references are dropped. The root then comes from the active workspace, and
  // stays empty when there is none.
  runner.reset();
  sessionPersist.reset();
  root.clear();
  for (const auto& w : workspaces) {
    if (w.ID == activeWorkspaceID) {
      root = base::TrimSpace(w.Path);
      break;
    }
  }
  mode = def.Mode;
  systemPromptID = def.SystemPromptID;
  model = def.Model;
}

}  // namespace vorlan::desktop::app
