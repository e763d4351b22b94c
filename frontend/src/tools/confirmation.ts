// What a tool call waiting for approval will do, as a person reads it: a
// shell command with the folder it runs in, an edit or a patch as per-file
// diffs, a move as from and to, a deletion as its path; any other call as
// its arguments one by one, texts with their own lines. Pure.
import { diffsFromArgs, type FileDiff } from "./diff";
import { toolFamily } from "./family";
import { shellCommand } from "./shell";

export interface ArgField {
  key: string;
  value: string;
  block: boolean; // a text of several lines, shown as such
}

export type ConfirmView =
  | { kind: "shell"; command: string; folder: string }
  | { kind: "diff"; files: FileDiff[] }
  | { kind: "move"; from: string; to: string }
  | { kind: "delete"; path: string }
  | { kind: "args"; fields: ArgField[] };

function text(args: Record<string, unknown>, ...keys: string[]): string {
  for (const k of keys) {
    const v = args[k];
    if (typeof v === "string" && v !== "") return v;
  }
  return "";
}

export function argFields(args: Record<string, unknown> | undefined): ArgField[] {
  if (!args) return [];
  return Object.entries(args).map(([key, v]) => {
    const value = typeof v === "string" ? v : JSON.stringify(v, null, 2) ?? String(v);
    return { key, value, block: value.includes("\n") };
  });
}

// folder: where the thread's commands run (its workspace folder).
export function confirmationView(toolName: string, args: Record<string, unknown> | undefined, folder: string): ConfirmView {
  const name = toolName.toLowerCase();
  const a = args ?? {};
  if (name === "move_file" || name === "move") {
    const from = text(a, "from_path", "source", "from");
    const to = text(a, "to_path", "destination", "to");
    if (from || to) return { kind: "move", from, to };
  }
  if (name === "delete_file") {
    const path = text(a, "file_path", "path");
    if (path) return { kind: "delete", path };
  }
  const family = toolFamily(toolName);
  if (family === "shell") {
    const command = shellCommand(args);
    if (command) return { kind: "shell", command, folder: text(a, "cwd", "workdir", "directory") || folder };
  }
  if (family === "edit" || JSON.stringify(a).includes("*** Begin Patch")) {
    const files = diffsFromArgs(toolName, args);
    if (files.length) return { kind: "diff", files };
  }
  return { kind: "args", fields: argFields(args) };
}
