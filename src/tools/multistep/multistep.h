// The Lua script tools: "tool_multistep_scripting" runs a script passed
// inline, "tool_edit_multitool_script" writes a script file in the session's
// plan folder and "tool_run_multitool_script" runs such a file. A script
// calls the agent's other tools through the global table `tools`.
//
// Pieces, one file each:
//   sandbox.cc  one run: a fresh Lua 5.2 state with the safe libraries, the
//               `tools` table, the time limit and the memory budget
//   bridge.cc   Lua values <-> tool values (JSON)
//   match.cc    string.find on our copy of the Lua 5.2 matcher, which looks
//               at the deadline while it works, and the plain string.gsub
//   catalog.cc  the callable tools, built once per definitions change
//   tool.cc     the definitions, the run settings and the two run tools
//   script_file.cc the script file: resolving, validating, editing
//
// What bounds a run: the count hook looks at the run's context every 1000
// instructions; pcall and xpcall cannot swallow a time-out, a cancellation
// or running out of the memory budget; string.find checks the deadline every
// 10 000 matcher steps; every allocation of the state counts against a byte
// budget (256 MiB unless set); setmetatable refuses __gc, since Lua runs
// finalisers with the hooks off. The run's own context is cancelled before
// the state is closed.
//
// Threads: a run executes on the calling thread and owns its Lua state.
// Nested tool calls are made synchronously from it. One tool value runs one
// script at a time (a second call waits for the first, or for its own
// context to end); the settings (root, model, file system, runtime context,
// current script file) sit under one lock, and the call's context is kept
// per thread by ToolBase.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/vfs.h"
#include "context/context.h"
#include "tools/capabilities.h"
#include "tools/tool.h"
#include "tools/effects.h"

namespace vorlan::tools::multistep {

// Runs one agent tool for a script: (run's context, name, arguments).
using NestedExecutor =
    std::function<base::Result<Json>(const base::Context&, const std::string&, const Json&)>;
// The definitions a script may call.
using DefinitionsProvider = std::function<std::vector<ToolDefinition>()>;

inline constexpr int64_t kDefaultMemoryLimit = int64_t{256} << 20;

struct AvailableTool {
  std::string Name;
  Json Definition;  // the definition's JSON form, every number a double
};

struct ToolCall {
  std::string Name;
  Json Args;  // a copy of the arguments as passed
  bool Success = false;
  Json Result;  // null when none
  std::string Error;
};

struct Result {
  bool Success = false;
  Json Result;  // null when none
  std::string Error;
  std::vector<std::string> Logs;
  std::vector<ToolCall> ToolCalls;
  bool TimedOut = false;
  bool Cancelled = false;

  // {"success","result","error","logs","tool_calls","timed_out",
  // "cancelled"}: result left out when null, error when empty, the flags
  // when false; an empty list is null. The catalogue of callable tools is
  // not part of it: a script reads it with tools.list, and a copy in every
  // result would cost the model tens of kilobytes a call. tool_calls is the
  // record of nested calls for the session (the files they wrote); the
  // model's rendering leaves it out, as the logs already name every call.
  Json ToJson() const;
};

struct RunSettings {
  int64_t timeoutNanos = 5'000'000'000;  // 0 or less: no limit of its own
  int64_t maxSteps = 8;
};

// The catalogue of callable tools, rebuilt only when the definitions change.
class Catalog {
 public:
  struct Built {
    std::shared_ptr<const std::vector<AvailableTool>> tools;
  };
  // Errors: "tool %s: %w" for a definition that does not serialise.
  base::Result<Built> Get(const std::vector<ToolDefinition>& defs);

 private:
  std::mutex mu_;
  // Guarded by mu_.
  std::vector<ToolDefinition> lastDefs_;
  std::optional<Built> last_;
};

// One run, without the tool around it. Errors are set-up failures only:
// "prepare tool metadata: %w", "initialize lua state: %w", "register tools
// api: %w"; a script failure is a Result with Success false.
struct RunEnv {
  base::Context ctx;
  DefinitionsProvider listDefs;
  NestedExecutor exec;
  Catalog* catalog = nullptr;  // null: built afresh
  int64_t memoryLimit = kDefaultMemoryLimit;
};
base::Result<Result> RunScript(const RunEnv& env, std::string_view script, int64_t timeoutNanos,
                               int64_t maxSteps);

// (path, text, message) -> {success, message, file, bytes, line_count,
// content_empty}.
Json ScriptEditResult(const std::string& path, const std::string& text, const std::string& message);

class Tool final : public tools::EffectsDeclaringTool, public ToolBase,
                   public RootAwareTool,
                   public ModelAwareTool,
                   public FilesystemAwareTool,
                   public FailureReportingTool {
 public:
  Tool(DefinitionsProvider listDefs, NestedExecutor exec, base::FileSystemPtr fs, std::string root,
       context::AppContextPtr appContext, std::string modelID);

  std::vector<ToolDefinition> Definitions() override;
  bool Has(const std::string& name) override;
  std::optional<ToolEffects> DeclaredEffects(const std::string& name) override;
  base::Result<Json> Exec(const std::string& name, Json args) override;
  // A run or edit that answered "success": false.
  bool ResultFailed(const std::string& name, const Json& result) override;

  void SetRoot(std::string root) override;
  void SetModelID(std::string model) override { SetModel(std::move(model)); }
  void SetModel(std::string model);
  void SetFilesystem(base::FileSystemPtr fs) override;
  void SetAppContext(context::AppContextPtr appContext);
  // The byte budget of one run's Lua state.
  void SetMemoryLimit(int64_t bytes);

  // The plan folder scripts live in, for the current settings.
  std::string PlanFolder() const;
  std::string CurrentScriptFile() const;

 private:
  struct Settings {
    base::FileSystemPtr fs;
    std::string root;
    context::AppContextPtr appContext;
    std::string modelID;
    int64_t memoryLimit = kDefaultMemoryLimit;
  };
  Settings settings() const;
  base::Result<Result> run(std::string_view script, const RunSettings& rs);
  base::Result<Json> execInlineScript(const Json& args);
  base::Result<Json> execRunScript(const Json& args);
  base::Result<Json> execEditScript(const Json& args);
  base::Result<Json> execEditScriptReplace(const Json& args);
  base::Result<Json> execEditScriptPatch(const std::string& patchText);
  base::Result<std::string> resolveScriptFileArg(const Json& args);
  base::Result<std::string> ensureScriptFile();
  void setCurrentScriptFile(const std::string& path);

  const DefinitionsProvider listDefs_;
  const NestedExecutor exec_;
  Catalog catalog_;
  // One script run or edit at a time: a call holds runBusy_ (under runMu_)
  // for its whole length; a waiting call also wakes when its context ends.
  std::mutex runMu_;
  std::condition_variable runFree_;
  bool runBusy_ = false;  // guarded by runMu_
  mutable std::mutex mu_;
  // Guarded by mu_.
  Settings settings_;
  std::string currentScriptFile_;
};

std::shared_ptr<Tool> New(DefinitionsProvider listDefs, NestedExecutor exec, base::FileSystemPtr fs,
                          std::string root, context::AppContextPtr appContext, std::string modelID);

// ---- parts, for tests ----

// The run settings of a call's arguments; the error texts the model reads.
base::Result<RunSettings> ParseExecConfig(const Json& args);
// "" when path is a script file of folder, else the message.
std::string ValidateScriptPath(const std::string& folder, const std::string& path);

}  // namespace vorlan::tools::multistep
