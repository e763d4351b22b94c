// Edit accounting: which files the edit tools touched, the lines they added
// and removed, and the file callbacks the checkpoint recorder listens on.
//
// What the callbacks receive is what the tools left on disk: a move reports
// its source as deleted and its destination (every regular file under a
// moved folder) with the content found there, and when on-save hooks ran
// after a write the file is read back, so a formatter's changes are
// recorded and a file a hook removed is recorded as a deletion.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "agent/events/claudemax_events.h"
#include "base/gostr.h"
#include "base/vfs.h"
#include "envfiles/envfiles.h"
#include "telemetry/sessionpersist/internal.h"
#include "tools/code2/patch.h"

namespace vorlan::telemetry::sessionpersist {

using base::Json;

namespace {

// A member that is a string; anything else is no text.
std::optional<std::string> editTextOf(const Json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string editTextOrEmpty(const Json& m, const char* key) { return editTextOf(m, key).value_or(""); }

bool editIsTrue(const Json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_boolean() && it->get<bool>();
}

std::string editLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool editBlank(const std::string& s) { return base::TrimSpace(s).empty(); }

LineDiff editDiffOf(const std::optional<std::string>& before, const std::optional<std::string>& after) {
  if (!before || !after) return {};
  return computeLineDiff(*before, *after);
}

// On-save hooks ran after the write when the result lists their entries.
bool editHooksRan(const Json& result) {
  auto it = result.find("on_save");
  return it != result.end() && it->is_array() && !it->empty();
}

// What a path holds on disk right now.
struct EditOnDisk {
  enum Kind { kMissing, kRegular, kOther } kind = kOther;
  std::string content;  // kRegular only
};

// Follows links as the tools do, never blocks on a pipe or a device, and
// takes anything that is not a regular file as kOther.
EditOnDisk editReadOnDisk(const std::string& path) {
  EditOnDisk out;
  auto content = base::ReadRegularFileOrErrno(path);
  if (!content) {
    if (content.error() == ENOENT || content.error() == ENOTDIR) out.kind = EditOnDisk::kMissing;
    return out;
  }
  out.kind = EditOnDisk::kRegular;
  out.content = std::move(*content);
  return out;
}

std::string editJoin(std::string dir, const std::string& rel) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/" + rel;
}

}  // namespace

bool codeEditResultCreatesNewFile(std::string_view operation, bool hasBefore) {
  const std::string op = editLower(base::TrimSpace(operation));
  if (op == "added" || op == "created") return true;
  if (op == "removed" || op == "renamed" || op == "modified" || op == "overwritten") return false;
  return !hasBefore;
}

std::string Engine::onDiskPath(const std::string& reported) const {
  const std::string path = base::TrimSpace(reported);
  if (path.starts_with("/") || !appContext) return path;
  const std::string cwd = appContext->CWD();
  return cwd.empty() ? path : editJoin(cwd, path);
}

void Engine::deliverEdits(const std::vector<EditRecord>& records) {
  FileChangeWithBeforeFunc changed;
  FileDeletionFunc deleted;
  {
    std::lock_guard lock(mu);
    changed = onFileChange;
    deleted = onFileDeletion;
  }
  for (const EditRecord& r : records) {
    if (r.deleted) {
      if (deleted) deleted(r.path);
      continue;
    }
    if (!r.reReadFromDisk) {
      if (changed && r.content) changed(r.path, *r.content, r.created, r.before);
      continue;
    }
    EditOnDisk now = editReadOnDisk(onDiskPath(r.path));
    if (now.kind == EditOnDisk::kMissing) {
      if (deleted) deleted(r.path);
    } else if (now.kind == EditOnDisk::kRegular) {
      if (changed) changed(r.path, now.content, r.created, r.before);
    } else if (changed && r.content) {
      // Not a regular file any more: the content the tool wrote is the best
      // record there is.
      changed(r.path, *r.content, r.created, r.before);
    }
  }
}

void Engine::rememberPlanEditArgs(const agent::StreamEvent& se) {
  if (editLower(se.ToolName) != "edit_plan" || !se.ToolArgs) return;
  std::lock_guard lock(mu);
  planEditArgs[se.ToolCallID] = *se.ToolArgs;
}

void Engine::handleToolResult(const agent::StreamEvent& se) {
  Json args = se.ToolArgs ? *se.ToolArgs : Json();
  if (editLower(se.ToolName) == "edit_plan") {
    std::lock_guard lock(mu);
    if (auto it = planEditArgs.find(se.ToolCallID); it != planEditArgs.end()) {
      if (args.is_null()) args = std::move(it->second);
      planEditArgs.erase(it);
    }
  }
  if (!se.ToolResultData || !se.ToolResultData->is_object()) return;
  routeToolResult(se.ToolName, *se.ToolResultData, args);
}

void Engine::routeToolResult(const std::string& toolName, const Json& data, const Json& args) {
  const std::string name = editLower(toolName);
  if (name == "tool_multistep_scripting" || name == "tool_run_multitool_script") {
    // A script's nested calls publish no results of their own: its record
    // of them is the only news of the files they wrote.
    auto calls = data.find("tool_calls");
    if (calls == data.end() || !calls->is_array()) return;
    for (const Json& call : *calls) {
      if (!call.is_object() || !editIsTrue(call, "success")) continue;
      auto result = call.find("result");
      const std::string nested = editTextOrEmpty(call, "name");
      if (result == call.end() || !result->is_object() || editLower(nested) == name) continue;
      auto nestedArgs = call.find("args");
      routeToolResult(nested, *result, nestedArgs != call.end() ? *nestedArgs : Json());
    }
    return;
  }
  if (name == "edit" || name == "code_edit" || name == "apply_patch" || name == "apply_patch2") {
    handleCodeEditResult(data);
  } else if (name == "delete_file") {
    handleDeleteFileResult(data);
  } else if (name == "move_file") {
    handleMoveFileResult(data);
  } else if (name == "find_replace_in_file") {
    handleFindReplaceResult(data);
  } else if (name == "notebook_edit" || name == agent::kExternalAgentFileWriteTool) {
    handleWrittenFileResult(editTextOrEmpty(data, "file"));
  } else if (name == "pdf_create") {
    handleWrittenFileResult(editTextOrEmpty(data, "output_path"));
  } else if (name == "create_image") {
    handleWrittenFileResult(editTextOrEmpty(data, "saved_to"));
  } else if (name == "vx_image_build" && editIsTrue(data, "wrote_local_dockerfile")) {
    // The image build saved the environment's Dockerfile in the repository.
    std::string folder = appContext ? base::TrimSpace(appContext->ProjectRoot()) : std::string();
    if (folder.empty()) folder = ".";
    handleWrittenFileResult(
        envfiles::DockerfilePath(envfiles::FindRepoRoot(folder), base::TrimSpace(editTextOrEmpty(data, "tag"))));
  } else if (name == "lsp_rename") {
    // A rename edits whole files of the language server's choosing; each is
    // recorded as it is on disk now (gone, when the edit renamed it away).
    auto files = data.find("files");
    if (files == data.end() || !files->is_array()) return;
    for (const auto& f : *files) {
      if (f.is_string()) handleWrittenFileResult(f.get<std::string>());
    }
  } else if (name == "edit_plan") {
    handlePlanEditResult(data, args);
  } else if (name == "enter_plan_mode" && editIsTrue(data, "success")) {
    // Entering may create the conversation's (empty) plan file.
    handlePlanFiles({editTextOrEmpty(data, "plan_file")});
  }
}

void Engine::handlePlanEditResult(const Json& data, const Json& args) {
  if (!editIsTrue(data, "success") || !args.is_object()) return;
  std::vector<std::string> files;
  const std::string patchText = editTextOrEmpty(args, "patchText");
  if (!patchText.empty()) {
    auto paths = tools::code2::PatchPaths(patchText);
    if (!paths) return;
    files = std::move(*paths);
  } else {
    files.push_back(editTextOrEmpty(args, "file"));
  }
  handlePlanFiles(files);
}

void Engine::handlePlanFiles(const std::vector<std::string>& files) {
  // Plan files live in the home's plan folder, which is inside the
  // workspace only when the workspace holds the home.
  const std::string cwd = appContext ? base::PathClean(appContext->CWD()) : std::string();
  for (const std::string& f : files) {
    const std::string path = base::PathClean(base::TrimSpace(f));
    if (editBlank(f) || !path.starts_with("/")) continue;
    if (cwd.empty() || !(cwd == "/" || path.starts_with(cwd + "/"))) continue;
    handleWrittenFileResult(path);
  }
}

// A tool that writes one whole file and reports only its path (a notebook
// edit, a rendered PDF, a saved image): the file is recorded as it is on disk now.
void Engine::handleWrittenFileResult(const std::string& file) {
  if (editBlank(file)) return;
  {
    std::lock_guard lock(mu);
    filesEdited.insert(file);
  }
  deliverEdits({EditRecord{file, std::nullopt, false, false, true}});
}

void Engine::handleCodeEditResult(const Json& data) {
  const bool hooksRan = editHooksRan(data);
  if (auto files = data.find("files"); files != data.end()) {
    handleApplyPatchResult(*files, hooksRan);
    return;
  }
  const std::string file = editTextOrEmpty(data, "file");
  if (editBlank(file)) return;
  const auto before = editTextOf(data, "before_content");
  const auto after = editTextOf(data, "after_content");
  const std::string operation = editTextOrEmpty(data, "operation");
  // The diff may take up to its deadline, so it runs before the lock.
  const LineDiff diff = editDiffOf(before, after);
  {
    std::lock_guard lock(mu);
    filesEdited.insert(file);
    linesAdded += diff.added;
    linesRemoved += diff.removed;
  }
  if (!after) return;
  deliverEdits(
      {EditRecord{file, after, codeEditResultCreatesNewFile(operation, before.has_value()), false, hooksRan, before}});
}

void Engine::handleApplyPatchResult(const Json& files, bool hooksRan) {
  if (!files.is_array()) return;
  std::vector<EditRecord> records;
  for (const auto& entry : files) {
    if (!entry.is_object()) continue;
    const std::string file = editTextOrEmpty(entry, "file");
    if (editBlank(file)) continue;
    const auto before = editTextOf(entry, "before");
    const auto after = editTextOf(entry, "after");
    const std::string type = editTextOrEmpty(entry, "type");
    // "*** Move to:" names the new path; the old one is gone afterwards.
    std::string moveTo = type == "update" ? editTextOrEmpty(entry, "move_path") : std::string();
    if (editBlank(moveTo) || base::TrimSpace(moveTo) == base::TrimSpace(file)) moveTo.clear();
    const LineDiff diff = editDiffOf(before, after);
    {
      std::lock_guard lock(mu);
      filesEdited.insert(file);
      if (!moveTo.empty()) filesEdited.insert(moveTo);
      linesAdded += diff.added;
      linesRemoved += diff.removed;
    }
    if (type == "delete") {
      records.push_back(EditRecord{file, std::nullopt, false, true, false});
    } else if (!moveTo.empty()) {
      records.push_back(EditRecord{file, std::nullopt, false, true, false});
      if (after) records.push_back(EditRecord{moveTo, after, true, false, hooksRan});
    } else if (after) {
      records.push_back(EditRecord{file, after, type == "add", false, hooksRan, before});
    }
  }
  deliverEdits(records);
}

void Engine::handleDeleteFileResult(const Json& data) {
  const std::string path = editTextOrEmpty(data, "path");
  if (editBlank(path) || !editIsTrue(data, "deleted")) return;
  {
    std::lock_guard lock(mu);
    filesEdited.insert(path);
  }
  deliverEdits({EditRecord{path, std::nullopt, false, true, false}});
}

void Engine::handleMoveFileResult(const Json& data) {
  const std::string from = editTextOrEmpty(data, "from");
  const std::string to = editTextOrEmpty(data, "to");
  if (editBlank(from) || editBlank(to)) return;
  std::vector<EditRecord> records;
  std::vector<std::string> touched;
  const std::string dest = onDiskPath(to);
  struct stat st {};
  if (::lstat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // A folder: every entry that moved, in a stable order. The source side
    // of each is gone; the destination of each regular file is recorded with
    // its content (links and special files are not content to commit).
    std::vector<std::pair<std::string, bool>> entries;  // relative path, regular file
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dest, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code typeEc;
      const auto status = it->symlink_status(typeEc);
      if (typeEc || std::filesystem::is_directory(status)) continue;
      // Lexically: a link names its own place, not its target's.
      entries.emplace_back(it->path().lexically_relative(dest).generic_string(),
                           std::filesystem::is_regular_file(status));
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& [rel, regular] : entries) {
      const std::string oldPath = editJoin(from, rel), newPath = editJoin(to, rel);
      touched.push_back(oldPath);
      records.push_back(EditRecord{oldPath, std::nullopt, false, true, false});
      if (!regular) continue;
      EditOnDisk now = editReadOnDisk(editJoin(dest, rel));
      if (now.kind != EditOnDisk::kRegular) continue;
      touched.push_back(newPath);
      records.push_back(EditRecord{newPath, std::move(now.content), true, false, false});
    }
    if (entries.empty()) touched = {from, to};
  } else {
    touched = {from, to};
    records.push_back(EditRecord{from, std::nullopt, false, true, false});
    EditOnDisk now = editReadOnDisk(dest);
    if (now.kind == EditOnDisk::kRegular) records.push_back(EditRecord{to, std::move(now.content), true, false, false});
  }
  {
    std::lock_guard lock(mu);
    filesEdited.insert(touched.begin(), touched.end());
  }
  deliverEdits(records);
}

void Engine::handleFindReplaceResult(const Json& data) {
  const std::string path = editTextOrEmpty(data, "path");
  if (editBlank(path) || !editIsTrue(data, "changed")) return;
  if (editIsTrue(data, "dry_run")) return;
  const auto before = editTextOf(data, "before_content");
  const auto after = editTextOf(data, "after_content");
  const LineDiff diff = editDiffOf(before, after);
  {
    std::lock_guard lock(mu);
    filesEdited.insert(path);
    linesAdded += diff.added;
    linesRemoved += diff.removed;
  }
  // Without the content in the result, the file the tool just wrote is it.
  deliverEdits({EditRecord{path, after, false, false, editHooksRan(data) || !after, before}});
}

}  // namespace vorlan::telemetry::sessionpersist
