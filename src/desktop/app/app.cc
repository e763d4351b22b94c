#include "desktop/app/app.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/atomic_file.h"
#include "base/gostr.h"
#include "base/random.h"

namespace vorlan::desktop::app {
namespace {

// Empty when the random source fails: every API request is then refused.
std::string NewAPIToken() { return base::RandomHex(64).value_or(""); }

enum class FileRead { kMissing, kRead };

// Reads a whole state file. A missing file is not an error; anything else
// that keeps it from being read (permissions, a folder in its place, an I/O
// error) is "read <path>: <cause>".
base::Result<FileRead> ReadStateFile(const std::string& path, std::string& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return FileRead::kMissing;
    return base::Fail("read {}: {}", path, base::Error::FromErrno(errno).Message());
  }
  if (S_ISDIR(st.st_mode)) return base::Fail("read {}: is a directory", path);
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail("read {}: {}", path, base::Error::FromErrno(errno ? errno : EIO).Message());
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::Fail("read {}: input/output error", path);
  out = ss.str();
  return FileRead::kRead;
}

// A state file that exists but does not decode is kept aside as
// "<name>.damaged-<unix seconds>" before defaults replace it.
base::Result<void> SetAsideDamaged(const std::string& path, int64_t now) {
  std::string target = fmt::format("{}.damaged-{}", path, now);
  if (::rename(path.c_str(), target.c_str()) != 0) {
    return std::unexpected(base::Error::FromErrno(errno, "rename", path));
  }
  return base::Ok();
}

template <class R>
base::Result<void> WriteRecord(const std::string& path, const R& rec) {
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
  if (*got == FileRead::kMissing || text.empty()) return false;
  if (auto dec = DecodeRecord(text, rec); !dec) {
    if (auto moved = SetAsideDamaged(path, now); !moved) return std::unexpected(moved.error());
    return false;
  }
  return true;
}

}  // namespace

AppOption WithStartupModel(std::string model) {
  return [model = std::move(model)](App& app) { app.startupModel = base::TrimSpace(model); };
}

App::App() {
  nowUnix = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  orchestration = std::make_unique<Orchestration>(orchestrationHost());
  cloudEnvironments = std::make_unique<CloudEnvironments>(cloudEnvHost());
}

std::unique_ptr<App> NewApp(const std::vector<AppOption>& options) {
  DesktopSettings defaults = defaultDesktopSettings();
  auto windows = std::make_shared<WindowManager>();
  auto app = std::make_unique<App>();
  app->mode = "manual";
  app->systemPromptID = "vexil";
  app->settings = defaults;
  auto parsed_mode = parseMode(defaults.Mode);
  app->lastProfile.Mode = parsed_mode ? *parsed_mode : std::string();
  app->lastProfile.Model = base::TrimSpace(defaults.Model);
  auto effort = parseReasoningEffort(defaults.ReasoningEffort);
  app->lastProfile.ReasoningEffort = effort ? *effort : std::string();
  app->lastProfile.SystemPromptID = base::TrimSpace(defaults.SystemPromptID);
  app->lastProfile.LaunchConfig.Location = "local";
  app->runtimes.emplace();
  app->Detached().manager = std::move(windows);
  app->Attention().SetAppActive(true);
  app->apiToken = NewAPIToken();
  installInterimThreadSeams(*app);
  for (const auto& opt : options) {
    if (opt) opt(*app);
  }
  return app;
}

void App::DetachWindowRuntime() {
  std::shared_ptr<shell::Shell> sh;
  std::shared_ptr<shell::Window> w;
  {
    std::unique_lock lock(stateMu);
    sh = std::move(shellApp);
    w = std::move(mainWindow);
  }
}

void App::AttachWindowRuntime(std::shared_ptr<shell::Shell> sh, std::shared_ptr<shell::Window> main_window) {
  {
    std::unique_lock lock(stateMu);
    shellApp = std::move(sh);
    mainWindow = std::move(main_window);
  }
  windowGeometry_->StartTracking();
  if (auto hotkey = reloadQuickPromptHotkey(); !hotkey) {
    logWithLevel("warn", fmt::format("[desktop-ui] quick-prompt-hotkey register failed: {}", hotkey.error().Message()));
  }
  registerRealtimeTranscriptionHooks();
  if (auto relay = voiceInput->StartRelay(); !relay) {
    logWithLevel("warn", fmt::format("realtime transcription relay start failed: {}", relay.error().Message()));
  }
  fileDrops_->RegisterHooks();
}

void App::MarkQuitting() {
  std::unique_lock lock(stateMu);
  quitting = true;
}

bool App::IsQuitting() {
  std::shared_lock lock(stateMu);
  return quitting;
}

bool App::hasWorkspaceLocked(std::string_view id) const {
  for (const auto& w : workspaces) {
    if (w.ID == id) return true;
  }
  return false;
}

base::Result<void> App::saveWorkspaceStateLocked() {
  workspaceStoreFile file;
  file.Version = 1;
  file.ActiveWorkspaceID = activeWorkspaceID;
  file.ActiveThreadID = activeThreadID;
  file.PendingLaunchConfig = normalizeLaunchConfig(pendingLaunchConfig);
  file.Workspaces = workspaces;
  for (auto& w : file.Workspaces) w.Unavailable = false;  // in memory only
  return WriteRecord(desktopWorkspaceStorePath(), file);
}

base::Result<void> App::saveSettingsLocked() {
  settingsStoreFile file;
  file.Version = 1;
  file.Settings = normalizeDesktopSettings(settings);
  return WriteRecord(desktopSettingsStorePath(), file);
}

base::Result<void> App::ensureStateLoaded() {
  // One write hold for the whole load, so concurrent first calls load once;
  // a failed load leaves stateLoaded false and the next call tries again.
  std::unique_lock lock(stateMu);
  if (stateLoaded) return base::Ok();
  return loadStateLocked();
}

base::Result<void> App::loadStateLocked() {
  const int64_t now = nowUnix();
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

  settings = std::move(loaded_settings);
  workspaces = std::move(list);
  activeWorkspaceID = active_ws;
  activeThreadID = active_thread;
  pendingLaunchConfig = pending;
  if (!hasWorkspaceLocked(activeWorkspaceID)) {
    activeWorkspaceID = workspaces.empty() ? std::string() : workspaces.front().ID;
    activeThreadID.clear();
  }
  if (base::TrimSpace(settings.SystemPromptID).empty()) settings.SystemPromptID = "vexil";

  threadProfile profile;
  auto m = parseMode(settings.Mode);
  profile.Mode = m ? *m : "manual";
  profile.Model = base::TrimSpace(settings.Model);
  auto e = parseReasoningEffort(settings.ReasoningEffort);
  profile.ReasoningEffort = e ? *e : "medium";
  profile.SystemPromptID = base::TrimSpace(settings.SystemPromptID);
  profile.LaunchConfig = normalizeLaunchConfig(pendingLaunchConfig);
  lastProfile = std::move(profile);
  if (!runtimes) runtimes.emplace();

  mode = lastProfile.Mode;
  systemPromptID = settings.SystemPromptID;
  model = base::TrimSpace(settings.Model);
  syncActiveRuntimeLocked();

  stateLoaded = true;
  base::Result<void> saved = saveWorkspaceStateLocked();
  if (saved) saved = saveSettingsLocked();
  applyStartupModelOverrideLocked();
  return saved;
}

void App::applyStartupModelOverrideLocked() {
  std::string m = base::TrimSpace(startupModel);
  if (m.empty()) return;
  lastProfile.Model = m;
  model = m;
  if (runtimes) {
    if (auto it = runtimes->find(activeThreadID); it != runtimes->end() && it->second) {
      it->second->profile.Model = m;
      if (it->second->runner) it->second->runner->SetModel(m);
    }
  }
  syncActiveRuntimeLocked();
}

threadProfile App::defaultProfileLocked() const {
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
  std::string exp = base::TrimSpace(settings.ExperienceMode);
  if (exp.empty()) exp = base::TrimSpace(lastProfile.ExperienceMode);
  auto pe = parseExperienceMode(exp);
  p.ExperienceMode = pe ? *pe : "developer";
  p.LaunchConfig = normalizeLaunchConfig(pendingLaunchConfig);
  return p;
}

void App::syncActiveRuntimeLocked() {
  threadProfile def = defaultProfileLocked();
  std::shared_ptr<threadRuntime> rt;
  if (runtimes) {
    if (auto it = runtimes->find(activeThreadID); it != runtimes->end()) rt = it->second;
  }
  if (rt && rt->runner) {
    runner = rt->runner;
    sessionPersist = rt->sessionPersist;
    root = base::TrimSpace(rt->workspacePath);
    mode = base::TrimSpace(rt->profile.Mode);
    if (mode.empty()) mode = def.Mode;
    systemPromptID = base::TrimSpace(rt->profile.SystemPromptID);
    if (systemPromptID.empty()) systemPromptID = def.SystemPromptID;
    model = base::TrimSpace(rt->profile.Model);
    if (model.empty()) model = def.Model;
    if (!rt->profile.ReasoningEffort.empty()) settings.ReasoningEffort = rt->profile.ReasoningEffort;
    pendingLaunchConfig = normalizeLaunchConfig(rt->profile.LaunchConfig);
    return;
  }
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
