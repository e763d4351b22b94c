// Notebook files: the model, reading and writing, the cell edits and the
// display text of "notebook_read".
//
// The model keeps every key it read. Known keys are typed and checked on
// reading; any other key of the notebook, a cell or an output is carried in
// Extra and written back after the known ones, in sorted order, so an edit
// changes only the cell it addresses (attachments, ids and unknown keys
// survive, integers stay integers). Code cells are always written with
// "outputs" and "execution_count", markdown and raw cells with neither, so
// every written file is one nbformat accepts when what was read was.
//
// Writing follows one layout: one space per level, records in the key order
// below, every other object's keys sorted, <, >, & and U+2028/U+2029 escaped,
// a final newline.
//
// Threads: values are plain data; the functions touch only their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/vfs.h"

namespace vorlan::tools::notebook {

struct CellOutput {
  // Every key of the output as read; "output_type" is a string, and the
  // other known keys have their types checked ("text" may be anything).
  base::Json Fields = base::Json::object();

  std::string OutputType() const;
  // A string is itself; a list gives its strings joined; else "".
  std::string TextString() const;
};

struct Cell {
  std::string CellType;
  base::Json Source = base::Json::array();  // a string or a list of strings
  std::vector<CellOutput> Outputs;
  bool HasOutputs = false;  // "outputs" was read (kept for unknown types)
  std::optional<int64_t> ExecutionCount;
  bool HasExecutionCount = false;
  base::Json Metadata = base::Json::object();
  std::optional<std::string> ID;
  base::Json Extra = base::Json::object();  // keys outside the model

  std::string SourceString() const;
  // The text as a list of lines (an empty text gives the empty list).
  void SetSource(const std::string& text);
};

struct Notebook {
  std::optional<int64_t> NBFormat;
  std::optional<int64_t> NBFormatMinor;
  base::Json Metadata = base::Json::object();
  std::vector<Cell> Cells;
  base::Json Extra = base::Json::object();
};

// A notebook with no cells: nbformat 4.5 with empty metadata, the shape
// nbformat itself gives a new notebook.
Notebook EmptyNotebook();

// Decodes a notebook; failures read "failed to parse notebook JSON: ...".
base::Result<Notebook> ParseNotebook(std::string_view text);
// The file's bytes; fails with "failed to serialize notebook: ...".
base::Result<std::string> SerializeNotebook(const Notebook& nb);

// "failed to read notebook: ..." or the parse error.
base::Result<Notebook> ReadNotebookFile(base::FileSystem& fs, const std::string& root, const std::string& path);
// Replaces the file whole (a temporary file renamed over it); its mode is
// kept, a new file gets 0644.
base::Result<void> WriteNotebookFile(base::FileSystem& fs, const std::string& root, const std::string& path,
                                     const Notebook& nb);

// The cell edits; cell_type must be code, markdown or raw (empty for
// replace keeps the type).
base::Result<void> ReplaceCell(Notebook& nb, int64_t index, const std::string& source, const std::string& cellType);
base::Result<void> InsertCell(Notebook& nb, int64_t index, const std::string& source, const std::string& cellType);
base::Result<void> DeleteCell(Notebook& nb, int64_t index);

std::string FormatNotebookForDisplay(const Notebook& nb, const std::string& shownPath);
void FormatOutput(std::string& out, const CellOutput& output);
// At most 200 newline-separated pieces, then a line naming how many more.
std::string TruncateOutput(const std::string& text);
std::vector<std::string> SplitSourceLines(const std::string& text);

// "cell_number" as a cell index: integers as they are, other numbers
// truncated toward zero.
base::Result<int64_t> GetCellNumber(const base::Json& args);

// Eight hex digits from the system's random source; its error when it fails.
base::Result<std::string> NewCellID();

}  // namespace vorlan::tools::notebook
