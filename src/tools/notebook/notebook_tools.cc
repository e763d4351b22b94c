// "notebook_read" and "notebook_edit".
#include <string>

#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "pathpolicy/pathpolicy.h"
#include "tools/args.h"
#include "tools/filesystem/filesystem.h"
#include "tools/filesystem/path_lock.h"
#include "tools/notebook/notebook_file.h"
#include "tools/notebook/tool_state.h"

namespace vorlan::tools::notebook {
namespace {

// Takes the snapshot rather than the State, so the check uses the same file system, root and
// allowlist as the read and write that follow it.
base::Result<std::string> ResolveNotebookPath(const Tool::State::Files& files, const std::string& path) {
  return pathpolicy::ResolvePathWithAllowlist(*files.fs, files.root, path, files.allowlist);
}

// Optional arguments whose failures count as empty.
std::string OptionalString(const Json& args, std::string_view name) {
  auto v = GetStringArg(args, name, false);
  return v ? *v : std::string();
}

}  // namespace

base::Result<Json> ExecNotebookRead(const Tool::State& state, const Json& args) {
  auto path = GetStringArg(args, "notebook_path", true);
  if (!path) return base::Fail(path.error());
  auto files = state.Snapshot();
  auto resolved = ResolveNotebookPath(files, *path);
  if (!resolved) return base::Fail(resolved.error());
  auto nb = ReadNotebookFile(*files.fs, files.root, *resolved);
  if (!nb) return base::Fail(nb.error());
  // The file is opened by its resolved path, while the display text gets the path as the caller
  // wrote it.
  return Json(FormatNotebookForDisplay(*nb, *path));
}

// Checks the arguments, then reads, edits in memory and writes back under one path lock. A failure
// in any earlier step returns before WriteNotebookFile, so a refused edit leaves an existing
// notebook as it was.
base::Result<Json> ExecNotebookEdit(const Tool::State& state, const Json& args) {
  auto path = GetStringArg(args, "notebook_path", true);
  if (!path) return base::Fail(path.error());
  auto files = state.Snapshot();
  auto resolved = ResolveNotebookPath(files, *path);
  if (!resolved) return base::Fail(resolved.error());
  auto index = GetCellNumber(args);
  if (!index) return base::Fail(index.error());
  std::string mode = OptionalString(args, "edit_mode");
  // A missing and a non-text edit_mode both arrive as empty text and become replace. Other text
  // must match a mode exactly, so "Insert" is refused.
  if (mode.empty()) mode = "replace";
  std::string source = OptionalString(args, "new_source");
  std::string cellType = OptionalString(args, "cell_type");

  // Held from the read to the write, so two edits of one notebook each
  // see the other's result instead of overwriting it.
  auto lock = filesystem::LockPath(*resolved);
  auto nb = ReadNotebookFile(*files.fs, files.root, *resolved);
  // A path with nothing there gets a new notebook, which the edit then
  // fills (an edit that fails writes nothing, so no empty file is left).
  const bool created = !nb && nb.error().Is(base::kNotExist);
  if (created) nb = EmptyNotebook();
  // Only kNotExist was turned into an empty notebook; any other read error ends the call here, so
  // a file that exists but can't be read is not replaced by a new one.
  if (!nb) return base::Fail(nb.error());
  base::Result<void> edited;
  if (mode == "replace") {
    edited = ReplaceCell(*nb, *index, source, cellType);
  } else if (mode == "insert") {
    // An empty type means code here, while replace hands it on empty to ReplaceCell.
    edited = InsertCell(*nb, *index, source, cellType.empty() ? "code" : cellType);
  } else if (mode == "delete") {
    edited = DeleteCell(*nb, *index);
  } else {
    return base::Fail("unknown edit_mode: {} (must be replace, insert, or delete)", mode);
  }
  if (!edited) return base::Fail(edited.error());
  if (created) {
    // Made after the edit has succeeded and before the write that needs the folder, so a refused
    // edit leaves no new directories behind.
    auto folder = agentfs::MkdirAllAuto(*files.fs, files.root, base::PathDir(*resolved), 0755,
                                        agentfs::Outside::kAllow);
    if (!folder) return base::Fail(folder.error());
  }
  if (auto w = WriteNotebookFile(*files.fs, files.root, *resolved, *nb); !w) return base::Fail(w.error());
  Json out = {{"success", true},
              {"file", *path},
              {"edit_mode", mode},
              {"cell_number", *index},
              {"total_cells", static_cast<int64_t>(nb->Cells.size())}};
  // For an existing notebook the key is left out rather than set to false.
  if (created) out["created"] = true;
  return out;
}

}  // namespace vorlan::tools::notebook
