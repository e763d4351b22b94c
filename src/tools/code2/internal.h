// Private to tools/code2: what every operation of the set (edit now, the
// patch operations later) shares.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/vfs.h"
#include "filestate/filestate.h"

namespace vorlan::tools::code2 {

using base::Json;
using base::Result;

// One call's copy of the tool's settings, and the file operations on it.
// A path the policy accepted outside the workspace of a disk-backed
// workspace goes to the disk directly; everything else through fs.
struct Workspace {
  std::string root;
  base::FileSystemPtr fs;
  std::vector<std::string> allowlist;
  std::shared_ptr<filestate::Tracker> tracker;
  // On an OS-backed fs: the root's absolute form and the walk under it
  // (tools/filesystem/beneath.h) that every in-workspace path goes through.
  std::string rootAbs;
  base::FileSystemPtr beneath;

  Result<std::string> resolve(const std::string& path) const;
  bool isExternal(const std::string& resolved) const;
  // The file system a resolved path is reached through: the disk outside
  // the workspace, the walk under the root inside it, or fs when virtual.
  base::FileSystem& accessFs(const std::string& resolved) const;

  Result<base::FileInfo> statFile(const std::string& resolved) const;
  Result<std::string> readFile(const std::string& resolved) const;
  // Replaces the file whole; an existing file keeps its mode, a new one
  // gets perm.
  Result<void> writeFile(const std::string& resolved, std::string_view data, uint32_t perm) const;
  Result<void> removeFile(const std::string& resolved) const;
  Result<void> mkdirAll(const std::string& resolved, uint32_t perm) const;
  // The file's new time into the tracker; a failing stat skips it.
  void recordWrite(const std::string& resolved) const;
  // The on-save hook entries for a written file (empty when none ran).
  std::vector<Json> runOnSave(const std::string& tool, const std::string& resolved) const;
};

// Go ahead (nullopt), or the failure result refusing the change: the file
// was never read, changed since, or cannot be examined.
std::optional<Json> ensureFileEditable(const Workspace& ws, const std::string& resolved,
                                       const std::string& display, std::string_view content,
                                       const std::string& operation);

// A replacement failure as the model sees it, with the window around needle.
Json editFailureResult(const std::string& display, const std::string& operation,
                       std::string_view content, std::string_view needle,
                       const std::string& error_text);

// The window keys ("content", "start_line", "end_line", "total_lines",
// "was_truncated") for content around needle (none: the top of the file).
Json buildChangedContentSnippet(std::string_view content, std::string_view needle);

// 0 for empty text, else the "\n" count plus one for an unterminated last
// line, at least 1.
int64_t countLines(std::string_view text);

// Adds the window keys to result.
void addContentWindow(Json& result, std::string_view content, std::string_view needle);

// The operations; each runs one call of its tool name.
Result<Json> execEdit(const Workspace& ws, const Json& args);

}  // namespace vorlan::tools::code2
