// Where a new thread runs: in the project's folder ("local"), in a git
// worktree on a branch of its own ("worktree") or in a cloud environment
// ("remote"). The chooser's form lives here (`launchChooser`), with the
// rules that turn it into the launch configuration the application takes
// and the short label that says where a thread runs.
import { signal } from "@preact/signals";
import { bound } from "../api/client";
import type { DesktopLaunchConfig, DesktopLaunchOptions, ThreadEntry } from "../api/records";
import { startThread } from "./actions";
import { app, focusWhenDrawn } from "./store";
import { readBoxText } from "./composerActions";

export type LaunchLocation = "local" | "worktree" | "remote";

export interface LaunchForm {
  location: LaunchLocation;
  baseBranch: string;
  branch: string;
  environment: string;
}

export interface LaunchChooser {
  open: boolean;
  loading: boolean;
  options: DesktopLaunchOptions | null;
  optionsError: string;
  form: LaunchForm;
  task: string; // the text a branch name is suggested for
  suggesting: boolean;
  suggestError: string;
  error: string; // why the form was not taken
  errorField: "" | "branch" | "environment" | "base";
  starting: boolean;
}

function closedChooser(): LaunchChooser {
  return {
    open: false,
    loading: false,
    options: null,
    optionsError: "",
    form: { location: "local", baseBranch: "", branch: "", environment: "" },
    task: "",
    suggesting: false,
    suggestError: "",
    error: "",
    errorField: "",
    starting: false,
  };
}

export const launchChooser = signal<LaunchChooser>(closedChooser());

function patch(change: Partial<LaunchChooser>): void {
  launchChooser.value = { ...launchChooser.value, ...change };
}

// ---- rules ----

// Why git would refuse name as a branch (the rules of
// `git check-ref-format --branch`, and no leading "-", which git would
// read as an option); "" when it is fine.
export function branchNameProblem(name: string): string {
  if (name === "") return "Name the branch the worktree is made on.";
  const bad = (why: string) => `Git does not take “${name}” as a branch name: ${why}.`;
  if (/\s/.test(name)) return bad("it has a space in it");
  if (name.startsWith("-")) return bad("it begins with “-”");
  if (name === "@") return bad("“@” alone names the current commit");
  for (const ch of name) {
    const c = ch.codePointAt(0)!;
    if (c < 0x20 || c === 0x7f) return bad("it holds a control character");
    if ("~^:?*[\\".includes(ch)) return bad(`it holds “${ch}”`);
  }
  if (name.includes("..")) return bad("it holds “..”");
  if (name.includes("@{")) return bad("it holds “@{”");
  if (name.startsWith("/") || name.endsWith("/") || name.includes("//")) return bad("a part of it between slashes is empty");
  if (name.endsWith(".")) return bad("it ends with “.”");
  for (const part of name.split("/")) {
    if (part.startsWith(".")) return bad("a part of it begins with “.”");
    if (part.endsWith(".lock")) return bad("a part of it ends with “.lock”");
  }
  return "";
}

export type FormCheck = { ok: true; config: DesktopLaunchConfig } | { ok: false; error: string; field: LaunchChooser["errorField"] };

// The launch configuration the form stands for, or why it cannot be
// taken. A local launch carries nothing else; a worktree names its branch
// (and the base it starts from, when one was chosen); a remote launch
// names one of the environments offered.
export function launchConfigFromForm(form: LaunchForm, options: DesktopLaunchOptions | null): FormCheck {
  if (form.location === "local") return { ok: true, config: { location: "local" } };
  if (form.location === "worktree") {
    const branch = form.branch.trim();
    const problem = branchNameProblem(branch);
    if (problem) return { ok: false, error: problem, field: "branch" };
    const cfg: DesktopLaunchConfig = { location: "worktree", branch };
    const base = form.baseBranch.trim();
    if (base) cfg.base_branch = base;
    return { ok: true, config: cfg };
  }
  if (!options?.remote_available) {
    return { ok: false, error: "This project has no cloud project linked, so it cannot run remotely.", field: "environment" };
  }
  const env = form.environment.trim();
  const offered = (options.remote_environment_options ?? []).some((o) => o.value === env);
  if (!env || !offered) return { ok: false, error: "Choose one of the environments offered.", field: "environment" };
  const cfg: DesktopLaunchConfig = { location: "remote", environment: env };
  const base = form.baseBranch.trim();
  if (base) cfg.base_branch = base;
  return { ok: true, config: cfg };
}

// The environment preselected for a remote launch: the one marked as the
// project's default, else the first offered.
export function preselectedEnvironment(options: DesktopLaunchOptions | null): string {
  const list = options?.remote_environment_options ?? [];
  return (list.find((o) => o.default) ?? list[0])?.value ?? "";
}

// A thread's place in a few words: "" for a local thread, else
// "worktree · <branch>" or "remote · <environment>".
export function whereItRuns(cfg: DesktopLaunchConfig | null | undefined): string {
  const loc = (cfg?.location ?? "").trim().toLowerCase();
  if (loc === "worktree") {
    const b = (cfg?.branch ?? "").trim();
    return b ? "worktree · " + b : "worktree";
  }
  if (loc === "remote") {
    const e = (cfg?.environment ?? "").trim();
    return e ? "remote · " + e : "remote";
  }
  return "";
}

export function threadWhere(t: ThreadEntry | undefined): string {
  return t ? whereItRuns(t.launch_config) : "";
}

// ---- actions ----

let asked = 0;

export async function openLaunchChooser(): Promise<void> {
  const mine = ++asked;
  patch({ ...closedChooser(), open: true, loading: true, task: readBoxText().trim() });
  const r = await bound("GetLaunchOptions", app.value.activeWorkspace);
  if (mine !== asked || !launchChooser.value.open) return;
  if (!r.ok) {
    patch({ loading: false, optionsError: r.error.message });
    return;
  }
  const options = r.value ?? { remote_available: false };
  const form = launchChooser.value.form;
  patch({
    loading: false,
    options,
    form: { ...form, baseBranch: form.baseBranch || options.default_base_branch || "", environment: form.environment || preselectedEnvironment(options) },
  });
}

export function closeLaunchChooser(): void {
  asked++;
  patch({ open: false });
  focusWhenDrawn(() => document.getElementById("new-thread-options"));
}

export function setLaunchForm(change: Partial<LaunchForm>): void {
  const s = launchChooser.value;
  patch({ form: { ...s.form, ...change }, error: "", errorField: "" });
}

export function setLaunchTask(task: string): void {
  patch({ task });
}

// Asks the application for a branch name that fits the task text; only
// the latest request's answer fills the field.
let suggestSeq = 0;
export async function suggestBranch(): Promise<void> {
  const task = launchChooser.value.task.trim();
  if (!task) {
    patch({ suggestError: "Say in a few words what the thread is for, and a branch name is suggested for it." });
    return;
  }
  const mine = ++suggestSeq;
  patch({ suggesting: true, suggestError: "" });
  const folder = app.value.workspaces.find((w) => w.id === app.value.activeWorkspace)?.path ?? "";
  const r = await bound("GenerateBranchNameSuggestion", folder, task);
  if (mine !== suggestSeq || !launchChooser.value.open) return;
  if (!r.ok) {
    patch({ suggesting: false, suggestError: r.error.message });
    return;
  }
  const s = launchChooser.value;
  patch({ suggesting: false, form: { ...s.form, branch: (r.value ?? "").trim() }, error: "", errorField: "" });
}

// Starts the thread the form describes; the form stays open with its
// message when the form or the application refuses it.
export async function startLaunch(): Promise<boolean> {
  const s = launchChooser.value;
  const check = launchConfigFromForm(s.form, s.options);
  if (!check.ok) {
    patch({ error: check.error, errorField: check.field });
    focusWhenDrawn(() => document.querySelector<HTMLElement>(`#launch-chooser [data-field="${check.field}"]`));
    return false;
  }
  patch({ starting: true, error: "", errorField: "" });
  const failed = await startThread(check.config);
  if (failed) {
    patch({ starting: false, error: failed.message, errorField: "" });
    return false;
  }
  asked++;
  patch({ open: false, starting: false });
  return true;
}
