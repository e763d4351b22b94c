/*
 * Sorts tool names into groups and shapes a request's tool list from them. Collapsed, a list holds
 * the ungrouped tools and the show tools; expanded, it holds the ungrouped tools and one group.
 * ToolFolders keeps the group armed for a coming request: arming sets a skip, the first consume
 * uses it up, and the second hands the group out. The lock covers only that pending state, not the
 * filtering.
 */
#include "agent/toolset/tool_folding.h"

#include <algorithm>

namespace vorlan::agent {

// The count is part of the type and is repeated in the header, so a new name means changing both.
// With a count larger than the list, the rest would be filled with empty views and toolGroupOf
// would put an empty name in this group.
const std::array<std::string_view, 22> browserToolNames = {
    "new_browser_tab",   "go_to_url",         "click_element",         "key_press",
    "fill_form_field",   "select_dropdown_option", "set_checked",     "hover_element",
    "screenshot_browser", "evaluate_javascript", "wait_for_selector",  "get_page_text",
    "get_element_text",  "assert_text",       "set_local_storage",     "get_cookies",
    "get_console_logs",  "scroll_up",         "scroll_down",           "scroll_element_into_view",
    "browser_screenshot", "browser_action",
};

// Matched by full name, not by prefix: a "safari_" name missing from this table counts as
// ungrouped and stays in each request.
const std::array<std::string_view, 43> safariToolNames = {
    "safari_open",
    "safari_close",
    "safari_get_status",
    "safari_navigate",
    "safari_reload",
    "safari_go_back",
    "safari_get_url",
    "safari_click",
    "safari_fill",
    "safari_hover",
    "safari_focus",
    "safari_select_option",
    "safari_set_checked",
    "safari_wait_for_selector",
    "safari_scroll_element_into_view",
    "safari_get_page_text",
    "safari_get_element_text",
    "safari_screenshot",
    "safari_pdf",
    "safari_evaluate_javascript",
    "safari_get_cookies",
    "safari_set_cookie",
    "safari_delete_cookie",
    "safari_clear_cookies",
    "safari_get_console_logs",
    "safari_enable_network",
    "safari_disable_network",
    "safari_get_capture_mode",
    "safari_get_response_body",
    "safari_set_extra_http_headers",
    "safari_get_local_storage",
    "safari_set_local_storage_item",
    "safari_remove_local_storage_item",
    "safari_get_session_storage",
    "safari_set_session_storage_item",
    "safari_remove_session_storage_item",
    "safari_get_accessibility_snapshot",
    "safari_query_by_role",
    "safari_query_by_label",
    "safari_enable_inspection",
    "safari_disable_inspection",
    "safari_get_inspection_status",
    "safari_call",
};

const std::array<std::string_view, 5> jupyterToolNames = {
    "notebook_read", "notebook_edit", "jupyter_connect", "jupyter_execute", "jupyter_restart",
};

const std::array<std::string_view, 6> toolFolderNames = {
    "show_os_tools",     "show_lsp_tools",     "show_mcp_tools",
    "show_safari_tools", "show_browser_tools", "show_jupyter_tools",
};

namespace {

template <size_t N>
bool in(const std::array<std::string_view, N>& table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

}  // namespace

// Three groups go by prefix alone, so "mcp_x" is in "mcp" whatever follows. The views returned
// point to literals and stay valid after the argument is gone.
std::string_view toolGroupOf(std::string_view name) {
  if (name.starts_with("os_")) return "os";
  if (name.starts_with("mcp_")) return "mcp";
  if (name.starts_with("lsp_")) return "lsp";
  if (in(browserToolNames, name)) return "browser";
  if (in(safariToolNames, name)) return "safari";
  if (in(jupyterToolNames, name)) return "jupyter";
  return "";
}

bool isToolFolderName(std::string_view name) { return in(toolFolderNames, name); }

bool shouldIncludeToolInCollapsedDefs(std::string_view name) {
  if (isToolFolderName(name)) return true;
  return toolGroupOf(name).empty();
}

bool shouldIncludeToolInExpandedDefs(std::string_view name, std::string_view group) {
  // Show tools belong to no group themselves, so without this check the ungrouped rule below would
  // keep them. For "lsp", "lsp_rename" and "read_file" stay, while "os_click" and "show_os_tools"
  // go. A group that matches no tool leaves just the ungrouped ones.
  if (isToolFolderName(name)) return false;
  std::string_view g = toolGroupOf(name);
  return g.empty() || g == group;
}

std::vector<ToolDefinition> toolDefinitionsForRequest(const std::vector<ToolDefinition>& base,
                                                      bool toolFoldersEnabled, std::string_view group) {
  std::vector<ToolDefinition> out;
  for (const auto& def : base) {
    const std::string name = toolDefinitionName(def);
    // Checked before the rules, because an empty name has no group and would otherwise pass as an
    // ungrouped tool. This also drops the tool-search entry.
    if (name.empty()) continue;
    bool keep;
    if (!toolFoldersEnabled) {
      keep = !isToolFolderName(name);
    } else if (!group.empty()) {
      keep = shouldIncludeToolInExpandedDefs(name, group);
    } else {
      keep = shouldIncludeToolInCollapsedDefs(name);
    }
    if (keep) out.push_back(def);
  }
  return out;
}

// Arming again replaces the earlier group and starts the skip anew, so only the latest group is
// ever expanded.
void ToolFolders::setExpandedToolGroupForNextTurn(const std::string& group) {
  std::lock_guard lock(toolFoldersMu);
  pendingToolFolder = group;
  pendingToolFolderSkips = 1;
}

// After arming "lsp", three calls return "", "lsp" and "". Each call changes the state, so code
// that only wants to look must use the peek below.
std::string ToolFolders::consumeExpandedToolGroupForNextTurn() {
  std::lock_guard lock(toolFoldersMu);
  if (pendingToolFolderSkips > 0) {
    --pendingToolFolderSkips;
    return "";
  }
  std::string group = std::move(pendingToolFolder);
  // A moved-from string has an unspecified value, so it is cleared explicitly; otherwise a later
  // call could hand out leftovers.
  pendingToolFolder.clear();
  pendingToolFolderSkips = 0;
  return group;
}

std::string ToolFolders::peekExpandedToolGroupForNextTurn() const {
  std::lock_guard lock(toolFoldersMu);
  return pendingToolFolder;
}

std::vector<ToolDefinition> ToolFolders::toolDefinitionsForRequest(ToolList& tools, std::string_view group) const {
  // The qualifier is needed because this member hides the free function of the same name. No lock
  // is taken: the flag is const, and the caller has already consumed or peeked the group it passes
  // in.
  return agent::toolDefinitionsForRequest(tools.definitions(), toolFoldersEnabled, group);
}

}  // namespace vorlan::agent
