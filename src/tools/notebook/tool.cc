// The tool set: definitions, dispatch and the per-call settings.
#include <algorithm>

#include "tools/definition.h"
#include "tools/notebook/notebook.h"
#include "tools/notebook/tool_state.h"

namespace vorlan::tools::notebook {
namespace {

// Builds one property of a parameter schema; callers can add further keys, such as enum, to the
// returned object.
Json Param(std::string_view type, std::string_view description) {
  return Json{{"type", type}, {"description", description}};
}

// Every notebook tool is offered without strict argument checking.
ToolDefinition Define(std::string name, std::string description, Json parameters) {
  return DefineTool(std::move(name), std::move(description), std::move(parameters), false);
}

// Each name here must also stand in ToolNames and in the dispatch of Tool::Exec: a tool defined
// only here would be offered, yet Has would deny it and Exec would answer "unknown tool".
std::vector<ToolDefinition> BuildDefinitions() {
  std::vector<ToolDefinition> defs;
  defs.push_back(Define(
      "notebook_read",
      "Read a Jupyter notebook (.ipynb) and return all cells with their indices, types, source and outputs. "
      "Use this instead of read_file for .ipynb files to get a structured, cell-level view of the notebook.",
      ObjectSchema({{"notebook_path", Param("string", "Path to the notebook file (.ipynb)")}},
             Json::array({"notebook_path"}))));
  Json cellType = Param("string",
                        "The type of the cell. Required for insert mode; for replace, the existing type is kept "
                        "when omitted.");
  // Param sets only type and description, so the enum has to be added before the property goes
  // into the schema below.
  cellType["enum"] = Json::array({"code", "markdown", "raw"});
  Json editMode = Param("string", "The kind of edit: replace, insert or delete. Defaults to replace.");
  // The same three words that ExecNotebookEdit compares against. It still checks the mode itself,
  // since a definition that is not strict doesn't guarantee a listed value.
  editMode["enum"] = Json::array({"replace", "insert", "delete"});
  // Just the path and the cell number are required, because the need for new_source and cell_type
  // depends on edit_mode, which a plain required list can't express.
  defs.push_back(Define(
      "notebook_edit",
      "Edit a Jupyter notebook (.ipynb) at the cell level. Three modes: replace (the default) replaces the "
      "contents of an existing cell, and cell_number must point to an existing cell; insert puts a new cell at "
      "the given position and the existing cells shift down (cell_type is required for insert); delete removes "
      "the cell at the given position. The cell_number is 0-indexed. Read the notebook with notebook_read first "
      "to see the cells and their indices. A notebook_path where no file exists yet creates a new, empty notebook "
      "there (insert at cell_number 0 to give it its first cell).",
      ObjectSchema({{"notebook_path", Param("string", "Path to the notebook file (.ipynb)")},
              {"cell_number", Param("integer", "The 0-based index of the cell")},
              {"new_source", Param("string", "The new source of the cell. Required for replace and insert modes.")},
              {"cell_type", cellType},
              {"edit_mode", editMode}},
             Json::array({"notebook_path", "cell_number"}))));
  // The required list is empty: a call with no arguments is valid and leaves the server and kernel
  // to discovery.
  defs.push_back(Define(
      "jupyter_connect",
      "Connect to a running Jupyter kernel: discovers the local Jupyter server and finds the kernel of the given "
      "notebook. With notebook_path, connects to the kernel running that notebook; without it, connects to the "
      "first available kernel and lists all running sessions. With server_url and token, connects directly "
      "without discovery. The server must already be running (jupyter lab, jupyter notebook, or an editor's "
      "Jupyter extension).",
      ObjectSchema({{"notebook_path",
               Param("string", "The notebook whose kernel to connect to; when omitted, the first available kernel")},
              {"server_url", Param("string", "The Jupyter server's base URL; discovered when omitted")},
              {"token", Param("string", "The server's access token; discovered when omitted")}},
             Json::array())));
  defs.push_back(Define(
      "jupyter_execute",
      "Execute code in the connected Jupyter kernel and return stdout, stderr, execution results (their "
      "text/plain forms), display data and errors; PNG and JPEG images the code shows (plots, figures) come back "
      "as images. The kernel must be connected first via jupyter_connect. "
      "Runs arbitrary code, not limited to the notebook's cells: use it to test changes, inspect variables, run "
      "cells or compute ad hoc.",
      ObjectSchema({{"code", Param("string", "The code to execute in the kernel")},
              {"timeout", Param("integer",
                                "Time limit in seconds; past it the kernel is interrupted. Defaults to 120.")}},
             Json::array({"code"}))));
  defs.push_back(Define(
      "jupyter_restart",
      "Restart the connected Jupyter kernel, which clears all variables, imported modules and execution state. "
      "The kernel must be connected first via jupyter_connect. After the restart the WebSocket connection is "
      "re-established automatically.",
      ObjectSchema(Json::object(), Json::array())));
  return defs;
}

// Built on first use and kept for the rest of the program. C++ runs this initialisation once even
// when threads arrive together, and the list is const afterwards, so readers need no lock.
const std::vector<ToolDefinition>& TheDefinitions() {
  static const std::vector<ToolDefinition> defs = BuildDefinitions();
  return defs;
}

}  // namespace

// Has answers from this list and not from the definitions, so a name missing here counts as
// unknown even if it has a schema.
const std::vector<std::string>& ToolNames() {
  static const std::vector<std::string> names = {"notebook_read", "notebook_edit", "jupyter_connect",
                                                 "jupyter_execute", "jupyter_restart"};
  return names;
}

// No lock is taken, as no other thread can reach the state before the constructor returns.
Tool::Tool(std::string root, base::FileSystemPtr fs) : state_(std::make_shared<State>()) {
  state_->root = std::move(root);
  state_->fs = std::move(fs);
}

Tool::~Tool() = default;

std::shared_ptr<Tool> New(std::string root, base::FileSystemPtr fs) {
  return std::make_shared<Tool>(std::move(root), std::move(fs));
}

// Returns a copy, so a caller may change its list without touching the shared one.
std::vector<ToolDefinition> Tool::Definitions() { return TheDefinitions(); }

bool Tool::Has(const std::string& name) {
  const auto& names = ToolNames();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// An unknown name gives nullopt, which differs from None: None means the tool is known and
// declares no effects. notebook_read, jupyter_connect and jupyter_restart take that last path.
std::optional<ToolEffects> Tool::DeclaredEffects(const std::string& name) {
  if (!Has(name)) return std::nullopt;
  if (name == "notebook_edit") return ToolEffects::Files();
  if (name == "jupyter_execute") return ToolEffects::Commands();
  return ToolEffects::None();
}

// Runs without holding mu, because the notebook tools lock it themselves through Snapshot and one
// thread must not lock a std::mutex twice.
base::Result<Json> Tool::Exec(const std::string& name, Json args) {
  if (name == "notebook_edit") return ExecNotebookEdit(*state_, args);
  if (name == "notebook_read") return ExecNotebookRead(*state_, args);
  if (name == "jupyter_connect") return ExecJupyterConnect(*state_, CallContext(), args);
  if (name == "jupyter_execute") return ExecJupyterExecute(*state_, CallContext(), args);
  if (name == "jupyter_restart") return ExecJupyterRestart(*state_, CallContext(), args);
  return base::Fail("unknown tool: {}", name);
}

// Replaces the whole list rather than adding to it. A notebook call already past its Snapshot goes
// on with the old list.
void Tool::SetExternalAllowlist(std::vector<std::string> paths) {
  std::lock_guard lock(state_->mu);
  state_->allowlist = std::move(paths);
}

// Each setter locks on its own, so a call that starts between SetRoot and SetFilesystem gets the
// new root with the old file system. Where the two belong together, set both before starting
// calls.
void Tool::SetRoot(std::string root) {
  std::lock_guard lock(state_->mu);
  state_->root = std::move(root);
}

// A notebook call under way holds its own copy of the old pointer and finishes both its read and
// its write on that file system.
void Tool::SetFilesystem(base::FileSystemPtr fs) {
  std::lock_guard lock(state_->mu);
  state_->fs = std::move(fs);
}

// Returns a copy, since a reference could be read after the lock is gone while SetRoot changes the
// string.
std::string Tool::Root() const {
  std::lock_guard lock(state_->mu);
  return state_->root;
}

base::FileSystemPtr Tool::Filesystem() const {
  std::lock_guard lock(state_->mu);
  return state_->fs;
}

void Tool::Close() { CloseKernel(*state_); }

// The doer is not part of Snapshot, so changing it doesn't affect notebook_read or notebook_edit.
void Tool::SetHttpDoer(std::shared_ptr<HttpDoer> doer) {
  std::lock_guard lock(state_->mu);
  state_->doer = std::move(doer);
}

}  // namespace vorlan::tools::notebook
