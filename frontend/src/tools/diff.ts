// Changes to files as per-file diffs with added and removed lines, from the
// three shapes the view meets: a git patch (a checkpoint's diff), the patch
// text of the apply_patch tool ("*** Begin Patch"), and an edit's old and new
// text (diffed here with the diff package).
import { structuredPatch } from "diff";

export type LineKind = "add" | "del" | "ctx";

export interface DiffLine {
  kind: LineKind;
  text: string;
}

export interface Hunk {
  header: string; // "@@ -1,2 +1,3 @@" or the patch's own context line
  lines: DiffLine[];
}

export interface FileDiff {
  path: string;
  op: "update" | "add" | "delete" | "move";
  movedTo: string;
  hunks: Hunk[];
  added: number;
  removed: number;
}

function newFile(path: string, op: FileDiff["op"] = "update"): FileDiff {
  return { path, op, movedTo: "", hunks: [], added: 0, removed: 0 };
}

function addLine(f: FileDiff, kind: LineKind, text: string): void {
  let h = f.hunks[f.hunks.length - 1];
  if (!h) {
    h = { header: "", lines: [] };
    f.hunks.push(h);
  }
  h.lines.push({ kind, text });
  if (kind === "add") f.added++;
  if (kind === "del") f.removed++;
}

function stripPrefix(p: string): string {
  const t = p.trim().replace(/\t.*$/, "");
  if (t === "/dev/null") return t;
  return t.replace(/^[ab]\//, "");
}

// git diff / diff -u output, any number of files.
export function parseUnifiedDiff(patch: string): FileDiff[] {
  const files: FileDiff[] = [];
  let f: FileDiff | null = null;
  let oldPath = "";
  let inHunk = false;
  for (const line of patch.split("\n")) {
    if (line.startsWith("diff --git ")) {
      const m = /^diff --git a\/(.*) b\/(.*)$/.exec(line);
      f = newFile(m ? m[2]! : line.slice(11));
      files.push(f);
      inHunk = false;
      continue;
    }
    if (!inHunk && line.startsWith("--- ")) {
      oldPath = stripPrefix(line.slice(4));
      if (!f) {
        f = newFile(oldPath);
        files.push(f);
      }
      continue;
    }
    if (!inHunk && line.startsWith("+++ ") && f) {
      const p = stripPrefix(line.slice(4));
      if (p === "/dev/null") {
        f.op = "delete";
        f.path = oldPath;
      } else {
        f.path = p;
        if (oldPath === "/dev/null") f.op = "add";
      }
      continue;
    }
    if (line.startsWith("@@")) {
      if (!f) {
        f = newFile("");
        files.push(f);
      }
      f.hunks.push({ header: line, lines: [] });
      inHunk = true;
      continue;
    }
    if (!f) continue;
    if (inHunk) {
      if (line.startsWith("+")) addLine(f, "add", line.slice(1));
      else if (line.startsWith("-")) addLine(f, "del", line.slice(1));
      else if (line.startsWith(" ")) addLine(f, "ctx", line.slice(1));
      else if (line.startsWith("\\")) continue; // "\ No newline at end of file"
      else inHunk = false;
    } else if (line.startsWith("new file mode")) {
      f.op = "add";
    } else if (line.startsWith("deleted file mode")) {
      f.op = "delete";
    } else if (line.startsWith("rename to ")) {
      f.op = "move";
      f.movedTo = line.slice(10);
    }
  }
  return files;
}

// The apply_patch tool's patch text: *** Add File / *** Update File (with an
// optional *** Move to) / *** Delete File sections, hunks opened by "@@".
export function parseApplyPatch(text: string): FileDiff[] {
  const files: FileDiff[] = [];
  let f: FileDiff | null = null;
  for (const line of text.split("\n")) {
    const head = /^\*\*\* (Add|Update|Delete) File: (.*)$/.exec(line);
    if (head) {
      f = newFile(head[2]!.trim(), head[1] === "Add" ? "add" : head[1] === "Delete" ? "delete" : "update");
      files.push(f);
      continue;
    }
    if (line.startsWith("*** Begin Patch") || line.startsWith("*** End Patch") || line === "*** End of File") continue;
    if (!f) continue;
    const move = /^\*\*\* Move to: (.*)$/.exec(line);
    if (move) {
      f.op = "move";
      f.movedTo = move[1]!.trim();
      continue;
    }
    if (line.startsWith("@@")) {
      f.hunks.push({ header: line.slice(2).trim(), lines: [] });
      continue;
    }
    if (f.op === "add") {
      if (line.startsWith("+")) addLine(f, "add", line.slice(1));
      continue;
    }
    if (line.startsWith("+")) addLine(f, "add", line.slice(1));
    else if (line.startsWith("-")) addLine(f, "del", line.slice(1));
    else if (line.startsWith(" ")) addLine(f, "ctx", line.slice(1));
    else if (line === "") addLine(f, "ctx", "");
  }
  // A trailing empty context line is the patch's last line feed.
  for (const file of files) {
    const h = file.hunks[file.hunks.length - 1];
    const last = h?.lines[h.lines.length - 1];
    if (h && last && last.kind === "ctx" && last.text === "") h.lines.pop();
  }
  return files;
}

// An edit of one file from its old and new text.
export function diffFromEdit(path: string, oldText: string, newText: string, context = 3): FileDiff {
  const f = newFile(path, oldText === "" ? "add" : "update");
  const p = structuredPatch(path, path, oldText, newText, "", "", { context });
  for (const h of p.hunks) {
    f.hunks.push({ header: `@@ -${h.oldStart},${h.oldLines} +${h.newStart},${h.newLines} @@`, lines: [] });
    for (const l of h.lines) {
      if (l.startsWith("\\")) continue;
      addLine(f, l[0] === "+" ? "add" : l[0] === "-" ? "del" : "ctx", l.slice(1));
    }
  }
  return f;
}

// The diffs a tool call's arguments describe, or none. A custom tool's
// input (apply_patch) is the patch text itself rather than JSON.
export function diffsFromArgs(toolName: string, args: Record<string, unknown> | undefined, argsText = ""): FileDiff[] {
  if (!args) return argsText.includes("*** Begin Patch") ? parseApplyPatch(argsText) : [];
  const str = (...keys: string[]): string => {
    for (const k of keys) {
      const v = args[k];
      if (typeof v === "string") return v;
    }
    return "";
  };
  const patch = str("patch", "input", "patch_text") || Object.values(args).find((v): v is string => typeof v === "string" && v.includes("*** Begin Patch")) || "";
  if (toolName === "apply_patch" || patch.includes("*** Begin Patch")) return patch ? parseApplyPatch(patch) : [];
  const path = str("filePath", "file_path", "path", "file", "target_file");
  const oldText = str("oldString", "old_string", "old_str", "search");
  const newText = str("newString", "new_string", "new_str", "replace", "content", "code_edit");
  if (!path || (oldText === "" && newText === "")) return [];
  return [diffFromEdit(path, oldText, newText)];
}
