/*
 * Answers questions about tools by exact, case-sensitive name, from tables held as function-local
 * statics. A confirmation check looks in its table first and turns to the inference mode only for
 * "mcp_" names outside it. The browser checks scan the lists of tool_folding.h, and the
 * always-loaded check uses a set derived from the ordered list, so each family has one list to
 * edit.
 */
#include "agent/toolset/tool_sets.h"

#include <algorithm>
#include <cctype>

#include "agent/toolset/tool_folding.h"
#include "base/gostr.h"

namespace vorlan::agent {

// The transparent comparator std::less<> lets contains take a string_view without building a
// std::string for each lookup.
const std::set<std::string, std::less<>>& confirmationToolNames() {
  static const std::set<std::string, std::less<>> kNames = {
      // code edits
      "code_edit", "edit", "apply_patch", "apply_patch2", "lsp_rename", "delete_file", "find_replace_in_file",
      // desktop control
      "os_run_applescript", "os_focus_app", "os_key_type", "os_key_combo", "os_key_sequence", "os_tap_keys",
      "os_press_keys", "os_release_keys", "os_mouse_move", "os_mouse_click", "os_mouse_scroll", "os_mouse_drag",
      "os_mouse_down", "os_mouse_up", "os_screenshot_desktop", "os_screenshot_app", "os_capture_window",
      "os_clipboard_copy", "os_clipboard_paste", "os_clipboard_clear",
      // commands and terminals
      "shell", "shell_read", "shell_kill", "shell_tty_input", "shell_input", "start_terminal", "read_terminal",
      "kill_terminal", "send_terminal_input", "execute_command", "bash", "run_command",
      // tmux terminals and notebook code run commands as surely as the shell
      "start_interactive_terminal", "send_interactive_terminal_keys", "send_interactive_terminal_message",
      "jupyter_execute",
  };
  return kNames;
}

bool needsConfirmationName(std::string_view name, std::string_view inferenceMode) {
  // The table comes before the mode, so "shell" needs confirmation even in "auto".
  if (confirmationToolNames().contains(name)) return true;
  if (!name.starts_with("mcp_")) return false;
  std::string mode = base::TrimSpace(inferenceMode);
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which a plain char can hold for non-ASCII bytes.
  std::transform(mode.begin(), mode.end(), mode.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Only "auto" skips the question. An empty or unknown mode, such as "swarm", still asks, so a
  // mistyped setting errs towards confirmation.
  return mode != "auto";
}

bool isBrowserToolName(std::string_view name) {
  return std::find(browserToolNames.begin(), browserToolNames.end(), name) != browserToolNames.end();
}

// The browser-view family is the safariToolNames list, kept apart from browserToolNames.
bool isBrowserViewToolName(std::string_view name) {
  return std::find(safariToolNames.begin(), safariToolNames.end(), name) != safariToolNames.end();
}

// A vector, because callers are given the table's order, which a set would lose. Nothing here
// removes a repeated name, so a new entry must not already be listed.
const std::vector<std::string>& alwaysLoadedToolNames() {
  static const std::vector<std::string> kNames = {
      // files and search
      "read_file", "edit", "delete_file", "move_file", "apply_patch", "find_replace_in_file", "grep",
      "filename_search", "directory_tree",
      // shell
      "shell", "shell_tty_input", "shell_read", "shell_kill", "wait",
      // tmux terminal
      "start_interactive_terminal", "send_interactive_terminal_keys", "read_interactive_terminal",
      "send_interactive_terminal_message", "wait_for_interactive_terminal_pattern", "kill_interactive_terminal",
      // sub-agents
      "start_subagent", "query_subagent", "read_subagent", "kill_subagent",
      // web
      "search_web", "read_url_contents",
      // memories
      "save_memory", "query_memories", "read_memory", "update_memory", "delete_memory",
      // todo list
      "create_todo_list", "update_todo_list_task", "add_to_todo_list", "delete_todo_list_item",
      // results and secrets
      "read_tool_result", "request_secrets",
      // cloud
      "vx_image_build", "vx_image_validate_runtime", "deploy_instant_site",
      // planning and questions
      "enter_plan_mode", "edit_plan", "exit_plan_mode", "cli_help", "ask_user_question",
      // agent control
      "agent_control_list_agents", "agent_control_send_message",
      // scripting
      "tool_multistep_scripting", "tool_edit_multitool_script", "tool_run_multitool_script",
      // display
      "show_widget", "show_artifact",
  };
  return kNames;
}

// The set is filled from the vector on the first call, so a name added to the list is found here
// too. Both iterators belong to one object because alwaysLoadedToolNames returns a reference to
// its static; returning a copy would break the range.
bool isAlwaysLoadedToolName(std::string_view name) {
  static const std::set<std::string, std::less<>> kSet(alwaysLoadedToolNames().begin(),
                                                       alwaysLoadedToolNames().end());
  return kSet.contains(name);
}

}  // namespace vorlan::agent
