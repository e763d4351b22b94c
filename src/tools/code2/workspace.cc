/*
 * Routes the file operations of a tool workspace to one of three places: the real disk for paths
 * the policy reports as reaching outside the root, the beneath file system when one is set, and
 * the plain fs otherwise. A caller passes a path through resolve first and hands the result to the
 * other methods, which do not resolve it again. Reads, stats, removals and folder creation share
 * one selector; writes make the same choice themselves because each destination has its own atomic
 * writer.
 */
#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "pathpolicy/pathpolicy.h"
#include "tools/code2/internal.h"
#include "tools/filesystem/beneath.h"
#include "tools/filesystem/filesystem.h"
#include "tools/hooks/hooks.h"

namespace vorlan::tools::code2 {
namespace {

base::FileSystem& WorkspaceDisk() {
  // Made once, on first use, and shared by every workspace; C++ makes this initialisation
  // thread-safe.
  static const base::FileSystemPtr disk = base::NewOsFs();
  return *disk;
}

}  // namespace

Result<std::string> Workspace::resolve(const std::string& path) const {
  return pathpolicy::ResolvePathWithAllowlist(*fs, root, path, allowlist);
}

bool Workspace::isExternal(const std::string& resolved) const {
  return pathpolicy::ReachesOutside(*fs, root, resolved, allowlist);
}

base::FileSystem& Workspace::accessFs(const std::string& resolved) const {
  // The outside test must come first: beneath and fs are both views of the root, so neither fits a
  // path beyond it.
  if (isExternal(resolved)) return WorkspaceDisk();
  return beneath ? *beneath : *fs;
}

Result<base::FileInfo> Workspace::statFile(const std::string& resolved) const {
  return accessFs(resolved).Stat(resolved);
}

Result<std::string> Workspace::readFile(const std::string& resolved) const {
  return base::ReadFile(accessFs(resolved), resolved);
}

Result<void> Workspace::writeFile(const std::string& resolved, std::string_view data,
                                  uint32_t perm) const {
  // The policy already accepted the path, so the disk may be reached.
  if (isExternal(resolved)) return filesystem::WriteFileAtomicResolved(resolved, data, perm);
  if (beneath) return filesystem::WriteFileAtomicBeneath(rootAbs, resolved, data, perm);
  return agentfs::WriteFileAtomic(*fs, root, resolved, data, perm, agentfs::Outside::kAllow);
}

Result<void> Workspace::removeFile(const std::string& resolved) const {
  return accessFs(resolved).Remove(resolved);
}

Result<void> Workspace::mkdirAll(const std::string& resolved, uint32_t perm) const {
  return accessFs(resolved).MkdirAll(resolved, perm);
}

void Workspace::recordWrite(const std::string& resolved) const {
  if (!tracker) return;
  // The time is read back from the file, so call this after the write. When the stat fails,
  // nothing is recorded and no error is reported.
  if (auto st = statFile(resolved)) tracker->Record(resolved, st->mod_time);
}

std::vector<Json> Workspace::runOnSave(const std::string& tool,
                                       const std::string& resolved) const {
  // A file outside the workspace is looked up where it really is, not
  // under the root the workspace view would map it to.
  return hooks::RunOnSave(isExternal(resolved) ? WorkspaceDisk() : *fs, tool, resolved);
}

}  // namespace vorlan::tools::code2
