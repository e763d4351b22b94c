// Reaching workspace files on the disk so that a folder swapped for a
// symbolic link between the path policy's check and the write cannot send
// the write elsewhere.
//
// Every operation walks from the workspace root's descriptor one path
// element at a time with openat(O_NOFOLLOW | O_DIRECTORY) and then acts on
// the last element with an *at call inside the folder descriptor it ended
// on. A symbolic link met on the way (a link the workspace holds, or one
// planted mid-walk) is read and followed only while it stays under the
// root: its target is walked again from the root's descriptor, ".." never
// climbs above the root, and an absolute target is taken only when it lies
// under the root's path. A path that would leave the root fails with the
// path policy's error (a pathpolicy::ExternalPathError, reason "path_traversal"), so
// nothing is read, created or changed outside the root whatever happens to
// the tree meanwhile.
//
// NewBeneathFs is the workspace file system built on this walk for an
// OS-backed workspace: the file tools and the edit tools reach every
// workspace path through it. WriteFileAtomicBeneath replaces one file with
// a single folder descriptor held from the temporary file's creation to the
// rename; WriteFileAtomicResolved does the same for a path the user allowed
// outside the workspace, whose folder is resolved once and then used only
// through its descriptor.
//
// Threads: no state beyond the root's path; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/vfs.h"
#include "pathpolicy/pathpolicy.h"

namespace vorlan::tools::filesystem {

// root_abs: the workspace root's absolute path. Paths handed to it must be
// absolute and lexically under root_abs; anything else fails with the
// policy's error. ReadDir and RemoveAll are the only operations that read
// or remove more than one element and are walked the same way.
base::FileSystemPtr NewBeneathFs(std::string root_abs);

// Replaces path (absolute, under root_abs) whole: a temporary file created
// exclusively in the target's folder, written, given the kept mode (the
// existing file's bits, else perm), flushed and renamed over the target, all
// through one descriptor of that folder. A final symbolic link is followed
// (under the root) and the file it names is replaced. A folder that refuses
// the temporary file gets the plain in-place write through the same
// descriptor.
base::Result<void> WriteFileAtomicBeneath(const std::string& root_abs, const std::string& path,
                                          std::string_view data, uint32_t perm);

// A new text waiting beside its target, for writers that put several files
// in place together: a temporary file made exclusively in the target's
// folder (a final link followed under the root), written, given its mode,
// flushed and closed, with that folder's descriptor kept, so the rename into
// place and the clean-up happen in the folder it was made in whatever
// happens to the path meanwhile.
class StagedFile {
 public:
  // nullopt when the folder takes no new file (no permission, read-only):
  // the caller writes the target in place instead. mode is given exactly;
  // with keep_mode an existing target's bits win.
  static base::Result<std::optional<StagedFile>> Create(const std::string& root_abs,
                                                        const std::string& path,
                                                        std::string_view data, uint32_t mode,
                                                        bool keep_mode = false);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  // Removes the temporary file unless it was committed.
  ~StagedFile();

  // Renames the temporary file over the target and flushes the folder.
  // Once committed the value only closes its descriptor.
  base::Result<void> Commit();

 private:
  StagedFile(int dir, std::string tmp, std::string name, std::string path)
      : dir_(dir), tmp_(std::move(tmp)), name_(std::move(name)), path_(std::move(path)) {}

  void drop();

  int dir_ = -1;  // owned
  std::string tmp_;
  std::string name_;
  std::string path_;
  bool committed_ = false;
};

// Moves from (under from_root) to to (under to_root), each end's folder
// reached by the walk under its own root, in one renameat between the two
// folder descriptors. Neither end's last element is followed.
base::Result<void> RenameBetween(const std::string& from_root, const std::string& from,
                                 const std::string& to_root, const std::string& to);

// A path outside the workspace that the user allowed, resolved once: its
// real folder (the root to walk under) and the path in it. A final link is
// kept as the last element unless follow_final. nullopt when the real place
// cannot be told (a loop, an unreadable folder).
struct ResolvedOutside {
  std::string root;
  std::string path;
};
std::optional<ResolvedOutside> ResolveOutside(const std::string& path, bool follow_final);

// The same for a path outside the workspace that the user allowed: its real
// location is resolved once, and its folder is then used only through the
// descriptor opened there.
base::Result<void> WriteFileAtomicResolved(const std::string& path, std::string_view data,
                                           uint32_t perm);

}  // namespace vorlan::tools::filesystem
