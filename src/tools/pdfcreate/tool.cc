/*
 * Offers the two PDF tools, pdf_create and pdf_read: their descriptions and parameter schemas,
 * their declared effects, and the dispatch from a tool name to its handler. A call goes through
 * Exec or ExecWithMetadata to execPDFCreate or execPDFRead. The root, file system, allowlist and
 * renderer can be replaced after construction, so the setters and getters here share one mutex and
 * hand out copies.
 */
#include <fmt/format.h>

#include "agentfs/agentfs.h"
#include "tools/pdfcreate/pdfcreate.h"

namespace vorlan::tools::pdfcreate {
namespace {

Json stringParam(const char* description) { return Json{{"type", "string"}, {"description", description}}; }

ToolDefinition pdfCreateDefinition() {
  ToolDefinition d;
  d.name = "pdf_create";
  d.description =
      "Create a styled PDF report from Markdown. Use this when the user wants a downloadable or "
      "shareable report rather than only chat output. Write the report body as Markdown.\n\n"
      "Supported Markdown: headings with #, ## and ###; paragraphs; bullet lists with - or *; "
      "numbered lists like 1.; simple pipe tables.\n\n"
      "Important:\n"
      "- The simplest call is markdown plus an optional output_path.\n"
      "- provide either markdown or markdown_file_path\n"
      "- output_path is optional and defaults to report.pdf; it should usually be a .pdf path in "
      "the workspace. A path that does not end in .pdf is written as a sibling .pdf path instead.\n"
      "- Inline markdown is also saved as a sibling .md source file in the current session plan "
      "folder.\n"
      "- use plain Markdown text, not HTML";
  // Nothing is required here, because the schema does not express "either markdown or
  // markdown_file_path"; the description tells the model that rule.
  d.parameters = Json{
      {"type", "object"},
      {"properties",
       {{"output_path", stringParam("Optional path to the PDF file to create, usually relative to the "
                                    "workspace root and ending in .pdf. Defaults to report.pdf if omitted.")},
        {"title", stringParam("Optional report title shown on the front page. If omitted, the renderer "
                              "will infer a title from the Markdown.")},
        {"subtitle", stringParam("Optional subtitle shown below the title.")},
        {"author", stringParam("Optional author label.")},
        {"summary", stringParam("Optional executive summary shown near the front of the report.")},
        {"markdown", stringParam("The Markdown body to render.")},
        {"markdown_file_path", stringParam("Path of an existing Markdown file to render.")}}},
      {"required", Json::array()}};
  // Not strict, as the optional parameters may be left out altogether.
  d.strict = false;
  return d;
}

ToolDefinition pdfReadDefinition() {
  ToolDefinition d;
  d.name = "pdf_read";
  d.description =
      "Read a PDF file. Use this when the user provides or references a PDF whose contents must be "
      "inspected. It extracts plain text for the whole document and can optionally return "
      "page-by-page text.\n\n"
      "Important:\n"
      "- path should point to a local .pdf file\n"
      "- PDFs with scanned images and no embedded text may return little or no text\n"
      "- use include_pages when page-level extraction is needed";
  // All three properties are required and no others are allowed, as a strict schema demands; an
  // argument the model does not want to give is passed as null, which the type lists permit for
  // include_pages and max_chars.
  d.parameters = Json{
      {"type", "object"},
      {"properties",
       {{"path", {{"type", "string"}, {"description", "Path of the PDF file to read."}}},
        {"include_pages",
         {{"type", Json::array({"boolean", "null"})},
          {"description", "Whether to include the extracted text of each page individually."}}},
        {"max_chars",
         {{"type", Json::array({"number", "null"})},
          {"description",
           "Maximum number of characters to return for the full extracted text. Defaults to 20000."}}}}},
      {"required", Json::array({"path", "include_pages", "max_chars"})},
      {"additionalProperties", false}};
  d.strict = true;
  return d;
}

// Built once, when the program starts.
const std::vector<ToolDefinition> kDefinitions{pdfCreateDefinition(), pdfReadDefinition()};

}  // namespace

// fs_ may be built from root_, so the class has to declare root_ before fs_: members are
// initialised in declaration order, and the parameter root is moved from once root_ is set.
Tool::Tool(std::string root, base::FileSystemPtr fs, context::AppContextPtr app,
           std::shared_ptr<filestate::Tracker> tracker)
    : app_(std::move(app)),
      fileState_(std::move(tracker)),
      root_(std::move(root)),
      fs_(fs ? std::move(fs) : agentfs::NewOSWithRoot(root_)),
      renderer_([](const createPDFArgs& a, const RenderOptions& o) { return renderReportToMemory(a, o); }) {}

std::shared_ptr<Tool> New(std::string root, base::FileSystemPtr fs, context::AppContextPtr app,
                          std::shared_ptr<filestate::Tracker> tracker) {
  return std::make_shared<Tool>(std::move(root), std::move(fs), std::move(app), std::move(tracker));
}

std::vector<ToolDefinition> Tool::Definitions() { return kDefinitions; }

bool Tool::Has(const std::string& name) { return name == "pdf_create" || name == "pdf_read"; }

// An unknown name gives no effects value at all, which differs from None, the answer for pdf_read.
std::optional<ToolEffects> Tool::DeclaredEffects(const std::string& name) {
  if (!Has(name)) return std::nullopt;
  return name == "pdf_create" ? ToolEffects::Files() : ToolEffects::None();
}

Result<Json> Tool::Exec(const std::string& name, Json args) {
  return ExecWithMetadata(name, std::move(args), ExecMetadata{});
}

// Only pdf_create is given the tool call ID; an unknown name comes back as a failed Result.
Result<Json> Tool::ExecWithMetadata(const std::string& name, Json args, ExecMetadata metadata) {
  if (name == "pdf_read") return execPDFRead(args);
  if (name == "pdf_create") return execPDFCreate(args, metadata.ToolCallID);
  return base::Fail("unknown tool: {}", name);
}

void Tool::SetExternalAllowlist(std::vector<std::string> paths) {
  std::lock_guard lock(mu_);
  externalAllowlist_ = std::move(paths);
}

// Returns a copy, so the caller can walk the list after the lock is released while another thread
// sets a new one.
std::vector<std::string> Tool::allowlist() const {
  std::lock_guard lock(mu_);
  return externalAllowlist_;
}

// Leaves fs_ as it was. To move both, set the root first and then call SetFilesystem, which with a
// null pointer builds one over the new root.
void Tool::SetRoot(std::string root) {
  std::lock_guard lock(mu_);
  root_ = std::move(root);
}

void Tool::SetFilesystem(base::FileSystemPtr fs) {
  std::lock_guard lock(mu_);
  // root_ is read directly because mu_ is already held; root() would lock it a second time.
  fs_ = fs ? std::move(fs) : agentfs::NewOSWithRoot(root_);
}

std::string Tool::root() const {
  std::lock_guard lock(mu_);
  return root_;
}

base::FileSystemPtr Tool::fs() const {
  std::lock_guard lock(mu_);
  return fs_;
}

// Takes both under one lock; between separate calls to root() and fs() a setter could run and pair
// an old root with a new file system.
Tool::Workspace Tool::workspace() const {
  std::lock_guard lock(mu_);
  return {root_, fs_};
}

void Tool::SetRenderer(RenderFunc fn) {
  std::lock_guard lock(mu_);
  renderer_ = std::move(fn);
}

}  // namespace vorlan::tools::pdfcreate
