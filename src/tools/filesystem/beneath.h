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
// path policy's error (an ExternalPathError, reason "path_traversal"), so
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
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/vfs.h"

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

// The same for a path outside the workspace that the user allowed: its real
// location is resolved once, and its folder is then used only through the
// descriptor opened there.
base::Result<void> WriteFileAtomicResolved(const std::string& path, std::string_view data,
                                           uint32_t perm);

}  // namespace vorlan::tools::filesystem
