// The folder for temporary files: $TMPDIR when set and not empty, else
// "/tmp" (Go's os.TempDir). Read at each call, so a test or a child's
// environment may move it.
#pragma once

#include <string>

namespace vorlan::base {

std::string TempDirectory();

}  // namespace vorlan::base
