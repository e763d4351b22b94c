/*
 * Keeps a constant table of source files that open descriptors themselves, each paired with the
 * reason, and hands it out as a read-only view. Nothing here opens a file or steers how one is
 * opened; the rows are data to be compared with the source tree. The test in disk_sites_test.cc
 * gathers the openers it finds in the program's files and checks them against these rows in both
 * directions. So a change that adds the first such call to a file, removes its last one, or
 * renames the file has to change its row as well.
 */
#include "base/disk_sites.h"

namespace vorlan::base {

namespace {

// A row's path must equal, character for character, what the scan makes of the file: relative to
// src/, with forward slashes and the extension, as in "base/kept.cc". A path may stand only once
// and its reason may not be empty, so a file with two uses gives both in one row, as
// base/keeper.cc does for /proc and /dev/null. The scan compares files and not calls: another open
// in a listed file passes without a new row, and its reason has to be brought up to date by hand.
// The order and group headings serve readers only.
constexpr DiskSite kSites[] = {
    // The ways themselves.
    {"base/atomic_file.cc", "the folder synced after the rename, so the rename is durable"},
    {"base/file_io.cc", "whole-file reads that never wait on a FIFO"},
    {"base/keeper.cc", "/proc's list of the keeper's children, and /dev/null for a child's streams"},
    {"base/kept.cc", "a kept child's record, made exclusively and 0600"},
    {"base/subprocess.cc", "/dev/null for a child's standard streams"},
    {"base/twin_file.cc", "the two copies of a twin file, each written in place and synced"},
    {"base/vfs_os.cc", "the seam's own files on the real disk"},
    // Locks held on a descriptor.
    {"checkpoint/concurrent_runs.cc", "the lock of the folder's runs and each run's own file"},
    {"checkpoint/index_lock.cc", "git's index.lock, made exclusively and never through a link"},
    {"openai/oauth.cc", "the lock of the token file while a refresh runs"},
    {"projectstate/state.cc", "the lock of the project's state file"},
    {"telemetry/sessionpersist/index.cc", "the lock of the sessions' index"},
    {"telemetry/sessionpersist/shared_writes.cc", "the lock of a session file several writers share"},
    // Logs appended to by several writers, private to the user.
    {"agent/model/debug_capture.cc", "debug captures made 0600"},
    {"browseruse/filesystem.cc", "a file of the browser's folder appended to, and one handed out as a stream"},
    {"browseruse/managed_chrome.cc", "the managed Chromium's log, handed to the child"},
    {"desktop/orchestration/orch_dashboard.cc", "the workflows' audit log read line by line as it grows"},
    {"desktop/orchestration/orch_store.cc", "the workflows' audit log appended to, never through a link"},
    {"mcp/mcplog.cc", "the MCP servers' log appended to, 0600"},
    {"multiplan/debug_log.cc", "the planner's debug log appended to, 0600, never through a link"},
    {"observers/private_log.cc", "the observers' private log appended to, 0600, never through a link"},
    {"scripted/gateway.cc", "the requests file appended to request by request"},
    {"swarmlog/swarmlog.cc", "the swarm's log appended to, 0600, never through a link"},
    {"telemetry/sessionpersist/files.cc", "session files appended to and made exclusively, then synced with their folder"},
    {"vorlanauth/vorlanauth.cc", "the sign-in log appended to, 0600"},
    // Walks that open each step below the folder they checked.
    {"checkpoint/workspace_changes.cc", "the workspace's folders opened step by step, never through a link"},
    {"deploy/archive.cc", "the folder packed, walked with openat and O_NOFOLLOW"},
    {"desktop/app/file_drop.cc", "a dropped file made exclusively in the folder it was checked in"},
    {"envfiles/confine.cc", "an environment file read only where it was confined, never through a final link"},
    {"ggrep/native/search.cc", "files searched by openat from their folder's descriptor"},
    {"ignorer/repo.cc", "ignore files read by openat from their folder's descriptor"},
    {"ignorer/walk.cc", "the tree's folders walked by descriptor"},
    {"lsp/mason/unpack.cc", "an archive unpacked step by step below its folder, never through a link"},
    {"tools/duplicate/dupengine/snapshot.cc", "the index's snapshot read by descriptor and its folder synced after the rename"},
    {"tools/duplicate/dupengine/walk.cc", "files read by openat from their folder's descriptor"},
    {"tools/filesystem/beneath.cc", "the workspace's view that resolves every path beneath its root"},
    // Files made with their own create flags or mode.
    {"checkpoint/manifest.cc", "the checkpoint manifest written with its mode and synced"},
    {"checkpoint/undo.cc", "a file undo gives back, made exclusively beside it and never through a link"},
    {"computeruse/capture.cc", "a capture's PNG signature read and its sidecar written"},
    {"computeruse/handlers_capture.cc", "a screenshot written where the call asked"},
    {"desktop/updates/update_install.cc", "the update's files written with their mode, never through a link"},
    {"fileops/fileutil/fileutil.cc", "a workspace file created with the user's umask"},
    {"glimt/imageio/writer.cc", "an image written through libpng, which takes a FILE*"},
    {"lsp/mason/installers.cc", "a downloaded package written with its mode, never through a link"},
    {"lsp/workspace_edit.cc", "a language server's edit written with the create flags it asked for"},
    {"scripted/run.cc", "the requests file made empty before the run"},
    {"skills/install.cc", "a skill's files copied with their mode, never through a link"},
    {"telemetry/sessionpersist/artifacts.cc", "an artifact read without waiting and never through a link"},
    {"tools/pdfcreate/read.cc", "a PDF read without waiting on a FIFO"},
    {"tools/readtoolresult/result_files.cc", "a stored result read by range and never through a link"},
    // A build tool below base, run when the tokenizer's library is built.
    {"tokenizer/rankindex/pack_slots_main.cc", "the rank table read and its slot table written while building"},
    // Terminals and /proc.
    {"tools/terminal/pty_process.cc", "the pseudo-terminal's other side, and /proc for the keeper's children"},
};

}  // namespace

// The span takes its length from the array, so a new row needs no count changed. The array and the
// literals its views point at live as long as the program, so callers may keep the span or a view
// from it and free nothing. The table is a compile-time constant, so calls also work during static
// initialization and from several threads at once.
std::span<const DiskSite> DiskSites() { return kSites; }

}  // namespace vorlan::base
