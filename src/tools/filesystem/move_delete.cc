// move_file and delete_file: layout changes under the path policy, kept in
// step with the file-state tracker and the file index cache.
#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "fileops/fileops.h"
#include "pathpolicy/pathpolicy.h"
#include "tools/args.h"
#include "tools/error_text.h"
#include "tools/filesystem/beneath.h"
#include "tools/filesystem/filesystem.h"
#include "tools/filesystem/path_lock.h"

namespace vorlan::tools::filesystem {
namespace {

struct MoveFileArgs {
  std::string from_path;
  std::string to_path;
  static constexpr auto kArgFields = std::make_tuple(Arg("from_path", &MoveFileArgs::from_path),
                                                     Arg("to_path", &MoveFileArgs::to_path));
};

struct DeleteFileArgs {
  std::string file_path;
  static constexpr auto kArgFields = std::make_tuple(Arg("file_path", &DeleteFileArgs::file_path));
};

base::FileSystem& MoveDeleteDisk() {
  static const base::FileSystemPtr disk = base::NewOsFs();
  return *disk;
}

base::Error MoveDeleteWrap(std::string_view context, const base::Error& cause) {
  return base::Error::Wrapped(std::string(context) + ": " + cause.Message(), cause);
}

}  // namespace

// On the disk both ends are reached by the walk, a workspace end under the
// root and an allowed outside end under its folder resolved once, and the
// move is one renameat between the two folders.
Result<void> Tool::moveOnDisk(const std::string& from, bool fromExternal, const std::string& to,
                              bool toExternal) const {
  if (!beneath_) {
    base::FileSystem& moveFs = fromExternal || toExternal ? MoveDeleteDisk() : *fs_;
    return moveFs.Rename(from, to);
  }
  auto end = [&](const std::string& path, bool external) -> std::optional<ResolvedOutside> {
    if (!external) return ResolvedOutside{rootAbs_, path};
    return ResolveOutside(path, /*follow_final=*/false);
  };
  auto src = end(from, fromExternal);
  auto dst = end(to, toExternal);
  if (!src || !dst) return base::Fail(base::Error::FromErrno(ELOOP, "rename", from + " " + to));
  return RenameBetween(src->root, src->path, dst->root, dst->path);
}

Result<Json> Tool::execMoveFile(const Json& args) {
  MoveFileArgs a;
  if (auto r = UnmarshalArgs(args, &a); !r) return base::Fail(r.error());
  auto from = resolve(a.from_path);
  if (!from) return base::Fail(from.error());
  auto to = resolve(a.to_path);
  if (!to) return base::Fail(to.error());
  const bool fromExternal = pathpolicy::ReachesOutside(*fs_, root_, *from, externalAllowlist());
  const bool toExternal = pathpolicy::ReachesOutside(*fs_, root_, *to, externalAllowlist());

  // Both ends stay locked until the tracker knows the new layout, so an
  // edit of either path cannot slip in between.
  PathLock lock = LockPaths({*from, *to});
  base::FileSystem& srcFs = fromExternal ? MoveDeleteDisk() : accessFs(*from);
  if (auto info = srcFs.Stat(*from); !info) {
    if (info.error().Is(base::kNotExist))
      return base::Fail("source file not found: {}", QuoteArg(a.from_path));
    return base::Fail(MoveDeleteWrap("failed to stat source file", info.error()));
  }
  base::FileSystem& dstFs = toExternal ? MoveDeleteDisk() : accessFs(*to);
  // Replacing a file is changing it: only a file the agent has read as it
  // is now may be moved over.
  if (fileState_ && *from != *to) {
    if (auto dst = dstFs.Stat(*to); dst && !dst->IsDir()) {
      auto [recorded, known] = fileState_->Get(*to);
      if (!known) return base::Fail(base::Error(ReadRequiredText(a.to_path)));
      if (recorded != dst->mod_time) return base::Fail(base::Error(StaleFileText(a.to_path)));
    }
  }
  if (dryRun_) return Json{{"from", a.from_path}, {"to", a.to_path}, {"dry_run", true}};

  if (auto r = dstFs.MkdirAll(base::PathDir(*to), 0755); !r) {
    return base::Fail(MoveDeleteWrap("failed to create destination directory", r.error()));
  }
  if (auto r = moveOnDisk(*from, fromExternal, *to, toExternal); !r) {
    return base::Fail(MoveDeleteWrap("failed to move file", r.error()));
  }
  if (fileState_) {
    fileState_->Remove(*from);
    if (auto info = statFileInfo(*to)) fileState_->Record(*to, info->mod_time);
  }
  lock.Unlock();
  fileops::invalidateFileIndex(root_);
  return Json{{"from", a.from_path}, {"to", a.to_path}};
}

Result<Json> Tool::execDeleteFile(const Json& args) {
  DeleteFileArgs a;
  if (auto r = UnmarshalArgs(args, &a); !r) return base::Fail(r.error());
  auto path = resolve(a.file_path);
  if (!path) return base::Fail(path.error());
  base::FileSystem& fs = accessFs(*path);
  // An allowed outside file is removed in its folder resolved once.
  base::FileSystemPtr outside;
  std::string target = *path;
  if (beneath_ && &fs != beneath_.get()) {
    if (auto real = ResolveOutside(*path, /*follow_final=*/false)) {
      outside = NewBeneathFs(real->root);
      target = real->path;
    }
  }

  PathLock lock = LockPath(*path);
  if (auto info = fs.Stat(*path); !info) {
    if (info.error().Is(base::kNotExist)) return base::Fail("file not found: {}", QuoteArg(a.file_path));
    return base::Fail(MoveDeleteWrap("failed to stat file", info.error()));
  }
  if (dryRun_) return Json{{"path", a.file_path}, {"deleted", false}, {"dry_run", true}};
  if (auto r = (outside ? *outside : fs).Remove(target); !r) {
    return base::Fail(MoveDeleteWrap("failed to delete file", r.error()));
  }
  filestate::Remove(fileState_.get(), *path);
  lock.Unlock();
  fileops::invalidateFileIndex(root_);
  return Json{{"path", a.file_path}, {"deleted", true}};
}

}  // namespace vorlan::tools::filesystem
