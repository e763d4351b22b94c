// Suggested tasks: starting points shown on an empty thread, for the open
// project, or examples while the project has none. The stored list is asked
// for when the view shows; the first ask for a project in this window also
// starts the application's background refresh, which asks the model only
// when one of the project's threads changed since the last time and says
// so ("suggested_tasks:updated" with its state: "working" while the model
// is asked, then "ready", "failed" or "unchanged"); its end asks for the
// stored list again. One click puts a task's prompt in the prompt box.
// This module owns `suggested`.
import { signal } from "@preact/signals";
import { bound, on } from "../api/client";
import type { DesktopSuggestedTask } from "../api/records";
import type { AppModel } from "./store";

export interface SuggestedView {
  path: string; // the project the list is for
  tasks: DesktopSuggestedTask[];
  state: "idle" | "loading" | "ready" | "failed";
  error: string;
  making: boolean; // the model is asked for new tasks now
}

export const suggested = signal<SuggestedView>({ path: "", tasks: [], state: "idle", error: "", making: false });

// Where to start in a project that has no suggested tasks yet.
export const exampleTasks: readonly DesktopSuggestedTask[] = [
  { title: "Explain this project", prompt: "Read this project and explain what it does, how its files are laid out and how to build and test it.", icon: "file-text" },
  { title: "Find a bug", prompt: "Look through this project for a bug worth fixing and tell me what you found before you change anything.", icon: "bug" },
  { title: "Add a test", prompt: "Find a part of this project that no test covers and write a test for it.", icon: "test-tube" },
];

export function activeWorkspacePath(m: AppModel): string {
  const w = m.workspaces.find((x) => x.id === m.activeWorkspace);
  return (w?.path ?? "").trim();
}

// The tasks worth showing: each needs a prompt to put in the box; a task
// without a title is named by its prompt.
export function usableTasks(list: DesktopSuggestedTask[] | null): DesktopSuggestedTask[] {
  return (list ?? [])
    .map((t) => ({ title: (t.title ?? "").trim(), prompt: (t.prompt ?? "").trim(), icon: (t.icon ?? "").trim() }))
    .filter((t) => t.prompt !== "")
    .map((t) => (t.title === "" ? { ...t, title: t.prompt } : t));
}

// A glyph for the icon name the generator gives (an icon set's component
// name, such as "Wrench" or "file-text"); any other name gets the default.
const glyphs: Record<string, string> = {
  sparkles: "✦",
  code: "</>",
  bug: "✱",
  globe: "◍",
  wrench: "⚒",
  filetext: "▤",
  clipboardlist: "☑",
  network: "⋔",
  messagesquaretext: "❝",
  zap: "ϟ",
  layers: "≣",
  settings: "⚙",
  shield: "⛉",
  testtube: "⚗",
  database: "⛁",
  gitbranch: "⑂",
};

export function taskGlyph(icon: string): string {
  return glyphs[icon.toLowerCase().replace(/[^a-z]/g, "")] ?? glyphs["sparkles"]!;
}

// ---- actions ----

const refreshAsked = new Set<string>();
let seq = 0;

export async function loadSuggested(path: string): Promise<void> {
  const mine = ++seq;
  if (path === "") {
    suggested.value = { path, tasks: [], state: "idle", error: "", making: false };
    return;
  }
  const refresh = !refreshAsked.has(path);
  refreshAsked.add(path);
  const same = suggested.value.path === path;
  suggested.value = { path, tasks: same ? suggested.value.tasks : [], state: "loading", error: "", making: same && suggested.value.making };
  const r = await bound("GetSuggestedTasks", path, refresh);
  if (mine !== seq) return;
  const making = suggested.value.making;
  suggested.value = r.ok
    ? { path, tasks: usableTasks(r.value), state: "ready", error: "", making }
    : { path, tasks: suggested.value.tasks, state: "failed", error: r.error.message, making };
}

// A step of the shown project's refresh: while the model is asked, that is
// said; once it is done the stored list is read again.
export function onSuggestedUpdated(p: { workspace_path?: string; state?: string }): void {
  const path = (p.workspace_path ?? "").trim();
  if (path === "" || path !== suggested.value.path) return;
  const making = p.state === "working";
  suggested.value = { ...suggested.value, making };
  if (!making) void loadSuggested(path);
}

// Heard for the window's whole life: a refresh that ends while the list is
// not drawn (the conversation had items) must still end its "asking" state,
// or the list drawn again would say the model is asked for good.
export function listenSuggested(): () => void {
  return on("suggested_tasks:updated", onSuggestedUpdated);
}

// Puts the task's prompt in the prompt box, in place of what it held, with
// the caret at its end. The box is told as if the text were typed, so it
// follows it the way it follows typing.
export function takeTask(t: DesktopSuggestedTask): void {
  const box = document.getElementById("prompt");
  if (!(box instanceof HTMLTextAreaElement)) return;
  box.value = t.prompt;
  box.setSelectionRange(t.prompt.length, t.prompt.length);
  box.dispatchEvent(new Event("input", { bubbles: true }));
  box.focus();
}
