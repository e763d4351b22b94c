// Whole-file replacement for workspace writes that must not lose the file
// when they fail halfway: the new bytes go to a temporary file beside the
// target, which is renamed over the target only once it is complete.
#include <cerrno>
#include <random>

#include "agentfs/agentfs.h"
#include "agentfs/os_path.h"
#include "base/atomic_file.h"
#include "base/gostr.h"

namespace vorlan::agentfs {

// The original is untouched when the folder refuses, so the in-place write
// may still be tried and reports the error the caller expects for the
// target itself.
bool FolderRefusedTemp(const Error& err) {
  return err.Is(base::kPermission) || err.Is(base::kNotExist) || err.Errno() == EROFS;
}

std::string TempPathBeside(const std::string& target) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return base::PathJoin({base::PathDir(target), fmt::format(".{}.tmp-{:012x}", base::PathBase(target),
                                                            rng() & 0xffffffffffffULL)});
}

namespace {

// The same steps through the FileSystem interface, for virtual systems (and
// any wrapper that is not plainly the disk).
Result<void> ReplaceThrough(FileSystem& fs, const std::string& path, std::string_view data,
                            uint32_t perm) {
  uint32_t mode = perm & base::kModePerm;
  if (auto st = fs.Stat(path); st) {
    if (st->IsDir()) return base::WriteFile(fs, path, data, perm);
    mode = st->Perm();
  } else if (!st.error().Is(base::kNotExist)) {
    return base::WriteFile(fs, path, data, perm);
  }

  std::string tmp;
  std::unique_ptr<base::File> file;
  for (int attempt = 0;; ++attempt) {
    tmp = TempPathBeside(path);
    auto f = fs.OpenFile(tmp, base::kOpenWrite | base::kOpenCreate | base::kOpenExclusive, 0600);
    if (f) {
      file = std::move(*f);
      break;
    }
    if (f.error().Is(base::kExist) && attempt < 8) continue;
    if (FolderRefusedTemp(f.error())) return base::WriteFile(fs, path, data, perm);
    return Fail(f.error());
  }

  auto fail = [&](Error err) -> Result<void> {
    file.reset();
    (void)fs.Remove(tmp);
    return Fail(std::move(err));
  };
  for (std::string_view rest = data; !rest.empty();) {
    auto n = file->Write(rest);
    if (!n) return fail(n.error());
    if (*n == 0) return fail(Error::Format("write {}: short write", tmp));
    rest.remove_prefix(*n);
  }
  if (auto r = fs.Chmod(tmp, mode); !r) return fail(r.error());
  if (auto r = file->Sync(); !r) return fail(r.error());
  auto closed = file->Close();
  file.reset();
  if (!closed) return fail(closed.error());
  if (auto r = fs.Rename(tmp, path); !r) return fail(r.error());
  return base::Ok();
}

Result<void> Replace(FileSystem& fs, const std::string& path, std::string_view data,
                     uint32_t perm) {
  if (!IsOS(&fs)) return ReplaceThrough(fs, path, data, perm);
  // On the disk the base writer does the same with a descriptor in hand
  // (created exclusively, so never through a planted link), flushes the
  // folder too, and replaces a symlink's target rather than the link.
  std::string disk = fs.RealPath(path).value_or(path);
  auto r = base::WriteFileAtomic(disk, data, perm);
  if (!r && FolderRefusedTemp(r.error())) return base::WriteFile(fs, path, data, perm);
  return r;
}

}  // namespace

Result<void> WriteFileAtomic(FileSystem& fs, const std::string& root, const std::string& path,
                             std::string_view data, uint32_t perm, Outside outside) {
  if (!IsOS(&fs) || IsPathInRoot(fs, root, path)) return Replace(fs, path, data, perm);
  if (outside == Outside::kRefuse) {
    return Fail(Error::Wrapped(
        fmt::format("path {} is outside the workspace root {}", path, root), kOutsideRoot));
  }
  std::string abs = path;
  if (!base::PathIsAbs(path)) {
    auto abs_root = internal::AbsFromCwd(root);
    if (!abs_root) return Fail(Error::Format("abs {}: working directory unknown", path));
    abs = base::PathJoin({*abs_root, path});
  }
  return Replace(*base::NewOsFs(), base::PathClean(abs), data, perm);
}

}  // namespace vorlan::agentfs
