// The notebook tool set: "notebook_read" and "notebook_edit" over Jupyter
// notebook files in the workspace, and "jupyter_connect", "jupyter_execute"
// and "jupyter_restart" over a kernel of a Jupyter server the user already
// runs on this machine.
//
// Pieces, one file each:
//   notebook_file.h  the notebook file model, its reader and writer, the
//                    cell edits and the text "notebook_read" shows
//   discovery.h      finding local servers through their runtime files and
//                    the REST calls for sessions and kernels
//   kernel_client.h  one kernel's WebSocket channel (Boost.Beast, kept out
//                    of the headers), execution, restart and interrupt
//   tool.cc          the definitions, the dispatch and the kernel tools
//
// Threads: the tool set starts none; the kernel client runs its socket on
// the calling thread. Exec may run on several threads at once: the kernel
// client field is a shared pointer under a lock, one client runs one
// execution at a time, and edits of one notebook file are serialised by the
// process-wide path locks of tools/filesystem.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/vfs.h"
#include "tools/capabilities.h"
#include "tools/tool.h"
#include "tools/effects.h"

namespace vorlan::tools::notebook {

class KernelClient;
class HttpDoer;

// What one execution gathered (filled by KernelClient::Execute).
struct MimeBundle {
  base::Json Data = base::Json::object();
  base::Json Metadata;  // an object, or null when the message had none
};

struct ExecutionError {
  std::string EName;
  std::string EValue;
  std::vector<std::string> Traceback;
};

struct ExecutionResult {
  std::string Stdout;
  std::string Stderr;
  std::vector<MimeBundle> Results;
  std::vector<MimeBundle> DisplayData;
  std::shared_ptr<ExecutionError> Error;  // the last "error" message
  int64_t ExecutionCount = 0;

  // The model's text of the execution.
  std::string FormatForLLM() const;
  // The same text with the PNG and JPEG outputs taken as images: each is
  // appended to images as a JPEG data URI within the screenshot budget, and
  // its line says which image it is (or why it was not attached). With null
  // images, FormatForLLM's text.
  std::string Render(std::vector<std::string>* images) const;
};

// An image output's base64 (as a kernel sends it, in lines) as the data URI
// of a JPEG within the screenshot budget.
base::Result<std::string> ImageOutputDataURI(const base::Json& value);

class Tool final : public tools::EffectsDeclaringTool, public ExternalAccessTool,
                   public RootAwareTool,
                   public FilesystemAwareTool,
                   public ToolBase,
                   public ClosableTool {
 public:
  Tool(std::string root, base::FileSystemPtr fs);
  ~Tool() override;

  std::vector<ToolDefinition> Definitions() override;
  bool Has(const std::string& name) override;
  std::optional<ToolEffects> DeclaredEffects(const std::string& name) override;
  base::Result<Json> Exec(const std::string& name, Json args) override;

  void SetExternalAllowlist(std::vector<std::string> paths) override;
  void SetRoot(std::string root) override;
  void SetFilesystem(base::FileSystemPtr fs) override;
  // The call's context (ToolBase keeps one per thread) ends a kernel wait
  // when cancelled; the REST requests keep their own limits.
  // Closes the kernel channel.
  void Close() override;

  std::string Root() const;
  base::FileSystemPtr Filesystem() const;

  // Test seam: the requester the REST calls go through (null: a fresh
  // client per request with the operation's own limit).
  void SetHttpDoer(std::shared_ptr<HttpDoer> doer);

  // The tool set's fields (tool_state.h), reached by the files of its tools.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

std::shared_ptr<Tool> New(std::string root, base::FileSystemPtr fs);

// The five names, in the order Definitions gives them.
const std::vector<std::string>& ToolNames();

}  // namespace vorlan::tools::notebook
