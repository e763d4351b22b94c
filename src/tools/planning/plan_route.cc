/*
 * Makes and deletes plan files by first choosing the file system that serves the path and then
 * running a single open or remove on it, with no state kept between calls.
 */
#include "tools/planning/plan_route.h"

#include "agentfs/agentfs.h"

namespace vorlan::tools::planning {
namespace {

// The disk itself when path lies outside the root of a disk-backed
// workspace, else the workspace's own file system.
base::FileSystem* routeFor(base::FileSystem& fs, const std::string& root, const std::string& path,
                           base::FileSystemPtr* disk) {
  if (agentfs::IsOS(&fs) && !agentfs::IsPathInRoot(fs, root, path)) {
    *disk = base::NewOsFs();
    return disk->get();
  }
  return &fs;
}

}  // namespace

base::Result<void> CreateExclusive(base::FileSystem& fs, const std::string& root, const std::string& path,
                                   uint32_t perm) {
  // Owns the disk file system that target may point to, so it has to live until the last use of
  // target.
  base::FileSystemPtr disk;
  base::FileSystem* target = routeFor(fs, root, path, &disk);
  // Create and exclusive together make the existence check and the creation one step, so an
  // existing plan is not emptied.
  auto file = target->OpenFile(path, base::kOpenWrite | base::kOpenCreate | base::kOpenExclusive, perm);
  if (!file) return base::Fail(file.error());
  return (*file)->Close();
}

base::Result<void> RemovePlanFile(base::FileSystem& fs, const std::string& root, const std::string& path) {
  base::FileSystemPtr disk;
  base::FileSystem* target = routeFor(fs, root, path, &disk);
  auto removed = target->Remove(path);
  if (!removed && !base::Is(removed.error(), base::kNotExist)) return removed;
  return base::Ok();
}

}  // namespace vorlan::tools::planning
