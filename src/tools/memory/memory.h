// The project-memory tools: "save_memory", "update_memory", "delete_memory",
// "query_memories" and "read_memory". Memories live in the account service,
// under the project the working folder belongs to; the tool keeps none.
//
// The project is found for every call: the id remembered in config.toml for
// the folder, else the service's detection by the folder's git remotes, else
// by the folder's path. A single detected project is remembered for next
// time (a fresh Load, SetProjectID and Save right before use; a failed save
// is ignored, and as config.toml documents, the last save wins).
//
// Every failure is the call's error. Contents and queries are stored as one
// line (NormalizeContent); ids go to the service unchanged.
//
// Threads: calls may run at once; root and context sit behind one lock and
// nothing else is shared between calls.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "context/context.h"
#include "tools/capabilities.h"
#include "tools/tool.h"
#include "tools/effects.h"

namespace vorlan::tools::memory {

class MemoryTool : public tools::EffectsDeclaringTool, public ToolBase, public RootAwareTool {
 public:
  MemoryTool(std::string root, context::AppContextPtr app);

  std::vector<ToolDefinition> Definitions() override;
  base::Result<Json> Exec(const std::string& name, Json args) override;
  bool Has(const std::string& name) override;
  std::optional<ToolEffects> DeclaredEffects(const std::string& name) override;

  void SetRoot(std::string root) override;
  void SetAppContext(context::AppContextPtr app);

 private:
  struct Target {
    std::shared_ptr<http::Client> client;
    std::string projectID;
  };
  base::Result<Target> resolveClientAndProjectID();

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::string root_;
  context::AppContextPtr app_;
};

std::shared_ptr<MemoryTool> New(std::string root, context::AppContextPtr app);

// CR LF and lone CR become LF; trimmed; white-space runs (line breaks too)
// become single spaces.
std::string NormalizeContent(std::string_view content);

// Trimmed and cleaned; a path ending in "/.git" gives its parent ("" for
// "." or "/"); a path through an inner "/.git/" gives the part before it.
std::string NormalizeWorkingDir(std::string_view dir);

// The URL of every line of `git remote -v` run in dir (fetch and push lines
// alike, duplicates kept); empty when dir is empty or git fails.
std::vector<std::string> GetRemotes(const base::Context& ctx, const std::string& dir);

}  // namespace vorlan::tools::memory
