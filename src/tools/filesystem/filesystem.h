// The file tool set and the workspace path policy.
//
// Path policy. Every tool that takes a path from the model turns it into an
// absolute path with ResolvePathWithAllowlist. A path passes without asking
// the user when it lies inside the workspace root, under the agent's home
// folder (absolute paths only, and never the home folder itself or the
// credential and configuration files in it), or under an entry of the call's
// allow-list; anything else fails with an error carrying an
// ExternalPathError, which the engine turns into a question to the user.
// Containment is tested on whole path components, and on an OS-backed file
// system twice: lexically, and again on the real location (symlinks of the
// longest existing prefix resolved), so a link inside the workspace that
// points elsewhere does not open the rest of the disk. The path returned is
// always the lexical one. IsExternalPath says whether such an accepted path
// must be reached through the operating system instead of the workspace
// file system.
//
// Tool answers to the seven file tools; read_file is built here, the rest of
// the family is added by its own handlers.
//
// Where things are: the path policy in path_policy.cc and the process-wide
// per-path locks in path_lock.h; the walk under the root that a folder
// swapped for a link cannot redirect (beneath.h); one file per tool
// (read_file.cc with binary_file.h for files that are not text, grep.cc,
// directory_tree.cc, filename_search.cc, move_delete.cc, find_replace.cc);
// GGrepService, which runs one native search at a time (ggrep_service.h);
// the desktop's mention search (mention_search.h); the diagnostics a text
// read carries (diagnostics.h) and the TypeScript compiler check shared with
// tools/lsp (typescript_check.h). Every walk is ignorer::Walk.
//
// Threads: the policy functions are pure (they only stat the disk) and safe
// from any thread. A Tool takes concurrent Exec calls; its setters may run
// at the same time on other threads (one internal mutex guards the settable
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

// ---- path policy ----

struct ExternalPathDetail {
  std::string Input;     // the path as the caller passed it
  std::string Resolved;  // the cleaned absolute path the user is asked about
  std::string Reason;    // "absolute_path" or "path_traversal"
};

// Matches (with Is) every error made by ExternalPathError::ToError.
extern const base::Error kExternalPathDenied;

class ExternalPathError {
 public:
  std::vector<ExternalPathDetail> Details;

  // "external path access not allowed", "external path not allowed: <input>
  // (<reason>)" or "external paths not allowed: <n>".
  std::string Error() const;
  // An error value whose message is Error() and that carries the details,
  // so they survive being returned through any Result.
  base::Error ToError() const;
  // The details carried by err (or by an error it wraps through its first
  // causes); nullopt when err is not one.
  static std::optional<ExternalPathError> From(const base::Error& err);
};

// The policy's own error when err carries one (a path that led out of the
// workspace while a tool walked it is refused as the resolver refuses it),
// else err itself.
base::Error PolicyErrorOf(const base::Error& err);

// The cleaned absolute (lexical) path for path taken against root, or an
// error carrying an ExternalPathError, or "failed to resolve path: ..." /
// "failed to resolve root: ..." when an absolute form cannot be computed.
Result<std::string> ResolvePathWithAllowlist(base::FileSystem& fs, const std::string& root,
                                             const std::string& path,
                                             const std::vector<std::string>& allowlist);

// A path argument as the model wrote it, beside the form a tool may take
// instead (trimmed of blanks, of quotes or a leading "@"): the name as
// written is used unless it names nothing and the other form names an
// entry: then that one is used and the note says so, so a model that meant
// the odd name learns why it was not read. When neither names anything, the
// name as written is the one the tool's "not found" names.
struct WrittenPath {
  std::string path;
  std::string note;  // empty when the name as written is used
};
WrittenPath ChooseWrittenPath(const std::string& written, const std::string& fallback,
                              const std::function<bool(const std::string&)>& names);

// True only on an OS-backed file system, when the root's absolute form is
// known and path (resolved) lies outside the root lexically or really.
bool IsExternalPath(base::FileSystem& fs, const std::string& root, const std::string& path);

// ---- edit safety texts ----

// What a change of an existing file the agent never read (read_required), or
// changed since its last read (stale_file), is refused with, display being
// the path as the model wrote it. The edit tools and move_file share them.
std::string ReadRequiredText(const std::string& display);
std::string StaleFileText(const std::string& display);

// Where a tool reaches an accepted path: true for the disk directly (a path
// outside the root that the policy let through), false for the workspace
// (through the walk under the root on the disk). A path inside the root
// whose real place is outside (a link) goes to the disk only when that real
// place itself passes the policy with allowlist; otherwise it stays a
// workspace path, and the walk refuses it, so a folder swapped for a link
// after the path was resolved cannot turn the write into an outside one.
bool ReachesOutside(base::FileSystem& fs, const std::string& root, const std::string& resolved,
                    const std::vector<std::string>& allowlist);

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
