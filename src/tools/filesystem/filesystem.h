// The file tool set: the seven file tools, each path they are given judged
// by the workspace path policy (pathpolicy/pathpolicy.h).
//
// Tool answers to the seven file tools; read_file is built here, the rest of
// the family is added by its own handlers.
//
// Where things are: the process-wide per-path locks in path_lock.h; the walk
// under the root that a folder swapped for a link cannot redirect
// (beneath.h); one file per tool (read_file.cc with binary_file.h for files
// that are not text, grep.cc, directory_tree.cc, filename_search.cc,
// move_delete.cc, find_replace.cc); GGrepService, which runs one native
// search at a time (ggrep_service.h); the desktop's mention search
// (mention_search.h); the diagnostics a text read carries (diagnostics.h) and
// the TypeScript compiler check shared with tools/lsp (typescript_check.h).
// Every walk is ignorer::Walk.
//
// Threads: a Tool takes concurrent Exec calls; its setters may run at the
// same time on other threads (one internal mutex guards the settable
// fields, and each call works on a copy). ReadOnlyTool holds no state.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/vfs.h"
#include "filestate/filestate.h"
#include "tools/effects.h"
#include "tools/tool.h"
#include "tools/filesystem/ggrep_service.h"

namespace vorlan::lsp {
class Manager;
}  // namespace vorlan::lsp

namespace vorlan::tools::filesystem {

using base::Result;

// ---- what the walking tools leave out ----

// The note a walking tool's result carries when rules of the product's own
// hid n files that git tracks: git would list them, and a model told
// nothing would take them for absent. done: "searched" or "shown"; rules:
// what hid them, as the sentence's subject.
std::string TrackedLeftOutNote(size_t n, std::string_view done, std::string_view rules);

// ---- read_file query ----

struct ReadFileQuery {
  std::string path;
  int64_t start = 0;  // 0 when the query names no range
  int64_t end = 0;    // 0 when the range has no end
};

// "path:start" or "path:start-end"; the path is the longest prefix that
// leaves such a suffix (so "a:b:10" names "a:b"). Anything else is a path.
ReadFileQuery ParseReadFileQuery(std::string_view query);

// ---- the tool set ----

class Tool : public tools::EffectsDeclaringTool, public tools::ExternalAccessTool, public tools::ToolBase {
 public:
  // Use New.
  Tool(std::string root, bool dry_run, std::shared_ptr<filestate::Tracker> tracker,
       base::FileSystemPtr fs);
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;

  // Enabled with a manager: reads carry diagnostics. Disabled (or no
  // manager): they do not, and the manager is dropped.
  void SetLSPDiagnostics(std::shared_ptr<vorlan::lsp::Manager> manager, bool enable);
  // A private copy; empty clears it.
  void SetExternalAllowlist(std::vector<std::string> paths) override;
  // Entries trimmed, blanks dropped; empty clears it.
  void SetFilenameSearchAllowedExtensions(std::vector<std::string> extensions);

  // read_file, directory_tree, filename_search, grep, move_file,
  // delete_file, find_replace_in_file, in that order; the same list on
  // every call.
  std::vector<ToolDefinition> Definitions() override;
  bool Has(const std::string& name) override;
  std::optional<ToolEffects> DeclaredEffects(const std::string& name) override;
  // Waits for the workspace's git checkout (OS-backed only), then runs the
  // named tool; "unknown tool: <name>" for any other name. Exec runs under
  // the context the engine set for this call (ToolBase::CallContext), which
  // a long read watches.
  Result<Json> Exec(const std::string& name, Json args) override;
  Result<Json> ExecWithContext(const base::Context& ctx, const std::string& name, Json args);

  // The desktop's mention search: paths under the root ranked against the
  // trimmed text, best first, at most 2048, folders ending in "/". Empty for
  // a blank text, a context that is or becomes done, and any failure to list
  // the workspace; never an error. Times come from ctx's clock.
  std::vector<std::string> SearchFilenamesForTUI(const base::Context& ctx, const std::string& text);

  const std::string& root() const { return root_; }
  bool dryRun() const { return dryRun_; }
  const base::FileSystemPtr& fs() const { return fs_; }
  const std::shared_ptr<filestate::Tracker>& fileState() const { return fileState_; }
  std::vector<std::string> externalAllowlist() const;
  std::vector<std::string> filenameSearchAllowlist() const;

 private:
  using Handler = Result<Json> (Tool::*)(const Json& args);
  struct Route {
    std::string_view name;
    Handler handler;
  };
  static const std::array<Route, 7> kRoutes;

  Result<Json> execReadFile(const base::Context& ctx, const Json& args);
  // read_file of path, the file the query names (rawQuery as the model
  // wrote it, parsed into query).
  Result<Json> readFileAt(const base::Context& ctx, const std::string& rawQuery, const ReadFileQuery& query,
                          const std::string& path);
  Result<Json> execGrep(const Json& args);
  Result<Json> execDirectoryTree(const Json& args);
  Result<Json> execFilenameSearch(const Json& args);
  Result<Json> execMoveFile(const Json& args);
  Result<Json> execDeleteFile(const Json& args);
  Result<Json> execFindReplaceInFile(const Json& args);
  // The permission bits of a file; "not a file: <resolved>" for a folder,
  // "file not found: <given>" when it is missing.
  Result<uint32_t> statFileMode(const std::string& resolved, const std::string& given) const;

  // With diagnostics switched on, the file's problems from the language
  // servers, or from the TypeScript compiler when they give none, as the
  // "diagnostics" keys of a text read's result; nothing when off.
  void appendDiagnostics(Json& result, const std::string& resolved) const;

  // The resolver with this call's allow-list.
  Result<std::string> resolve(const std::string& path) const;
  // Whether path, as the model wrote it, names an entry the call may reach.
  bool names(const std::string& path) const;
  // Outside the root on an OS-backed system these go to the disk directly;
  // inside it through the walk under the root (beneath.h); on any other
  // system through fs_.
  base::FileSystem& accessFs(const std::string& resolved) const;
  // Renames from to to by the same routing (either end may be outside).
  Result<void> moveOnDisk(const std::string& from, bool fromExternal, const std::string& to,
                          bool toExternal) const;
  // Replaces a file whole, by the same routing.
  Result<void> writeFileAtomic(const std::string& resolved, std::string_view data,
                               uint32_t perm) const;
  Result<std::string> readFile(const std::string& resolved) const;
  Result<std::unique_ptr<base::File>> openFile(const std::string& resolved) const;
  Result<base::FileInfo> statFileInfo(const std::string& resolved) const;

  const std::string root_;
  const bool dryRun_;
  const std::shared_ptr<filestate::Tracker> fileState_;
  const base::FileSystemPtr fs_;
  // The walk under the absolute root on an OS-backed fs_; null otherwise.
  const std::string rootAbs_;
  const base::FileSystemPtr beneath_;
  const std::shared_ptr<GrepSearcher> grepService_;  // the process-wide service

  mutable std::mutex mu_;
  std::vector<std::string> externalAllowlist_;        // guarded by mu_
  std::shared_ptr<vorlan::lsp::Manager> lspManager_;          // guarded by mu_
  bool includeDiagnosticsOnRead_ = false;             // guarded by mu_
  std::vector<std::string> filenameSearchAllowlist_;  // guarded by mu_
};

// An absent fs becomes the disk bound to root.
std::shared_ptr<Tool> New(std::string root, bool dry_run,
                          std::shared_ptr<filestate::Tracker> tracker, base::FileSystemPtr fs);

// The four reading tools of base, nothing else.
class ReadOnlyTool : public tools::EffectsDeclaringTool, public tools::ExternalAccessTool, public tools::ToolBase {
 public:
  // (Spelled out: inside this class plain Tool names the contract.)
  explicit ReadOnlyTool(std::shared_ptr<filesystem::Tool> base) : base_(std::move(base)) {}

  std::vector<ToolDefinition> Definitions() override;
  bool Has(const std::string& name) override;
  std::optional<ToolEffects> DeclaredEffects(const std::string& name) override;
  // "tool not allowed in read-only mode: <name>" outside the four.
  Result<Json> Exec(const std::string& name, Json args) override;
  void SetExternalAllowlist(std::vector<std::string> paths) override;

 private:
  const std::shared_ptr<filesystem::Tool> base_;
};

}  // namespace vorlan::tools::filesystem
