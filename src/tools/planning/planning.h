// Plan mode's files and tools: the plan file manager, which makes one empty
// Markdown file per plan in the session's plan folder and names it after the
// user's task with one model call, the path check every plan edit passes,
// and the planning tool ("enter_plan_mode", "edit_plan", "exit_plan_mode")
// holding the plan-mode state the engine reads and sets.
//
// Plan files. CreatePlanFile makes the plan folder (agentfs's
// PlanDirectoryWithContext: the session folder or the home's .vorlan on
// disk, <root>/.vorlan on a virtual file system), asks the model for a
// slug (any failure gives "plan"), adds five random hex digits and creates
// the file exclusively: an existing file of that name is never emptied; a
// clash draws a new suffix, up to five times. Files outside the workspace
// root on a disk-backed workspace are reached on the disk directly: the
// plan folder is the engine's own.
//
// The planning tool's edits go only to paths the check accepts (absolute,
// inside the plan folder, cleaned lexically); reads, writes and deletes all
// take the same route as the manager's files.
//
// Threads: the manager's list of plan files and its providers sit under one
// mutex, never held while the model is asked or a file is written, so files
// may be created from the turn and the desktop bridge at once. The tool's
// state (plan mode, plan text, current plan file, rejection, settings) sits
// under one mutex, never held while an engine hook runs; each call copies
// what it needs first. Neither starts a thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/vfs.h"
#include "context/context.h"
#include "http/transport/request_option.h"
#include "responses/responses.h"
#include "tools/capabilities.h"
#include "tools/plan_mode_contracts.h"
#include "tools/tool.h"
#include "tools/effects.h"

namespace vorlan::tools::planning {

using ClientProvider = std::function<std::shared_ptr<const responses::Client>()>;
using RequestOptionsProvider = std::function<http::transport::RequestOptions()>;
using InstructionsProvider = std::function<std::string()>;
using PriorityTierProvider = std::function<bool()>;
// Fills n bytes from a cryptographic source; base::RandomFill unless a
// test gives another.
using RandomSource = std::function<base::Result<void>(unsigned char* out, size_t n)>;

// Tries at drawing a new suffix when the name is taken.
inline constexpr int kPlanFileCreateAttempts = 5;

class PlanFileManager final : public planmode::PlanFileManager {
 public:
  PlanFileManager(ClientProvider clientProvider, std::string model, context::AppContextPtr appContext,
                  base::FileSystemPtr fs, std::string root);

  void SetRequestOptionsProvider(RequestOptionsProvider provider);
  void SetInstructionsProvider(InstructionsProvider provider);
  void SetUsePriorityServiceTierProvider(PriorityTierProvider provider);
  void SetRandomSource(RandomSource source);

  std::string Model() const override { return model_; }
  std::string Root() const override { return root_; }
  const context::AppContextPtr& AppContext() const { return appContext_; }
  const base::FileSystemPtr& FS() const { return fs_; }

  // Errors: "failed to create plan directory: %w", "failed to generate
  // suffix: %w", "failed to create plan file: %w".
  base::Result<std::string> CreatePlanFile(const base::Context& ctx, const std::string& task) override;
  std::vector<std::string> PlanFiles() const override { return GetExistingPlanFiles(); }
  std::vector<std::string> GetExistingPlanFiles() const;
  void AddExistingPlanFile(std::string path);

  // What the providers answer now: no client, no options, no instructions,
  // and the priority tier, when a provider is absent.
  std::shared_ptr<const responses::Client> Client() const;
  http::transport::RequestOptions RequestOptions() const;
  std::string Instructions() const;
  bool UsePriorityServiceTier() const;

  // The slug the model gives the task. Errors: "client not initialized",
  // "failed to render prompt: %w", "LLM call failed: %w", "no JSON found in
  // response", "failed to parse JSON: %w", "empty filename in response".
  base::Result<std::string> GenerateFilename(const base::Context& ctx, const std::string& task) const;

 private:
  const ClientProvider clientProvider_;
  const std::string model_;
  const context::AppContextPtr appContext_;
  const base::FileSystemPtr fs_;
  const std::string root_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::vector<std::string> planFiles_;
  RequestOptionsProvider requestOptionsProvider_;
  InstructionsProvider instructionsProvider_;
  PriorityTierProvider usePriorityServiceTier_;
  RandomSource random_;
};

std::shared_ptr<PlanFileManager> NewPlanFileManager(ClientProvider clientProvider, std::string model,
                                                    context::AppContextPtr appContext, base::FileSystemPtr fs,
                                                    std::string root);

// The JSON text of a model answer: a json fence's content, else any fence's
// content after its first line break, else the outer braces; "" when none.
std::string ExtractJSON(std::string_view text);
// Lower-case letters, digits and single hyphens, at most 50 characters;
// "plan" when nothing is left.
std::string SanitizeFilename(std::string_view name);
// n lower-case hex digits from the source (the system's by default).
base::Result<std::string> GenerateRandomSuffix(size_t n, const RandomSource& source = nullptr);

// The plan folder for this file system, root and runtime context (null: no
// session), cleaned.
std::string PlanDirectory(const base::FileSystem* fs, std::string_view root, const context::AppContext* appContext);

// Whether path may be written as a plan file: after a lexical clean it must
// be absolute and be the plan folder or lie below it. Errors: "plan file
// path must be absolute: %s", "plan file must be in %s: %s" (the folder
// with a trailing "/", the path as given). Never touches the disk.
base::Result<void> ValidatePlanPathWithContext(const base::FileSystem* fs, std::string_view root,
                                               std::string_view path, const context::AppContext* appContext);

// ---- the planning tool ----

inline constexpr std::string_view kEnteredPlanMode =
    "Entered plan mode. You can now research the codebase and use edit_plan to build your plan. Call "
    "exit_plan_mode when you are ready to present the plan to the user for approval.";
inline constexpr std::string_view kPlanEdited =
    "If you are ready for the user to review your plan now, call exit_plan_mode for the plan to be rendered, if "
    "you need to do more research, do so, but when you are finished, remember to call exit_plan_mode";
inline constexpr std::string_view kAlreadyInPlanMode = "Already in plan mode";
inline constexpr std::string_view kUserDeclinedPlanMode = "User declined to enter plan mode";
inline constexpr std::string_view kNotInPlanModeForEdit = "Not in plan mode. Call enter_plan_mode first.";
inline constexpr std::string_view kNotInPlanMode = "Not in plan mode";
inline constexpr std::string_view kPlanNotApproved = "Plan was not approved by user";
inline constexpr std::string_view kPlanApproved =
    "Plan approved. Exiting plan mode and starting implementation. You should now create a todo list using "
    "create_todo_list based on your plan to track progress through the implementation steps.";
inline constexpr std::string_view kNoPlanContent = "No plan content. Use edit_plan to create a plan before exiting.";

class Tool final : public tools::EffectsDeclaringTool, public ToolBase,
                   public ModelAwareTool,
                   public RootAwareTool,
                   public PlanRejectionTool,
                   public PlanFileManagerAwareTool,
                   public planmode::PlanStateTool,
                   public planmode::PlanModeCallbackTool {
 public:
  Tool(base::FileSystemPtr fs, std::string root);

  // Outside plan mode only "enter_plan_mode"; in it also "edit_plan" (the
  // patch form when the model edits through patches) and "exit_plan_mode".
  std::vector<ToolDefinition> Definitions() override;
  bool Has(const std::string& name) override;
  std::optional<ToolEffects> DeclaredEffects(const std::string& name) override;
  // Runs any of the three whatever Has says; others: "unknown tool".
  base::Result<Json> Exec(const std::string& name, Json args) override;

  void SetModelID(std::string model) override;
  std::string ModelID() const;
  void SetRoot(std::string root) override;
  void SetAppContext(context::AppContextPtr appContext);
  void SetPlanFileManager(std::shared_ptr<planmode::PlanFileManager> manager) override;
  std::shared_ptr<planmode::PlanFileManager> GetFileManager() const;
  void SetPlanModeCallbacks(planmode::PlanModeCallbacks callbacks) override;

  void SetInPlanMode(bool on) override;
  bool InPlanMode() const override;
  void SetCurrentPlanFile(std::string path) override;
  std::string CurrentPlanFile() const override;
  void SetPlanContent(std::string plan);
  std::string GetPlanContent() const;
  bool PlanRejected() override;
  void SetPlanRejected(bool rejected) override;
  void ClearPlanRejected() { SetPlanRejected(false); }
  // Plan mode off, no plan text, no current file; the rejection stays.
  void Reset();

 private:
  struct Settings {
    base::FileSystemPtr fs;
    std::string root;
    context::AppContextPtr appContext;
    std::string model;
    std::shared_ptr<planmode::PlanFileManager> manager;
    planmode::PlanModeCallbacks callbacks;
  };
  Settings settings() const;
  // The manager's runtime context when it has one, else the tool's.
  static const context::AppContext* pathContext(const Settings& s);

  base::Result<Json> enterPlanMode(const Json& args);
  base::Result<Json> editPlan(const Json& args);
  base::Result<Json> exitPlanMode();
  base::Result<Json> patchEdit(const Settings& s, const std::string& patchText);
  base::Result<Json> replaceEdit(const Settings& s, const Json& args);
  Json planWritten(const Settings& s, std::string text);

  mutable std::mutex mu_;
  // Guarded by mu_.
  base::FileSystemPtr fs_;
  std::string root_;
  context::AppContextPtr appContext_;
  std::string modelID_;
  std::shared_ptr<planmode::PlanFileManager> manager_;
  planmode::PlanModeCallbacks callbacks_;
  bool inPlanMode_ = false;
  std::string planContent_;
  std::string currentPlanFile_;
  bool planRejected_ = false;
};

std::shared_ptr<Tool> New(base::FileSystemPtr fs, std::string root);

}  // namespace vorlan::tools::planning
