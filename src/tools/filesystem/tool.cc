// The tool set's construction, setters, dispatch and the read-only view.
#include <algorithm>

#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "pathpolicy/pathpolicy.h"
#include "tools/filesystem/beneath.h"
#include "tools/filesystem/filesystem.h"
#include "tools/filesystem/grep.h"
#include "tools/error_text.h"
#include "tools/git_ready.h"

namespace vorlan::tools::filesystem {

namespace {

// The names the read-only view lists and runs. A name added here is runnable through ReadOnlyTool
// at once and declared as having no effects, so it must belong to a tool that changes nothing.
constexpr std::array<std::string_view, 4> kReadOnlyNames = {"read_file", "directory_tree",
                                                            "filename_search", "grep"};

bool IsReadOnlyName(const std::string& name) {
  return std::find(kReadOnlyNames.begin(), kReadOnlyNames.end(), name) != kReadOnlyNames.end();
}

// The resolver hands out absolute paths, which a view bound to a relative
// root would map under itself a second time; so bind the absolute form.
base::FileSystemPtr DiskBoundTo(const std::string& root) {
  // A root of blanks alone becomes ".", so the view is bound to the working folder as it is at
  // construction.
  std::string r = base::TrimSpace(root);
  if (r.empty()) r.push_back('.');
  // The constructor has no way to report an error, so when the absolute form cannot be computed
  // the trimmed root is bound instead.
  auto abs = agentfs::Abs(*base::NewOsFs(), r);
  return agentfs::NewOSWithRoot(abs ? *abs : r);
}

// The root as the path policy compares it, on the disk; empty when the
// workspace is not on the disk or the form cannot be computed.
std::string DiskRootOf(const base::FileSystemPtr& fs, const std::string& root) {
  // The empty result is what leaves beneath_ null in the constructor, and with it accessFs and
  // writeFileAtomic on fs_ for paths inside the root.
  if (!agentfs::IsOS(fs.get())) return "";
  auto abs = agentfs::Abs(*base::NewOsFs(), root);
  return abs ? *abs : "";
}

}  // namespace

// One line per tool; a handler is swapped in here when its tool is built.
const std::array<Tool::Route, 7> Tool::kRoutes = {{
    {"grep", &Tool::execGrep},
    {"move_file", &Tool::execMoveFile},
    {"read_file", nullptr},  // taken before the table: it reads under the call's context
    {"delete_file", &Tool::execDeleteFile},
    {"directory_tree", &Tool::execDirectoryTree},
    {"filename_search", &Tool::execFilenameSearch},
    {"find_replace_in_file", &Tool::execFindReplaceInFile},
}};

// Each initializer reads members set before it: fs_ needs root_, rootAbs_ needs both, beneath_
// needs rootAbs_. C++ runs them in the order the class declares the members, so that order must
// match. The parameter root is already moved from when fs_ is set, hence root_ there.
Tool::Tool(std::string root, bool dry_run, std::shared_ptr<filestate::Tracker> tracker,
           base::FileSystemPtr fs)
    : root_(std::move(root)),
      dryRun_(dry_run),
      fileState_(std::move(tracker)),
      fs_(fs ? std::move(fs) : DiskBoundTo(root_)),
      rootAbs_(DiskRootOf(fs_, root_)),
      beneath_(rootAbs_.empty() ? nullptr : NewBeneathFs(rootAbs_)),
      grepService_(GlobalGGrepService()) {}

std::shared_ptr<Tool> New(std::string root, bool dry_run,
                          std::shared_ptr<filestate::Tracker> tracker, base::FileSystemPtr fs) {
  return std::make_shared<Tool>(std::move(root), dry_run, std::move(tracker), std::move(fs));
}

void Tool::SetLSPDiagnostics(std::shared_ptr<vorlan::lsp::Manager> manager, bool enable) {
  std::lock_guard lock(mu_);
  if (enable) {
    // Read before the move below, which leaves manager null. Enabling with a null manager keeps
    // diagnostics off.
    includeDiagnosticsOnRead_ = manager != nullptr;
    lspManager_ = std::move(manager);
  } else {
    includeDiagnosticsOnRead_ = false;
    lspManager_.reset();
  }
}

void Tool::SetExternalAllowlist(std::vector<std::string> paths) {
  std::lock_guard lock(mu_);
  externalAllowlist_ = std::move(paths);
}

// Entries are trimmed and blank ones dropped before the lock is taken, so mu_ is held only for the
// swap: {" .env ", "", ".lock\t"} is kept as {".env", ".lock"}.
void Tool::SetFilenameSearchAllowedExtensions(std::vector<std::string> extensions) {
  std::vector<std::string> kept;
  for (const auto& e : extensions) {
    std::string t = base::TrimSpace(e);
    if (!t.empty()) kept.push_back(std::move(t));
  }
  std::lock_guard lock(mu_);
  filenameSearchAllowlist_ = std::move(kept);
}

// Returns a copy made under the lock, so a caller can go through it while a setter replaces the
// list. Two calls within one tool run may see different lists.
std::vector<std::string> Tool::externalAllowlist() const {
  std::lock_guard lock(mu_);
  return externalAllowlist_;
}

std::vector<std::string> Tool::filenameSearchAllowlist() const {
  std::lock_guard lock(mu_);
  return filenameSearchAllowlist_;
}

bool Tool::Has(const std::string& name) {
  return std::any_of(kRoutes.begin(), kRoutes.end(),
                     [&](const Route& r) { return r.name == name; });
}

std::optional<ToolEffects> Tool::DeclaredEffects(const std::string& name) {
  if (!Has(name)) return std::nullopt;
  // Every other routed name is declared as having no effects, so a new tool that writes must be
  // added to this condition.
  if (name == "move_file" || name == "delete_file" || name == "find_replace_in_file") return ToolEffects::Files();
  return ToolEffects::None();
}

Result<Json> Tool::Exec(const std::string& name, Json args) {
  return ExecWithContext(CallContext(), name, std::move(args));
}

Result<Json> Tool::ExecWithContext(const base::Context& ctx, const std::string& name, Json args) {
  // The wait comes before the name is looked at, so even an unknown tool name waits for a disk
  // workspace. It runs on a background context, so cancelling ctx does not end it.
  if (agentfs::IsOS(fs_.get())) {
    base::Context background = base::Context::Background();
    if (auto r = WaitForWorkspaceGitReady(&background, root_, {}); !r) return base::Fail(r.error());
  }
  // Starts as the error and is replaced only when a tool is found. The name is caller input of any
  // length, so it goes through QuoteArg.
  Result<Json> out = base::Fail("unknown tool: {}", QuoteArg(name));
  // Must stay ahead of the loop: the table's handler for read_file is null and cannot be called.
  if (name == "read_file") {
    out = execReadFile(ctx, args);
  } else {
    for (const auto& route : kRoutes) {
      if (route.name == name) {
        out = (this->*route.handler)(args);
        break;
      }
    }
  }
  // Errors of the handlers and of the name lookup leave through here, so their length is bounded
  // in one place.
  if (!out) return base::Fail(CapToolError(pathpolicy::PolicyErrorOf(out.error())));
  return out;
}

Result<std::string> Tool::resolve(const std::string& path) const {
  return pathpolicy::ResolvePathWithAllowlist(*fs_, root_, path, externalAllowlist());
}

// False both for a path the policy refuses and for one that cannot be statted; the caller does not
// learn which.
bool Tool::names(const std::string& path) const {
  auto resolved = resolve(path);
  return resolved && statFileInfo(*resolved).has_value();
}

// Picks the file system by where the path leads: the plain disk for one outside the root, beneath_
// for one inside a disk workspace, fs_ otherwise. The reference is to an object held by the tool
// or by the static, so it must not outlive the tool.
base::FileSystem& Tool::accessFs(const std::string& resolved) const {
  static const base::FileSystemPtr disk = base::NewOsFs();
  if (pathpolicy::ReachesOutside(*fs_, root_, resolved, externalAllowlist())) return *disk;
  return beneath_ ? *beneath_ : *fs_;
}

Result<void> Tool::writeFileAtomic(const std::string& resolved, std::string_view data,
                                   uint32_t perm) const {
  // The same three-way choice as accessFs; the two must change together, or a file would be
  // written through one view and read through another.
  if (pathpolicy::ReachesOutside(*fs_, root_, resolved, externalAllowlist())) {
    return WriteFileAtomicResolved(resolved, data, perm);
  }
  if (beneath_) return WriteFileAtomicBeneath(rootAbs_, resolved, data, perm);
  return agentfs::WriteFileAtomic(*fs_, root_, resolved, data, perm, agentfs::Outside::kAllow);
}

Result<std::string> Tool::readFile(const std::string& resolved) const {
  return base::ReadFile(accessFs(resolved), resolved);
}

Result<std::unique_ptr<base::File>> Tool::openFile(const std::string& resolved) const {
  if (beneath_ && pathpolicy::ReachesOutside(*fs_, root_, resolved, externalAllowlist())) {
    // An allowed outside file: its folder is resolved once and the file is
    // opened in it as a workspace file is (no link followed, and no wait on
    // a pipe put there).
    if (auto real = agentfs::RealLocation(base::PathClean(resolved))) {
      return NewBeneathFs(base::PathDir(*real))->OpenFile(*real, base::kOpenRead, 0);
    }
  }
  return accessFs(resolved).OpenFile(resolved, base::kOpenRead, 0);
}

Result<base::FileInfo> Tool::statFileInfo(const std::string& resolved) const {
  return accessFs(resolved).Stat(resolved);
}

std::vector<ToolDefinition> ReadOnlyTool::Definitions() {
  std::vector<ToolDefinition> out;
  for (auto& d : base_->Definitions()) {
    if (IsReadOnlyName(d.name)) out.push_back(std::move(d));
  }
  return out;
}

bool ReadOnlyTool::Has(const std::string& name) { return IsReadOnlyName(name); }

std::optional<ToolEffects> ReadOnlyTool::DeclaredEffects(const std::string& name) {
  if (!Has(name)) return std::nullopt;
  return ToolEffects::None();
}

Result<Json> ReadOnlyTool::Exec(const std::string& name, Json args) {
  // Refused before the base tool is called, so a refused name does not wait for git either.
  if (!IsReadOnlyName(name)) return base::Fail("tool not allowed in read-only mode: {}", QuoteArg(name));
  return base_->ExecWithContext(CallContext(), name, std::move(args));
}

void ReadOnlyTool::SetExternalAllowlist(std::vector<std::string> paths) {
  // The list belongs to the shared base tool, so a change made through the view also applies to
  // calls made on the base directly.
  base_->SetExternalAllowlist(std::move(paths));
}

Result<Json> Tool::execGrep(const Json& args) {
  GrepEnv env;
  // The environment borrows fs_ and the searcher as raw pointers and its functions capture this,
  // so it must not be kept past the call.
  env.fs = fs_.get();
  env.root = root_;
  env.resolve = [this](const std::string& p) { return resolve(p); };
  env.names = [this](const std::string& p) { return names(p); };
  env.searcher = grepService_.get();
  env.read_file = [this](const std::string& p) { return readFile(p); };
  // Qualified because the member of the same name hides the free function inside this class.
  return filesystem::execGrep(env, args);
}

}  // namespace vorlan::tools::filesystem
