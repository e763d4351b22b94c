// Working-tree snapshots: the content hash of every file of a work tree that
// git would see (tracked files present on disk and untracked files the
// ignore rules let through), and the paths two snapshots disagree on. The
// sub-agent runner compares snapshots around a shell command to find the
// files it changed. No state; every call is independent and safe from any
// thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "checkpoint/git.h"

namespace vorlan::checkpoint {

// Path relative to the snapshot's folder (as git lists it) -> blob hash.
using WorkingTreeSnapshot = std::map<std::string, std::string>;

// How git is run; RunGit unless a caller (a test counting processes) brings
// its own.
using GitRunner = std::function<base::Result<std::string>(const std::string& dir, const GitCommand& cmd)>;

// Four git processes in folder (two listings, two batched hash runs); one
// more per group holding names that cannot pass through --stdin-paths
// (a line break, a carriage return, or a leading '"').
base::Result<WorkingTreeSnapshot> SnapshotWorkingTree(const std::string& folder, const GitRunner& run = nullptr);

// The blob hash of each named file (relative to folder, existing regular
// files) into `into`; with write the blobs go into the object store too,
// so their content can be read back later; with noFilters each file's
// bytes as they are, no attribute or clean filter applied. Batched as
// SnapshotWorkingTree hashes.
base::Result<void> HashWorkingTreeFiles(const std::string& folder, const std::vector<std::string>& names, bool write,
                                        WorkingTreeSnapshot& into, const GitRunner& run = nullptr,
                                        bool noFilters = false);

// Paths whose hash differs, only in after, or only in before; byte order,
// each once.
std::vector<std::string> DiffSnapshots(const WorkingTreeSnapshot& before, const WorkingTreeSnapshot& after);

}  // namespace vorlan::checkpoint
