// The "apply_patch" operation: parse, resolve and lock every path, plan
// every hunk against an in-memory view of the files, then commit them all.
#include "tools/code2/apply_patch.h"

#include <algorithm>
#include <map>

#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "base/path_rel.h"
#include "pathpolicy/pathpolicy.h"
#include "tools/code/code.h"
#include "tools/error_text.h"
#include "tools/filesystem/filesystem.h"
#include "tools/filesystem/path_lock.h"

namespace vorlan::tools::code2 {
namespace {

using base::Error;

Error Wrap(std::string_view what, const Error& cause) {
  return Error::Wrapped(fmt::format("{}: {}", what, cause.Message()), cause);
}

// A file as the hunks planned so far leave it.
struct FileView {
  // original keeps what was on disk while content follows the hunks. content without a value means
  // that no file stands at the path at this point of the patch.
  PlannedFile plan;
  bool dirty = false;  // the plan changes the file
  bool written = false;  // a hunk wrote it (its hooks run)
};

// Turns hunks into planned file changes without writing any. plan is called once per hunk, in
// patch order, since each call works on what the earlier ones left in files_; changes, hookPaths
// and the lists of results are read once the last hunk has passed. ws is held by reference and has
// to outlive the planner.
class Planner {
 public:
  Planner(const Workspace& ws, std::string root_abs) : ws_(ws), rootAbs_(std::move(root_abs)) {}

  // Plans hunk; a failure result for the model, or nothing to go on.
  Result<std::optional<Json>> plan(const PatchHunk& hunk, const std::string& path, const std::string& move) {
    if (hunk.Type == "add") return planAdd(hunk, path);
    if (hunk.Type == "delete") return planDelete(hunk, path);
    return planUpdate(hunk, path, move);
  }

  std::vector<PlannedFile> changes() const {
    std::vector<PlannedFile> out;
    // files_ is sorted by path, so order_ is walked to keep the order in which the patch first
    // touched the files.
    for (const auto& p : order_) {
      const FileView& v = files_.at(p);
      // A file added and then deleted by the same patch is still dirty and is passed on with
      // neither original nor content.
      if (v.dirty) out.push_back(v.plan);
    }
    return out;
  }

  // Written paths that still exist, in order of first appearance.
  std::vector<std::string> hookPaths() const {
    std::vector<std::string> out;
    for (const auto& p : order_) {
      const FileView& v = files_.at(p);
      // The content test drops files written and then taken away: when a is added and then moved
      // to b, a is left out and b is listed.
      if (v.written && v.dirty && v.plan.content) out.push_back(p);
    }
    return out;
  }

  std::vector<std::string> deleted() const { return deleted_; }
  std::vector<std::string> summary() const { return summary_; }
  Json entries() const { return entries_; }

 private:
  // The view of path, loaded from disk on first sight (nothing is read for
  // a missing file). A read failure is returned as is.
  Result<FileView*> view(const std::string& path, bool* first) {
    if (auto it = files_.find(path); it != files_.end()) {
      *first = false;
      return &it->second;
    }
    *first = true;
    FileView v;
    v.plan.path = path;
    auto st = ws_.statFile(path);
    if (st) {
      v.plan.originalMode = st->Perm();
      auto content = ws_.readFile(path);
      if (!content) return base::Fail(content.error());
      v.plan.original = std::move(*content);
    } else if (pathpolicy::ExternalPathError::From(st.error())) {
      return base::Fail(st.error());  // the path led out of the workspace
    } else if (!st.error().Is(base::kNotExist)) {
      // Reading reports what is wrong with the path in its own words.
      auto content = ws_.readFile(path);
      return base::Fail(content ? st.error() : content.error());
    }
    // For a missing file both stay without a value, which is how the plan methods tell that there
    // is nothing to delete or update.
    v.plan.content = v.plan.original;
    v.plan.mode = v.plan.originalMode;
    order_.push_back(path);
    return &files_.emplace(path, std::move(v)).first->second;
  }

  // The tracker is asked once per path, about the file on disk.
  std::optional<Json> guard(bool first, const FileView& v, const std::string& display, const std::string& op) {
    // A file with no original has nothing that could have been read first. Adding a.txt and then
    // updating it in one patch asks the tracker neither time.
    if (!first || !v.plan.original) return std::nullopt;
    return ensureFileEditable(ws_, v.plan.path, display, *v.plan.original, op);
  }

  std::string rel(const std::string& path) const { return base::PathRel(rootAbs_, path).value_or(path); }

  Result<std::optional<Json>> planAdd(const PatchHunk& hunk, const std::string& path) {
    bool first = false;
    auto v = view(path, &first);
    if (!v) return base::Fail(Wrap("failed to read file", v.error()));
    // An existing file is replaced only when it could have been edited.
    if (auto refusal = guard(first, **v, hunk.Path, "add")) return refusal;
    // Matters when an earlier hunk took the file away: its view still holds the old mode, so a
    // 0755 script deleted and added again comes back as 0644.
    if (!(*v)->plan.content) (*v)->plan.mode = 0644;
    set(**v, hunk.Contents);
    (*v)->written = true;
    summary_.push_back("A " + rel(path));
    entries_.push_back({{"file", hunk.Path}, {"type", "add"}, {"before", ""}, {"after", hunk.Contents}});
    return std::nullopt;
  }

  Result<std::optional<Json>> planDelete(const PatchHunk& hunk, const std::string& path) {
    bool first = false;
    auto v = view(path, &first);
    if (!v) return base::Fail(Wrap("failed to read file", v.error()));
    // An earlier hunk may have deleted the file in the plan while it is still on disk, so the
    // not-found error is built by hand.
    if (!(*v)->plan.content) return base::Fail(Wrap("failed to read file", missing(path)));
    if (auto refusal = guard(first, **v, hunk.Path, "delete")) return refusal;
    // Copied now, because remove clears the content that the entry below reports.
    const std::string before = *(*v)->plan.content;
    remove(**v, "failed to delete file");
    deleted_.push_back(path);
    summary_.push_back("D " + rel(path));
    entries_.push_back({{"file", hunk.Path}, {"type", "delete"}, {"before", before}, {"after", ""}});
    return std::nullopt;
  }

  Result<std::optional<Json>> planUpdate(const PatchHunk& hunk, const std::string& path, const std::string& move) {
    bool first = false;
    auto v = view(path, &first);
    // An external path error goes out unchanged; other read failures, and a file already gone in
    // the plan, share one message.
    if (!v && pathpolicy::ExternalPathError::From(v.error())) return base::Fail(v.error());
    if (!v || !(*v)->plan.content) return base::Fail("Failed to read file to update {}", QuoteArg(hunk.Path));
    if (auto refusal = guard(first, **v, hunk.Path, "update")) return refusal;
    const std::string before = *(*v)->plan.content;

    // The hunk is const, so a copy is stripped. Its lines are meant for text whose breaks are all
    // "\n", where a trailing "\r" could keep a line from matching.
    std::vector<UpdateFileChunk> chunks = hunk.Chunks;
    normalizeChunkLines(chunks);
    // Taken before the text is normalised. A file "a\r\nb\r\n" is matched as "a\nb\n", and the
    // recorded "\r\n" is put back into the result further down.
    const std::string ending = code::detectLineEnding(before);
    auto derived = deriveNewContents(code::normalizeNewlinesToLF(before), chunks);
    if (!derived) {
      // The window shows the file as it is on disk: the model re-reads and
      // retries against that, not against an earlier hunk's unwritten text.
      const std::string on_disk = (*v)->plan.original.value_or("");
      return std::optional<Json>(
          editFailureResult(hunk.Path, "update", on_disk, patchOldLinesForSnippet(hunk), derived.error().Message()));
    }
    const std::string after = code::normalizeNewlinesToLineEnding(derived->text, ending);
    // Moving a file onto its own path is a plain update; treated as a move, the remove of the
    // source would wipe out the text just set.
    const bool moving = !move.empty() && move != path;

    std::string target = path;
    if (moving) {
      bool dest_first = false;
      auto dest = view(move, &dest_first);
      if (!dest) return base::Fail(Wrap("failed to read file", dest.error()));
      FileView& src = **v;  // map nodes stay where they are
      if (auto refusal = guard(dest_first, **dest, hunk.MovePath, "update")) return refusal;
      (*dest)->plan.mode = src.plan.mode;  // a moved script stays executable
      set(**dest, after);
      (*dest)->written = true;
      remove(src, "failed to remove old file");
      target = move;
    } else if (derived->applied == 0) {
      // Reached only without a move, so a move whose chunks change nothing still takes place. This
      // hunk marks nothing as dirty or written, hence no rewrite and no hook on its account.
      summary_.push_back("M " + rel(path) + " (already applied)");
      entries_.push_back(
          {{"file", hunk.Path}, {"type", "update"}, {"move_path", hunk.MovePath}, {"before", before}, {"after", before}});
      return std::nullopt;
    } else {
      set(**v, after);
      (*v)->written = true;
    }
    summary_.push_back("M " + rel(target));
    entries_.push_back(
        {{"file", hunk.Path}, {"type", "update"}, {"move_path", hunk.MovePath}, {"before", before}, {"after", after}});
    return std::nullopt;
  }

  static void set(FileView& v, const std::string& text) {
    v.plan.content = text;
    v.dirty = true;
  }
  static void remove(FileView& v, std::string error) {
    // No value means removed; an empty string would leave an empty file behind.
    v.plan.content.reset();
    v.plan.removeError = std::move(error);
    v.dirty = true;
  }
  static Error missing(const std::string& path) { return Error::FromErrno(ENOENT, "open", path); }

  const Workspace& ws_;
  const std::string rootAbs_;
  // view hands out pointers into this map, and planUpdate holds two of them at once. Inserting
  // into a std::map leaves them valid, which the growth of a vector would not.
  std::map<std::string, FileView> files_;
  std::vector<std::string> order_;
  std::vector<std::string> deleted_;
  std::vector<std::string> summary_;
  Json entries_ = Json::array();
};

constexpr std::string_view kDescription =
    "Use the `apply_patch` tool to edit files. Before patching an existing file, read its latest "
    "contents with read_file; a patch against a file that was never read, or that changed since, "
    "is refused.\n"
    "A patch names every file it touches:\n"
    "*** Begin Patch\n"
    "*** Add File: <path>       then the new file's lines, each prefixed with +\n"
    "*** Delete File: <path>\n"
    "*** Update File: <path>    optionally followed by *** Move to: <new path>, then chunks\n"
    "*** End Patch\n"
    "A chunk starts with @@ (optionally followed by a line to find first, such as a function "
    "header) and holds lines prefixed with a space (context kept), - (removed) or + (added). Give "
    "about three lines of context around each change; a chunk that must apply at the end of the "
    "file ends with *** End of File. Paths are relative to the workspace root.\n"
    "When a patch fails because the file changed or its context no longer matches, re-read the "
    "file with read_file and retry with tighter context from its latest contents instead of "
    "overwriting the whole file.\n"
    "This is a FREEFORM tool, so do not wrap the patch in JSON.";

// The absolute root serves to shorten paths in the summary, so a failure falls back to the cleaned
// root instead of stopping the patch.
std::string rootAbsolute(const Workspace& ws) {
  static const base::FileSystemPtr disk = base::NewOsFs();
  auto abs = agentfs::IsOS(ws.fs.get()) ? agentfs::Abs(*disk, ws.root) : agentfs::Abs(*ws.fs, ws.root);
  return abs ? *abs : base::PathClean(ws.root);
}

}  // namespace

// Describes the syntax to the model; the calls themselves are parsed by ParsePatch, so a change of
// syntax concerns both, and kDescription too. change is optional, which allows an update that does
// nothing but move a file.
const std::string_view kApplyPatchGrammar = R"(start: begin_patch hunk+ end_patch
begin_patch: "*** Begin Patch" LF
end_patch: "*** End Patch" LF?

hunk: add_hunk | delete_hunk | update_hunk
add_hunk: "*** Add File: " filename LF add_line+
delete_hunk: "*** Delete File: " filename LF
update_hunk: "*** Update File: " filename LF change_move? change?

filename: /(.+)/
add_line: "+" /(.*)/ LF -> line

change_move: "*** Move to: " filename LF
change: (change_context | change_line)+ eof_line?
change_context: ("@@" | "@@ " /(.+)/) LF
change_line: ("+" | "-" | " ") /(.*)/ LF
eof_line: "*** End of File" LF

%import common.LF
)";

ToolDefinition ApplyPatchDefinition() {
  ToolDefinition d;
  d.type = "custom";
  d.name = "apply_patch";
  d.description = std::string(kDescription);
  d.parameters = nullptr;  // freeform input: no argument schema
  d.format = ApplyPatchFormat();
  return d;
}

base::OrderedJson ApplyPatchFormat() {
  base::OrderedJson f;
  f["type"] = "grammar";
  f["syntax"] = "lark";
  f["definition"] = std::string(kApplyPatchGrammar);
  return f;
}

void normalizeChunkLines(std::vector<UpdateFileChunk>& chunks) {
  auto strip = [](std::vector<std::string>& lines) {
    for (auto& line : lines) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
    }
  };
  for (auto& chunk : chunks) {
    strip(chunk.OldLines);
    strip(chunk.NewLines);
  }
}

std::string patchOldLinesForSnippet(const PatchHunk& hunk) {
  std::string out;
  bool any = false;
  for (const auto& chunk : hunk.Chunks) {
    if (chunk.OldLines.empty()) continue;
    // A flag rather than out.empty(), since a first chunk holding one blank line leaves out empty:
    // chunks {""} and {"a"} give "\na".
    if (any) out.push_back('\n');
    any = true;
    for (size_t i = 0; i < chunk.OldLines.size(); ++i) {
      if (i > 0) out.push_back('\n');
      out += chunk.OldLines[i];
    }
  }
  return out;
}

Result<Json> execApplyPatch(const Workspace& ws, const Json& args) {
  std::string text;
  // A missing patchText and one that is not a string both end up as empty text and get the same
  // error as a blank patch.
  if (auto it = args.find("patchText"); it != args.end() && it->is_string()) text = it->get<std::string>();
  if (base::TrimSpace(text).empty()) return base::Fail("Invalid patch: patch text is required");
  auto hunks = ParsePatch(text);
  if (!hunks) return base::Fail("Invalid patch: {}", hunks.error().Message());
  if (hunks->empty()) return base::Fail("No files were modified.");

  std::vector<std::string> paths(hunks->size()), moves(hunks->size());
  std::vector<std::string> all;
  for (size_t i = 0; i < hunks->size(); ++i) {
    PatchHunk& h = (*hunks)[i];
    // A file to change or delete is the one named as written when that one
    // exists; blanks around the name count only when it does not.
    if (!h.WrittenPath.empty() && h.WrittenPath != h.Path) {
      // Has to come before resolving, since the choice decides which path is locked, planned and
      // reported.
      h.Path = pathpolicy::ChooseWrittenPath(h.WrittenPath, h.Path, [&ws](const std::string& p) {
                 auto r = ws.resolve(p);
                 return r && ws.statFile(*r).has_value();
               }).path;
    }
    auto p = ws.resolve(h.Path);
    if (!p) return base::Fail(p.error());
    paths[i] = *p;
    all.push_back(*p);
    if (h.Type == "update" && !h.MovePath.empty()) {
      auto m = ws.resolve(h.MovePath);
      if (!m) return base::Fail(m.error());
      moves[i] = *m;
      // The destination is locked as well, because the move writes it. Where moves[i] stays empty,
      // the planner sees that there is no move.
      all.push_back(*m);
    }
  }

  filesystem::PathLock lock = filesystem::LockPaths(all);
  Planner planner(ws, rootAbsolute(ws));
  for (size_t i = 0; i < hunks->size(); ++i) {
    auto answer = planner.plan((*hunks)[i], paths[i], moves[i]);
    // Both exits come before the commit, so a hunk that fails or is refused leaves the earlier
    // ones unwritten too.
    if (!answer) return base::Fail(answer.error());
    if (*answer) return std::move(**answer);
  }
  if (auto r = commitPlannedFiles(ws, planner.changes()); !r) return base::Fail(r.error());
  const auto deleted = planner.deleted();
  // Goes by the final state: a file deleted and then added again has content and is recorded as
  // written, though its path is in deleted as well.
  for (const auto& f : planner.changes()) {
    if (f.content) {
      // Done while the lock is held, so that no other patch can change the file between the commit
      // and the record.
      ws.recordWrite(f.path);
    } else if (ws.tracker && std::find(deleted.begin(), deleted.end(), f.path) != deleted.end()) {
      ws.tracker->Remove(f.path);
    }
  }
  lock.Unlock();

  std::string output = "Success. Updated the following files:\n";
  const auto summary = planner.summary();
  for (size_t i = 0; i < summary.size(); ++i) output += (i > 0 ? "\n" : "") + summary[i];
  Json result{{"success", true}, {"output", output}, {"files", planner.entries()}};
  std::vector<Json> on_save;
  for (const auto& p : planner.hookPaths()) {
    auto entries = ws.runOnSave("apply_patch", p);
    on_save.insert(on_save.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  }
  // The key is present only when a hook returned something.
  if (!on_save.empty()) result["on_save"] = std::move(on_save);
  return result;
}

}  // namespace vorlan::tools::code2
