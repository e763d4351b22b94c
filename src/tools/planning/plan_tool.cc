/*
 * Lets a model work in plan mode through three tools that enter it, edit the plan and leave it.
 * Entering turns the mode on, clears the cached plan text and settles on a plan file; an edit
 * checks the path, writes the file and caches the result; leaving offers the cached text for
 * approval and turns the mode off. Leaving is refused while that text is empty, so an edit or
 * SetPlanContent has to come first. State sits behind one mutex, and handlers work on a copied
 * snapshot so that callbacks and file access run without the lock.
 */
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "tools/args.h"
#include "tools/code2/code2.h"
#include "tools/code2/patch.h"
#include "tools/code2/replace_flexible.h"
#include "tools/planning/plan_route.h"
#include "tools/planning/planning.h"

namespace vorlan::tools::planning {
namespace {

constexpr const char* kEnterPlanMode = "enter_plan_mode";
constexpr const char* kEditPlan = "edit_plan";
constexpr const char* kExitPlanMode = "exit_plan_mode";

// With success false this is still an ordinary result that the model can read and act on.
// base::Fail is kept for unreadable arguments, failing callbacks and unknown tools.
Json planMessage(bool success, std::string_view message) {
  return Json{{"success", success}, {"message", std::string(message)}};
}

// Every property is also listed as required and no others are allowed, so a value that does not
// apply is passed as an empty string, not left out.
ToolDefinition strictDefinition(std::string name, std::string description, Json properties) {
  ToolDefinition def;
  def.name = std::move(name);
  def.description = std::move(description);
  Json required = Json::array();
  // The keys are collected before properties is moved into the schema below; afterwards there
  // would be nothing to walk.
  for (auto it = properties.begin(); it != properties.end(); ++it) required.push_back(it.key());
  def.parameters = Json{{"type", "object"},
                        {"properties", std::move(properties)},
                        {"required", std::move(required)},
                        {"additionalProperties", false}};
  def.strict = true;
  return def;
}

ToolDefinition enterDefinition() {
  return strictDefinition(
      kEnterPlanMode,
      "Enter plan mode when a large task would benefit from researching the codebase and forming a plan before "
      "changing anything. In plan mode you research the code and write the plan with edit_plan. Set "
      "ask_for_confirmation to true when you enter plan mode on your own initiative, and to false when the user "
      "asked you to plan.",
      Json{{"ask_for_confirmation",
            Json{{"type", "boolean"},
                 {"description",
                  "If true, ask the user to confirm before entering plan mode. Set to false if the user has "
                  "explicitly asked you to plan."}}}});
}

// This form and the patch form share the name edit_plan, and Definitions offers one of them at a
// time, depending on the model.
ToolDefinition replaceEditDefinition() {
  return strictDefinition(
      kEditPlan,
      "Edit the plan file by find and replace. old_content must be the smallest unique range of the plan to "
      "replace, never the entire plan: only the section being changed. Prefer several small edits to one large "
      "one. Leave old_content empty to add content. file must be the absolute path of a plan file in the plan "
      "folder: the plan_file returned when you entered plan mode.",
      Json{{"file", Json{{"type", "string"},
                         {"description",
                          "Absolute path of the plan file (the plan_file returned by enter_plan_mode)."}}},
           {"status", Json{{"type", "string"},
                           {"enum", Json::array({"added", "modified"})},
                           {"description", "Indicates the type of edit to make"}}},
           {"old_content", Json{{"type", "string"},
                                {"description",
                                 "The minimal unique range of the plan to replace; never the whole plan, only the "
                                 "section being changed. Empty when adding content."}}},
           {"new_content", Json{{"type", "string"}, {"description", "The new content that replaces old_content."}}}});
}

ToolDefinition patchEditDefinition() {
  return strictDefinition(
      kEditPlan,
      "Edit plan files with a patch between \"*** Begin Patch\" and \"*** End Patch\". \"*** Add File: <path>\" "
      "creates a plan file (every following line starts with +); \"*** Update File: <path>\" patches one in "
      "place. Example:\n"
      "*** Begin Patch\n"
      "*** Update File: /abs/path/to/plan.md\n"
      "@@ ## Steps\n"
      "-1. Add the flag\n"
      "+1. Add the flag and its help text\n"
      "*** End Patch\n"
      "Every section needs a header naming its action, new lines start with +, and the path must be the "
      "absolute path of a plan file in the plan folder: the plan_file returned when you entered plan mode.",
      Json{{"patchText", Json{{"type", "string"},
                              {"description", "The full patch text that describes all changes to the plan file."}}}});
}

// Json::object() rather than a default Json, which is null: the schema then has an empty
// properties object and an empty required list.
ToolDefinition exitDefinition() {
  return strictDefinition(
      kExitPlanMode,
      "Leave plan mode for implementation and show the current plan to the user for review. Call it once you "
      "and the user are satisfied with the plan, before any implementation edits. First ask the user whether "
      "they are happy for you to implement the plan, and call this tool if they say yes.",
      Json::object());
}

// An optional text argument: absent or not text reads as empty.
std::string optionalText(const Json& args, std::string_view name) {
  auto text = GetStringArg(args, name, false);
  return text ? *text : std::string();
}

// No run of three line breaks is left: at most one blank line anywhere.
std::string collapseBlankLines(std::string text) {
  // One pass can leave a run of three behind, hence the outer loop. Five breaks become four (three
  // turn into two, two are copied), then three, then two. Each pass shortens the text, so the loop
  // ends.
  while (text.find("\n\n\n") != std::string::npos) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
      if (text.compare(i, 3, "\n\n\n") == 0) {
        out += "\n\n";
        i += 3;
      } else {
        out.push_back(text[i++]);
      }
    }
    text = std::move(out);
  }
  return text;
}

// Writes a plan file, making its folder first: the plan folder is the
// engine's own and may not exist yet (plan mode switched on before any plan
// file was made).
base::Result<void> writePlanFile(base::FileSystem& fs, const std::string& root, const std::string& path,
                                 const std::string& text) {
  // Outside::kAllow is passed to both steps because the plan folder may lie outside the workspace
  // root.
  if (auto made = agentfs::MkdirAllAuto(fs, root, base::PathDir(path), 0755, agentfs::Outside::kAllow); !made) {
    return made;
  }
  return agentfs::WriteFileAuto(fs, root, path, text, 0644, agentfs::Outside::kAllow);
}

}  // namespace

Tool::Tool(base::FileSystemPtr fs, std::string root) : root_(std::move(root)) {
  // Uses root_, not root: the parameter has already been moved from in the initialiser list.
  fs_ = fs ? std::move(fs) : agentfs::NewOSWithRoot(root_);
}

std::shared_ptr<Tool> New(base::FileSystemPtr fs, std::string root) {
  return std::make_shared<Tool>(std::move(fs), std::move(root));
}

// ---- the tool contract ----

std::vector<ToolDefinition> Tool::Definitions() {
  bool on = false;
  std::string model;
  {
    // Mode and model are read under one lock so they belong together; the definitions are then
    // built without it.
    std::lock_guard lock(mu_);
    on = inPlanMode_;
    model = modelID_;
  }
  // Entering is offered even while plan mode is on, when enterPlanMode merely answers that it
  // already is.
  std::vector<ToolDefinition> out{enterDefinition()};
  if (on) {
    out.push_back(code2::UsePatch(model) ? patchEditDefinition() : replaceEditDefinition());
    out.push_back(exitDefinition());
  }
  return out;
}

// Must agree with Definitions: the edit and exit tools exist only while plan mode is on.
bool Tool::Has(const std::string& name) {
  if (name == kEnterPlanMode) return true;
  if (name != kEditPlan && name != kExitPlanMode) return false;
  return InPlanMode();
}

std::optional<ToolEffects> Tool::DeclaredEffects(const std::string& name) {
  // The plan file is the agent's own record, not the user's work; edit_plan
  // is declared whether or not plan mode is on at the moment.
  if (name != kEnterPlanMode && name != kEditPlan && name != kExitPlanMode) return std::nullopt;
  return ToolEffects::None();
}

// The mode is not checked here. Each handler does that itself, so a call that arrives in the wrong
// mode gets an explanatory message instead of an unknown-tool error.
base::Result<Json> Tool::Exec(const std::string& name, Json args) {
  if (name == kEnterPlanMode) return enterPlanMode(args);
  if (name == kEditPlan) return editPlan(args);
  if (name == kExitPlanMode) return exitPlanMode();
  return base::Fail(base::Error("unknown tool: " + name));
}

// ---- state ----

void Tool::SetModelID(std::string model) {
  std::lock_guard lock(mu_);
  modelID_ = std::move(model);
}
std::string Tool::ModelID() const {
  std::lock_guard lock(mu_);
  return modelID_;
}
void Tool::SetRoot(std::string root) {
  std::lock_guard lock(mu_);
  root_ = std::move(root);
}
void Tool::SetAppContext(context::AppContextPtr appContext) {
  std::lock_guard lock(mu_);
  appContext_ = std::move(appContext);
}
void Tool::SetPlanFileManager(std::shared_ptr<planmode::PlanFileManager> manager) {
  std::lock_guard lock(mu_);
  manager_ = std::move(manager);
}
std::shared_ptr<planmode::PlanFileManager> Tool::GetFileManager() const {
  std::lock_guard lock(mu_);
  return manager_;
}
void Tool::SetPlanModeCallbacks(planmode::PlanModeCallbacks callbacks) {
  std::lock_guard lock(mu_);
  callbacks_ = std::move(callbacks);
}
// Changes the flag alone. The cached text and the current file stay, unlike entering through the
// tool, which clears the text.
void Tool::SetInPlanMode(bool on) {
  std::lock_guard lock(mu_);
  inPlanMode_ = on;
}
bool Tool::InPlanMode() const {
  std::lock_guard lock(mu_);
  return inPlanMode_;
}
// A path set before entering is kept, since enterPlanMode asks for a new file only when this is
// empty.
void Tool::SetCurrentPlanFile(std::string path) {
  std::lock_guard lock(mu_);
  currentPlanFile_ = std::move(path);
}
std::string Tool::CurrentPlanFile() const {
  std::lock_guard lock(mu_);
  return currentPlanFile_;
}
void Tool::SetPlanContent(std::string plan) {
  std::lock_guard lock(mu_);
  planContent_ = std::move(plan);
}
std::string Tool::GetPlanContent() const {
  std::lock_guard lock(mu_);
  return planContent_;
}
bool Tool::PlanRejected() {
  std::lock_guard lock(mu_);
  return planRejected_;
}
void Tool::SetPlanRejected(bool rejected) {
  std::lock_guard lock(mu_);
  planRejected_ = rejected;
}
// Drops the plan text, its file and the mode. The model, root, manager and callbacks are
// configuration and stay, and so does the rejection flag.
void Tool::Reset() {
  std::lock_guard lock(mu_);
  planContent_.clear();
  currentPlanFile_.clear();
  inPlanMode_ = false;
}

// One lock covers all the fields, so a handler never sees half of a change, and later setter calls
// do not affect the call in progress.
Tool::Settings Tool::settings() const {
  std::lock_guard lock(mu_);
  return Settings{fs_, root_, appContext_, modelID_, manager_, callbacks_};
}

// The manager's own context wins, so that paths are checked against the session in which the
// manager makes its files. The result is a borrowed pointer and may be null; s must outlive its
// use.
const context::AppContext* Tool::pathContext(const Settings& s) {
  if (auto* m = dynamic_cast<const PlanFileManager*>(s.manager.get()); m && m->AppContext()) {
    return m->AppContext().get();
  }
  return s.appContext.get();
}

// ---- enter_plan_mode ----

base::Result<Json> Tool::enterPlanMode(const Json& args) {
  if (InPlanMode()) return planMessage(false, kAlreadyInPlanMode);
  auto ask_arg = GetBoolArg(args, "ask_for_confirmation", true);
  if (!ask_arg) return base::Fail(ask_arg.error());
  const bool ask = *ask_arg;
  const Settings s = settings();
  // Without this callback the mode is entered directly. A callback error fails the call and a
  // refusal gives a message, and both leave the state untouched.
  if (s.callbacks.OnEnterRequested) {
    auto entered = s.callbacks.OnEnterRequested(CallContext(), ask);
    if (!entered) return base::Fail(entered.error());
    if (!*entered) return planMessage(false, kUserDeclinedPlanMode);
  }
  {
    // The flag and the old text change under one lock, so no reader sees the mode on with the
    // previous plan still cached.
    std::lock_guard lock(mu_);
    inPlanMode_ = true;
    planContent_.clear();
  }
  // Entering again keeps working on the current file; a new one is requested only when there is
  // none.
  if (CurrentPlanFile().empty() && s.callbacks.OnPlanFileRequested) {
    auto path = s.callbacks.OnPlanFileRequested();
    if (!path) return base::Fail(path.error());
    if (!path->empty()) SetCurrentPlanFile(*path);
  }
  const std::string current = CurrentPlanFile();
  Json out = planMessage(true, kEnteredPlanMode);
  if (!current.empty()) out["plan_file"] = current;
  if (s.manager) {
    Json previous = Json::array();
    // With files a.md and b.md and b.md current, only a.md is listed. If nothing remains, the key
    // is left out altogether.
    for (const std::string& p : s.manager->PlanFiles()) {
      if (p != current) previous.push_back(p);
    }
    if (!previous.empty()) out["previous_plan_files"] = std::move(previous);
  }
  return out;
}

// ---- edit_plan ----

base::Result<Json> Tool::editPlan(const Json& args) {
  if (!InPlanMode()) return planMessage(false, kNotInPlanModeForEdit);
  const Settings s = settings();
  // The form is chosen by the arguments rather than the model, so a call made just before a model
  // switch is still understood.
  const std::string patchText = optionalText(args, "patchText");
  if (!patchText.empty()) return patchEdit(s, patchText);
  return replaceEdit(s, args);
}

// Called after the file work is done. The cached text is what exitPlanMode later shows, and text
// is moved only in the last use, after the cache and the callback have had it.
Json Tool::planWritten(const Settings& s, std::string text) {
  SetPlanContent(text);
  if (s.callbacks.OnPlanUpdated) s.callbacks.OnPlanUpdated(text);
  return Json{{"success", true}, {"message", std::string(kPlanEdited)}, {"plan_content", std::move(text)}};
}

base::Result<Json> Tool::patchEdit(const Settings& s, const std::string& patchText) {
  auto hunks = code2::ParsePatch(patchText);
  if (!hunks) return planMessage(false, "Failed to parse patch: " + hunks.error().Message());
  if (hunks->empty()) return planMessage(false, "Empty patch: no hunks found");
  const context::AppContext* app = pathContext(s);
  // Holds the outcome of the latest hunk, so a patch that touches two files caches the second
  // one's text as the plan.
  std::string text;
  for (const code2::PatchHunk& hunk : *hunks) {
    if (auto ok = ValidatePlanPathWithContext(s.fs.get(), s.root, hunk.Path, app); !ok) {
      return planMessage(false, "Invalid plan file path: " + ok.error().Message());
    }
    // Cleaned only after the check has passed, so /p//x.md is read and written as /p/x.md.
    const std::string path = base::PathClean(hunk.Path);
    if (hunk.Type == "add") {
      text = hunk.Contents;
      if (!text.ends_with("\n")) text += "\n";
      // Adding to a plan file that has text appends to it. The plan file
      // is made empty, so an empty one takes the lines as they are.
      if (auto existing = agentfs::ReadFileAuto(*s.fs, s.root, path, agentfs::Outside::kAllow);
          existing && !existing->empty()) {
        // An existing "A\n" and an added "B\n" give "A\n\nB\n", with a blank line between.
        // Existing text without a final line break gives "A\nB\n".
        text = *existing + "\n" + text;
      }
      if (auto w = writePlanFile(*s.fs, s.root, path, text); !w) {
        return planMessage(false, "Failed to write plan file: " + w.error().Message());
      }
    } else if (hunk.Type == "delete") {
      if (auto r = RemovePlanFile(*s.fs, s.root, path); !r) {
        return planMessage(false, "Failed to delete plan file: " + r.error().Message());
      }
      // When the deletion is the last hunk the cached plan is empty, and leaving plan mode is
      // refused until there is text again.
      text.clear();
    } else {
      auto existing = agentfs::ReadFileAuto(*s.fs, s.root, path, agentfs::Outside::kAllow);
      if (!existing) return planMessage(false, "Failed to read plan file: " + existing.error().Message());
      // The chunks are applied in memory first; if one does not fit, the file keeps its old text.
      auto changed = code2::DeriveNewContentsFromString(*existing, hunk.Chunks);
      if (!changed) return planMessage(false, "Failed to apply patch: " + changed.error().Message());
      text = std::move(*changed);
      if (auto w = writePlanFile(*s.fs, s.root, path, text); !w) {
        return planMessage(false, "Failed to write plan file: " + w.error().Message());
      }
    }
  }
  return planWritten(s, std::move(text));
}

base::Result<Json> Tool::replaceEdit(const Settings& s, const Json& args) {
  auto file = GetStringArg(args, "file", true);
  if (!file) return base::Fail(file.error());
  auto status = GetStringArg(args, "status", true);
  if (!status) return base::Fail(status.error());
  const std::string oldContent = optionalText(args, "old_content");
  const std::string newContent = optionalText(args, "new_content");

  if (auto ok = ValidatePlanPathWithContext(s.fs.get(), s.root, *file, pathContext(s)); !ok) {
    return planMessage(false, "Invalid plan file path: " + ok.error().Message());
  }
  const std::string path = base::PathClean(*file);
  std::string existing;
  // A missing file reads as empty, so "added" can start a plan. Other read errors must stop here,
  // or the write below could replace a plan that was merely unreadable with the new text alone.
  if (auto read = agentfs::ReadFileAuto(*s.fs, s.root, path, agentfs::Outside::kAllow)) {
    existing = std::move(*read);
  } else if (!base::Is(read.error(), base::kNotExist)) {
    return planMessage(false, "Failed to read plan file: " + read.error().Message());
  }

  std::string text;
  if (*status == "added") {
    text = existing.empty() ? newContent : existing + "\n" + newContent;
  } else if (*status == "modified" || *status == "removed") {
    const bool removing = *status == "removed";
    // An empty search text would match at position 0 and put the replacement at the top of the
    // plan.
    if (oldContent.empty()) {
      return planMessage(false, removing ? "old_content is required for removal"
                                         : "old_content is required for modification");
    }
    const std::string replacement = removing ? std::string() : newContent;
    if (auto replaced = code2::ReplaceFlexible(existing, oldContent, replacement, false)) {
      text = std::move(*replaced);
    } else {
      // When the flexible match gives up, an exact search gets a second chance; it changes the
      // first occurrence and leaves later ones.
      const size_t at = existing.find(oldContent);
      if (at == std::string::npos) return planMessage(false, "old_content not found in plan");
      text = existing;
      text.replace(at, oldContent.size(), replacement);
    }
  } else {
    return planMessage(false, "Invalid status. Must be 'added', 'modified', or 'removed'.");
  }
  // Removing B from "A\n\nB\n\nC" leaves four breaks in a row, which become two. This covers the
  // whole plan, not just the edited part.
  text = collapseBlankLines(std::move(text));
  if (auto w = writePlanFile(*s.fs, s.root, path, text); !w) {
    return planMessage(false, "Failed to write plan file: " + w.error().Message());
  }
  return planWritten(s, std::move(text));
}

// ---- exit_plan_mode ----

base::Result<Json> Tool::exitPlanMode() {
  std::string plan;
  {
    std::lock_guard lock(mu_);
    // Cleared before any check, so the flag describes the latest attempt to leave and not an older
    // refusal.
    planRejected_ = false;
    // Reads the field directly because the lock is already held, and InPlanMode() would take it
    // again.
    if (!inPlanMode_) return planMessage(false, kNotInPlanMode);
    plan = planContent_;
  }
  if (plan.empty()) return planMessage(false, kNoPlanContent);
  const Settings s = settings();
  if (s.callbacks.OnExitRequested) {
    // The user sees a copy of the plan, and no lock is held while the answer is awaited.
    auto answer = s.callbacks.OnExitRequested(CallContext(), plan);
    if (!answer) return base::Fail(answer.error());
    if (!answer->accepted) {
      // Only a refusal without a reason sets the flag; feedback of mere spaces counts as none. In
      // both cases plan mode stays on so the plan can be revised.
      if (base::TrimSpace(answer->feedback).empty()) SetPlanRejected(true);
      Json out = planMessage(false, kPlanNotApproved);
      out["feedback"] = answer->feedback;
      return out;
    }
  }
  // The plan text and its path are kept, so the approved plan can still be read during
  // implementation.
  SetInPlanMode(false);
  return planMessage(true, kPlanApproved);
}

}  // namespace vorlan::tools::planning
