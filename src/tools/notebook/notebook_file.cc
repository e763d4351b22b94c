/*
 * Turns notebook JSON into typed cells, applies cell edits by index, writes the result in a fixed
 * key order and renders it as plain text. Parsing stops at the first value of the wrong kind and
 * returns an error instead of a partial notebook. The edit functions work on a Notebook in memory
 * and finish their checks before changing it, so a caller reads, edits and then writes. Writing
 * rebuilds ordered records from the model, with the unmodelled keys appended last. Display goes
 * one way: it strips colours and cuts long text that the model itself keeps whole.
 */
#include "tools/notebook/notebook_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <set>
#include <string_view>

#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "base/random.h"
#include "base/record_codec.h"
#include "tools/args.h"
#include "tools/notebook/fast_json.h"
#include "tools/strip_ansi.h"

namespace vorlan::tools::notebook {

using base::Json;
using base::OrderedJson;

namespace {

base::Error ParseFailure(const std::string& why) {
  return base::Error("failed to parse notebook JSON: " + why);
}

// where is a path such as cells[2].outputs[0].name, so the message points at the offending value.
base::Error WrongKind(std::string_view where, std::string_view want, const Json& got) {
  return ParseFailure(fmt::format("{} must be {}, got {}", where, want, base::GoJSONKind(got)));
}

// An integer that fits int64; 3.0 and 1e3 are not integers here.
std::optional<int64_t> AsInt64(const Json& v) {
  // Unsigned values come first because is_number_integer is true for them too. Without the bound,
  // 9223372036854775808 would wrap to a negative number; here it gives nullopt.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

// Checks the known keys but stores nothing piecemeal: once they pass, the whole object goes into
// Fields, unknown keys included. The cell and index arguments serve only the error path.
base::Result<CellOutput> ParseOutput(const Json& v, size_t cell, size_t index) {
  std::string where = fmt::format("cells[{}].outputs[{}]", cell, index);
  if (!v.is_object()) return base::Fail(WrongKind(where, "an object", v));
  for (const auto& [key, value] : v.items()) {
    std::string field = where + "." + key;
    if (key == "output_type" || key == "name" || key == "ename" || key == "evalue") {
      if (!value.is_string()) return base::Fail(WrongKind(field, "a string", value));
    } else if (key == "data" || key == "metadata") {
      if (!value.is_object() && !value.is_null()) return base::Fail(WrongKind(field, "an object", value));
    } else if (key == "traceback") {
      // A null traceback is accepted and stays null in Fields, so it is written back as null.
      if (value.is_null()) continue;
      if (!value.is_array()) return base::Fail(WrongKind(field, "a list of strings", value));
      for (const auto& line : value) {
        if (!line.is_string()) return base::Fail(WrongKind(field, "a list of strings", value));
      }
    } else if (key == "execution_count") {
      if (!value.is_null() && !AsInt64(value)) return base::Fail(WrongKind(field, "an integer", value));
    }
  }
  CellOutput out;
  out.Fields = v;
  return out;
}

base::Result<Cell> ParseCell(const Json& v, size_t index) {
  std::string where = fmt::format("cells[{}]", index);
  if (!v.is_object()) return base::Fail(WrongKind(where, "an object", v));
  Cell cell;
  // Null stands for a source that was absent or null. CellRecord writes it as an empty list and
  // JoinStrings reads it as empty text.
  cell.Source = Json();
  for (const auto& [key, value] : v.items()) {
    std::string field = where + "." + key;
    if (key == "cell_type") {
      if (!value.is_string()) return base::Fail(WrongKind(field, "a string", value));
      cell.CellType = value.get<std::string>();
    } else if (key == "source") {
      // Kept in the shape it had, string or list, so a cell nobody edits is written back in that
      // same shape.
      cell.Source = value;
    } else if (key == "outputs") {
      // Set before the null check, so a null "outputs" still counts as present. For a type other
      // than code, markdown or raw, CellRecord then writes it as an empty list.
      cell.HasOutputs = true;
      if (value.is_null()) continue;
      if (!value.is_array()) return base::Fail(WrongKind(field, "a list", value));
      for (size_t i = 0; i < value.size(); i++) {
        auto out = ParseOutput(value[i], index, i);
        if (!out) return base::Fail(out.error());
        cell.Outputs.push_back(std::move(*out));
      }
    } else if (key == "execution_count") {
      // Presence and value are tracked apart: a null count sets the flag and leaves ExecutionCount
      // empty, which CellRecord can write back as null.
      cell.HasExecutionCount = true;
      if (value.is_null()) continue;
      auto n = AsInt64(value);
      if (!n) return base::Fail(WrongKind(field, "an integer", value));
      cell.ExecutionCount = *n;
    } else if (key == "metadata") {
      if (value.is_null()) continue;
      if (!value.is_object()) return base::Fail(WrongKind(field, "an object", value));
      cell.Metadata = value;
    } else if (key == "id") {
      // A null id is refused here, whereas null outputs, counts and metadata are accepted.
      if (!value.is_string()) return base::Fail(WrongKind(field, "a string", value));
      cell.ID = value.get<std::string>();
    } else {
      // Attachments land here too, which is where NormaliseForType looks for them.
      cell.Extra[key] = value;
    }
  }
  return cell;
}

// The match is exact, so "Code" is refused. Only the edits ask this; ParseCell accepts any string
// as a type.
bool IsKnownCellType(const std::string& t) { return t == "code" || t == "markdown" || t == "raw"; }

base::Error InvalidCellType(const std::string& t) {
  return base::Error(fmt::format("invalid cell_type {} (must be code, markdown, or raw)", base::GoQuote(t)));
}

// The count is made signed before the subtraction. With no cells the range reads "0--1"; in
// unsigned arithmetic the upper bound would wrap to a huge number.
base::Error OutOfRange(int64_t index, size_t count) {
  return base::Error(fmt::format("cell_number {} out of range (notebook has {} cells, 0-{})", index, count,
                                 static_cast<int64_t>(count) - 1));
}

// Makes cell a code cell (outputs and count present, no attachments, which
// only markdown and raw cells may hold) or a markdown/raw one (neither).
void NormaliseForType(Cell& cell) {
  // Outputs and a count that a code cell already has are left alone; only their presence is
  // ensured. A type other than the three passes through unchanged.
  if (cell.CellType == "code") {
    cell.HasOutputs = true;
    cell.HasExecutionCount = true;
    cell.Extra.erase("attachments");
  } else if (cell.CellType == "markdown" || cell.CellType == "raw") {
    // The values are cleared along with the flags, so turning the cell back into code later starts
    // with no outputs and a null count.
    cell.Outputs.clear();
    cell.HasOutputs = false;
    cell.ExecutionCount.reset();
    cell.HasExecutionCount = false;
  }
}

// Versions 4.5 and 5.0 need ids, 4.4 does not. A missing number counts as 0, so a notebook without
// "nbformat" gets none.
bool NeedsCellIDs(const Notebook& nb) {
  int64_t major = nb.NBFormat.value_or(0);
  int64_t minor = nb.NBFormatMinor.value_or(0);
  return major > 4 || (major == 4 && minor >= 5);
}

void AppendExtra(OrderedJson& record, const Json& extra) {
  // Json objects iterate in sorted key order.
  for (const auto& [key, value] : extra.items()) {
    // Keys already in the record win and keep their place. OutputRecord depends on this, since it
    // passes all of Fields, known keys included.
    if (!record.contains(key)) record[key] = OrderedJson(value);
  }
}

// This is the order in which an output's keys are written. A key missing from the list still gets
// written, but after these, through AppendExtra.
const char* const kOutputOrder[] = {"output_type", "text",      "data",           "metadata", "name",
                                    "ename",       "evalue",    "traceback",      "execution_count"};

OrderedJson OutputRecord(const CellOutput& out) {
  OrderedJson record = OrderedJson::object();
  // Set ahead of the loop so that it comes first and is present even if Fields lacks it; the loop
  // then skips it.
  record["output_type"] = out.OutputType();
  for (const char* key : kOutputOrder) {
    auto it = out.Fields.find(key);
    if (it != out.Fields.end() && std::string_view(key) != "output_type") record[key] = OrderedJson(*it);
  }
  AppendExtra(record, out.Fields);
  return record;
}

// For the three known types the type alone decides which keys appear; for any other type the
// presence flags from ParseCell decide.
OrderedJson CellRecord(const Cell& cell) {
  OrderedJson record = OrderedJson::object();
  bool code = cell.CellType == "code";
  bool text = cell.CellType == "markdown" || cell.CellType == "raw";
  record["cell_type"] = cell.CellType;
  record["source"] = cell.Source.is_null() ? OrderedJson::array() : OrderedJson(cell.Source);
  // A code cell without outputs still gets an empty list, and a markdown or raw cell gets no key
  // even if its flag is set.
  if (code || (!text && cell.HasOutputs)) {
    OrderedJson outputs = OrderedJson::array();
    for (const auto& out : cell.Outputs) outputs.push_back(OutputRecord(out));
    record["outputs"] = std::move(outputs);
  }
  if (code || (!text && cell.HasExecutionCount)) {
    // A default OrderedJson is null, so a code cell that has no count gets an explicit null.
    record["execution_count"] = cell.ExecutionCount ? OrderedJson(*cell.ExecutionCount) : OrderedJson();
  }
  record["metadata"] = cell.Metadata.is_object() ? OrderedJson(cell.Metadata) : OrderedJson::object();
  // No id is made up here. A cell read without one stays without one; new ids come only from
  // InsertCell.
  if (cell.ID) record["id"] = *cell.ID;
  AppendExtra(record, cell.Extra);
  return record;
}

// "Closed": a newline after a non-empty text that lacks one.
void AppendClosedSource(std::string& out, const std::string& text) {
  // "x = 1" gains a newline so that the closing fence starts its own line. An empty source adds
  // nothing, so the two fences are adjacent.
  out += text;
  if (!text.empty() && text.back() != '\n') out += '\n';
}

// An output's text is closed even when empty.
void AppendClosed(std::string& out, const std::string& text) {
  // The caller has already written a label such as "  [stream/stdout]: " on this line, so even
  // empty text must end it.
  out += text;
  if (text.empty() || text.back() != '\n') out += '\n';
}

// Pieces are joined without a separator because each carries its own newline: ["a\n", "b"] gives
// "a\nb". Pieces that are not strings are skipped.
std::string JoinStrings(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  std::string out;
  if (v.is_array()) {
    for (const auto& piece : v) {
      if (piece.is_string()) out += piece.get_ref<const std::string&>();
    }
  }
  return out;
}

std::string StringField(const Json& fields, const char* key) {
  auto it = fields.find(key);
  return it != fields.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string CellOutput::OutputType() const { return StringField(Fields, "output_type"); }

std::string CellOutput::TextString() const {
  auto it = Fields.find("text");
  return it == Fields.end() ? std::string() : JoinStrings(*it);
}

std::string Cell::SourceString() const { return JoinStrings(Source); }

// The result is a list even if the cell held a plain string before, so an edited cell can change
// shape.
void Cell::SetSource(const std::string& text) {
  Source = Json::array();
  for (auto& line : SplitSourceLines(text)) Source.push_back(std::move(line));
}

// Each line keeps its newline, so joining the pieces gives the text back: "a\n\nb" becomes "a\n",
// "\n", "b". After "a\n" start equals the size and the loop ends, leaving no empty last piece.
std::vector<std::string> SplitSourceLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl + 1 - start));
    start = nl + 1;
  }
  return lines;
}

// Version 4.5 makes NeedsCellIDs true, so cells inserted into this notebook receive ids.
Notebook EmptyNotebook() {
  Notebook nb;
  nb.NBFormat = 4;
  nb.NBFormatMinor = 5;
  return nb;
}

base::Result<Notebook> ParseNotebook(std::string_view text) {
  auto parsed = ParseNotebookJSON(text);
  if (!parsed) return base::Fail(base::Error::Wrapped("failed to parse notebook JSON: " + parsed.error().Message(), parsed.error()));
  const Json& v = *parsed;
  if (!v.is_object()) return base::Fail(WrongKind("the notebook", "an object", v));
  Notebook nb;
  for (const auto& [key, value] : v.items()) {
    if (key == "nbformat" || key == "nbformat_minor") {
      auto n = AsInt64(value);
      // A null version number is an error, while a missing one leaves the optional empty and
      // SerializeNotebook then omits the key.
      if (!n) return base::Fail(WrongKind(key, "an integer", value));
      (key == "nbformat" ? nb.NBFormat : nb.NBFormatMinor) = *n;
    } else if (key == "metadata") {
      if (value.is_null()) continue;
      if (!value.is_object()) return base::Fail(WrongKind(key, "an object", value));
      nb.Metadata = value;
    } else if (key == "cells") {
      if (value.is_null()) continue;
      if (!value.is_array()) return base::Fail(WrongKind(key, "a list", value));
      nb.Cells.reserve(value.size());
      for (size_t i = 0; i < value.size(); i++) {
        auto cell = ParseCell(value[i], i);
        if (!cell) return base::Fail(cell.error());
        nb.Cells.push_back(std::move(*cell));
      }
    } else {
      nb.Extra[key] = value;
    }
  }
  return nb;
}

base::Result<std::string> SerializeNotebook(const Notebook& nb) {
  OrderedJson doc = OrderedJson::object();
  if (nb.NBFormat) doc["nbformat"] = *nb.NBFormat;
  if (nb.NBFormatMinor) doc["nbformat_minor"] = *nb.NBFormatMinor;
  doc["metadata"] = nb.Metadata.is_object() ? OrderedJson(nb.Metadata) : OrderedJson::object();
  OrderedJson cells = OrderedJson::array();
  for (const auto& cell : nb.Cells) cells.push_back(CellRecord(cell));
  doc["cells"] = std::move(cells);
  AppendExtra(doc, nb.Extra);
  base::GoJSONOptions opts;
  opts.escape_html = true;
  opts.indent = " ";
  auto text = base::MarshalGo(doc, opts);
  if (!text) {
    return base::Fail(base::Error::Wrapped("failed to serialize notebook: " + text.error().Message(), text.error()));
  }
  text->push_back('\n');
  return text;
}

base::Result<Notebook> ReadNotebookFile(base::FileSystem& fs, const std::string& root, const std::string& path) {
  auto data = agentfs::ReadFileAuto(fs, root, path, agentfs::Outside::kAllow);
  if (!data) {
    return base::Fail(base::Error::Wrapped("failed to read notebook: " + data.error().Message(), data.error()));
  }
  return ParseNotebook(*data);
}

base::Result<void> WriteNotebookFile(base::FileSystem& fs, const std::string& root, const std::string& path,
                                     const Notebook& nb) {
  // Encoding comes before any file access, so a notebook that cannot be serialized leaves the file
  // as it was.
  auto data = SerializeNotebook(nb);
  if (!data) return base::Fail(data.error());
  return agentfs::WriteFileAtomic(fs, root, path, *data, 0644, agentfs::Outside::kAllow);
}

base::Result<void> ReplaceCell(Notebook& nb, int64_t index, const std::string& source, const std::string& cellType) {
  // Both checks precede the first change, so a refused edit leaves the notebook untouched.
  if (index < 0 || index >= static_cast<int64_t>(nb.Cells.size())) return base::Fail(OutOfRange(index, nb.Cells.size()));
  if (!cellType.empty() && !IsKnownCellType(cellType)) return base::Fail(InvalidCellType(cellType));
  Cell& cell = nb.Cells[static_cast<size_t>(index)];
  cell.SetSource(source);
  // Without a type, outputs and count stay as they were. Naming "code" for a cell that is already
  // code keeps them too, since NormaliseForType only sets the flags.
  if (!cellType.empty()) {
    cell.CellType = cellType;
    NormaliseForType(cell);
  }
  return base::Ok();
}

base::Result<void> InsertCell(Notebook& nb, int64_t index, const std::string& source, const std::string& cellType) {
  // An index equal to the cell count is allowed and appends: with 7 cells the range is 0-7, one
  // wider than for replace or delete.
  if (index < 0 || index > static_cast<int64_t>(nb.Cells.size())) {
    return base::Fail("cell_number {} out of range for insert (valid range 0-{})", index, nb.Cells.size());
  }
  // An empty type is refused here, since there is no existing type to keep.
  if (!IsKnownCellType(cellType)) return base::Fail(InvalidCellType(cellType));
  Cell cell;
  cell.CellType = cellType;
  cell.SetSource(source);
  NormaliseForType(cell);
  if (NeedsCellIDs(nb)) {
    std::set<std::string> taken;
    for (const auto& c : nb.Cells) {
      if (c.ID) taken.insert(*c.ID);
    }
    std::string id;
    // Draws again until the id is unused in this notebook. If the random source fails, the
    // function returns before nb has changed.
    do {
      auto drawn = NewCellID();
      if (!drawn) return base::Fail(drawn.error());
      id = std::move(*drawn);
    } while (taken.count(id) != 0);
    cell.ID = id;
  }
  nb.Cells.insert(nb.Cells.begin() + index, std::move(cell));
  return base::Ok();
}

base::Result<void> DeleteCell(Notebook& nb, int64_t index) {
  if (index < 0 || index >= static_cast<int64_t>(nb.Cells.size())) return base::Fail(OutOfRange(index, nb.Cells.size()));
  nb.Cells.erase(nb.Cells.begin() + index);
  return base::Ok();
}

base::Result<std::string> NewCellID() { return base::RandomHex(8); }

std::string TruncateOutput(const std::string& text) {
  constexpr size_t kMaxPieces = 200;
  // Counts the text between newlines: "a\nb" has one newline and two pieces, and empty text counts
  // as one piece.
  size_t pieces = 1 + static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  // The empty piece after a final newline is no line left out.
  if (!text.empty() && text.back() == '\n') --pieces;
  if (pieces <= kMaxPieces) return text;
  size_t cut = 0;
  for (size_t seen = 0; seen < kMaxPieces; seen++) cut = text.find('\n', cut) + 1;
  // cut is just past the 200th newline; the kept text is the 200 pieces
  // without that newline.
  return text.substr(0, cut - 1) + fmt::format("\n... (truncated, {} more lines)", pieces - kMaxPieces);
}

void FormatOutput(std::string& out, const CellOutput& output) {
  const Json& f = output.Fields;
  std::string type = output.OutputType();
  if (type == "error") {
    // Stored tracebacks keep IPython's terminal colours; the reader gets the
    // text.
    out += fmt::format("  [error] {}: {}\n", StripANSI(StringField(f, "ename")), StripANSI(StringField(f, "evalue")));
    auto tb = f.find("traceback");
    if (tb != f.end() && tb->is_array()) {
      for (const auto& line : *tb) {
        // One entry may hold several lines, and only its first is indented.
        if (line.is_string()) out += "    " + StripANSI(line.get<std::string>()) + "\n";
      }
    }
    return;
  }
  if (type == "stream") {
    std::string name = StringField(f, "name");
    if (name.empty()) name = "stdout";
    out += fmt::format("  [stream/{}]: ", name);
    AppendClosed(out, TruncateOutput(output.TextString()));
    return;
  }
  // Outputs of any other type add nothing to the text.
  if (type != "display_data" && type != "execute_result") return;
  auto data = f.find("data");
  if (data == f.end() || !data->is_object()) return;
  auto plain = data->find("text/plain");
  if (plain != data->end() && (plain->is_string() || plain->is_array())) {
    out += "  [" + type + "]: ";
    AppendClosed(out, TruncateOutput(JoinStrings(*plain)));
  }
  if (type == "display_data") {
    // Other formats are named but not shown, and only for display_data; an execute_result prints
    // its plain text alone.
    for (const auto& [mime, value] : data->items()) {
      if (mime != "text/plain") out += "  [display_data has " + mime + "]\n";
    }
  }
}

std::string FormatNotebookForDisplay(const Notebook& nb, const std::string& shownPath) {
  std::string out = fmt::format("Notebook: {} ({} cells)\n\n", shownPath, nb.Cells.size());
  // The number shown is the zero-based index that the edit functions take.
  for (size_t i = 0; i < nb.Cells.size(); i++) {
    const Cell& cell = nb.Cells[i];
    if (cell.CellType == "code") {
      std::string count = cell.ExecutionCount ? fmt::format(" (execution_count={})", *cell.ExecutionCount) : "";
      out += fmt::format("Cell {} [code]{}:\n```\n", i, count);
      AppendClosedSource(out, cell.SourceString());
      out += "```\n";
      if (!cell.Outputs.empty()) {
        out += "Output:\n";
        for (const auto& o : cell.Outputs) FormatOutput(out, o);
      }
    } else {
      out += fmt::format("Cell {} [{}]:\n", i, cell.CellType);
      AppendClosedSource(out, cell.SourceString());
    }
    out += "\n";
  }
  return out;
}

base::Result<int64_t> GetCellNumber(const base::Json& args) {
  // find needs an object, so for any other value end() stands in and the check below reports the
  // number as missing.
  auto it = args.is_object() ? args.find("cell_number") : args.end();
  if (!args.is_object() || it == args.end()) return base::Fail("cell_number is required");
  const Json& v = *it;
  // Negative integers pass through unchanged; the edit functions reject them with their range
  // message.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                           : static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    // 2.9 becomes 2 and -0.5 becomes 0. A NaN fails the first comparison below and so comes out as
    // the maximum.
    double d = std::trunc(v.get<double>());
    // Out-of-range numbers address no cell; clamping keeps the conversion
    // defined and the range message honest about the sign.
    if (!(d < 9.2e18)) return std::numeric_limits<int64_t>::max();
    if (!(d > -9.2e18)) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return base::Fail("cell_number must be a number, got {}", args_internal::TypeName(v));
}

}  // namespace vorlan::tools::notebook
