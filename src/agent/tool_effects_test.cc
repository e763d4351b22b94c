// Which tools manual mode asks about, over every tool the engine can offer:
// the real families of a few fully equipped agents, so a tool added later
// shows up here and has to say whether it asks.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent/defaults/defaults.h"
#include "agent/agent_test_home.h"
#include "agent/agent_testing.h"
#include "agent/tool_exec_testing.h"
#include "context/context.h"
#include "tools/effects.h"

namespace vorlan::agent {
namespace {


// Every tool whose call manual mode must confirm: the ones that change
// files, run commands or type into a terminal or the desktop, and the
// fixed confirmation table's other names (terminal reads and kills, the
// desktop's screenshots and clipboard). Hidden aliases are listed too.
const std::set<std::string> kAsks = {
    // files
    "edit", "apply_patch", "apply_patch2", "find_replace_in_file", "move_file", "delete_file", "notebook_edit",
    "pdf_create", "lsp_rename", "create_image", "vx_image_build",
    // commands and terminals
    "shell", "start_terminal", "shell_input", "shell_tty_input", "send_terminal_input", "shell_read", "read_terminal",
    "shell_kill", "kill_terminal", "start_interactive_terminal", "send_interactive_terminal_keys",
    "send_interactive_terminal_message", "jupyter_execute", "vx_image_validate_runtime",
    // the desktop
    "os_run_applescript", "os_focus_app", "os_key_type", "os_key_combo", "os_key_sequence", "os_tap_keys",
    "os_press_keys", "os_release_keys", "os_mouse_move", "os_mouse_click", "os_mouse_scroll", "os_mouse_drag",
    "os_mouse_down", "os_mouse_up", "os_screenshot_desktop", "os_screenshot_app", "os_capture_window",
    "os_clipboard_copy", "os_clipboard_paste", "os_clipboard_clear", "os_ax_perform_action", "os_ax_act_on_element"};

// Names a family answers without offering them to the model.
const std::vector<std::string> kHidden = {"apply_patch2", "edit",          "shell_input",
                                          "start_terminal", "read_terminal", "kill_terminal",
                                          "send_terminal_input"};

struct Equipment {
  const char* name;
  const char* configToml;
  bool safari;
};

TEST(ManualMode, AsksForEveryToolThatChangesFilesRunsCommandsOrTypes) {
  const Equipment setUps[] = {
      {"devtools browser", "", false},
      {"browser view", "", true},
      {"browser-use runner", "[browser]\ntool_backend = \"browser_use\"\n", false},
  };
  std::set<std::string> seen;
  for (const Equipment& s : setUps) {
    SCOPED_TRACE(s.name);
    FakeHome home;
    home.ConfigToml(s.configToml);
    auto app = context::NewContext();
    app->WithHTTPClient(http::Client::NewClientWithHTTPClient("http://127.0.0.1:1", "tok", "ua", nullptr));
    if (s.safari) app->WithSafariBridge(std::make_shared<NoopSafariBridge>());
    auto agent = New(home.Workspace(), home.Load(),
                     {WithAppContext(app), WithSkipMCP(true), WithInteractiveMode(true),
                      WithEnableTmuxInteractiveTerminal(true), WithVisualizerEnabled(true), WithArtifactEnabled(true),
                      WithDuplicateTool(true), WithNativeToolSearch(true)});
    agent->Subagents().Enable("manual");
    agent->Executor().SetRequireConfirmation(true);
    agent->SetInferenceMode("manual");

    std::vector<std::string> names = kHidden;
    for (const ToolPtr& family : AgentTestPeer(agent).Tools()) {
      for (const tools::ToolDefinition& d : family->Definitions()) names.push_back(d.name);
    }
    for (const std::string& name : names) {
      seen.insert(name);
      EXPECT_EQ(X::needsConfirmation(*agent, name), kAsks.contains(name))
          << name << (kAsks.contains(name) ? " must ask in manual mode"
                                           : " asks in manual mode: if it changes something, add it to kAsks");
    }
    agent->Close();
  }
  // A row no agent offers is a tool that went away, or a misspelt row.
  for (const std::string& name : kAsks) EXPECT_TRUE(seen.contains(name)) << name;
}

// Plan mode promises to change nothing until the plan is accepted: with the
// runner's switch off (it is on only in manual mode), every tool left in the
// plan-mode set asks exactly when manual mode would, and the reading tools
// and the plan's own tools do not. Auto-accept still asks nothing, and
// leaving plan mode leaves the thread's own mode in charge again.
TEST(PlanMode, AsksForWhatManualModeAsksForAmongThePlanModeTools) {
  FakeHome home;
  auto app = context::NewContext();
  app->WithHTTPClient(http::Client::NewClientWithHTTPClient("http://127.0.0.1:1", "tok", "ua", nullptr));
  auto agent = New(home.Workspace(), home.Load(),
                   {WithAppContext(app), WithSkipMCP(true), WithInteractiveMode(true),
                    WithEnableTmuxInteractiveTerminal(true), WithNativeToolSearch(true)});
  agent->Subagents().Enable("plan");
  agent->Executor().SetRequireConfirmation(false);
  agent->SetInferenceMode("plan");
  agent->Plan().SwitchTools(true);

  std::set<std::string> offered;
  for (const ToolPtr& family : AgentTestPeer(agent).Tools()) {
    for (const tools::ToolDefinition& d : family->Definitions()) offered.insert(d.name);
  }
  for (const char* name : {"shell", "read_file", "grep", "directory_tree", "edit_plan", "exit_plan_mode"}) {
    EXPECT_TRUE(offered.contains(name)) << name << " is in the plan-mode set";
  }
  ASSERT_TRUE(X::requireConfirm(*agent));
  for (const std::string& name : offered) {
    EXPECT_EQ(X::needsConfirmation(*agent, name), kAsks.contains(name))
        << name << (kAsks.contains(name) ? " must ask in plan mode" : " asks in plan mode");
  }

  agent->Executor().SetAutoAccept(true);
  EXPECT_FALSE(X::requireConfirm(*agent)) << "auto-accept asks nothing, in plan mode as in manual";
  agent->Executor().SetAutoAccept(false);
  agent->Plan().Exit();
  EXPECT_FALSE(X::requireConfirm(*agent)) << "out of plan mode the thread's own mode decides";
  agent->Close();
}

// A family that says nothing about its tools counts as changing files, in
// manual mode as before the read-only guard.
class Undeclared final : public tools::Tool {
 public:
  std::vector<tools::ToolDefinition> Definitions() override { return {}; }
  base::Result<tools::Json> Exec(const std::string&, tools::Json) override { return tools::Json::object(); }
  bool Has(const std::string& name) override { return name == "later_tool"; }
};

TEST(ManualMode, AToolThatDeclaresNothingAsksAndAnUnknownNameDoesNot) {
  FakeHome home;
  auto declared = Fake({"quiet_reader"});
  auto agent = MakeAgent(home.Workspace(), {std::make_shared<Undeclared>(), declared});
  agent->SetInferenceMode("manual");
  EXPECT_TRUE(X::needsConfirmation(*agent, "later_tool"));
  EXPECT_FALSE(X::needsConfirmation(*agent, "quiet_reader"));
  declared->Declare(tools::ToolEffects::Terminals());
  EXPECT_TRUE(X::needsConfirmation(*agent, "quiet_reader"));
  // Nothing answers it, so nothing would run.
  EXPECT_FALSE(X::needsConfirmation(*agent, "no_such_tool"));
  EXPECT_EQ(tools::EffectsOf(nullptr, "x"), tools::ToolEffects::Files());
}

}  // namespace
}  // namespace vorlan::agent
