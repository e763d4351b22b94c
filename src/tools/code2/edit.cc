// The "edit" operation: create a missing file, or replace an exact stretch
// of an existing one.
#include "base/gostr.h"
#include "tools/args.h"
#include "tools/code/code.h"
#include "tools/code2/code2.h"
#include "tools/code2/internal.h"
#include "tools/error_text.h"
#include "tools/filesystem/path_lock.h"

namespace vorlan::tools::code2 {
namespace {

using base::Error;

// Only filePath is required: a call without it fails in UnmarshalArgs, while a missing oldString
// or newString simply stays empty and a missing replaceAll stays false.
struct EditArgs {
  std::string FilePath;
  std::string OldString;
  std::string NewString;
  bool ReplaceAll = false;
  static constexpr auto kArgFields = std::make_tuple(
      Arg("filePath", &EditArgs::FilePath), Arg("oldString,optional", &EditArgs::OldString),
      Arg("newString,optional", &EditArgs::NewString),
      Arg("replaceAll,optional", &EditArgs::ReplaceAll));
};

// Puts the failed step in front of the cause's text and passes the cause itself to Wrapped, so the
// message reads like "failed to write file: ...".
Error wrapEditError(std::string_view what, const Error& cause) {
  return Error::Wrapped(fmt::format("{}: {}", what, cause.Message()), cause);
}

// Writes only when the stat reports that nothing exists at path. A directory or any other stat
// failure is an Error, while an existing file gives an ordinary result with success false, so the
// caller receives the file's text along with the refusal.
Result<Json> editCreateFile(const Workspace& ws, const EditArgs& a, const std::string& path) {
  auto st = ws.statFile(path);
  if (!st && st.error().Is(base::kNotExist)) {
    if (auto r = ws.mkdirAll(base::PathDir(path), 0755); !r) {
      return base::Fail(wrapEditError("failed to create directory", r.error()));
    }
    // The text goes out as given, because there is no existing file whose line break it could
    // take.
    if (auto r = ws.writeFile(path, a.NewString, 0644); !r) {
      return base::Fail(wrapEditError("failed to write file", r.error()));
    }
    // Without this record the tracker would not know the new file, and the next edit of it would
    // be refused until it was read.
    ws.recordWrite(path);
    return Json{{"success", true},
                {"file", a.FilePath},
                {"operation", "created"},
                {"before_content", ""},
                {"after_content", a.NewString}};
  }
  if (!st) return base::Fail(wrapEditError("failed to stat file", st.error()));
  if (st->IsDir()) return base::Fail("path is a directory, not a file: {}", QuoteArg(a.FilePath));
  auto content = ws.readFile(path);
  if (!content) return base::Fail(wrapEditError("failed to read file", content.error()));
  Json r{{"success", false},
         {"file", a.FilePath},
         {"operation", "overwritten"},
         {"error_code", "overwrite_disallowed"},
         {"error",
          "oldString cannot be empty for an existing file. Re-read the file and retry with exact "
          "context instead of overwriting the whole file."}};
  // The empty needle asks for the top of the file, as there is no oldString to centre the window
  // on.
  addContentWindow(r, *content, "");
  return r;
}

// Works on one in-memory copy: stat, read, tracker check, replace, write, record. Nothing reaches
// the disk until the replacement has succeeded, so each earlier return leaves the file as it was.
Result<Json> editModifyFile(const Workspace& ws, const EditArgs& a, const std::string& path) {
  auto st = ws.statFile(path);
  if (!st) {
    if (st.error().Is(base::kNotExist)) return base::Fail("file {} not found", QuoteArg(a.FilePath));
    return base::Fail(wrapEditError("failed to stat file", st.error()));
  }
  if (st->IsDir()) return base::Fail("path is a directory, not a file: {}", QuoteArg(a.FilePath));
  const uint32_t perm = st->Perm();
  auto content = ws.readFile(path);
  if (!content) return base::Fail(wrapEditError("failed to read file", content.error()));
  if (auto refusal = ensureFileEditable(ws, path, a.FilePath, *content, "modified")) {
    return *refusal;
  }

  // The model's texts take the file's line break; the file is never
  // converted.
  const std::string ending = code::detectLineEnding(*content);
  // Both texts must be converted, or a CRLF file would miss multi-line matches or gain bare "\n"
  // breaks. With ending "\r\n", an old text of "a\nb" is searched for as "a\r\nb".
  const std::string old_text = code::normalizeNewlinesToLineEnding(a.OldString, ending);
  const std::string new_text = code::normalizeNewlinesToLineEnding(a.NewString, ending);
  auto replaced = ReplaceExact(*content, old_text, new_text, a.ReplaceAll);
  if (!replaced) {
    // The converted text is the needle, since that is the form the file's own lines have.
    return editFailureResult(a.FilePath, "modified", *content, old_text,
                             replaced.error().Message());
  }
  if (auto r = ws.writeFile(path, *replaced, perm); !r) {
    return base::Fail(wrapEditError("failed to write file", r.error()));
  }
  ws.recordWrite(path);
  return Json{{"success", true},
              {"file", a.FilePath},
              {"operation", "modified"},
              {"match_strategy", "exact"},
              {"before_content", std::move(*content)},
              {"after_content", std::move(*replaced)}};
}

}  // namespace

// Failures come back in two forms: an Error for bad arguments, paths and I/O, and a result with
// success false for refusals the model can act on. Callers have to check both.
Result<Json> execEdit(const Workspace& ws, const Json& args) {
  EditArgs a;
  if (auto r = UnmarshalArgs(args, &a); !r) return base::Fail(r.error());
  if (a.FilePath.empty()) return base::Fail("filePath is required");
  // Compares the raw texts, so two absent strings also count as identical. Past this point an
  // empty oldString implies a non-empty newString.
  if (a.OldString == a.NewString) {
    return base::Fail("no changes to apply: oldString and newString are identical");
  }
  auto path = ws.resolve(a.FilePath);
  if (!path) return base::Fail(path.error());

  // Held from the first stat to the tracker record, so a concurrent change
  // of the same file cannot slip between this call's read and write.
  filesystem::PathLock lock = filesystem::LockPath(*path);
  Result<Json> result =
      a.OldString.empty() ? editCreateFile(ws, a, *path) : editModifyFile(ws, a, *path);
  // Released before the hooks run, so a slow hook command does not hold up other edits of the same
  // file.
  lock.Unlock();

  // A result can be present and still carry success false, hence the second test. The contents in
  // the result were captured before the hooks, so they do not show what a hook does to the file.
  if (result && (*result)["success"] == true) {
    auto on_save = ws.runOnSave("edit", *path);
    if (!on_save.empty()) (*result)["on_save"] = std::move(on_save);
  }
  return result;
}

}  // namespace vorlan::tools::code2
