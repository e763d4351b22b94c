// A finished block of tool calls as one line that says what was done, for
// when no summary came: "Read calc.py · edited calc.py · ran python3 t.py";
// a call the user declined says so ("declined to run rm -f README.md").
import type { ToolCall } from "../state/conversation";
import { diffsFromArgs } from "./diff";
import { toolFamily, toolTitle } from "./family";
import { mcpNames } from "./mcp";
import { recOf, strField } from "./record";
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

// What a call did, as a verb in the past and in its plain form (for a call
// the user declined: "declined to run rm -f x") and its object.
function phrase(c: ToolCall): [string, string, string] {
  const args = c.args;
  const path = str(args, "filePath", "file_path", "notebook_path", "path", "target_file", "query");
  switch (toolFamily(c.name)) {
    case "read":
      return ["read", "read", path];
    case "edit": {
      const files = diffsFromArgs(c.name, args ?? undefined, c.argsText).map((f) => f.path);
      if (files.length || path) return ["edited", "edit", files.length ? files.join(", ") : path];
      return c.name === "apply_patch" ? ["applied a patch", "apply a patch", ""] : ["edited a file", "edit a file", ""];
    }
    case "shell":
      return ["ran", "run", shellCommand(args ?? undefined)];
    case "search":
      return ["searched for", "search for", str(args, "pattern", "query", "regex")];
    case "tree":
      return ["listed", "list", path || str(args, "directory")];
    case "web":
      return ["looked up", "look up", str(args, "url", "query")];
    case "subagent":
      return ["asked a sub-agent to", "ask a sub-agent to", str(args, "task", "description")];
    case "notebook":
      return /execute|run/.test(c.name) ? ["ran notebook code", "run notebook code", ""] : ["read", "read", path];
    case "pdf":
      return c.name.includes("create") ? ["wrote", "write", path] : ["read", "read", path];
    case "lsp":
      return ["checked", "check", path];
    case "mcp": {
      // A connected server's tool by its own name, which the person set up.
      const n = mcpNames(c.name);
      const tool = n.tool + (n.server ? " of " + n.server : "");
      return ["used " + tool, "use " + tool, ""];
    }
    default: {
      const tool = toolTitle(c.name).toLowerCase();
      return ["used " + tool + (path ? " on" : ""), "use " + tool + (path ? " on" : ""), path];
    }
  }
}

// A call the user turned down, as its result records it.
export function wasDeclined(c: ToolCall): boolean {
  return c.result !== null && strField(recOf(c.result, c.resultData), "status") === "rejected";
}

export function blockLine(calls: ToolCall[]): string {
  const parts: string[] = [];
  for (const c of calls) {
    const [past, base, what] = phrase(c);
    const verb = wasDeclined(c) ? "declined to " + base : past;
    const p = what ? verb + " " + short(what) : verb;
    if (p && !parts.includes(p)) parts.push(p);
  }
  const line = parts.join(" · ");
  return line.charAt(0).toUpperCase() + line.slice(1);
}
