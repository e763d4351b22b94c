/*
 * Offers the edit and patch operations as one tool and runs them by name. Definitions shows the
 * model either edit or apply_patch, depending on the model id, while Exec accepts each registered
 * name whatever the model. The setters change shared settings under an exclusive lock. Exec copies
 * those settings into a Workspace under a shared lock and releases it before the operation starts,
 * so a running call keeps the settings it began with.
 */
#include <algorithm>
#include <array>
#include <mutex>

#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "pathpolicy/pathpolicy.h"
#include "tools/code2/apply_patch.h"
#include "tools/code2/code2.h"
#include "tools/code2/internal.h"
#include "tools/error_text.h"
#include "tools/filesystem/beneath.h"
#include "tools/filesystem/filesystem.h"

namespace vorlan::tools::code2 {
namespace {

// run is a plain function pointer without state of its own; what an operation needs arrives in the
// Workspace and the arguments.
struct Operation {
  std::string_view name;
  Result<Json> (*run)(const Workspace& ws, const Json& args);
};

constexpr std::array<Operation, 3> kOperations{
    {{"edit", execEdit}, {"apply_patch", execApplyPatch}, {"apply_patch2", execApplyPatch}}};

// Has answers from this list, but Exec looks in kOperations. A name must be added to both, or a
// tool would be announced that can't run, or the reverse.
constexpr std::array<std::string_view, 3> kNames{"edit", "apply_patch", "apply_patch2"};

ToolDefinition EditDefinition() {
  ToolDefinition d;
  d.name = "edit";
  d.description =
      "Performs exact string replacements in a file, or creates a new file.\n\n"
      "Usage:\n"
      "- You must use your Read tool at least once in the conversation before editing. This "
      "tool will error if you attempt an edit without reading the file. Re-read an existing "
      "file immediately before editing it, so your edit is based on its latest contents.\n"
      "- oldString must match the file exactly after line-ending normalisation: indentation, "
      "blank lines, tabs versus spaces and the surrounding context all matter. Copy it from "
      "the read_file output, which carries no line-number prefixes. Include 3-5 lines of "
      "unique surrounding context where you can.\n"
      "- With replaceAll false, oldString must identify a single location. The edit fails "
      "when oldString is not found, or when it is found more than once.\n"
      "- After a stale, unmatched or ambiguous edit, re-read the file and retry with tighter "
      "exact context. Do NOT switch to empty oldString or overwrite the entire file as a "
      "workaround.\n"
      "- For broader structural changes use apply_patch, or replace a larger exact block.\n"
      "- Use replaceAll to rename something across the whole file.\n"
      "- Prefer editing existing files to creating new ones. Only use emojis if the user asks "
      "for them.\n"
      "- When oldString is empty, the file is created only if it does not already exist. "
      "Existing files cannot be overwritten via empty oldString.";
  // All four properties are listed as required, including replaceAll with its default, and
  // additional ones are ruled out.
  d.parameters = Json{
      {"type", "object"},
      {"properties",
       {{"filePath",
         {{"type", "string"},
          {"description",
           "The path to the file to modify; relative paths resolve from the current working "
           "directory"}}},
        {"oldString", {{"type", "string"}, {"description", "The text to replace"}}},
        {"newString",
         {{"type", "string"},
          {"description", "The text to replace it with (must be different from oldString)"}}},
        {"replaceAll",
         {{"type", "boolean"},
          {"default", false},
          {"description", "Replace all occurrences of oldString (default false)"}}}}},
      {"required", Json::array({"filePath", "oldString", "newString", "replaceAll"})},
      {"additionalProperties", false}};
  d.strict = true;
  return d;
}

}  // namespace

Tool::Tool(std::string root, base::FileSystemPtr fs, std::shared_ptr<filestate::Tracker> tracker)
    : root_(std::move(root)), fileState_(std::move(tracker)), fs_(std::move(fs)) {
  // Uses the member root_, because the parameter root has already been moved from.
  if (!fs_) fs_ = agentfs::NewOSWithRoot(root_);
}

std::shared_ptr<Tool> New(std::string root, base::FileSystemPtr fs,
                          std::shared_ptr<filestate::Tracker> tracker) {
  return std::make_shared<Tool>(std::move(root), std::move(fs), std::move(tracker));
}

// Calls already running keep the root they copied at their start.
void Tool::SetRoot(std::string root) {
  std::unique_lock lock(mu_);
  root_ = std::move(root);
}

void Tool::SetModel(std::string model_id) {
  std::unique_lock lock(mu_);
  modelID_ = std::move(model_id);
}

// A null file system selects the operating system's one, set up for the current root. root_ is
// read under the same lock that guards the change.
void Tool::SetFilesystem(base::FileSystemPtr fs) {
  std::unique_lock lock(mu_);
  fs_ = fs ? std::move(fs) : agentfs::NewOSWithRoot(root_);
}

void Tool::SetExternalAllowlist(std::vector<std::string> paths) {
  std::unique_lock lock(mu_);
  externalAllowlist_ = std::move(paths);
}

// Returns a copy, since a reference could be read after the lock is gone while SetRoot writes the
// string.
std::string Tool::root() const {
  std::shared_lock lock(mu_);
  return root_;
}

std::string Tool::modelID() const {
  std::shared_lock lock(mu_);
  return modelID_;
}

// Offers one tool at a time, so the model isn't given two ways to change a file. modelID() takes
// and releases the lock itself, so no lock is held here.
std::vector<ToolDefinition> Tool::Definitions() {
  if (UsePatch(modelID())) return {ApplyPatchDefinition()};
  return {EditDefinition()};
}

// Needs no lock, because the names are constant. The alias apply_patch2 counts as present although
// Definitions does not list it.
bool Tool::Has(const std::string& name) {
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

std::optional<ToolEffects> Tool::DeclaredEffects(const std::string& name) {
  // apply_patch2 is the hidden alias of apply_patch and answers as it does.
  if (!Has(name)) return std::nullopt;
  return ToolEffects::Files();
}

// Looks up the name, takes a snapshot of the settings, runs the operation and shapes its error.
// Results that report "success": false as Json are not errors at this level and pass through
// unchanged.
Result<Json> Tool::Exec(const std::string& name, Json args) {
  auto op = std::find_if(kOperations.begin(), kOperations.end(),
                         [&](const Operation& o) { return o.name == name; });
  if (op == kOperations.end()) return base::Fail("unknown tool: {}", QuoteArg(name));
  Workspace ws;
  {
    // The inner scope frees the lock before any file work, so a slow edit doesn't hold up the
    // setters. Copying the four values together keeps them from mixing old and new settings.
    std::shared_lock lock(mu_);
    ws = Workspace{root_, fs_, externalAllowlist_, fileState_};
  }
  // rootAbs and beneath are filled in just for the operating system's own file system; with any
  // other one they keep their defaults.
  if (agentfs::IsOS(ws.fs.get())) {
    // Created on first use and shared by later calls; C++ makes this initialisation safe across
    // threads.
    static const base::FileSystemPtr disk = base::NewOsFs();
    if (auto abs = agentfs::Abs(*disk, ws.root)) {
      ws.rootAbs = *abs;
      ws.beneath = filesystem::NewBeneathFs(*abs);
    }
  }
  auto out = op->run(ws, args);
  // The error first goes through PolicyErrorOf and then through CapToolError, so the cap applies
  // to the final text.
  if (!out) return base::Fail(CapToolError(pathpolicy::PolicyErrorOf(out.error())));
  return out;
}

// Decides by parts of the name: it must contain "gpt-", but neither "oss" nor "gpt-4". So "
// GPT-5.4 " qualifies after trimming and lowering, while "gpt-4o" and "gpt-oss-120b" get the edit
// tool.
bool UsePatch(std::string_view model_id) {
  std::string id = base::TrimSpace(model_id);
  // Taking each character as unsigned char keeps std::tolower defined for bytes above 127.
  std::transform(id.begin(), id.end(), id.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return !id.empty() && id.find("gpt-") != std::string::npos &&
         id.find("oss") == std::string::npos && id.find("gpt-4") == std::string::npos;
}

}  // namespace vorlan::tools::code2
