// The archive writer's thread choice, open to the package's tests.
#pragma once

#include <string>

#include "base/error.h"
#include "deploy/deploy.h"

namespace vorlan::deploy {

// A few (at most 4) compression workers on a machine with more than one
// core; none on one.
int defaultArchiveWorkers();

// ArchiveStaticSite with that many workers (0: all on the calling thread).
// The archive's bytes are the same for any number.
base::Result<SiteArchive> archiveStaticSite(const std::string& folder, int workers);

}  // namespace vorlan::deploy
