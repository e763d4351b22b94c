// The "create_image" tool: one text prompt in, one generated image out.
//
// A call sends a single non-streaming Responses request for the image model
// through the client the provider hands out at call time, and answers with
// the image as base64 text or, given "save_to", writes it as a PNG file under
// the workspace root (through agentfs's root-bound operations, so a path that
// leads out of the root is refused and nothing is written).
//
// Threads: a Tool takes concurrent Exec calls. The per-call context is kept
// per thread (ToolBase), so each call cancels on its own context; root and
// file system sit under one mutex and each call works on a copy.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/vfs.h"
#include "context/context.h"
#include "responses/responses.h"
#include "tools/capabilities.h"
#include "tools/tool.h"
#include "tools/effects.h"

namespace vorlan::tools::image {

inline constexpr const char* kImageModel = "gemini-3.1-flash-image-preview";

// The ten supported ratios, in the order the schema lists them.
const std::vector<std::string>& SupportedAspectRatios();

// Gives the client that serves the image model; may give null.
using ClientProvider = std::function<std::shared_ptr<const responses::Client>()>;

class Tool final : public tools::EffectsDeclaringTool, public tools::ToolBase,
                   public tools::RootAwareTool,
                   public tools::FilesystemAwareTool {
 public:
  // Use New.
  Tool(ClientProvider clientProvider, std::string root, base::FileSystemPtr fs,
       context::AppContextPtr appContext);

  std::vector<ToolDefinition> Definitions() override;
  bool Has(const std::string& name) override;
  std::optional<ToolEffects> DeclaredEffects(const std::string& name) override;
  // "create_image"; "unknown tool: <name>" for any other name.
  base::Result<Json> Exec(const std::string& name, Json args) override;

  // The agent moves the family with the workspace when it is re-rooted; a
  // call already running keeps the root and view it started with. A null fs
  // becomes the disk bound to the current root.
  void SetRoot(std::string root) override;
  void SetFilesystem(base::FileSystemPtr fs) override;
  std::string root() const;
  base::FileSystemPtr fs() const;

 private:
  base::Result<Json> execCreateImage(const Json& args);
  base::Result<Json> responseResult(const responses::Response* response, const std::string& saveTo);
  base::Result<Json> saveImage(const std::string& base64, const std::string& path);

  const ClientProvider clientProvider_;
  const context::AppContextPtr appContext_;
  mutable std::mutex mu_;
  std::string root_;         // guarded by mu_
  base::FileSystemPtr fs_;   // guarded by mu_
};

// An absent fs becomes the disk bound to root.
std::shared_ptr<Tool> New(ClientProvider clientProvider, std::string root, base::FileSystemPtr fs,
                          context::AppContextPtr appContext);

}  // namespace vorlan::tools::image
