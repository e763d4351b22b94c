// The reusable steps of a static site deployment: the folder to publish,
// its zip archive, the subdomain rule, the deployment lifecycle and the
// lookup of one deployment in the service's listing.
//
// The archive holds regular files only, by their paths relative to the
// folder with "/" separators, each Deflate-compressed with a header made
// from its size, mode and modification time. Folders, symbolic links,
// FIFOs, sockets and devices are never entries (a FIFO would block the
// read for ever); neither is anything private to the repository: a `.git`
// entry at any depth and files named ".env*". The archive is written file
// by file straight into a temporary file "vor-deploy-XXXXXX.zip" in the
// temporary folder ($TMPDIR, else /tmp); neither the site nor the archive
// is held in memory, only a bounded window of small files ahead of the
// writer.
//
// Threads: pure functions and one-shot file work on the calling thread;
// ArchiveStaticSite of a large tree also compresses on a few threads of its
// own, joined before it returns (the bytes do not depend on them). Calls are
// independent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/cloud_records.h"

namespace vorlan::deploy {

// The requested path trimmed (empty: the working folder), taken under the
// working folder unless absolute, cleaned lexically; it must be a folder
// (links followed). Errors: "stat deploy folder: <cause>", "deploy source
// must be a directory".
base::Result<std::string> ResolveSourceDir(std::string_view workingDir, std::string_view requested);

struct SiteArchive {
  std::string path;  // the temporary zip; the caller removes it
  int files = 0;     // entries archived
  int skippedPrivate = 0;  // `.git` entries and ".env*" files left out
};

// Errors: "create temp archive: ...", "archive site folder: ..." (a walk or
// file error, or "invalid file path %q"), "deploy folder is empty",
// "finalize archive: ...", "close temp archive: ...". On failure nothing is
// left in the temporary folder.
base::Result<SiteArchive> ArchiveStaticSite(const std::string& folder);

// Empty passes; longer than 64 bytes: "<name> must be 64 characters or
// less"; not runs of [a-z0-9] joined by single dashes: "<name> must only
// contain lowercase letters, numbers, and dashes".
base::Result<void> ValidateSubdomain(std::string_view argName, std::string_view value);

// "live" (also "success"), "failed" (also "error"), "building",
// "uploading", or "pending" for anything else; compared trimmed, any case.
std::string NormalizeLifecycleStatus(std::string_view status);

// The first entry whose trimmed id is the trimmed id, exactly.
std::optional<http::InstantSiteProjectDeployment> FindDeploymentByID(
    const std::vector<http::InstantSiteProjectDeployment>& deployments, std::string_view deploymentID);

}  // namespace vorlan::deploy
