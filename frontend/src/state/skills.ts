// The skills page: the skills the agent finds for the open project (each
// with its scope and folder), the install form, and every install tried
// while the window is open, newest first, with the installer's status lines
// or its error. An attempt stays on the page until the user dismisses it,
// so a failure is still there after the list reloads or the page is left
// and opened again. This module owns `skills`.
import { signal } from "@preact/signals";
import { route } from "../api/client";
import type { DesktopInstalledSkill, DesktopSkillEntry, DesktopSkillInstallResult } from "../api/pages/skills";

export type ScopeChoice = "local" | "project" | "global" | "custom";

export interface InstallForm {
  command: string;
  scope: ScopeChoice;
  folder: string; // for "custom" only
}

export interface InstallAttempt {
  id: number;
  command: string;
  scope: string; // as sent
  state: "running" | "done" | "failed";
  lines: string[];
  installed: DesktopInstalledSkill[];
  into: string; // the folder the installer worked from
  error: string;
}

export interface SkillsView {
  list: DesktopSkillEntry[];
  listState: "idle" | "loading" | "ready" | "failed";
  listError: string;
  form: InstallForm;
  formError: string;
  formField: FormField | ""; // the field the error is about
  attempts: InstallAttempt[];
}

export function emptySkillsView(): SkillsView {
  return { list: [], listState: "idle", listError: "", form: { command: "", scope: "global", folder: "" }, formError: "", formField: "", attempts: [] };
}

export const skills = signal<SkillsView>(emptySkillsView());

function patch(change: Partial<SkillsView>): void {
  skills.value = { ...skills.value, ...change };
}

export const scopeChoices: { value: ScopeChoice; label: string; hint: string }[] = [
  { value: "global", label: "Every project", hint: "Into ~/.vorlan/skills, where the agent looks in every project." },
  {
    value: "project",
    label: "This project",
    hint: "Into this project's skills folder under ~/.vorlan/projects; the project needs a vorlan.toml with is_topmost_config = true.",
  },
  { value: "local", label: "This folder's .agent/skills", hint: "Into .agent/skills of the open project, for tools that read that folder; the agent here does not look there." },
  { value: "custom", label: "Another folder's .agent/skills", hint: "Into .agent/skills of the folder given below." },
];

// What the form sends, or why it cannot be sent. Nothing reaches the
// application until the form holds a command and, for another folder, a
// full path.
export type FormField = "command" | "folder";

export function installRequest(form: InstallForm): { command: string; scope: string } | { error: string; field: FormField } {
  const command = form.command.trim();
  if (command === "") {
    return { error: "Paste an install command (npx skills add …) or a source: a repository address or a folder.", field: "command" };
  }
  if (form.scope !== "custom") return { command, scope: form.scope };
  const folder = form.folder.trim();
  if (folder === "") return { error: "Give the folder to install into.", field: "folder" };
  if (!folder.startsWith("/")) return { error: "Give the folder as a full path, starting with /.", field: "folder" };
  return { command, scope: "custom:" + folder };
}

// The discovery scopes, as the list names them.
export function scopeLabel(scope: string): string {
  switch (scope) {
    case "REPO":
      return "Project";
    case "USER":
      return "User";
    default:
      return scope || "Unknown";
  }
}

export interface SkillGroup {
  scope: string;
  label: string;
  skills: DesktopSkillEntry[];
}

// The list in the application's order (by scope, then name, then folder),
// one group per scope as it first appears.
export function groupSkills(list: DesktopSkillEntry[]): SkillGroup[] {
  const groups: SkillGroup[] = [];
  for (const s of list) {
    let g = groups.find((x) => x.scope === s.scope);
    if (!g) groups.push((g = { scope: s.scope, label: scopeLabel(s.scope), skills: [] }));
    g.skills.push(s);
  }
  return groups;
}

// Where a skill lives, as short as it can be said: inside the project,
// relative to it.
export function skillFolder(s: DesktopSkillEntry): string {
  return (s.relative_dir ?? "").trim() || s.dir;
}

// A status line as a terminal leaves it: git redraws its progress in place
// with carriage returns, so only the text after the last one stays.
export function shownLine(line: string): string {
  const parts = line.split("\r").map((p) => p.trim()).filter((p) => p !== "");
  return parts[parts.length - 1] ?? "";
}

// The answer of one install, folded into its attempt.
export function finishedAttempt(a: InstallAttempt, r: { ok: true; value: DesktopSkillInstallResult } | { ok: false; message: string }): InstallAttempt {
  if (!r.ok) return { ...a, state: "failed", error: r.message };
  const v = r.value;
  return { ...a, state: "done", lines: (v.status_lines ?? []).map(shownLine).filter((l) => l !== ""), installed: v.installed ?? [], into: v.cwd ?? "" };
}

export function installedText(a: InstallAttempt): string {
  const names = a.installed.map((s) => s.name);
  if (names.length === 0) return "Nothing was installed.";
  const list = names.length === 1 ? names[0]! : names.slice(0, -1).join(", ") + " and " + names[names.length - 1]!;
  return `Installed ${list}.`;
}

// The skills the newest successful install put in, so the list can mark them.
export function newlyInstalled(attempts: InstallAttempt[]): Set<string> {
  const done = attempts.find((a) => a.state === "done");
  return new Set((done?.installed ?? []).map((s) => s.dir));
}

// ---- actions ----

let listSeq = 0;

export async function loadSkills(): Promise<void> {
  const mine = ++listSeq;
  patch({ listState: "loading", listError: "" });
  const r = await route("ListSkills");
  if (mine !== listSeq) return;
  if (r.ok) patch({ list: r.value ?? [], listState: "ready" });
  else patch({ listState: "failed", listError: r.error.message });
}

export function setForm(change: Partial<InstallForm>): void {
  patch({ form: { ...skills.value.form, ...change }, formError: "", formField: "" });
}

let attemptSeq = 0;

// Installs what the form holds; true when the installer succeeded (the
// form's command is then cleared, else it stays to be corrected).
export async function installSkill(): Promise<boolean> {
  const req = installRequest(skills.value.form);
  if ("error" in req) {
    patch({ formError: req.error, formField: req.field });
    return false;
  }
  if (skills.value.attempts.some((a) => a.state === "running")) return false;
  const id = ++attemptSeq;
  const attempt: InstallAttempt = { id, command: req.command, scope: req.scope, state: "running", lines: [], installed: [], into: "", error: "" };
  patch({ formError: "", formField: "", attempts: [attempt, ...skills.value.attempts] });
  const r = await route("InstallSkill", req);
  const settled = (a: InstallAttempt) =>
    a.id !== id ? a : finishedAttempt(a, r.ok ? { ok: true, value: r.value } : { ok: false, message: r.error.message });
  patch({ attempts: skills.value.attempts.map(settled) });
  if (!r.ok) return false;
  patch({ form: { ...skills.value.form, command: "" } });
  await loadSkills();
  return true;
}

export function dismissAttempt(id: number): void {
  patch({ attempts: skills.value.attempts.filter((a) => a.id !== id) });
}
