// A finished block of tool calls as one line that says what was done, for
// when no summary came: "Read calc.py · edited calc.py · ran python3 t.py".
import type { ToolCall } from "../state/conversation";
import { diffsFromArgs } from "./diff";
import { toolFamily } from "./family";
import { shellCommand } from "./shell";

type Args = Record<string, unknown> | null;

function str(args: Args, ...keys: string[]): string {
  for (const k of keys) {
    const v = args?.[k];
    if (typeof v === "string" && v.trim() !== "") return v.trim();
  }
  return "";
}

function short(text: string, max = 60): string {
  const one = text.replace(/\s+/g, " ").trim();
  return one.length > max ? one.slice(0, max - 1) + "…" : one;
}

function phrase(c: ToolCall): string {
  const args = c.args;
  const path = str(args, "filePath", "file_path", "notebook_path", "path", "target_file", "query");
  const with_ = (verb: string, what: string) => (what ? verb + " " + short(what) : verb);
  switch (toolFamily(c.name)) {
    case "read":
      return with_("read", path);
    case "edit": {
      const files = diffsFromArgs(c.name, args ?? undefined, c.argsText).map((f) => f.path);
      if (files.length || path) return with_("edited", files.length ? files.join(", ") : path);
      return c.name === "apply_patch" ? "applied a patch" : "edited a file";
    }
    case "shell":
      return with_("ran", shellCommand(args ?? undefined));
    case "search":
      return with_("searched for", str(args, "pattern", "query", "regex"));
    case "tree":
      return with_("listed", path || str(args, "directory"));
    case "web":
      return with_("looked up", str(args, "url", "query"));
    case "subagent":
      return with_("asked a sub-agent to", str(args, "task", "description"));
    case "notebook":
      return /execute|run/.test(c.name) ? "ran notebook code" : with_("read", path);
    case "pdf":
      return with_(c.name.includes("create") ? "wrote" : "read", path);
    case "lsp":
      return with_("checked", path);
    default:
      return with_("used " + c.name, "") + (path ? " on " + short(path) : "");
  }
}

export function blockLine(calls: ToolCall[]): string {
  const parts: string[] = [];
  for (const c of calls) {
    const p = phrase(c);
    if (p && !parts.includes(p)) parts.push(p);
  }
  const line = parts.join(" · ");
  return line.charAt(0).toUpperCase() + line.slice(1);
}
