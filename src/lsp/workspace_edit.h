// Applying a server's WorkspaceEdit to the files on disk, and listing the
// files it touches.
//
// Positions are the protocol's: 0-based lines, characters in UTF-16 code
// units (no other encoding is announced), turned into byte offsets line by
// line. When an edit carries documentChanges, only those are applied and
// `changes` is ignored, as the protocol prefers them; applying both would
// apply every edit twice. Every target path passes the caller's PathCheck
// before anything is changed. Nothing is rolled back after a failure.
//
// No locks: the functions run on the caller's thread; two edits of one file
// at the same time are not guarded against.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vorlan::lsp {

struct Position {
  uint32_t line = 0;
  uint32_t character = 0;
  auto operator<=>(const Position&) const = default;
};

struct Range {
  Position start;
  Position end;
  bool operator==(const Range&) const = default;
};

struct TextEdit {
  Range range;
  std::string newText;
  bool operator==(const TextEdit&) const = default;
};

struct TextDocumentEdit {
  std::string uri;  // textDocument.uri; the version is not checked
  // Raw entries: TextEdit or AnnotatedTextEdit; other kinds are refused
  // when the change is applied.
  std::vector<base::Json> edits;
};

struct CreateFile {
  std::string uri;
  bool overwrite = false;
  bool ignoreIfExists = false;
};

struct RenameFile {
  std::string oldUri;
  std::string newUri;
  bool overwrite = false;
  bool ignoreIfExists = false;
};

struct DeleteFile {
  std::string uri;
  bool recursive = false;
  bool ignoreIfNotExists = false;
};

using DocumentChange = std::variant<TextDocumentEdit, CreateFile, RenameFile, DeleteFile>;

struct WorkspaceEdit {
  std::optional<std::map<std::string, std::vector<TextEdit>>> changes;
  std::optional<std::vector<DocumentChange>> documentChanges;
};

// The protocol's JSON of a WorkspaceEdit.
base::Result<WorkspaceEdit> ParseWorkspaceEdit(const base::Json& json);
base::Result<TextEdit> ParseTextEdit(const base::Json& json);

// Whether an absolute path may be edited, created, deleted or renamed.
using PathCheck = std::function<bool(const std::string& path)>;

// Applies the edit: documentChanges in order when present, else every entry
// of changes. Every path is checked first; a refused one fails the whole
// edit with "path outside workspace: <path>" and changes nothing. A null
// check refuses nothing.
base::Result<void> ApplyWorkspaceEdit(const WorkspaceEdit& edit, const PathCheck& check);

// The distinct paths the applied part of the edit touches, sorted.
std::vector<std::string> WorkspaceEditFiles(const WorkspaceEdit& edit);

// The number of text edits ApplyWorkspaceEdit applies.
size_t WorkspaceEditCount(const WorkspaceEdit& edit);

base::Result<void> ApplyDocumentChange(const DocumentChange& change);
base::Result<void> ApplyTextEdits(const std::string& uri, const std::vector<TextEdit>& edits);

// The edits applied to a file's text, as ApplyTextEdits applies them: the
// overlap check, then each edit spliced in at byte offsets in one pass.
base::Result<std::string> ApplyTextEditsToText(std::string_view text,
                                               const std::vector<TextEdit>& edits);

// The path of a file URI: "file:///a%20b" is "/a b".
base::Result<std::string> FileURIToPath(std::string_view uri);

}  // namespace vorlan::lsp
