// The three script tools: definitions, dispatch, run settings and the two
// run tools. The script file's handling is in script_file.cc.
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "tools/code2/code2.h"
#include "tools/definition.h"
#include "tools/multistep/multistep.h"

namespace vorlan::tools::multistep {
namespace {

// These names are matched in Has and Exec and also written out inside the descriptions below, so a
// rename has to cover both.
constexpr const char* kInline = "tool_multistep_scripting";
constexpr const char* kRun = "tool_run_multitool_script";
constexpr const char* kEdit = "tool_edit_multitool_script";

// Treats null like an absent key. On true, out points into args, which must outlive it; on false,
// out keeps its former value.
bool given(const Json& args, const char* key, const Json** out) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return false;
  *out = &*it;
  return true;
}

// A number of any kind, cut toward zero; an error naming the argument
// otherwise.
base::Result<double> numberArg(const Json& v, const char* name) {
  if (!v.is_number()) return base::Fail("{} must be a number", name);
  return v.get<double>();
}

// Nanoseconds for a count of units, or "%s is out of range"; at least 1.
base::Result<int64_t> toNanos(double value, double nanosPerUnit, const char* name) {
  const double n = std::trunc(value * nanosPerUnit);
  // The limit is 2^63, one above the largest int64_t, so whatever passes fits the cast below. The
  // negated form also rejects NaN, for which every ordered comparison is false.
  if (!(n < 9223372036854775808.0)) return base::Fail("{} is out of range", name);
  // A tiny positive value such as 1e-10 seconds truncates to 0 and is raised to 1. Callers have
  // already refused zero and negative values.
  return std::max<int64_t>(1, static_cast<int64_t>(n));
}

Json textProperty(const char* description) {
  return Json{{"type", "string"}, {"description", description}};
}
Json numberProperty(const char* description) {
  return Json{{"type", "number"}, {"description", description}};
}

// Shared by the inline and run definitions; the keys must match those ParseExecConfig reads. The
// defaults quoted here are only text: the values in force are the ones RunSettings starts with.
Json runSettingProperties() {
  return Json{
      {"timeout_ms",
       numberProperty("Optional execution timeout in milliseconds. Defaults to 5000.")},
      {"timeout_seconds",
       numberProperty(
           "Optional execution timeout in seconds. Used when timeout_ms is not provided.")},
      {"max_steps",
       numberProperty(
           "Optional maximum number of nested tool calls the script may make. Defaults to 8.")}};
}

ToolDefinition inlineDefinition() {
  Json props = runSettingProperties();
  props["script"] = textProperty(
      "Lua source code to execute immediately. Prefer the edit/run file workflow for larger "
      "scripts.");
  return DefineTool(kInline,
                    "Run a short inline Lua script right away, for quick one-off scripting only. A "
                    "script that grows, or that "
                    "you will edit and rerun, belongs in a session-backed file: write it with "
                    "tool_edit_multitool_script and run "
                    "it with tool_run_multitool_script.\n\n"
                    "Inside Lua, call a tool as an entry of the global `tools` table named after "
                    "it, with an argument table: "
                    "`local r = tools.read_file({path = \"/abs/file\"})`. Inspect the callable "
                    "tools with `tools.list()` and "
                    "their schemas with `tools.schemas()`, record progress with "
                    "`tools.log(\"message\")`, and end with `return` "
                    "of a JSON-friendly Lua value (nil, booleans, numbers, strings, arrays and "
                    "string-keyed tables).",
                    ObjectSchema(std::move(props), Json::array({"script"})), false);
}

// Nothing is required, since resolveScriptFileArg falls back to the current or default script when
// `file` is left out.
ToolDefinition runDefinition() {
  Json props = runSettingProperties();
  props["file"] = textProperty(
      "Optional absolute path to the session-backed .lua file to run. Use the file path returned "
      "by "
      "tool_edit_multitool_script when available.");
  return DefineTool(
      kRun,
      "Run a session-backed Lua multitool script from a file in the current session folder. Use it "
      "together with tool_edit_multitool_script so the whole script is not resent every turn. "
      "Without `file` it runs the current session script file, creating the default one when "
      "needed. The script uses the same `tools` table as tool_multistep_scripting.",
      ObjectSchema(std::move(props), Json::array()), false);
}

// `file` is listed as required yet may be null. A model that must fill in each key can send null,
// which resolveScriptFileArg treats as absent.
ToolDefinition editReplaceDefinition() {
  Json props = {
      {"file",
       {{"type", Json::array({"string", "null"})},
        {"description",
         "Optional absolute path to the session-backed .lua script file. Use the file path "
         "returned by previous "
         "edit/run responses when available."}}},
      {"status",
       {{"type", "string"},
        {"enum", Json::array({"added", "modified"})},
        {"description", "The type of edit to make"}}},
      {"old_content",
       textProperty(
           "The minimal unique Lua content to replace. Leave empty when adding new content.")},
      {"new_content", textProperty("The replacement Lua content to write.")}};
  return DefineTool(
      kEdit,
      "Edit a session-backed Lua multitool script with minimal find-and-replace edits, so larger "
      "scripts can be "
      "refined and rerun with tool_run_multitool_script.\n\n"
      "Rules:\n"
      "- old_content is the minimum unique range that identifies the place to change; never the "
      "whole file for a "
      "small change.\n"
      "- Prefer several small edits to one large rewrite.\n"
      "- Without `file`, the current session script file is used, and the default one is created.\n"
      "- status=added adds new_content to a new or existing file; status=modified replaces "
      "old_content with "
      "new_content.",
      ObjectSchema(std::move(props), Json::array({"file", "status", "old_content", "new_content"})),
      true);
}

// Carries the same tool name as the replace form, so only one of the two may be offered at a time;
// Definitions chooses. execEditScript tells them apart by patchText.
ToolDefinition editPatchDefinition() {
  Json props = {
      {"patchText", textProperty("The full patch text that describes the Lua script changes.")}};
  return DefineTool(
      kEdit,
      "Edit session-backed Lua multitool scripts with the patch format, without resending the "
      "whole file. The "
      "file must live in the current session folder and should usually end in .lua.\n\n"
      "The patch goes between \"*** Begin Patch\" and \"*** End Patch\":\n"
      "- \"*** Add File: <path>\" creates a new script file; every following line starts with +.\n"
      "- \"*** Update File: <path>\" patches an existing script in place, with @@ context and -/+ "
      "lines.\n"
      "- Delete is not supported.",
      ObjectSchema(std::move(props), Json::array({"patchText"})), true);
}

}  // namespace

// Starts from the defaults of RunSettings and overwrites only what is given; arguments that are
// not an object yield the defaults. When timeout_ms is present, timeout_seconds is not even
// checked for type.
base::Result<RunSettings> ParseExecConfig(const Json& args) {
  RunSettings out;
  if (!args.is_object()) return out;
  const Json* v = nullptr;
  // Checked here because execInlineScript reads a non-string as empty and would report it as
  // missing.
  if (given(args, "script", &v) && !v->is_string()) return base::Fail("script must be a string");
  if (given(args, "timeout_ms", &v)) {
    auto ms = numberArg(*v, "timeout_ms");
    if (!ms) return std::unexpected(ms.error());
    // Milliseconds are cut to a whole number before the test: 0.9 becomes 0 and is refused, and
    // 1500.7 becomes 1500, that is 1,500,000,000 ns.
    const double whole = std::trunc(*ms);
    if (!(whole > 0)) return base::Fail("timeout_ms must be greater than 0");
    auto ns = toNanos(whole, 1e6, "timeout_ms");
    if (!ns) return std::unexpected(ns.error());
    out.timeoutNanos = *ns;
  } else if (given(args, "timeout_seconds", &v)) {
    auto s = numberArg(*v, "timeout_seconds");
    if (!s) return std::unexpected(s.error());
    // Seconds are tested uncut, so fractions work: 0.5 gives 500,000,000 ns.
    if (!(*s > 0)) return base::Fail("timeout_seconds must be greater than 0");
    auto ns = toNanos(*s, 1e9, "timeout_seconds");
    if (!ns) return std::unexpected(ns.error());
    out.timeoutNanos = *ns;
  }
  if (given(args, "max_steps", &v)) {
    auto n = numberArg(*v, "max_steps");
    if (!n) return std::unexpected(n.error());
    const double whole = std::trunc(*n);
    if (!(whole > 0)) return base::Fail("max_steps must be greater than 0");
    // A huge count is capped rather than refused, unlike the timeouts. The cap comes before the
    // cast because converting a double outside the int64_t range is undefined; 1e30 becomes the
    // maximum.
    out.maxSteps =
        whole >= 9.2e18 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(whole);
  }
  return out;
}

// Fills settings_ without taking mu_, as no other thread can hold the object during construction.
Tool::Tool(DefinitionsProvider listDefs, NestedExecutor exec, base::FileSystemPtr fs,
           std::string root, context::AppContextPtr appContext, std::string modelID)
    : listDefs_(std::move(listDefs)), exec_(std::move(exec)) {
  settings_.fs = std::move(fs);
  settings_.root = std::move(root);
  settings_.appContext = std::move(appContext);
  settings_.modelID = std::move(modelID);
}

std::shared_ptr<Tool> New(DefinitionsProvider listDefs, NestedExecutor exec, base::FileSystemPtr fs,
                          std::string root, context::AppContextPtr appContext,
                          std::string modelID) {
  return std::make_shared<Tool>(std::move(listDefs), std::move(exec), std::move(fs),
                                std::move(root), std::move(appContext), std::move(modelID));
}

// The setters write under mu_ and the methods work on copies from settings(), so a change shows in
// the next copy taken, not in one already in hand.
void Tool::SetRoot(std::string root) {
  std::lock_guard lock(mu_);
  settings_.root = std::move(root);
}
// Also decides which edit definition the next call to Definitions returns.
void Tool::SetModel(std::string model) {
  std::lock_guard lock(mu_);
  settings_.modelID = std::move(model);
}
void Tool::SetFilesystem(base::FileSystemPtr fs) {
  std::lock_guard lock(mu_);
  settings_.fs = std::move(fs);
}
void Tool::SetAppContext(context::AppContextPtr appContext) {
  std::lock_guard lock(mu_);
  settings_.appContext = std::move(appContext);
}
// Read by run() as a script starts, so a new limit applies from the next run.
void Tool::SetMemoryLimit(int64_t bytes) {
  std::lock_guard lock(mu_);
  settings_.memoryLimit = bytes;
}
// Callers dereference fs without a check and rely on the fallback below. It goes into the copy
// only, so settings_.fs stays null and a later SetRoot gets a file system for the new root.
Tool::Settings Tool::settings() const {
  Settings out;
  {
    std::lock_guard lock(mu_);
    out = settings_;
  }
  // Without a workspace file system the real disk bound to the root serves.
  if (!out.fs) out.fs = agentfs::NewOSWithRoot(out.root);
  return out;
}

// The edit tool's schema follows the model ID at the time of the call, so the list has to be
// fetched again after SetModel.
std::vector<ToolDefinition> Tool::Definitions() {
  const bool patch = code2::UsePatch(settings().modelID);
  return {inlineDefinition(), runDefinition(),
          patch ? editPatchDefinition() : editReplaceDefinition()};
}

bool Tool::Has(const std::string& name) { return name == kInline || name == kRun || name == kEdit; }

// An unknown name gives nullopt, which differs from a known tool that declares no effects.
std::optional<ToolEffects> Tool::DeclaredEffects(const std::string& name) {
  if (!Has(name)) return std::nullopt;
  return ToolEffects::None();
}

// Covers refused edits as well as scripts that ran and failed, since both carry a boolean success.
// A result without that key, or with another type there, does not count as failed.
bool Tool::ResultFailed(const std::string& name, const Json& result) {
  if (!Has(name) || !result.is_object()) return false;
  auto it = result.find("success");
  return it != result.end() && it->is_boolean() && !it->get<bool>();
}

// Checks the name and the callbacks, waits for its turn, then dispatches. The turn is held until
// the chosen tool has returned, edits included, so an edit cannot change the file under a running
// script of the same Tool.
base::Result<Json> Tool::Exec(const std::string& name, Json args) {
  if (!Has(name)) return base::Fail("unknown tool: {}", name);
  if (!listDefs_ || !exec_) return base::Fail("{} is not configured", kInline);
  if (!args.is_object()) args = Json::object();

  // One call at a time; a waiting call still ends with its own context.
  const base::Context ctx = CallContext();
  {
    // Locking and unlocking runMu_ before the notify closes a gap: without it, the context could
    // end after a waiter tested the condition but before it slept, and the wake-up would be lost.
    // As wake is declared before lock, the mutex is released before wake is destroyed.
    auto wake = ctx.AfterDone([this] {
      { std::lock_guard lock(runMu_); }
      runFree_.notify_all();
    });
    std::unique_lock lock(runMu_);
    runFree_.wait(lock, [&] { return !runBusy_ || ctx.IsDone(); });
    // Still busy after the wait means the context ended, so Err has a value to return. If the slot
    // is free, the call goes ahead even when its context has ended too.
    if (runBusy_) return base::Fail(*ctx.Err());
    runBusy_ = true;
  }
  // Gives the slot back on every return path. It is built only after runBusy_ was set by this
  // call; a waiter that gave up must not clear the flag of the call still running. All waiters are
  // woken, one takes the slot and the others find it busy and sleep again.
  struct Release {
    Tool& t;
    ~Release() {
      {
        std::lock_guard lock(t.runMu_);
        t.runBusy_ = false;
      }
      t.runFree_.notify_all();
    }
  } release{*this};
  if (name == kInline) return execInlineScript(args);
  if (name == kRun) return execRunScript(args);
  return execEditScript(args);
}

// Each run gets a new environment, but catalog_ belongs to the Tool and is passed by pointer to
// successive runs. The turn taken in Exec keeps two of them from using it at once.
base::Result<Result> Tool::run(std::string_view script, const RunSettings& rs) {
  RunEnv env;
  env.ctx = CallContext();
  env.listDefs = listDefs_;
  env.exec = exec_;
  env.catalog = &catalog_;
  env.memoryLimit = settings().memoryLimit;
  return RunScript(env, script, rs.timeoutNanos, rs.maxSteps);
}

// The settings are checked before the script, so a bad timeout is reported even when the script is
// missing too. A script that fails still comes back as JSON; only an error from run itself becomes
// an error here.
base::Result<Json> Tool::execInlineScript(const Json& args) {
  auto rs = ParseExecConfig(args);
  if (!rs) return std::unexpected(rs.error());
  auto it = args.find("script");
  const std::string script =
      it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
  if (script.empty()) return base::Fail("script is required");
  auto result = run(script, *rs);
  if (!result) return std::unexpected(result.error());
  return result->ToJson();
}

// Called without `file` in a new session, this creates the empty default script through
// resolveScriptFileArg and then runs it. The file is read before the run settings are parsed, so a
// read error is reported first.
base::Result<Json> Tool::execRunScript(const Json& args) {
  auto path = resolveScriptFileArg(args);
  if (!path) return std::unexpected(path.error());
  const Settings s = settings();
  auto text = agentfs::ReadFileAuto(*s.fs, s.root, *path, agentfs::Outside::kAllow);
  // Reached when `file` names a script that does not exist, or the remembered one has gone: only
  // the default script is created on demand.
  if (!text) return base::Fail(base::Error("failed to read multitool script", text.error()));
  auto rs = ParseExecConfig(args);
  if (!rs) return std::unexpected(rs.error());
  auto result = run(*text, *rs);
  if (!result) return std::unexpected(result.error());
  // Logs and tool calls are taken in the form ToJson gives them, matching the inline tool; the
  // plain fields are copied directly next to the file path.
  Json full = result->ToJson();
  Json out = Json::object();
  out["file"] = *path;
  out["success"] = result->Success;
  out["result"] = result->Result;
  out["error"] = result->Error;
  out["logs"] = full["logs"];
  out["tool_calls"] = full["tool_calls"];
  out["timed_out"] = result->TimedOut;
  out["cancelled"] = result->Cancelled;
  return out;
}

}  // namespace vorlan::tools::multistep
