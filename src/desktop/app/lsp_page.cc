// The language-server page: the active thread's servers, the package
// installer (through the thread's manager, else a stand-alone installer
// made for the call) and the [lsp.<name>] tables of the active workspace's
// topmost project configuration (lsp_page.h).
#include <algorithm>
#include <filesystem>

#include "base/gostr.h"
#include "desktop/app/lsp_page.h"
#include "desktop/records/pages.h"
#include "lsp/lsp.h"
#include "lsp/mason.h"
#include "repoconfig/repoconfig.h"

namespace vorlan::desktop::app {

namespace {

// Entries are trimmed, and one left empty is dropped while the rest keep their order, so {"",
// "--stdio", " "} becomes {"--stdio"}.
std::vector<std::string> LSPCleanList(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& s : in) {
    std::string t = base::TrimSpace(s);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// Names and values are both trimmed. A blank name drops the pair, but a blank value stays, as a
// variable may be set to nothing. Names that become equal after trimming collapse into one, and
// the last in map order wins: with " A" and "A" given, the value of "A" is kept, since a space
// sorts first.
std::map<std::string, std::string> LSPCleanEnv(const std::map<std::string, std::string>& in) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : in) {
    std::string key = base::TrimSpace(k);
    if (!key.empty()) out[key] = base::TrimSpace(v);
  }
  return out;
}

// An action under a limit; none when limit is zero.
template <class F>
base::Result<void> LSPWithin(base::Duration limit, F&& fn) {
  // Zero means no limit at all, not an immediate timeout: fn then gets a context without a
  // deadline and may run as long as it likes.
  if (limit == base::Duration::zero()) return fn(base::Context::Background());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  auto r = fn(ctx);
  // fn has returned by now, so cancelling cannot cut its work short; it only releases what the
  // timed context holds. The limit itself works only as far as fn watches its context, because fn
  // runs on the calling thread and is not interrupted.
  cancel();
  return r;
}

// Three outcomes must be told apart by callers: an error when a configuration could not be loaded,
// an empty optional when no topmost one was found, and a configuration otherwise. Hence the double
// test, first on the result and then on the optional inside it.
base::Result<std::optional<repoconfig::Config>> LSPResolveTopmost(const std::string& path) {
  auto resolved = repoconfig::Resolve(path, "topmost");
  if (!resolved) {
    return base::Fail(base::Error::Wrapped("failed to load repo config: " + resolved.error().Message(),
                                           resolved.error()));
  }
  return std::move(*resolved);
}

// The configuration file at the repository root (else at path) that a save
// without a flagged file writes: the first of the file names present there,
// read, or the first name with nothing read when none is.
base::Result<repoconfig::Config> LSPUnflaggedRootConfig(const std::string& path) {
  const std::string git = repoconfig::FindGitRoot(path);
  repoconfig::Config cfg;
  cfg.Root = git.empty() ? path : git;
  // Set before the search so that File names a path even when the loop finds nothing; that path is
  // where the later save creates the file.
  cfg.File = cfg.Root + "/" + repoconfig::kConfigFileNames[0];
  for (const char* name : repoconfig::kConfigFileNames) {
    // The overload taking an error code does not throw: a name that cannot be examined counts as
    // absent and the next one is tried.
    std::error_code ec;
    if (std::filesystem::is_regular_file(cfg.Root + "/" + name, ec)) {
      cfg.File = cfg.Root + "/" + name;
      break;
    }
  }
  // Loading matters for a file that exists but is broken: the error ends the save before anything
  // is written, so the user's text is not overwritten.
  if (auto r = repoconfig::Load(cfg); !r) {
    return base::Fail(base::Error::Wrapped("failed to load repo config: " + r.error().Message(), r.error()));
  }
  return cfg;
}

base::Result<void> LSPSaveConfig(repoconfig::Config& cfg) {
  if (auto r = repoconfig::Save(&cfg); !r) {
    return base::Fail(base::Error::Wrapped("failed to save repo config: " + r.error().Message(), r.error()));
  }
  return base::Ok();
}

}  // namespace

// Takes a plain int so that a value outside the four known states still has a text: 7 gives
// "unknown".
std::string lspStateText(int state) {
  switch (state) {
    case 0: return "starting";
    case 1: return "ready";
    case 2: return "error";
    case 3: return "disabled";
    default: return "unknown";
  }
}

LSPPage::LSPPage(LSPPageHost host) : host_(std::move(host)) {}

// Looked up afresh on each call, since the active thread can change between calls. Null covers
// both no active runner and a runner without a manager; callers take the stand-alone path or do
// nothing. The shared pointer keeps the manager alive for the caller even if the thread is closed
// meanwhile.
std::shared_ptr<lsp::Manager> LSPPage::managerFromActiveRuntime() {
  auto runner = host_.activeRunner();
  if (!runner) return nullptr;
  return runner->LSPManager();
}

std::shared_ptr<lsp::mason::Mason> LSPPage::masonOnly() {
  auto m = masonFactory ? masonFactory() : lsp::mason::New();
  // The outcome of Setup is dropped on purpose of the call's shape: callers get the installer
  // either way, and a problem shows in the operation they then ask of it.
  if (m) (void)m->Setup();
  return m;
}

std::vector<DesktopLSPServerStatus> LSPPage::GetLSPStatus() {
  std::vector<DesktopLSPServerStatus> out;
  auto mgr = managerFromActiveRuntime();
  if (!mgr) return out;
  for (const auto& s : mgr->Status()) {
    // Filled by position, so the order here must follow the field order of DesktopLSPServerStatus.
    // FileTypes is what the page shows as languages, and ForWorkspace as whether the project has
    // such files.
    out.push_back({s.Name, lspStateText(static_cast<int>(s.State)), s.Command, s.Error, s.WorkDir, s.RootURI,
                   s.FileTypes, s.ForWorkspace});
  }
  return out;
}

DesktopLSPRegistryInfo LSPPage::GetLSPRegistryInfo() {
  lsp::MasonRegistryDescription d;
  if (auto mgr = managerFromActiveRuntime()) {
    d = mgr->MasonRegistryInfo();
  } else {
    // Held in a local because the helper receives only a raw pointer; the installer must outlive
    // that call.
    auto m = masonOnly();
    d = lsp::MasonRegistryInfoFromMason(m.get());
  }
  return {d.Name, d.CloneURL, d.LocalPath, d.Installed, d.PackageCount};
}

std::vector<DesktopLSPPackageInfo> LSPPage::ListLSPPackages() {
  std::vector<lsp::MasonPackage> pkgs;
  if (auto mgr = managerFromActiveRuntime()) {
    pkgs = mgr->MasonPackages();
  } else {
    auto m = masonOnly();
    pkgs = lsp::MasonPackagesFromMason(m.get());
  }
  std::vector<DesktopLSPPackageInfo> out;
  for (const auto& p : pkgs) {
    out.push_back({p.Name, p.Description, p.Homepage, p.Languages, p.Categories, p.Installed, p.Version});
  }
  return out;
}

base::Result<void> LSPPage::InstallLSPRegistry() {
  return LSPWithin(registryLimit, [&](const base::Context& ctx) -> base::Result<void> {
    // The manager is looked up inside the limited action, and its own installer is preferred, so
    // that a running thread and the page work on the same one.
    if (auto mgr = managerFromActiveRuntime()) return mgr->InstallMasonRegistry(ctx);
    return masonOnly()->EnsureRegistry(ctx);
  });
}

base::Result<void> LSPPage::UpdateLSPRegistry() {
  return LSPWithin(registryLimit, [&](const base::Context& ctx) -> base::Result<void> {
    if (auto mgr = managerFromActiveRuntime()) return mgr->UpdateMasonRegistry(ctx);
    return masonOnly()->UpdateRegistry(ctx);
  });
}

base::Result<void> LSPPage::InstallLSPPackage(const std::string& raw_name) {
  const std::string name = base::TrimSpace(raw_name);
  // Checked after trimming and before any installer is made or limit started, so a name of blanks
  // costs nothing.
  if (name.empty()) return base::Fail("package name is required");
  return LSPWithin(packageInstallLimit, [&](const base::Context& ctx) -> base::Result<void> {
    if (auto mgr = managerFromActiveRuntime()) return mgr->InstallMasonPackage(ctx, name);
    auto installed = masonOnly()->EnsureInstalled(ctx, name);
    // EnsureInstalled yields a string on success, which the page has no use for; only its error is
    // passed on.
    if (!installed) return std::unexpected(installed.error());
    return base::Ok();
  });
}

// Unlike the install, this takes no context and runs under no limit.
base::Result<void> LSPPage::UninstallLSPPackage(const std::string& raw_name) {
  const std::string name = base::TrimSpace(raw_name);
  if (name.empty()) return base::Fail("package name is required");
  if (auto mgr = managerFromActiveRuntime()) return mgr->UninstallMasonPackage(name);
  return masonOnly()->Uninstall(name);
}

base::Result<void> LSPPage::UpdateLSPPackages() {
  return LSPWithin(packagesUpdateLimit, [&](const base::Context& ctx) -> base::Result<void> {
    if (auto mgr = managerFromActiveRuntime()) return mgr->UpdateMasonPackages(ctx);
    return masonOnly()->UpdateInstalled(ctx);
  });
}

// No active workspace, no topmost file and a file without properties each give an empty list, not
// an error; only a configuration that fails to load is reported. A file at the root that is not
// flagged topmost is therefore not listed until a save flags it.
base::Result<std::vector<DesktopLSPServerConfigEntry>> LSPPage::ListLSPServerConfigs() {
  std::vector<DesktopLSPServerConfigEntry> out;
  const std::string path = host_.activeWorkspacePath();
  if (path.empty()) return out;
  auto resolved = LSPResolveTopmost(path);
  if (!resolved) return std::unexpected(resolved.error());
  if (!*resolved || !(*resolved)->Properties) return out;
  for (const auto& [name, e] : (*resolved)->Properties->LSP) {
    DesktopLSPServerConfig c{e.Disabled, e.Command, e.Args, LSPCleanEnv(e.Env), e.FileTypes, e.RootMarkers};
    out.push_back({name, std::move(c)});
  }
  // std::map already orders by bytes; kept explicit for the page's sake.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return out;
}

namespace {

}  // namespace

// Called after the file has been written. The new configuration is handed over before Start, so
// that the servers come up with it and not with the previous one. The result of Start is dropped:
// the entry is already saved, and a server that fails to start must not make the save look failed.
void LSPPage::refreshManager(const repoconfig::Config& cfg) {
  auto mgr = managerFromActiveRuntime();
  if (!mgr) return;
  mgr->UpdateRepoConfig(std::make_shared<const repoconfig::Config>(cfg));
  (void)LSPWithin(restartLimit, [&](const base::Context& ctx) { return mgr->Start(ctx); });
}

// Replaces the whole entry of that name with the cleaned input, apart from the settings the page
// does not carry. The steps run in a fixed order: check the input, load, change a private copy,
// write, then refresh the manager. A failure before or during the write returns early and leaves
// the running manager on its old configuration.
base::Result<void> LSPPage::SaveLSPServerConfig(const std::string& raw_name, const DesktopLSPServerConfig& in) {
  const std::string name = base::TrimSpace(raw_name);
  if (name.empty()) return base::Fail("LSP server name is required");
  const std::string path = host_.activeWorkspacePath();
  if (path.empty()) return base::Fail("no active workspace");
  auto resolved = LSPResolveTopmost(path);
  if (!resolved) return std::unexpected(resolved.error());
  repoconfig::Config cfg;
  if (*resolved) {
    cfg = std::move(**resolved);
  } else {
    // No flagged file: the entry goes where a new file would, at the
    // repository root (else the workspace). A file already there that is
    // not flagged is read first, so its other settings are kept and not
    // replaced by a file holding this entry alone.
    auto at = LSPUnflaggedRootConfig(path);
    if (!at) return std::unexpected(at.error());
    cfg = std::move(*at);
    if (!cfg.Properties) cfg.Properties = std::make_shared<repoconfig::Properties>();
    // Without the flag the next look-up for the topmost configuration would pass this file over,
    // and the entry just saved would not be listed.
    cfg.Properties->IsTopmostConfig = true;
  }
  // A copy: the resolved properties may be shared.
  cfg.Properties = cfg.Properties ? std::make_shared<repoconfig::Properties>(*cfg.Properties)
                                  : std::make_shared<repoconfig::Properties>();
  repoconfig::LSPConfig entry;
  entry.Disabled = in.Disabled;
  entry.Command = base::TrimSpace(in.Command);
  entry.Args = LSPCleanList(in.Args);
  entry.FileTypes = LSPCleanList(in.FileTypes);
  entry.RootMarkers = LSPCleanList(in.RootMarkers);
  entry.Env = LSPCleanEnv(in.Env);
  // InitOptions and Options have no field in the page's record. They are carried over from the old
  // entry, as the assignment below would otherwise erase them from the file.
  if (auto it = cfg.Properties->LSP.find(name); it != cfg.Properties->LSP.end()) {
    entry.InitOptions = it->second.InitOptions;
    entry.Options = it->second.Options;
  }
  cfg.Properties->LSP[name] = std::move(entry);
  if (auto r = LSPSaveConfig(cfg); !r) return r;
  refreshManager(cfg);
  return base::Ok();
}

// Never creates or flags a file: with no topmost configuration, or none of its entries left, there
// is nothing to delete and it succeeds without writing. Once there are entries, a name not among
// them still leads to a rewrite and a restart, since erase simply removes nothing.
base::Result<void> LSPPage::DeleteLSPServerConfig(const std::string& raw_name) {
  const std::string name = base::TrimSpace(raw_name);
  if (name.empty()) return base::Fail("LSP server name is required");
  const std::string path = host_.activeWorkspacePath();
  if (path.empty()) return base::Fail("no active workspace");
  auto resolved = LSPResolveTopmost(path);
  if (!resolved) return std::unexpected(resolved.error());
  if (!*resolved || !(*resolved)->Properties || (*resolved)->Properties->LSP.empty()) return base::Ok();
  repoconfig::Config cfg = std::move(**resolved);
  // Copied before the erase, because other holders of the resolved properties would otherwise see
  // the entry vanish even if the save then fails.
  cfg.Properties = std::make_shared<repoconfig::Properties>(*cfg.Properties);
  cfg.Properties->LSP.erase(name);
  if (auto r = LSPSaveConfig(cfg); !r) return r;
  refreshManager(cfg);
  return base::Ok();
}

// Goes through the runner, not the manager, and reports the failure, since here the restart is
// itself what the user asked for.
base::Result<void> LSPPage::RestartLSPServers() {
  auto runner = host_.activeRunner();
  if (!runner) return base::Fail("no active agent runtime");
  return LSPWithin(restartLimit, [&](const base::Context& ctx) { return runner->RestartLSP(ctx); });
}

// Fixed suggestions chosen by language or server name; neither the host nor a file is consulted. "
// Golang " is trimmed and lowered to "golang" and gives the gopls settings, while a name not
// listed gives nothing.
std::optional<DesktopLSPServerConfig> LSPPage::GetDefaultLSPServerConfig(const std::string& raw_name) {
  std::string name = base::TrimSpace(raw_name);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (name == "go" || name == "gopls" || name == "golang") {
    // Filled by position: disabled, command, arguments, environment (left empty), file types, root
    // markers.
    return DesktopLSPServerConfig{false, "gopls", {"-mode=stdio"}, {}, {"go", "gomod", "gowork"},
                                  {"go.mod", "go.work", "go.sum"}};
  }
  if (name == "python" || name == "pyright" || name == "pyright-langserver") {
    return DesktopLSPServerConfig{false, "pyright-langserver", {"--stdio"}, {}, {"py"},
                                  {"pyproject.toml", "setup.py", "requirements.txt", "Pipfile"}};
  }
  if (name == "typescript" || name == "tsserver" || name == "typescript-language-server") {
    return DesktopLSPServerConfig{false, "typescript-language-server", {"--stdio"}, {}, {"ts", "tsx", "js", "jsx"},
                                  {"package.json", "tsconfig.json", "jsconfig.json"}};
  }
  return std::nullopt;
}

}  // namespace vorlan::desktop::app
