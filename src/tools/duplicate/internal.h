// Private to the package (and its tests): the inputs of a scan (edited
// paths from tool results, changed lines from git, the base ref, path
// mapping between the repository and the scan scope, the scan log).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "tools/duplicate/dupengine/dupengine.h"

namespace vorlan::tools::duplicate {

struct ChangedRange {
  int start = 0;  // 1-based, inclusive, in the new version
  int end = 0;
  bool operator==(const ChangedRange&) const = default;
};

// Path as git prints it -> its changed ranges; nullopt for a whole file that
// is new or copied.
using ChangedLines = std::map<std::string, std::optional<std::vector<ChangedRange>>>;

// The untrimmed, non-blank paths a successful tool result names, by tool.
std::vector<std::string> extractEditedPaths(const std::string& toolName, const base::Json& result);

// The new-file range of a "@@ -a,b +c,d @@" header; nothing for a
// deletion-only hunk or a header that does not parse.
std::optional<ChangedRange> parseHunkRange(std::string_view line);

// Runs program in folder with args; its standard output and error together.
// Errors: "<program> failed: <run error> (<trimmed output>)".
base::Result<std::string> execCommand(const base::Context& ctx, const std::string& folder,
                                      const std::string& program, const std::vector<std::string>& args);

// New and copied files (whole), then the -U0 hunks of modified files.
base::Result<ChangedLines> collectChangedLines(const base::Context& ctx, const std::string& root,
                                               const std::string& baseRef);

// The upstream of the current branch, else origin's default branch.
// Errors: "could not determine base ref from upstream or origin/HEAD".
base::Result<std::string> inferBaseRef(const base::Context& ctx, const std::string& root);

// The base ref a scan diffs against: an empty request or "HEAD~1" becomes
// the inferred ref when there is one; anything else is used as given
// (trimmed). A ref that begins with "-" or that git cannot resolve to a
// commit is refused ("invalid base_ref").
base::Result<std::string> resolveBaseRef(const base::Context& ctx, const std::string& root,
                                         const std::string& requested);

// The clones with a side on a changed line (or in a whole changed file), in
// order.
std::vector<dupengine::Clone> filterClones(const std::vector<dupengine::Clone>& clones,
                                           const ChangedLines& changed);

std::string normalizeClonePath(const std::string& base, const std::string& path);
std::string deriveScope(const std::string& root, const std::string& sessionRoot);
// The scan folder of a scope: root, or root joined with the scope.
std::string scanFolder(const std::string& root, const std::string& scope);
std::string repoPathToScanPath(const std::string& root, const std::string& scope, const std::string& path);
std::string scanPathToRepoPath(const std::string& root, const std::string& scope, const std::string& path);
std::string resolveRepoPath(const std::string& root, const std::string& scope,
                            const std::string& sessionRoot, const std::string& path);

// The engine's format for path, else its extension in lower case.
std::string inferFormat(const std::string& path);

// The trimmed output of git status --porcelain in root.
base::Result<std::string> workspaceFingerprint(const std::string& root);

// ~/.vorlan/logs/duplicate-jscpd-logs.json, the folder made.
base::Result<std::string> duplicateJSONLogPath();

struct LogOutcome {
  std::string path;  // empty when no path was made
  std::optional<base::Error> err;
};
// Appends one record to the scan log (serialised across the process).
LogOutcome appendEditedFilesLog(const std::string& baseRef, const std::string& scope, size_t changedFiles,
                                const std::vector<std::string>& editedPaths, base::TimePoint now);

}  // namespace vorlan::tools::duplicate
