// Which card shows a tool call: tools are grouped into families by name, so
// a renamed or new tool of a known kind still finds its card.
export type ToolFamily =
  | "shell"
  | "read"
  | "edit"
  | "search"
  | "tree"
  | "notebook"
  | "pdf"
  | "image"
  | "lsp"
  | "mcp"
  | "web"
  | "todo"
  | "plan"
  | "subagent"
  | "other";

const exact: Record<string, ToolFamily> = {
  shell: "shell",
  start_terminal: "shell",
  shell_read: "shell",
  read_terminal: "shell",
  shell_input: "shell",
  shell_tty_input: "shell",
  send_terminal_input: "shell",
  shell_kill: "shell",
  kill_terminal: "shell",
  read_file: "read",
  edit: "edit",
  code_edit: "edit",
  apply_patch: "edit",
  find_replace_in_file: "edit",
  write_file: "edit",
  create_file: "edit",
  grep: "search",
  filename_search: "search",
  file_search: "search",
  glob: "search",
  directory_tree: "tree",
  list_dir: "tree",
  search_web: "web",
  read_url_contents: "web",
  edit_plan: "plan",
  enter_plan_mode: "plan",
  exit_plan_mode: "plan",
  multi_plan: "plan",
};

export function toolFamily(name: string): ToolFamily {
  const n = name.toLowerCase();
  const e = exact[n];
  if (e) return e;
  if (n.startsWith("mcp_") || n.includes("__")) return "mcp";
  if (n.startsWith("jupyter_")) return "notebook";
  if (n.includes("todo")) return "todo";
  if (n.includes("notebook")) return "notebook";
  if (n.includes("pdf")) return "pdf";
  if (n.includes("screenshot") || n.includes("image")) return "image";
  if (n.includes("diagnostic") || n.startsWith("lsp")) return "lsp";
  if (n.includes("subagent") || n === "task" || n.startsWith("spawn_")) return "subagent";
  return "other";
}

// A card's title in a person's words: what kind of step the call is, never
// the engine's name for the tool.
const titles: Record<string, string> = {
  shell: "Command",
  start_terminal: "Terminal",
  shell_read: "Command output",
  read_terminal: "Terminal output",
  shell_input: "Input to a command",
  shell_tty_input: "Input to a command",
  send_terminal_input: "Input to a terminal",
  shell_kill: "Stop a command",
  kill_terminal: "Close a terminal",
  read_file: "Read file",
  edit: "Edit",
  code_edit: "Edit",
  apply_patch: "Edit",
  find_replace_in_file: "Find and replace",
  write_file: "Write file",
  create_file: "New file",
  grep: "Search in files",
  filename_search: "Find files",
  file_search: "Find files",
  glob: "Find files",
  directory_tree: "List folder",
  list_dir: "List folder",
  search_web: "Web search",
  read_url_contents: "Web page",
  edit_plan: "Plan",
  enter_plan_mode: "Plan mode",
  exit_plan_mode: "Plan ready",
  multi_plan: "Plans",
};

const familyTitles: Partial<Record<ToolFamily, string>> = {
  shell: "Command",
  read: "Read file",
  edit: "Edit",
  search: "Search",
  tree: "List folder",
  notebook: "Notebook",
  pdf: "PDF",
  image: "Image",
  lsp: "Code check",
  mcp: "MCP tool",
  web: "Web",
  todo: "To-do list",
  plan: "Plan",
  subagent: "Sub-agent",
};

export function toolTitle(name: string): string {
  const n = name.toLowerCase();
  const own = titles[n] ?? familyTitles[toolFamily(n)];
  if (own) return own;
  // A tool of no known kind: its name as words ("run_checks" reads "Run checks").
  const words = name.replace(/[_\-.]+/g, " ").replace(/([a-z])([A-Z])/g, "$1 $2").trim().toLowerCase();
  return words ? words.charAt(0).toUpperCase() + words.slice(1) : "Tool";
}
