// The window's command palette (command_palette.h): the table of fixed
// entries, the list built from it and the running of a chosen one.
#include "desktop/app/command_palette.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/gostr.h"
#include "desktop/app/model_options.h"
#include "desktop/app/run_settings.h"
#include "desktop/app/terminal_page.h"
#include "desktop/app/thread_runtimes.h"
#include "desktop/app/threads.h"
#include "desktop/bridge/runner.h"

namespace vorlan::desktop::app {
namespace {

// The fixed entries; which flag a row computes is decided by its id.
struct fixedCommand {
  // The key that ties a row to its behaviour: buildDesktopCommands picks the flags by it and
  // ExecuteDesktopCommand picks the work by it, both with the id spelled out in their own code.
  // Renaming an id here means changing it in both places.
  const char* id;
  const char* group;
  const char* label;
  const char* description;
  // Copied to the entry as they stand. The model and thread rows build their own lists in
  // buildDesktopCommands.
  std::vector<std::string> keywords;
  std::vector<std::string> slash;
  // A colour in "#RRGGBB" form, set on the mode rows and empty on the others.
  const char* dot;
  // The name of an action for the caller to carry out. Empty on the rows that
  // ExecuteDesktopCommand runs itself: the modes, the efforts, tools-compact and tools-cancel.
  const char* action;
  // Copied to DisabledReason whether or not the row ends up disabled, so it has meaning only
  // together with the Disabled flag.
  const char* reason;
};

// Built on the first call and shared by reference from then on. The rows are filled by position,
// and most columns are plain strings, so two swapped values still compile. The order of the rows
// is the order in which the palette lists them.
const std::vector<fixedCommand>& fixedCommands() {
  static const std::vector<fixedCommand> table = {
      {"nav-home", "Navigation", "Go to Home", "Open the main desktop view", {"home", "dashboard", "start"}, {}, "",
       "navigate-home", ""},
      {"nav-settings", "Navigation", "Go to Settings", "Open desktop settings", {"settings", "config", "preferences"},
       {"/settings"}, "", "open-settings", ""},
      {"nav-skills", "Navigation", "Go to Skills", "Open the skills browser", {"skills", "plugins", "extensions"},
       {"/skills"}, "", "open-skills", ""},
      {"nav-orchestration", "Navigation", "Go to Workflows", "Open the workflows page: saved agents, workflows and their runs",
       {"workflows", "orchestration", "agents", "runs"}, {"/orchestration"}, "", "open-orchestration", ""},
      {"nav-new-thread", "Navigation", "New Thread", "Start a new session thread",
       {"new", "thread", "session", "task", "create", "clear"}, {"/clear"}, "", "new-thread", ""},
      {"nav-toggle-sidebar", "Navigation", "Toggle Sidebar", "Show or hide the sidebar",
       {"sidebar", "panel", "hide", "show", "collapse"}, {}, "", "toggle-sidebar", ""},
      {"mode-manual", "Mode", "Set Mode: Manual", "Switch to manual mode", {"manual", "mode", "conservative"}, {},
       "#71717A", "", ""},
      {"mode-auto", "Mode", "Set Mode: Auto", "Switch to auto mode", {"auto", "automatic", "mode"}, {}, "#10B981", "",
       ""},
      {"mode-plan", "Mode", "Set Mode: Plan", "Switch to plan mode", {"plan", "planning", "mode"}, {}, "#8B5CF6", "",
       ""},
      {"mode-swarm", "Mode", "Set Mode: Swarm", "Switch to swarm mode", {"swarm", "parallel", "agents", "mode"}, {},
       "#60A5FA", "", ""},
      // The efforts as the prompt box's picker names them.
      {"reasoning-none", "Reasoning", "Effort: none", "Set the reasoning effort to none: no extra thinking",
       {"reasoning", "effort", "none", "minimal", "off"}, {}, "", "", ""},
      {"reasoning-low", "Reasoning", "Effort: low", "Set the reasoning effort to low",
       {"reasoning", "effort", "low", "fast"}, {}, "", "", ""},
      {"reasoning-medium", "Reasoning", "Effort: medium", "Set the reasoning effort to medium",
       {"reasoning", "effort", "medium", "balanced"}, {}, "", "", ""},
      {"reasoning-high", "Reasoning", "Effort: high", "Set the reasoning effort to high",
       {"reasoning", "effort", "high", "deep"}, {}, "", "", ""},
      {"reasoning-xhigh", "Reasoning", "Effort: xhigh", "Set the reasoning effort to xhigh",
       {"reasoning", "effort", "xhigh", "extended"}, {}, "", "", ""},
      {"reasoning-max", "Reasoning", "Effort: max", "Set the reasoning effort to max",
       {"reasoning", "effort", "max", "maximum"}, {}, "", "", ""},
      {"tools-terminal", "Tools", "Toggle Terminal", "Open or close the integrated terminal",
       {"terminal", "shell", "console"}, {}, "", "toggle-terminal", ""},
      {"tools-compact", "Tools", "Compact", "Compact the current context window", {"compact", "context", "summarize"},
       {"/compact"}, "", "", "No active thread"},
      {"tools-link-project", "Tools", "Link Project", "Add another project directory to this session",
       {"link", "project", "workspace", "directory", "multi-root"}, {"/link-project"}, "", "open-link-project",
       "No active workspace"},
      {"tools-remove-project", "Tools", "Remove Project",
       "Remove the open project from the list; its folder and threads stay on disk",
       {"remove", "project", "workspace", "forget", "close"}, {}, "", "remove-project", "No active workspace"},
      {"tools-cancel", "Tools", "Cancel Current Run", "Stop the open thread's run",
       {"cancel", "stop", "abort", "interrupt"}, {}, "", "", "Nothing is running in the open thread"},
      {"tools-mcp", "Tools", "Open MCP Settings", "Open Model Context Protocol settings",
       {"mcp", "servers", "tools", "integrations", "settings"}, {}, "", "open-mcp-settings", ""},
      {"tools-orvik", "Tools", "Toggle Swarm Mode", "Switch between swarm mode (several agents at once) and manual mode",
       {"swarm", "multi-agent", "parallel", "enable", "disable"}, {}, "", "toggle-orvik", ""},
      {"tools-multiplan", "Tools", "Toggle MultiPlan", "Enable multi-perspective planning with multiple AI models",
       {"multiplan", "multi-plan", "perspectives", "plan", "multi-model"}, {"/multiplan"}, "", "toggle-multiplan", ""},
      {"tools-auto-approve-plan", "Tools", "Toggle Auto-approve Plan", "Toggle automatic plan approval for this session",
       {"auto", "approve", "plan", "automatic", "approval"}, {"/auto-approve-plan"}, "", "toggle-auto-approve-plan",
       ""},
      {"theme-light", "Appearance", "Theme: Light", "Switch to the light theme", {"theme", "light", "appearance", "bright"},
       {}, "", "set-theme-light", ""},
      {"theme-dark", "Appearance", "Theme: Dark", "Switch to the dark theme", {"theme", "dark", "appearance", "night"},
       {}, "", "set-theme-dark", ""},
      {"theme-system", "Appearance", "Theme: System", "Follow the system appearance",
       {"theme", "system", "appearance", "auto", "os"}, {}, "", "set-theme-system", ""},
      {"composer-add-file", "Composer", "Add File", "Attach files to the next prompt", {"file", "attach", "upload"}, {},
       "", "composer-add-file", ""},
      {"composer-upload-image", "Composer", "Upload Image", "Attach images to the next prompt",
       {"image", "photo", "attach", "upload"}, {}, "", "composer-upload-image", ""},
  };
  return table;
}

// substr cuts the length to what is there, so a string shorter than the prefix just compares
// unequal: "mod" against "mode-" gives false without reading past the end.
bool paletteStartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// Works from its input alone and takes no lock, so the caller has to gather the state first. The
// result holds the fixed rows in table order, then one row per usable model, then one per usable
// thread, both in the order given.
std::vector<DesktopCommandSpec> buildDesktopCommands(const desktopCommandInputs& in) {
  // Trimmed because the flags below come from exact, case-sensitive comparisons; a stray space
  // would leave the current choice unmarked.
  const std::string mode = base::TrimSpace(in.Mode);
  const std::string effort = base::TrimSpace(in.ReasoningEffort);
  const std::string model = base::TrimSpace(in.Model);
  const std::string ws_path = base::TrimSpace(in.ActiveWorkspacePath);
  std::vector<DesktopCommandSpec> out;
  for (const fixedCommand& c : fixedCommands()) {
    DesktopCommandSpec s;
    s.ID = c.id;
    s.Group = c.group;
    s.Label = c.label;
    s.Description = c.description;
    s.Keywords = c.keywords;
    s.SlashAliases = c.slash;
    s.DotColor = c.dot;
    s.ClientAction = c.action;
    s.DisabledReason = c.reason;
    const std::string_view id = c.id;
    // 5 is the length of "mode-", so "mode-plan" gives "plan" and is active when the mode is
    // "plan". An empty or unlisted mode marks no row.
    if (paletteStartsWith(id, "mode-")) s.Active = mode == id.substr(5);
    // 10 is the length of "reasoning-": "reasoning-high" is active when the effort is "high".
    if (paletteStartsWith(id, "reasoning-")) s.Active = effort == id.substr(10);
    // Both commands act on the open workspace, so a blank path turns them off.
    if (id == "tools-link-project" || id == "tools-remove-project") s.Disabled = ws_path.empty();
    if (id == "tools-compact") s.Disabled = !in.HasActiveThread;
    if (id == "tools-cancel") s.Disabled = !in.ActiveThreadRunning;
    if (id == "tools-multiplan") s.Active = in.MultiPlanActive;
    if (id == "tools-auto-approve-plan") s.Active = in.AutoApprovePlanActive;
    out.push_back(std::move(s));
  }
  for (const DesktopModelOption& m : in.Models) {
    const std::string value = base::TrimSpace(m.Value);
    // The value is the only part of the id that tells models apart and the part that is handed to
    // SetModel later, so a blank one could not be run.
    if (value.empty()) continue;
    const std::string label = base::TrimSpace(m.Label);
    const std::string provider = base::TrimSpace(m.Provider);
    DesktopCommandSpec s;
    // ExecuteDesktopCommand takes this prefix off again, so the two must change together.
    s.ID = fmt::format("model-{}", value);
    s.Group = "Model";
    s.Label = fmt::format("Model: {}", label);
    s.Description = provider;
    s.Keywords = {"model", value, label, provider};
    // Both sides are trimmed and value is not empty here, so with no model chosen no row is
    // marked.
    s.Active = value == model;
    out.push_back(std::move(s));
  }
  for (const ThreadEntry& t : in.Threads) {
    const std::string id = base::TrimSpace(t.SessionID);
    if (id.empty()) continue;
    std::string label = base::TrimSpace(t.Title);
    // Replaced before the label is used, so the fallback text also lands in the keywords below.
    if (label.empty()) label = "Untitled thread";
    DesktopCommandSpec s;
    s.ID = fmt::format("thread-{}", id);
    s.Group = "Recent Threads";
    s.Label = label;
    s.Description = base::TrimSpace(t.CWD);
    s.Keywords = {"thread", "session", "recent", "history", label};
    s.ClientAction = "open-thread";
    // The bare session id, without the "thread-" prefix that the row's own id carries.
    s.ArgumentHint = id;
    out.push_back(std::move(s));
  }
  return out;
}

// Takes state.mu itself, so it must not be called by code that already holds it; a shared_mutex
// may not be locked twice by one thread. The answer holds for the moment of the call only, as a
// run can start or end once the lock is gone.
bool CommandPalette::activeThreadRunning() {
  std::shared_lock lock(host_.state.mu);
  if (!host_.state.runtimes) return false;
  auto it = host_.state.runtimes->find(base::TrimSpace(host_.state.activeThreadID));
  // Each test guards the next: the thread must have an entry, the entry a runtime and the runtime
  // a runner before IsRunning is asked. A gap anywhere counts as not running.
  return it != host_.state.runtimes->end() && it->second && it->second->runner && it->second->runner->IsRunning();
}

// Gathers the inputs from the host's parts and leaves the building to buildDesktopCommands. A
// failed load is the only error it returns.
base::Result<std::vector<DesktopCommandSpec>> CommandPalette::ListDesktopCommands() {
  if (auto loaded = host_.state.ensureLoaded(); !loaded) return std::unexpected(loaded.error());
  // Mode, effort, model and the test for an open thread below all read this one copy.
  const AppState st = host_.appState();
  desktopCommandInputs in;
  in.Models = host_.models.GetAvailableModels();
  // A failure here is dropped on purpose of keeping the rest usable: Threads stays empty and the
  // palette comes out without its recent threads.
  if (auto threads = host_.threads.ListThreads("", 5, 0)) in.Threads = std::move(*threads);
  in.Mode = st.Mode;
  in.ReasoningEffort = st.ReasoningEffort;
  in.Model = st.Model;
  in.HasActiveThread = !base::TrimSpace(st.ActiveThreadID).empty();
  // Called before the block below because it locks state.mu too.
  in.ActiveThreadRunning = activeThreadRunning();
  {
    // The braces end the lock before the run settings are asked. If no workspace has the active
    // id, the path stays empty, and that disables the link and remove rows.
    std::shared_lock lock(host_.state.mu);
    for (const auto& w : host_.state.workspaces) {
      if (w.ID == host_.state.activeWorkspaceID) {
        in.ActiveWorkspacePath = base::TrimSpace(w.Path);
        break;
      }
    }
  }
  in.MultiPlanActive = host_.runSettings.isMultiPlanActiveForCurrentThread();
  in.AutoApprovePlanActive = host_.runSettings.isAutoApprovePlanActiveForCurrentThread();
  return buildDesktopCommands(in);
}

// Ids with a client action are answered first, then the two tools run here, then the ids made of a
// prefix and a value. A success carries either an action name for the caller or a message, with
// the other left empty. The argument matters only to "thread-".
base::Result<DesktopCommandResult> CommandPalette::ExecuteDesktopCommand(const std::string& command_id,
                                                                         const std::string& argument) {
  const std::string id = base::TrimSpace(command_id);
  const std::string arg = base::TrimSpace(argument);
  if (id.empty()) return base::Fail("command id is required");
  // Repeats the id and action columns of the fixed table. A new row with an action needs an entry
  // here as well; without it an id such as "nav-foo" would end in the unknown command error.
  static const std::map<std::string, std::string, std::less<>> kClientActions = {
      {"nav-home", "navigate-home"},
      {"nav-settings", "open-settings"},
      {"nav-skills", "open-skills"},
      {"nav-orchestration", "open-orchestration"},
      {"nav-new-thread", "new-thread"},
      {"nav-toggle-sidebar", "toggle-sidebar"},
      {"tools-terminal", "toggle-terminal"},
      {"tools-link-project", "open-link-project"},
      {"tools-remove-project", "remove-project"},
      {"tools-mcp", "open-mcp-settings"},
      {"tools-orvik", "toggle-orvik"},
      {"tools-multiplan", "toggle-multiplan"},
      {"tools-auto-approve-plan", "toggle-auto-approve-plan"},
      {"theme-light", "set-theme-light"},
      {"theme-dark", "set-theme-dark"},
      {"theme-system", "set-theme-system"},
      {"composer-add-file", "composer-add-file"},
      {"composer-upload-image", "composer-upload-image"},
  };
  // Nothing is changed on this side; the caller gets the action's name and does the work.
  if (auto it = kClientActions.find(id); it != kClientActions.end()) return DesktopCommandResult{it->second, ""};
  auto message = [](std::string text) { return DesktopCommandResult{"", std::move(text)}; };
  if (id == "tools-compact") {
    if (auto r = host_.terminal.ForceCompaction(); !r) return std::unexpected(r.error());
    return message("Context compacted");
  }
  // Nothing running is said as such, not as a cancelled run.
  if (id == "tools-cancel") {
    // The check takes and releases state.mu by itself, so the lock is not held when CancelRun is
    // called.
    if (!activeThreadRunning()) return message("Nothing was running");
    host_.runtimes.CancelRun();
    return message("Run cancelled");
  }
  // The dash keeps models out of this branch: "model-x" has an "l" where "mode-" has its dash. The
  // value is not compared with the table, so "mode-foo" hands "foo" to SetMode, and an error from
  // there is returned as it is.
  if (id.size() > 4 && paletteStartsWith(id, "mode-")) {
    const std::string value = id.substr(5);
    if (auto r = host_.runSettings.SetMode(value); !r) return std::unexpected(r.error());
    return message(fmt::format("Mode set to {}", value));
  }
  if (id.size() > 9 && paletteStartsWith(id, "reasoning-")) {
    const std::string value = id.substr(10);
    if (auto r = host_.runSettings.SetReasoningEffort(value); !r) return std::unexpected(r.error());
    return message(fmt::format("Effort set to {}", value));
  }
  if (id.size() > 5 && paletteStartsWith(id, "model-")) {
    // Everything after the first dash is kept, so "model-a-b" sets the model "a-b".
    const std::string value = id.substr(6);
    if (auto r = host_.runSettings.SetModel(value); !r) return std::unexpected(r.error());
    return message(fmt::format("Model set to {}", value));
  }
  if (id.size() > 6 && paletteStartsWith(id, "thread-")) {
    std::string value = id.substr(7);
    // The id may come in either place: "thread-" with the argument "abc" opens "abc", while
    // "thread-xyz" opens "xyz" whatever the argument says.
    if (value.empty() && !arg.empty()) value = arg;
    if (auto r = host_.threads.OpenThread(value); !r) return std::unexpected(r.error());
    return message(fmt::format("Opened thread {}", value));
  }
  return base::Fail("unknown desktop command: {}", id);
}

}  // namespace vorlan::desktop::app
