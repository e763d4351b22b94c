// Edit accounting: which files the edit tools touched, the lines they added
// and removed, and the file callbacks the checkpoint recorder listens on.
#include "base/gostr.h"
#include "telemetry/sessionpersist/internal.h"

namespace vorlan::telemetry::sessionpersist {

using base::Json;

namespace {

// A member that is a string; anything else is no text.
std::optional<std::string> textOf(const Json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string textOrEmpty(const Json& m, const char* key) { return textOf(m, key).value_or(""); }

bool isTrue(const Json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_boolean() && it->get<bool>();
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool blank(const std::string& s) { return base::TrimSpace(s).empty(); }

LineDiff diffOf(const std::optional<std::string>& before, const std::optional<std::string>& after) {
  if (!before || !after) return {};
  return computeLineDiff(*before, *after);
}

}  // namespace

bool codeEditResultCreatesNewFile(std::string_view operation, bool hasBefore) {
  const std::string op = lower(base::TrimSpace(operation));
  if (op == "added" || op == "created") return true;
  if (op == "removed" || op == "renamed" || op == "modified" || op == "overwritten") return false;
  return !hasBefore;
}

void Engine::handleToolResult(const agent::StreamEvent& se) {
  const std::string name = lower(se.ToolName);
  if (!se.ToolResultData || !se.ToolResultData->is_object()) return;
  const Json& data = *se.ToolResultData;
  if (name == "edit" || name == "code_edit" || name == "apply_patch" || name == "apply_patch2") {
    handleCodeEditResult(data);
  } else if (name == "delete_file") {
    handleDeleteFileResult(data);
  } else if (name == "move_file") {
    handleMoveFileResult(data);
  } else if (name == "find_replace_in_file") {
    handleFindReplaceResult(data);
  }
}

void Engine::handleCodeEditResult(const Json& data) {
  if (auto files = data.find("files"); files != data.end()) {
    handleApplyPatchResult(*files);
    return;
  }
  const std::string file = textOrEmpty(data, "file");
  if (blank(file)) return;
  const auto before = textOf(data, "before_content");
  const auto after = textOf(data, "after_content");
  const std::string operation = textOrEmpty(data, "operation");
  // The diff may take up to its deadline, so it runs before the lock.
  const LineDiff diff = diffOf(before, after);
  FileChangeFunc changed;
  {
    std::lock_guard lock(mu);
    filesEdited.insert(file);
    linesAdded += diff.added;
    linesRemoved += diff.removed;
    changed = onFileChange;
  }
  if (changed && after) changed(file, *after, codeEditResultCreatesNewFile(operation, before.has_value()));
}

void Engine::handleApplyPatchResult(const Json& files) {
  if (!files.is_array()) return;
  for (const auto& entry : files) {
    if (!entry.is_object()) continue;
    const std::string file = textOrEmpty(entry, "file");
    if (blank(file)) continue;
    const auto before = textOf(entry, "before");
    const auto after = textOf(entry, "after");
    const std::string type = textOrEmpty(entry, "type");
    const LineDiff diff = diffOf(before, after);
    FileChangeFunc changed;
    FileDeletionFunc deleted;
    {
      std::lock_guard lock(mu);
      filesEdited.insert(file);
      linesAdded += diff.added;
      linesRemoved += diff.removed;
      changed = onFileChange;
      deleted = onFileDeletion;
    }
    if (type == "delete") {
      if (deleted) deleted(file);
    } else if (changed && after) {
      changed(file, *after, type == "add");
    }
  }
}

void Engine::handleDeleteFileResult(const Json& data) {
  const std::string path = textOrEmpty(data, "path");
  if (blank(path) || !isTrue(data, "deleted")) return;
  FileDeletionFunc deleted;
  {
    std::lock_guard lock(mu);
    filesEdited.insert(path);
    deleted = onFileDeletion;
  }
  if (deleted) deleted(path);
}

void Engine::handleMoveFileResult(const Json& data) {
  const std::string from = textOrEmpty(data, "from");
  const std::string to = textOrEmpty(data, "to");
  if (blank(from) || blank(to)) return;
  FileDeletionFunc deleted;
  {
    std::lock_guard lock(mu);
    filesEdited.insert(from);
    filesEdited.insert(to);
    deleted = onFileDeletion;
  }
  if (deleted) deleted(from);
}

void Engine::handleFindReplaceResult(const Json& data) {
  const std::string path = textOrEmpty(data, "path");
  if (blank(path) || !isTrue(data, "changed")) return;
  std::lock_guard lock(mu);
  filesEdited.insert(path);
}

}  // namespace vorlan::telemetry::sessionpersist
