// "vx_image_build": queues a cloud image build for the working folder's
// project, optionally saves the Dockerfile under the repository's .vorlan
// folder, and follows the builder's log, showing each line in a terminal
// block of the conversation (stream id "vx-image-build:<tag>").
//
// A failure of the log stream (the builder's "error" frame, a dropped or
// closed connection, cancellation) is the call's error, with the result
// map of the failure ("success" false, the build id, the partial log)
// attached as a BuildFailure detail for a caller that keeps both. Secret
// values reach only the request body: never an error, log line or event.
//
// project.h beside it is the cloud tools' one project resolution (the
// working folder's git remotes, the service's detection, the detected
// project saved to the configuration), shared with tools/vximagevalidate
// and tools/instantsitedeploy; dockerfile.h normalises the FROM line and
// patches in the session's provided secrets.
//
// Threads: any number of calls at once; each reads the context the engine
// set for it (ToolBase), so concurrent calls keep their own. A call blocks
// its thread until the log ends; the stream callback runs on it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "context/context.h"
#include "tools/tool.h"
#include "tools/effects.h"

namespace vorlan::tools::vximagebuild {

inline constexpr const char* kToolName = "vx_image_build";

// Attached to the error of a call that failed while following the log.
struct BuildFailure {
  Json result;
};

class Tool final : public tools::EffectsDeclaringTool, public ToolBase {
 public:
  explicit Tool(context::AppContextPtr app) : app_(std::move(app)) {}

  std::vector<ToolDefinition> Definitions() override;
  bool Has(const std::string& name) override;
  std::optional<ToolEffects> DeclaredEffects(const std::string& name) override;
  // Errors: "invalid arguments: ...", "tag cannot be empty", "unsupported
  // base image %q", the secrets reader's, the project resolution's, the
  // queue request's, the Dockerfile write's, the log stream's; "unknown
  // tool" for any other name.
  base::Result<Json> Exec(const std::string& name, Json args) override;

 private:
  base::Result<Json> execBuild(const Json& args);

  const context::AppContextPtr app_;
};

std::shared_ptr<Tool> New(context::AppContextPtr app);

}  // namespace vorlan::tools::vximagebuild
