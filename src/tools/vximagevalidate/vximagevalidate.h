// "vx_image_validate_runtime": boots a disposable cloud environment from a
// built image tag, opens one shell terminal in it over the environment's
// runtime WebSocket, replays the workspace's uncommitted changes into its
// checkout, runs the model's commands one by one (each between markers,
// under a time limit) and checks expected files. Every step streams into
// one terminal block ("vx-image-runtime-validation"); the environment is
// deleted on every way out after it was created.
//
// A failed command or file check, or a terminal failure while one runs, is
// the call's error with the failure map ("success" false, "steps",
// "logs") attached as a ValidationFailure detail.
//
// Threads: a call runs on the engine's tool thread and blocks it (git, the
// account requests, the session and the clean-up); its context and stream
// callback come from ToolBase, per thread. The session is the call's own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "context/context.h"
#include "http/client.h"
#include "tools/tool.h"
#include "tools/vximagevalidate/session.h"
#include "tools/effects.h"

namespace vorlan::tools::vximagevalidate {

inline constexpr const char* kToolName = "vx_image_validate_runtime";
inline constexpr const char* kStreamID = "vx-image-runtime-validation";
inline constexpr const char* kPatchPath = "/tmp/vx-runtime-validation.patch";

// Attached to the error of a call that failed while a command or check ran.
struct ValidationFailure {
  Json result;
};

struct stepResult {
  std::string Command;
  int ExitCode = 0;
  std::string Output;
  bool Success = false;
};

struct commandOutcome {
  std::string output;
  int status = 0;
};

struct gitSource {
  std::string ref;
  std::string branch;
  std::string description;
};

class Tool final : public tools::EffectsDeclaringTool, public ToolBase {
 public:
  explicit Tool(context::AppContextPtr app) : app_(std::move(app)) {}

  // Where the sync writes its patch inside the environment. Tests, whose
  // environment is this machine, give each run a path of its own.
  std::string patchPath = kPatchPath;

  std::vector<ToolDefinition> Definitions() override;
  bool Has(const std::string& name) override;
  std::optional<ToolEffects> DeclaredEffects(const std::string& name) override;
  base::Result<Json> Exec(const std::string& name, Json args) override;

  // The terminal session (also used by tests). Attach waits sleep on ctx's
  // clock.
  base::Result<std::pair<std::unique_ptr<runtimeWSSession>, std::string>> openEnvironmentTerminal(
      const base::Context& ctx, const http::Client& client, const std::string& environmentID);
  base::Result<commandOutcome> runTerminalCommand(const base::Context& ctx, runtimeWSSession& session,
                                                  const std::string& terminalID, const std::string& command,
                                                  base::Duration limit);

  base::Result<gitSource> resolveGitSource(const base::Context& ctx);
  // The message on success.
  base::Result<std::string> syncLocalRepoState(const base::Context& ctx, runtimeWSSession& session,
                                               const std::string& terminalID, const std::string& workBranch,
                                               base::Duration limit);

 private:
  struct resolvedIDs {
    std::shared_ptr<http::Client> client;
    std::string team;
    std::string project;
  };
  base::Result<Json> execValidateRuntime(const Json& args);
  base::Result<resolvedIDs> resolveClientIDs();
  base::Result<std::pair<std::unique_ptr<runtimeWSSession>, std::string>> openEnvironmentTerminalOnce(
      const base::Context& ctx, const http::Client& client, const std::string& environmentID);
  void emitLabel(const std::string& text) const;
  void emitAppend(const std::string& text) const;
  void emitSummary(int64_t code) const;

  const context::AppContextPtr app_;
};

std::shared_ptr<Tool> New(context::AppContextPtr app);

// "cd '<folder>' && <command>" when both are non-blank, else the trimmed
// command.
std::string withWorkingDirectory(const std::string& command, const std::string& folder);
std::string shellQuote(std::string_view text);
// The patches of the workspace's uncommitted changes (standard output only;
// git's warnings go to the error of a failure).
base::Result<std::string> buildTrackedPatch(const base::Context& ctx, const std::string& root);
base::Result<std::string> buildUntrackedPatch(const std::string& root);
base::Result<std::vector<std::string>> untrackedFiles(const std::string& root);

}  // namespace vorlan::tools::vximagevalidate
