/*
 * Holds fixed lists of tool names, one vector per group, as plain data with no logic and no link
 * between the groups. A const at namespace scope has internal linkage unless an extern declaration
 * of it is seen first, so the include above the definitions matters to any other file that links
 * against them. The strings are built during dynamic initialization, so a static initializer in
 * another translation unit must not read them: it may run first.
 */
#include "tools/testing/families.h"

namespace vorlan::tools::testing {

const std::vector<std::string> kDuplicateToolNames = {"duplicate_code_start_scan", "duplicate_code_scan_status",
                                                      "duplicate_code_scan_result"};
const std::vector<std::string> kInteractiveTerminalToolNames = {
    "start_interactive_terminal",       "send_interactive_terminal_keys",      "read_interactive_terminal",
    "send_interactive_terminal_message", "wait_for_interactive_terminal_pattern", "kill_interactive_terminal"};
// query_memories is the one entry that does not contain the text "memory", so a substring test
// would not reproduce this group.
const std::vector<std::string> kMemoryToolNames = {"save_memory", "update_memory", "delete_memory", "query_memories",
                                                   "read_memory"};
const std::vector<std::string> kWebToolNames = {"read_url_contents", "search_web"};
// Every entry begins with os_, the longer os_ax_ names included.
const std::vector<std::string> kComputerUseToolNames = {
    "os_run_applescript",
    "os_focus_app",
    "os_get_frontmost_app",
    "os_list_apps",
    "os_window_list",
    "os_key_type",
    "os_key_combo",
    "os_key_sequence",
    "os_mouse_move",
    "os_mouse_click",
    "os_mouse_scroll",
    "os_screenshot_desktop",
    "os_screenshot_app",
    "os_get_display_bounds",
    "os_wait_for_app",
    "os_wait_for_window",
    "os_capture_window",
    "os_color_at",
    "os_get_coordinate_space",
    "os_switch_to_screen_space",
    "os_switch_to_active_window_space",
    "os_switch_to_window_space",
    "os_translate_image_point",
    "os_mouse_drag",
    "os_mouse_down",
    "os_mouse_up",
    "os_get_mouse_position",
    "os_tap_keys",
    "os_press_keys",
    "os_release_keys",
    "os_move_window",
    "os_resize_window",
    "os_minimize_window",
    "os_restore_window",
    "os_clipboard_copy",
    "os_clipboard_paste",
    "os_clipboard_clear",
    "os_ax_get_permission_readiness",
    "os_ax_search_elements",
    "os_ax_focused_window",
    "os_ax_focused_element",
    "os_ax_element_at_point",
    "os_ax_perform_action",
    "os_ax_window_snapshot",
    "os_ax_act_on_element",
};
// These entries share no prefix, and some, such as scroll_up or key_press, do not mention a
// browser, so the group cannot be told from the spelling of a name.
const std::vector<std::string> kBrowserToolNames = {
    "new_browser_tab",       "go_to_url",         "click_element",    "key_press",
    "fill_form_field",       "select_dropdown_option", "set_checked", "hover_element",
    "screenshot_browser",    "evaluate_javascript", "wait_for_selector", "get_page_text",
    "get_element_text",      "assert_text",       "set_local_storage", "get_cookies",
    "get_console_logs",      "scroll_up",         "scroll_down",      "scroll_element_into_view"};
const std::vector<std::string> kPlanningToolNames = {"enter_plan_mode", "edit_plan", "exit_plan_mode"};
const std::vector<std::string> kQAFindingsToolNames = {"record_finding", "update_finding", "get_findings_summary"};

}  // namespace vorlan::tools::testing
