// The handlers behind the tool names (package-internal).
#pragma once

#include <string>

#include "base/error.h"
#include "tools/tool.h"

namespace vorlan::computeruse {

class Tool;

using ExecFunc = base::Result<tools::Json> (*)(Tool& tool, const std::string& name,
                                               const tools::Json& args);

// "<name> is not available in this build": the tools whose handlers this
// build does not have yet.
base::Result<tools::Json> execUnavailable(Tool& tool, const std::string& name, const tools::Json& args);

base::Result<tools::Json> execCaptureScreen(Tool& tool, const std::string& name, const tools::Json& args);
base::Result<tools::Json> execCaptureActiveWindow(Tool& tool, const std::string& name,
                                                  const tools::Json& args);
base::Result<tools::Json> execCaptureWindow(Tool& tool, const std::string& name, const tools::Json& args);

}  // namespace vorlan::computeruse
