// The task diff: what the thread's work has changed in its folder (the
// commits since the launch's base branch, the uncommitted changes and the
// new files), as the application reports it with git. This module owns
// `taskDiff`.
import { signal } from "@preact/signals";
import { bound } from "../api/client";
import type { TaskDiffFile, TaskDiffResult } from "../api/records";
import { parseUnifiedDiff, type FileDiff } from "../tools/diff";
import { app, focusWhenDrawn } from "./store";
import { focusPrompt } from "./actions";

export interface TaskDiffView {
  open: boolean;
  loading: boolean;
  thread: string; // the thread asked for ("" is the active one)
  result: TaskDiffResult | null;
  error: string;
}

export const taskDiff = signal<TaskDiffView>({ open: false, loading: false, thread: "", result: null, error: "" });

let asked = 0;

export async function openTaskDiff(thread: string = app.value.activeThread): Promise<void> {
  const mine = ++asked;
  taskDiff.value = { open: true, loading: true, thread, result: null, error: "" };
  const r = await bound("GetTaskDiffForThread", thread);
  if (mine !== asked || !taskDiff.value.open) return;
  taskDiff.value = r.ok
    ? { ...taskDiff.value, loading: false, result: r.value ?? { patch: "", files: [], lines_added: 0, lines_removed: 0 } }
    : { ...taskDiff.value, loading: false, error: r.error.message };
  focusWhenDrawn(() => document.getElementById("task-diff-title"));
}

export function closeTaskDiff(): void {
  asked++;
  taskDiff.value = { ...taskDiff.value, open: false };
  focusPrompt();
}

export interface TaskDiffSection {
  file: TaskDiffFile;
  diff: FileDiff | null; // the file's unified diff, parsed
}

// The application's per-file summary with each file's own part of the
// patch. The summary has one entry per "diff --git" section that names a
// " b/" path and is not a binary file, in patch order; the sections are
// paired with the entries in that order.
export function taskDiffSections(r: TaskDiffResult): TaskDiffSection[] {
  const sections: string[][] = [];
  for (const line of r.patch.split("\n")) {
    if (line.startsWith("diff --git ")) sections.push([line]);
    else sections[sections.length - 1]?.push(line);
  }
  const listed = sections.filter((s) => s[0]!.includes(" b/") && !s.some((l) => l.startsWith("Binary files ")));
  return (r.files ?? []).map((file, i) => {
    const text = listed[i];
    return { file, diff: text ? (parseUnifiedDiff(text.join("\n"))[0] ?? null) : null };
  });
}
