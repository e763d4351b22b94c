// The commit step of a patch: stage every new text beside its target, then
// rename them all into place, then remove what the patch deletes. Any
// failure undoes what was done from the texts held in memory.

#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "tools/code2/apply_patch.h"
#include "tools/filesystem/beneath.h"

namespace vorlan::tools::code2 {
namespace {

using base::Error;
using base::FileSystem;

Error wrapCommitError(std::string_view what, const Error& cause) {
  return Error::Wrapped(fmt::format("{}: {}", what, cause.Message()), cause);
}

struct Write {
  const PlannedFile* file;
  FileSystem* fs;
  std::string tmp;  // empty: written in place at commit (or staged)
  // A workspace file on the disk: staged in its folder's descriptor.
  std::optional<filesystem::StagedFile> staged;
};

class Commit {
 public:
  explicit Commit(const Workspace& ws) : ws_(ws) {}

  // Undoes everything on a failure that run() did not finish.
  ~Commit() {
    if (!done_) rollback();
  }

  Result<void> run(const std::vector<PlannedFile>& files) {
    std::vector<Write> writes;
    std::vector<const PlannedFile*> removals;
    for (const auto& f : files) {
      if (f.content) {
        writes.push_back({&f, &ws_.accessFs(f.path), {}, std::nullopt});
      } else if (f.original) {
        removals.push_back(&f);
      }
    }

    for (auto& w : writes) {
      if (auto r = makeParent(w); !r) return r;
      if (auto r = stage(w); !r) return base::Fail(wrapCommitError("failed to write file", r.error()));
    }
    for (auto& w : writes) {
      if (w.staged) {
        if (auto r = w.staged->Commit(); !r) return base::Fail(wrapCommitError("failed to write file", r.error()));
        replaced(w.file, *w.fs);
        continue;
      }
      if (w.tmp.empty()) continue;
      if (auto r = w.fs->Rename(w.tmp, w.file->path); !r) {
        return base::Fail(wrapCommitError("failed to write file", r.error()));
      }
      replaced(w.file, *w.fs);
      dropTemp(w.tmp);
    }
    for (auto& w : writes) {
      if (!w.tmp.empty() || w.staged) continue;
      replaced(w.file, *w.fs);  // a failed in-place write may have cut the file
      if (auto r = base::WriteFile(*w.fs, w.file->path, *w.file->content, w.file->mode); !r) {
        return base::Fail(wrapCommitError("failed to write file", r.error()));
      }
    }
    for (const PlannedFile* f : removals) {
      FileSystem& fs = ws_.accessFs(f->path);
      if (auto r = fs.Remove(f->path); !r) return base::Fail(wrapCommitError(f->removeError, r.error()));
      replaced(f, fs);
    }
    done_ = true;
    return base::Ok();
  }

 private:
  // The folders a new file needs, remembered so a failure can take them
  // away again.
  Result<void> makeParent(const Write& w) {
    std::vector<std::string> missing;
    for (std::string dir = base::PathDir(w.file->path);; dir = base::PathDir(dir)) {
      auto st = w.fs->Stat(dir);
      if (st || !st.error().Is(base::kNotExist)) break;
      missing.push_back(dir);
      if (dir == base::PathDir(dir)) break;
    }
    if (missing.empty()) return base::Ok();
    auto r = w.fs->MkdirAll(missing.front(), 0755);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (w.fs->Stat(*it)) createdDirs_.push_back({w.fs, *it});
    }
    if (!r) return base::Fail(wrapCommitError("failed to create directory", r.error()));
    return base::Ok();
  }

  Result<void> stage(Write& w) {
    const std::string& path = w.file->path;
    if (auto st = w.fs->Lstat(path); st) {
      // A link keeps pointing where it did: its target is rewritten.
      if (st->IsSymlink()) return base::Ok();
      if (st->IsDir()) return base::Fail(Error::FromErrno(EISDIR, "open", path));
    }
    if (ws_.beneath) {
      // On the disk: a workspace file in the folder the walk under the root
      // reaches, an allowed outside file in its folder resolved once.
      std::string root = ws_.rootAbs, at = path;
      if (w.fs != ws_.beneath.get()) {
        auto real = filesystem::ResolveOutside(path, /*follow_final=*/true);
        if (!real) return base::Fail(Error::FromErrno(ELOOP, "open", path));
        root = real->root;
        at = real->path;
      }
      auto staged = filesystem::StagedFile::Create(root, at, *w.file->content, w.file->mode);
      if (!staged) return base::Fail(staged.error());
      w.staged = std::move(*staged);  // none: written in place
      return base::Ok();
    }
    std::unique_ptr<base::File> file;
    for (int attempt = 0;; ++attempt) {
      std::string tmp = agentfs::TempPathBeside(path);
      auto f = w.fs->OpenFile(tmp, base::kOpenWrite | base::kOpenCreate | base::kOpenExclusive, 0600);
      if (f) {
        file = std::move(*f);
        w.tmp = tmp;
        temps_.push_back({w.fs, tmp});
        break;
      }
      if (f.error().Is(base::kExist) && attempt < 8) continue;
      if (agentfs::FolderRefusedTemp(f.error())) return base::Ok();  // written in place
      return base::Fail(f.error());
    }
    for (std::string_view rest = *w.file->content; !rest.empty();) {
      auto n = file->Write(rest);
      if (!n) return base::Fail(n.error());
      if (*n == 0) return base::Fail(Error::Format("write {}: short write", w.tmp));
      rest.remove_prefix(*n);
    }
    if (auto r = w.fs->Chmod(w.tmp, w.file->mode); !r) return r;
    if (auto r = file->Sync(); !r) return r;
    auto closed = file->Close();
    file.reset();
    return closed;
  }

  void replaced(const PlannedFile* f, FileSystem& fs) { undo_.push_back({f, &fs}); }

  void dropTemp(const std::string& tmp) {
    std::erase_if(temps_, [&](const auto& t) { return t.second == tmp; });
  }

  void rollback() {
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
      const PlannedFile& f = *it->first;
      FileSystem& fs = *it->second;
      if (f.original) {
        (void)base::WriteFile(fs, f.path, *f.original, f.originalMode);
        (void)fs.Chmod(f.path, f.originalMode);
      } else {
        (void)fs.Remove(f.path);
      }
    }
    for (const auto& [fs, tmp] : temps_) (void)fs->Remove(tmp);
    for (auto it = createdDirs_.rbegin(); it != createdDirs_.rend(); ++it) (void)it->first->Remove(it->second);
  }

  const Workspace& ws_;
  bool done_ = false;
  std::vector<std::pair<const PlannedFile*, FileSystem*>> undo_;  // changed on disk, in order
  std::vector<std::pair<FileSystem*, std::string>> temps_;         // staged, not yet renamed
  std::vector<std::pair<FileSystem*, std::string>> createdDirs_;   // outermost first
};

}  // namespace

Result<void> commitPlannedFiles(const Workspace& ws, const std::vector<PlannedFile>& files) {
  Commit commit(ws);
  return commit.run(files);
}

}  // namespace vorlan::tools::code2
