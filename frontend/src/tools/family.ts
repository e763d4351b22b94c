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
