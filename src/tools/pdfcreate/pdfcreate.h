// The PDF tool set: "pdf_create" turns a Markdown report into a styled PDF
// in the workspace (render.h, text.h, writer.h), and "pdf_read" extracts the
// text of a PDF with poppler.
//
// pdf_create renders on a task of its own under a 10-second limit. The
// document is built in memory and the file is written whole (a temporary
// file renamed over it) by that task, only while the call still waits: a
// render that finishes after the limit writes nothing, and an abandoned one
// stops at its next block. The task shares its state with the call through
// one reference-counted record, so it never outlives what it uses. With an
// AppContext the finished file is opened in the desktop's browser (the
// first of xdg-open, x-www-browser and www-browser on PATH) and announced as
// an exported artifact of the session.
//
// The output path passes the workspace path policy with the call's
// allow-list (outside the workspace only where the user allowed it, as for
// every tool that writes), never lies in the program's own folder
// (VorlanHome and below, unless it is inside a workspace that itself lies
// there), and an existing file there is replaced only as the edit tools
// change one: when the agent has read it as it is now (the file-state
// tracker the tools share); a file it wrote itself counts as read.
//
// Threads: Exec may run on many threads at once; calls share the read-only
// fields and the allow-list (a copy taken under mu_). Calls into poppler are
// serialised by one process-wide lock, and poppler's messages go to the
// debug log.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/vfs.h"
#include "context/context.h"
#include "filestate/filestate.h"
#include "tools/pdfcreate/render.h"
#include "tools/capabilities.h"
#include "tools/tool.h"
#include "tools/effects.h"

namespace vorlan::tools::pdfcreate {

using base::Result;

// Builds a document's bytes; the renderer's seam for tests.
using RenderFunc = std::function<Result<std::string>(const createPDFArgs&, const RenderOptions&)>;

class Tool : public tools::EffectsDeclaringTool, public tools::ToolWithMetadata,
             public tools::ExternalAccessTool,
             public tools::RootAwareTool,
             public tools::FilesystemAwareTool {
 public:
  // Use New.
  Tool(std::string root, base::FileSystemPtr fs, context::AppContextPtr app,
       std::shared_ptr<filestate::Tracker> tracker);

  // "pdf_create", then "pdf_read".
  std::vector<ToolDefinition> Definitions() override;
  bool Has(const std::string& name) override;
  std::optional<ToolEffects> DeclaredEffects(const std::string& name) override;
  Result<Json> Exec(const std::string& name, Json args) override;
  Result<Json> ExecWithMetadata(const std::string& name, Json args, ExecMetadata metadata) override;
  // A copy; empty clears it. Applies to output_path, markdown_file_path and
  // pdf_read's path.
  void SetExternalAllowlist(std::vector<std::string> paths) override;

  // The agent moves the set with its workspace; calls already running keep
  // the root and file system they started with. An absent fs becomes the
  // disk rooted at the current root.
  void SetRoot(std::string root) override;
  void SetFilesystem(base::FileSystemPtr fs) override;
  std::string root() const;
  base::FileSystemPtr fs() const;

  // Tests: another renderer in place of renderReportToMemory.
  void SetRenderer(RenderFunc fn);

 private:
  struct Workspace {
    std::string root;
    base::FileSystemPtr fs;
  };
  Result<Json> execPDFCreate(const Json& args, const std::string& toolCallID);
  Result<Json> execPDFRead(const Json& args);
  std::vector<std::string> allowlist() const;
  Workspace workspace() const;

  const context::AppContextPtr app_;
  const std::shared_ptr<filestate::Tracker> fileState_;  // may be null: no read-before-write rule
  mutable std::mutex mu_;
  std::string root_;                            // guarded by mu_
  base::FileSystemPtr fs_;                      // guarded by mu_
  std::vector<std::string> externalAllowlist_;  // guarded by mu_
  RenderFunc renderer_;                         // guarded by mu_
};

// An absent fs becomes the disk rooted at root; app may be null; without a
// tracker an existing output file is replaced unchecked.
std::shared_ptr<Tool> New(std::string root, base::FileSystemPtr fs, context::AppContextPtr app,
                          std::shared_ptr<filestate::Tracker> tracker = nullptr);

// ---- steps of pdf_create, for tests ----

// Trimmed; "report.pdf" when blank; any other extension replaced by ".pdf"
// (one in any case kept), ".pdf" appended when there is none.
std::string ensurePDFOutputPath(std::string_view path);
// The first text that is not blank after trimming, as given; "" for none.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);
// Runs the first opener on PATH with url; true when it exited 0 within 2 s
// or was still running then.
bool openGeneratedPDF(const std::string& url);

// ---- pdf_read ----

// Trailing blanks off every line, each run of blank lines to one, trimmed.
std::string normalizeExtractedPDFText(std::string_view text);

}  // namespace vorlan::tools::pdfcreate
