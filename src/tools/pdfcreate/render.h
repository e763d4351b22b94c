// The report renderer: the arguments of a "pdf_create" call to a finished
// A4 PDF with a running footer, a front page (title, subtitle, date and
// author, executive summary) and the Markdown body laid out block by block:
// headings, paragraphs, bullet and numbered items, fenced code, rules and
// pipe tables. The document is built in memory; renderReport writes it
// whole (a temporary file renamed over the target), so a failed render or
// write leaves an earlier file at that path as it was.
//
// A render watches an abandon flag between blocks and stops at the next one
// once it is set. Threads: one render per call; no shared state.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/vfs.h"
#include "tools/args.h"
#include "tools/pdfcreate/writer.h"

namespace vorlan::tools::pdfcreate {

struct createPDFArgs {
  std::string OutputPath;
  std::optional<std::string> Title, Subtitle, Author, Summary, Markdown, MarkdownFilePath;

  static constexpr auto kArgFields = std::make_tuple(
      Arg("output_path,optional", &createPDFArgs::OutputPath), Arg("title,optional", &createPDFArgs::Title),
      Arg("subtitle,optional", &createPDFArgs::Subtitle), Arg("author,optional", &createPDFArgs::Author),
      Arg("summary,optional", &createPDFArgs::Summary), Arg("markdown,optional", &createPDFArgs::Markdown),
      Arg("markdown_file_path,optional", &createPDFArgs::MarkdownFilePath));
};

struct RenderOptions {
  // The clock of the front page's date line; the process clock when unset.
  std::function<base::TimePoint()> now;
  // Set by a caller that stopped waiting; the render then ends at the next
  // block with an error and produces nothing.
  const std::atomic<bool>* abandoned = nullptr;
  // When set, receives the characters the document's fonts could not draw
  // (drawn as "?" or an ASCII stand-in), in code point order.
  std::vector<char32_t>* missingCharacters = nullptr;
};

// The first level-1 heading's text, trimmed; empty when there is none.
std::string inferTitleFromMarkdown(std::string_view markdown);
// The first non-blank of the title argument, the Markdown's title, "Report".
std::string documentTitle(const createPDFArgs& args);

// The whole document through pdf (a fresh writer); the output error, else
// the writer's sticky error, else the bytes.
base::Result<std::string> renderReportWith(Writer& pdf, const createPDFArgs& args,
                                           const RenderOptions& opts = {});
base::Result<std::string> renderReportToMemory(const createPDFArgs& args, const RenderOptions& opts = {});
// Renders and writes the file at absPath (mode 0644) through fs.
base::Result<void> renderReport(base::FileSystem& fs, const std::string& root, const std::string& absPath,
                                const createPDFArgs& args, const RenderOptions& opts = {});

}  // namespace vorlan::tools::pdfcreate
