// The language-server page: the open thread's servers, the package
// installer (its registry, the packages it knows and what it is doing) and
// the [lsp.<name>] entries of the open workspace's project configuration.
// This module owns the page's signals; the checks of what a user typed are
// pure functions beside them. (state/../tools/lsp.ts is the tool cards'.)
import { signal } from "@preact/signals";
import { route, type Result } from "../api/client";
import { focusWhenDrawn } from "./store";
import type { LspPackageInfo, LspRegistryInfo, LspServerConfig, LspServerConfigEntry, LspServerStatus } from "../api/pages/lsp";

// ---- What the page shows ----

export interface Loaded<T> {
  loading: boolean;
  value: T;
  error: string;
}

const loaded = <T>(value: T): Loaded<T> => ({ loading: false, value, error: "" });

export const servers = signal<Loaded<LspServerStatus[]>>(loaded([]));
export const registry = signal<Loaded<LspRegistryInfo | null>>(loaded(null));
export const packages = signal<Loaded<LspPackageInfo[]>>(loaded([]));
export const configs = signal<Loaded<LspServerConfigEntry[]>>(loaded([]));
export const packageQuery = signal("");

// What a server action (restart, stop, start) last said, for the servers
// section's status line.
export const serverNote = signal<{ text: string; failed: boolean }>({ text: "", failed: false });

// ---- Reading ----

// The newest read of each list wins: an answer to an older read that comes
// after it is dropped.
const asked = new Map<object, number>();

async function load<T>(into: { value: Loaded<T> }, call: () => Promise<Result<T>>, empty: (v: T) => T): Promise<void> {
  const mine = (asked.get(into) ?? 0) + 1;
  asked.set(into, mine);
  into.value = { ...into.value, loading: true, error: "" };
  const r = await call();
  if (asked.get(into) !== mine) return;
  into.value = r.ok ? loaded(empty(r.value)) : { ...into.value, loading: false, error: r.error.message };
}

export const refreshServers = () => load(servers, () => route("GetLSPStatus"), (v) => v ?? []);
export const refreshRegistry = () => load(registry, () => route("GetLSPRegistryInfo"), (v) => v);
export const refreshPackages = () => load(packages, () => route("ListLSPPackages"), (v) => v ?? []);
export const refreshConfigs = () => load(configs, () => route("ListLSPServerConfigs"), (v) => v ?? []);

export async function refreshAll(): Promise<void> {
  await Promise.all([refreshServers(), refreshRegistry(), refreshPackages(), refreshConfigs()]);
}

// ---- Servers ----

export const stateWords: Record<string, string> = {
  starting: "Starting",
  ready: "Ready",
  error: "Error",
  disabled: "Disabled",
  unknown: "Unknown",
};

export function stateText(state: string): string {
  return stateWords[state] ?? "Unknown";
}

// A server's row as a person reads it: its state in words, and for a
// server that does not run, why (stopped in the project configuration, not
// installed, or of a language the project has no files in).
export type ServerStanding = "running" | "failed" | "stopped" | "not-installed" | "elsewhere";

export function serverStanding(s: LspServerStatus, stoppedByConfig: boolean): ServerStanding {
  if (s.state === "ready" || s.state === "starting") return "running";
  if (s.state === "error") return "failed";
  if (stoppedByConfig) return "stopped";
  return s.for_project ? "not-installed" : "elsewhere";
}

const standingWords: Record<ServerStanding, string> = {
  running: "",
  failed: "Error",
  stopped: "Stopped",
  "not-installed": "Not installed",
  elsewhere: "Not for this project",
};

export function standingText(s: LspServerStatus, standing: ServerStanding): string {
  return standing === "running" ? stateText(s.state) : standingWords[standing];
}

// Editor language ids in people's names; an id not listed is shown with a
// capital first letter.
const languageNames: Record<string, string> = {
  c: "C",
  cpp: "C++",
  objc: "Objective-C",
  objcpp: "Objective-C++",
  cuda: "CUDA",
  cs: "C#",
  csharp: "C#",
  go: "Go",
  gomod: "Go module",
  gowork: "Go workspace",
  gotmpl: "Go template",
  python: "Python",
  javascript: "JavaScript",
  javascriptreact: "JavaScript (React)",
  "javascript.jsx": "JavaScript (React)",
  typescript: "TypeScript",
  typescriptreact: "TypeScript (React)",
  "typescript.tsx": "TypeScript (React)",
  rust: "Rust",
  sh: "shell",
  bash: "Bash",
  json: "JSON",
  jsonc: "JSON",
  yaml: "YAML",
  toml: "TOML",
  html: "HTML",
  css: "CSS",
  scss: "SCSS",
  markdown: "Markdown",
  lua: "Lua",
  rst: "reStructuredText",
};

// "Python, C and C++ files" for ["python", "c", "cpp"]; "" for none.
export function languagesText(ids: string[] | undefined): string {
  const names: string[] = [];
  for (const id of ids ?? []) {
    const name = languageNames[id] ?? (id ? id.charAt(0).toUpperCase() + id.slice(1) : "");
    if (name && !names.includes(name)) names.push(name);
  }
  if (names.length === 0) return "";
  const shown = names.length > 5 ? [...names.slice(0, 4), "other"] : names;
  const list = shown.length === 1 ? shown[0] : shown.slice(0, -1).join(", ") + " and " + (shown[shown.length - 1] ?? "");
  return list + " files";
}

// The rows the page shows: those that run, failed or were stopped, open;
// those of the project's languages whose program is missing, and those of
// other languages, each folded; each in the order given.
export function groupServers(
  list: LspServerStatus[],
  stoppedByConfig: (name: string) => boolean,
): { active: LspServerStatus[]; missing: LspServerStatus[]; elsewhere: LspServerStatus[] } {
  const out = { active: [] as LspServerStatus[], missing: [] as LspServerStatus[], elsewhere: [] as LspServerStatus[] };
  for (const s of list) {
    const standing = serverStanding(s, stoppedByConfig(s.name));
    (standing === "not-installed" ? out.missing : standing === "elsewhere" ? out.elsewhere : out.active).push(s);
  }
  return out;
}

// Whether the project configuration's entry for name stops it.
export function stoppedInConfig(name: string): boolean {
  return configs.value.value.find((e) => e.name === name)?.config.disabled === true;
}

// The server action under way: "restart", a server's name, or "".
export const serverAction = signal("");
const serverBusy = serverAction;

export async function restartServers(): Promise<void> {
  serverBusy.value = "restart";
  serverNote.value = { text: "Restarting the language servers…", failed: false };
  const r = await route("RestartLSPServers");
  serverBusy.value = "";
  serverNote.value = r.ok ? { text: "Restarted the language servers.", failed: false } : { text: r.error.message, failed: true };
  await refreshServers();
}

// Stopping a server is its entry marked disabled in the project
// configuration (which withdraws it from the server set); starting it again
// clears the mark. The entry's other settings stay as they are.
export async function setServerStopped(name: string, stopped: boolean): Promise<void> {
  const entry = configs.value.value.find((e) => e.name === name);
  const config: LspServerConfig = { ...(entry?.config ?? {}), disabled: stopped };
  serverBusy.value = name;
  serverNote.value = { text: (stopped ? "Stopping " : "Starting ") + name + "…", failed: false };
  const r = await route("SaveLSPServerConfig", { name, config });
  serverBusy.value = "";
  serverNote.value = r.ok
    ? { text: (stopped ? "Stopped " : "Started ") + name + ".", failed: false }
    : { text: r.error.message, failed: true };
  await Promise.all([refreshServers(), refreshConfigs()]);
}

// ---- The package installer ----

export type InstallerAction = "install" | "uninstall" | "registry-install" | "registry-update" | "update-all";

export interface InstallerTask {
  id: number;
  action: InstallerAction;
  target: string; // the package's name; "" for the registry and update-all
  state: "running" | "done" | "failed";
  output: string; // what the installer said: its result or its error text
}

// The newest first; one action at a time, as the installer itself works.
export const installerTasks = signal<InstallerTask[]>([]);

export function runningTask(tasks: InstallerTask[] = installerTasks.value): InstallerTask | undefined {
  return tasks.find((t) => t.state === "running");
}

const actionWords: Record<InstallerAction, [running: string, done: string]> = {
  install: ["Installing", "Installed"],
  uninstall: ["Removing", "Removed"],
  "registry-install": ["Downloading the package registry", "Downloaded the package registry"],
  "registry-update": ["Updating the package registry", "Updated the package registry"],
  "update-all": ["Updating the installed packages", "Updated the installed packages"],
};

// The task's heading line: what it does, and how it went.
export function taskTitle(t: InstallerTask): string {
  const [running, done] = actionWords[t.action];
  const what = t.target ? " " + t.target : "";
  if (t.state === "running") return running + what + "…";
  if (t.state === "done") return done + what;
  return running + what + " failed";
}

let taskSeq = 0;

function patchTask(id: number, change: Partial<InstallerTask>): void {
  installerTasks.value = installerTasks.value.map((t) => (t.id === id ? { ...t, ...change } : t));
}

// The words a finished install reports, from the refreshed package list.
export function installedOutput(name: string, list: LspPackageInfo[]): string {
  const p = list.find((x) => x.name === name);
  if (!p || !p.installed) return name + " is not listed as installed.";
  return p.version ? `${name} ${p.version} is installed.` : `${name} is installed.`;
}

async function runInstaller(action: InstallerAction, target: string, call: () => Promise<Result<unknown>>): Promise<void> {
  if (runningTask()) return;
  const id = ++taskSeq;
  installerTasks.value = [{ id, action, target, state: "running", output: "" }, ...installerTasks.value];
  const r = await call();
  await Promise.all([refreshPackages(), refreshRegistry()]);
  if (!r.ok) {
    patchTask(id, { state: "failed", output: r.error.message });
    return;
  }
  let output = "";
  if (action === "install") output = installedOutput(target, packages.value.value);
  else if (action === "uninstall") output = target + " is no longer installed.";
  else if (action !== "update-all" && registry.value.value) output = `The registry lists ${registry.value.value.packages} packages.`;
  patchTask(id, { state: "done", output });
}

export const installPackage = (name: string) => runInstaller("install", name, () => route("InstallLSPPackage", { name }));
export const uninstallPackage = (name: string) => runInstaller("uninstall", name, () => route("UninstallLSPPackage", { name }));
export const installRegistry = () => runInstaller("registry-install", "", () => route("InstallLSPRegistry"));
export const updateRegistry = () => runInstaller("registry-update", "", () => route("UpdateLSPRegistry"));
export const updateAllPackages = () => runInstaller("update-all", "", () => route("UpdateLSPPackages"));

// The packages whose name, description, languages or categories hold every
// word of the query (case aside); all of them for an empty query.
export function filterPackages(list: LspPackageInfo[], query: string): LspPackageInfo[] {
  const words = query.toLowerCase().split(/\s+/).filter((w) => w !== "");
  if (words.length === 0) return list;
  return list.filter((p) => {
    const hay = [p.name, p.description ?? "", ...(p.languages ?? []), ...(p.categories ?? [])].join("\n").toLowerCase();
    return words.every((w) => hay.includes(w));
  });
}

// ---- The [lsp.<name>] entries ----

// The entry form as typed: lists as text (arguments one a line, file types
// and root markers separated by commas or blanks, the environment one
// NAME=value a line).
export interface ConfigForm {
  name: string;
  command: string;
  args: string;
  env: string;
  fileTypes: string;
  rootMarkers: string;
  disabled: boolean;
}

export const emptyForm: ConfigForm = { name: "", command: "", args: "", env: "", fileTypes: "", rootMarkers: "", disabled: false };

export function formFromConfig(name: string, c: LspServerConfig): ConfigForm {
  return {
    name,
    command: c.command ?? "",
    args: (c.args ?? []).join("\n"),
    env: Object.entries(c.env ?? {})
      .map(([k, v]) => k + "=" + v)
      .join("\n"),
    fileTypes: (c.file_types ?? []).join(", "),
    rootMarkers: (c.root_markers ?? []).join(", "),
    disabled: c.disabled,
  };
}

export type FormField = keyof ConfigForm;

export type FormCheck = { ok: true; name: string; config: LspServerConfig } | { ok: false; field: FormField; message: string };

const namePattern = /^[A-Za-z0-9][A-Za-z0-9_+-]*$/;
const envNamePattern = /^[A-Za-z_][A-Za-z0-9_]*$/;

const words = (text: string) => text.split(/[\s,]+/).filter((w) => w !== "");

// What the form would save, or the first thing wrong with it. editing is the
// name of the entry being edited ("" for a new one; an entry keeps its
// name); taken are the names already configured, which a new entry may not
// reuse.
export function checkForm(form: ConfigForm, editing: string, taken: readonly string[]): FormCheck {
  const name = form.name.trim();
  if (name === "") return { ok: false, field: "name", message: "Give the server a name." };
  if (!namePattern.test(name)) {
    return { ok: false, field: "name", message: "A server name is letters, digits, '-', '_' or '+', starting with a letter or digit." };
  }
  if (name !== editing && taken.includes(name)) {
    return { ok: false, field: "name", message: `An entry named ${name} exists already; edit it instead.` };
  }
  const command = form.command.trim();
  const args = form.args.split("\n").map((a) => a.trim()).filter((a) => a !== "");
  if (command === "" && args.length > 0) return { ok: false, field: "command", message: "Arguments need a command to go with." };
  const fileTypes = words(form.fileTypes);
  const dotted = fileTypes.find((t) => t.startsWith("."));
  if (dotted) {
    return { ok: false, field: "fileTypes", message: `File types are written without the dot: ${dotted.replace(/^\.+/, "")}, not ${dotted}.` };
  }
  const rootMarkers = words(form.rootMarkers);
  const env: Record<string, string> = {};
  const lines = form.env.split("\n");
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i]!.trim();
    if (line === "") continue;
    const eq = line.indexOf("=");
    const key = eq < 0 ? "" : line.slice(0, eq).trim();
    if (eq < 0 || !envNamePattern.test(key)) {
      return { ok: false, field: "env", message: `Line ${i + 1} of the environment is not NAME=value.` };
    }
    if (key in env) return { ok: false, field: "env", message: `${key} is set twice in the environment.` };
    env[key] = line.slice(eq + 1).trim();
  }
  const config: LspServerConfig = { disabled: form.disabled };
  if (command !== "") config.command = command;
  if (args.length > 0) config.args = args;
  if (Object.keys(env).length > 0) config.env = env;
  if (fileTypes.length > 0) config.file_types = fileTypes;
  if (rootMarkers.length > 0) config.root_markers = rootMarkers;
  return { ok: true, name, config };
}

export interface Editor {
  open: boolean;
  editing: string; // the entry's name; "" for a new one
  form: ConfigForm;
  error: { field: FormField | ""; message: string };
  saving: boolean;
  note: string; // what the last defaults look-up said
}

const closedEditor: Editor = { open: false, editing: "", form: emptyForm, error: { field: "", message: "" }, saving: false, note: "" };

export const editor = signal<Editor>(closedEditor);
// What the last save or delete said, beside the entries' list.
export const configNote = signal<{ text: string; failed: boolean }>({ text: "", failed: false });
// The entry whose delete waits for its confirmation.
export const confirmingDelete = signal("");

export function openEditor(entry?: LspServerConfigEntry): void {
  editor.value = { ...closedEditor, open: true, editing: entry?.name ?? "", form: entry ? formFromConfig(entry.name, entry.config) : emptyForm };
}

// Closing the form gives the focus to the button that opens a new one.
export function closeEditor(): void {
  const wasOpen = editor.value.open;
  editor.value = closedEditor;
  if (wasOpen) focusWhenDrawn(() => document.getElementById("lsp-add-entry"));
}

export function editForm(change: Partial<ConfigForm>): void {
  const e = editor.value;
  editor.value = { ...e, form: { ...e.form, ...change }, error: { field: "", message: "" }, note: "" };
}

// The known defaults for the typed name, filled into the form.
export async function fillDefaults(): Promise<void> {
  const e = editor.value;
  const name = e.form.name.trim();
  if (name === "") {
    editor.value = { ...e, error: { field: "name", message: "Type a server name to look up its defaults." } };
    return;
  }
  const r = await route("GetDefaultLSPServerConfig", { name });
  if (!r.ok) {
    editor.value = { ...editor.value, error: { field: "", message: r.error.message } };
    return;
  }
  const cfg = r.value as Partial<LspServerConfig>;
  if (typeof cfg.disabled !== "boolean") {
    editor.value = { ...editor.value, note: `No defaults are known for ${name}.` };
    return;
  }
  const filled = formFromConfig(e.form.name, cfg as LspServerConfig);
  editor.value = { ...editor.value, form: filled, error: { field: "", message: "" }, note: `Filled in the defaults for ${name}.` };
}

export async function saveEditor(): Promise<boolean> {
  const e = editor.value;
  const checked = checkForm(
    e.form,
    e.editing,
    configs.value.value.map((c) => c.name),
  );
  if (!checked.ok) {
    editor.value = { ...e, error: { field: checked.field, message: checked.message } };
    return false;
  }
  editor.value = { ...e, saving: true };
  const r = await route("SaveLSPServerConfig", { name: checked.name, config: checked.config });
  if (!r.ok) {
    editor.value = { ...editor.value, saving: false, error: { field: "", message: r.error.message } };
    return false;
  }
  closeEditor();
  configNote.value = { text: `Saved ${checked.name}.`, failed: false };
  await Promise.all([refreshConfigs(), refreshServers()]);
  return true;
}

const focusInEntry = (name: string, sel: string) =>
  focusWhenDrawn(() => document.querySelector<HTMLElement>(`#lsp-entries li[data-entry="${CSS.escape(name)}"] ${sel}`));

// A delete asks first; the question starts on keeping the entry.
export function askDelete(name: string): void {
  confirmingDelete.value = name;
  focusInEntry(name, ".lsp-delete-cancel");
}

export function keepEntry(name: string): void {
  confirmingDelete.value = "";
  focusInEntry(name, ".lsp-delete");
}

export async function deleteEntry(name: string): Promise<void> {
  confirmingDelete.value = "";
  const r = await route("DeleteLSPServerConfig", { name });
  configNote.value = r.ok ? { text: `Deleted ${name}.`, failed: false } : { text: r.error.message, failed: true };
  if (editor.value.editing === name) closeEditor();
  await Promise.all([refreshConfigs(), refreshServers()]);
  focusWhenDrawn(() => document.getElementById("lsp-add-entry"));
}
