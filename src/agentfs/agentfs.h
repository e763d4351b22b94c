// Where the program keeps its own files, and how to touch workspace files
// whether the workspace is on the real disk or in a virtual file system.
//
// Layout: VorlanHome is $HOME/.vorlan; projects/<id> and
// sessions/YYYY/MM/DD/<id> sit below it; plans of a session go to its
// session folder on disk, or to <root>/.vorlan inside a virtual workspace.
// Nothing here creates directories except MkdirAllAuto.
//
// Workspace access. A workspace file system is OS-backed when it is the real
// disk, or a chroot view whose underlying system is (checked through any
// number of chroot layers); every other system, and null, is virtual.
//  - NewOSWithRoot binds the disk to a root: relative paths go under the
//    root, absolute paths already under the root (by whole components) are
//    taken as they are, and any other absolute path is mapped under the root
//    as a chroot view maps it. It never reaches outside the root lexically.
//  - Relative paths resolve against the workspace root, never the process's
//    working directory.
//  - IsPathInRoot compares whole path components after resolving the
//    symlinks of the deepest existing ancestor, so /w-evil/x is not in /w and
//    a symlink inside the root that points out is outside.
//  - The *Auto operations refuse an OS-backed path outside the root with an
//    error matching kOutsideRoot, unless the caller passes Outside::kAllow
//    (the decision of the path policy); allowed, they go to the disk directly.
//
// Threads: no state is kept; every function may run on any thread at once,
// sharing only the file system passed in.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/vfs.h"

namespace vorlan::agentfs {

using base::DirEntry;
using base::Error;
using base::FileSystem;
using base::FileSystemPtr;
using base::Result;
using base::TimePoint;

// What a session offers to PlanDirectoryWithContext; the runtime context
// implements it. A null SessionInfo* means no session.
class SessionInfo {
 public:
  virtual ~SessionInfo();
  virtual std::string SessionID() const = 0;
  virtual TimePoint StartTime() const = 0;
};

// ---- home-folder layout; none of these fails ----

// $HOME/.vorlan; the working directory's .vorlan (or ./.vorlan) when HOME is
// unset or blank.
std::string VorlanHome();
// The first 16 hex digits of SHA-256 of the path's absolute cleaned form;
// "default" for a blank path.
std::string ProjectID(std::string_view project_path);
// VorlanHome()/projects/<ProjectID>.
std::string ProjectDir(std::string_view project_path);
// VorlanHome()/sessions/YYYY/MM/DD/<id>, the date in the local time zone;
// empty for a blank id or the zero (epoch) time.
std::string CliSessionDir(std::string_view session_id, TimePoint start);
// The folder for plans and scripts: the session folder (or VorlanHome) on
// an OS-backed system, "/<root>/.vorlan" on a virtual one.
std::string PlanDirectoryWithContext(const FileSystem* fs, std::string_view root,
                                     const SessionInfo* session);
std::string PlanDirectory(const FileSystem* fs, std::string_view root);

// ---- workspace file access ----

// The real disk bound to root (trimmed; "." when empty); see above.
FileSystemPtr NewOSWithRoot(std::string_view root);
bool IsOS(const FileSystem* fs);

Result<std::vector<DirEntry>> ReadDirEntries(FileSystem& fs, const std::string& dir);

// OS-backed: the absolute disk path the system would touch (relative paths
// under its root; against the working directory for the bare disk), which
// fails only when the working directory is unknown. Virtual: "/" + path,
// cleaned.
Result<std::string> Abs(FileSystem& fs, const std::string& path);
// Virtual systems always answer true.
bool IsPathInRoot(FileSystem& fs, const std::string& root, const std::string& path);
// On the real disk: abs (absolute, cleaned) with the links of its deepest
// existing ancestor resolved and the missing rest appended; a dangling link
// is followed to where it points. nullopt on a loop or an unreadable folder.
std::optional<std::string> RealLocation(const std::string& abs);

// Matched by the refusal of the *Auto operations.
extern const Error kOutsideRoot;
enum class Outside { kRefuse, kAllow };

Result<std::string> ReadFileAuto(FileSystem& fs, const std::string& root, const std::string& path,
                                 Outside outside = Outside::kRefuse);
Result<void> WriteFileAuto(FileSystem& fs, const std::string& root, const std::string& path,
                           std::string_view data, uint32_t perm,
                           Outside outside = Outside::kRefuse);
// The same for a text made piece by piece, so a long one is never held
// whole: produce hands each piece to the writer it is given, and the first
// error (its own or the writer's) ends the write.
using PieceWriter = std::function<Result<void>(std::string_view)>;
using PieceProducer = std::function<Result<void>(const PieceWriter&)>;
Result<void> WriteFileAutoFrom(FileSystem& fs, const std::string& root, const std::string& path, uint32_t perm,
                               Outside outside, const PieceProducer& produce);
// WriteFileAuto's routing, but the file is replaced whole: the bytes go to
// a temporary file beside the target (created exclusively, so never through
// a link planted there), which gets the kept mode (the existing file's bits,
// else perm, without the umask), is flushed and renamed over the target. A
// symlink target keeps pointing at the rewritten file. On failure the
// temporary file is removed and the target keeps its bytes. A folder that
// refuses the temporary file gets the plain in-place write instead.
Result<void> WriteFileAtomic(FileSystem& fs, const std::string& root, const std::string& path,
                             std::string_view data, uint32_t perm,
                             Outside outside = Outside::kRefuse);
// For writers staging several files the same way: a fresh hidden name beside
// target, and whether an error says the folder will not take a new file (or
// the file is not where we think) rather than that the bytes failed.
std::string TempPathBeside(const std::string& target);
bool FolderRefusedTemp(const Error& err);
Result<void> MkdirAllAuto(FileSystem& fs, const std::string& root, const std::string& path,
                          uint32_t perm, Outside outside = Outside::kRefuse);

Result<std::string> ReadFile(FileSystem& fs, const std::string& path);
Result<void> WriteFile(FileSystem& fs, const std::string& path, std::string_view data,
                       uint32_t perm);

// Lexical, slash-separated.
std::string Join(std::initializer_list<std::string_view> parts);
std::string Clean(std::string_view path);
bool IsAbs(std::string_view path);

}  // namespace vorlan::agentfs
