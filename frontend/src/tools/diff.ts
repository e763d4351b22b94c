// Changes to files as per-file diffs with added and removed lines, from the
// three shapes the view meets: a git patch or diff -u (a checkpoint's diff), the patch
// text of the apply_patch tool ("*** Begin Patch"), and an edit's old and new
// text (diffed here with the diff package).
import { parsePatch, structuredPatch, type StructuredPatch, type StructuredPatchHunk } from "diff";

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

function hunkFrom(h: StructuredPatchHunk): Hunk {
  return { header: `@@ -${h.oldStart},${h.oldLines} +${h.newStart},${h.newLines} @@`, lines: [] };
}

function addPatchLines(f: FileDiff, lines: string[]): void {
  for (const l of lines) {
    // "\ No newline at end of file" belongs to the line before it.
    if (l.startsWith("\\")) continue;
    addLine(f, l[0] === "+" ? "add" : l[0] === "-" ? "del" : "ctx", l.slice(1));
  }
}

function fileFrom(p: StructuredPatch): FileDiff {
  // Git names the two sides a/ and b/; a plain diff -u names real paths.
  const name = (n: string | undefined): string => {
    const t = (n ?? "").trim();
    return p.isGit && t !== "/dev/null" ? t.replace(/^[ab]\//, "") : t;
  };
  const oldName = name(p.oldFileName);
  const newName = name(p.newFileName);
  const f = newFile(newName === "/dev/null" || newName === "" ? oldName : newName);
  if (p.isDelete || newName === "/dev/null") f.op = "delete";
  else if (p.isCreate || oldName === "/dev/null") f.op = "add";
  else if (p.isRename && oldName !== newName) {
    f.op = "move";
    f.path = oldName;
    f.movedTo = newName;
  }
  for (const h of p.hunks) {
    f.hunks.push(hunkFrom(h));
    addPatchLines(f, h.lines);
  }
  return f;
}

// One file's section that the library refused (a hunk cut short by a size
// cap, say): its lines as they are, so nothing of it is hidden.
function unparsed(section: string): FileDiff {
  const head = /^diff --git a\/(.*) b\/(.*)$/m.exec(section) || /^\+\+\+ (?:b\/)?([^\t\n]*)/m.exec(section);
  const f = newFile(head ? head[head.length - 1]!.trim() : "");
  f.hunks.push({ header: "", lines: [] });
  const lines = section.split("\n").filter((l) => !/^(diff --git |index |--- |\+\+\+ |\\)/.test(l));
  while (lines.length && lines[lines.length - 1] === "") lines.pop();
  for (const l of lines) {
    if (l.startsWith("@@")) f.hunks.push({ header: l, lines: [] });
    else addLine(f, l[0] === "+" ? "add" : l[0] === "-" ? "del" : "ctx", l.slice(1));
  }
  f.hunks = f.hunks.filter((h) => h.header !== "" || h.lines.length > 0);
  return f;
}

// git diff and diff -u output, any number of files, read by the diff
// package's parser.
export function parseUnifiedDiff(patch: string): FileDiff[] {
  try {
    return parsePatch(patch).filter((p) => p.oldFileName !== undefined || p.hunks.length > 0).map(fileFrom);
  } catch {
    // Parse each file alone, so one bad section spoils only itself.
    return fileSections(patch).flatMap((section) => {
      try {
        return parsePatch(section).filter((p) => p.oldFileName !== undefined || p.hunks.length > 0).map(fileFrom);
      } catch {
        return [unparsed(section)];
      }
    });
  }
}

function fileSections(patch: string): string[] {
  const lines = patch.split("\n");
  const git = lines.some((l) => l.startsWith("diff --git "));
  const out: string[] = [];
  let cur: string[] = [];
  lines.forEach((l, i) => {
    const starts = git ? l.startsWith("diff --git ") : l.startsWith("--- ") && (lines[i + 1] ?? "").startsWith("+++ ");
    if (starts && cur.length) {
      out.push(cur.join("\n"));
      cur = [];
    }
    cur.push(l);
  });
  if (cur.length) out.push(cur.join("\n"));
  return out;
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
    f.hunks.push(hunkFrom(h));
    addPatchLines(f, h.lines);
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
