// The cloud environments page: the project's environments (its `.vorlan`
// Dockerfiles merged with the account service's images), the one chosen
// with its details, its size and its builds, the deletion question, a
// build's log as it streams in, and the forms that make or generate an
// environment. This module owns `envPage` and `buildLog`.
import { signal } from "@preact/signals";
import { on, route } from "../api/client";
import type {
  DesktopEnvironmentAutoGenerateContext,
  DesktopEnvironmentBuildLogEvent,
  DesktopEnvironmentDetails,
  DesktopEnvironmentListResult,
  DesktopEnvironmentSummary,
} from "../api/pages/environments";
import { app, focusWhenDrawn } from "./store";
import { openThread } from "./actions";
import { closePage } from "./pages";

export const sizes = ["xs", "s", "m", "l", "xl"] as const;
export const baseImages = ["ubuntu", "slim", "ubuntu-browser", "ubuntu-desktop", "ubuntu-vscode"] as const;

export interface DeleteQuestion {
  tag: string;
  local: boolean; // the Dockerfile and the size entry
  remote: boolean; // the account service's image
  error: string;
}

export interface EnvPage {
  loading: boolean;
  list: DesktopEnvironmentListResult | null;
  listError: string;
  projectDefault: string; // the tag defaults.json names, "default" when none
  selected: string; // canonical tag
  details: DesktopEnvironmentDetails | null;
  detailsError: string;
  notice: string; // what the last change did
  actionError: string; // why the last change failed
  sizeDraft: string;
  sizeError: string;
  deleting: DeleteQuestion | null;
  // The make-and-build form (a new environment, or the chosen one edited).
  form: { tag: string; baseImage: string; dockerfile: string; size: string; markDefault: boolean } | null;
  formError: string;
  formField: "" | "tag" | "size" | "baseImage";
  busy: string; // the operation under way, "" when none
  generate: { tag: string; instructions: string; context: DesktopEnvironmentAutoGenerateContext | null } | null;
  generateError: string;
  // Changes to the chosen image's secrets that go with its next build;
  // values are typed into password fields and leave the page with it.
  secrets: SecretsDraft;
  secretsError: string;
}

export interface SecretRow {
  id: number;
  name: string;
  value: string;
}

export interface SecretsDraft {
  rows: SecretRow[];
  removed: string[]; // names of the image's secrets to delete
}

function emptyPage(): EnvPage {
  return {
    loading: false,
    list: null,
    listError: "",
    projectDefault: "default",
    selected: "",
    details: null,
    detailsError: "",
    notice: "",
    actionError: "",
    sizeDraft: "",
    sizeError: "",
    deleting: null,
    form: null,
    formError: "",
    formField: "",
    busy: "",
    generate: null,
    generateError: "",
    secrets: { rows: [], removed: [] },
    secretsError: "",
  };
}

export const envPage = signal<EnvPage>(emptyPage());

function patch(change: Partial<EnvPage>): void {
  envPage.value = { ...envPage.value, ...change };
}

// ---- rules ----

// Why a size cannot be stored; "" when it is one of the five classes.
export function sizeProblem(size: string): string {
  const s = size.trim();
  if ((sizes as readonly string[]).includes(s)) return "";
  if (s === "") return "Choose a size: xs, s, m, l or xl.";
  return `“${s}” is not a size. Choose xs, s, m, l or xl.`;
}

// Why a tag cannot name a new environment; "" when it can.
export function tagProblem(tag: string): string {
  const t = tag.trim();
  if (t === "") return "Name the environment (“default” is the project's own).";
  if (t === "." || t === ".." || t.split("/").some((p) => p === "" || p === "." || p === "..")) return `“${t}” cannot name an environment.`;
  if (/[\s\\]/.test(t) || /[\x00-\x1f\x7f]/.test(t)) return `“${t}” cannot name an environment: no spaces or backslashes.`;
  return "";
}

// The question before a deletion, in words: what goes, where.
export function deleteSummary(env: DesktopEnvironmentSummary | DesktopEnvironmentDetails, q: DeleteQuestion): string[] {
  const lines: string[] = [];
  if (q.local) {
    const file = ("dockerfile_display_path" in env && env.dockerfile_display_path) || env.dockerfile_path || "its Dockerfile";
    lines.push(env.has_local_dockerfile ? `The file ${file} is deleted from the project.` : `There is no local Dockerfile (${file}) to delete.`);
    lines.push(`The size set for “${env.canonical_tag}” is removed from .vorlan/defaults.json.`);
  }
  if (q.remote) {
    lines.push(env.has_remote ? `The image “${env.canonical_tag}” is deleted from the cloud project, with its builds.` : `The cloud project has no image “${env.canonical_tag}”; nothing is deleted there.`);
  }
  return lines;
}

// What a finished deletion did, in one sentence.
export function deleteOutcome(r: { canonical_tag: string; deleted_remote: boolean; remote_already_deleted: boolean; deleted_local_dockerfile: boolean; deleted_local_size_config: boolean; remote_error?: string }): string {
  const parts: string[] = [];
  if (r.deleted_local_dockerfile) parts.push("its Dockerfile");
  if (r.deleted_local_size_config) parts.push("its size entry");
  if (r.deleted_remote) parts.push("its cloud image");
  let s = parts.length ? `Deleted “${r.canonical_tag}”: ${parts.join(", ")}.` : `Nothing of “${r.canonical_tag}” was left to delete.`;
  if (r.remote_already_deleted) s += " The cloud image was already gone.";
  return s;
}

// The secret changes of a build as the application takes them: a secrets
// text that, once given, stands for the image's whole set (so the names
// kept are listed without a value) and the names to delete; or why the
// rows cannot be sent.
export function secretsRequest(existing: string[], draft: SecretsDraft): { ok: true; secretsText?: string; deleteSecretKeys?: string[] } | { ok: false; error: string } {
  const removed = draft.removed.filter((n) => existing.includes(n));
  const rows = draft.rows.filter((r) => r.name.trim() !== "" || r.value !== "");
  const seen = new Set<string>();
  const lines: string[] = [];
  for (const r of rows) {
    const name = r.name.trim();
    if (name === "") return { ok: false, error: "Name each secret you give a value." };
    if (!/^[A-Za-z_][A-Za-z0-9_.-]*$/.test(name)) return { ok: false, error: `“${name}” cannot name a secret: use letters, digits and “_”.` };
    if (seen.has(name)) return { ok: false, error: `“${name}” is given twice.` };
    seen.add(name);
    const value = r.value.trim();
    if (value === "") return { ok: false, error: `Give “${name}” a value, or take its row away.` };
    if (/[\r\n]/.test(value)) return { ok: false, error: `The value of “${name}” must be one line.` };
    if (/^['"]|['"]$/.test(value)) return { ok: false, error: `The value of “${name}” cannot begin or end with a quote mark.` };
    lines.push(name + "=" + value);
  }
  const out: { ok: true; secretsText?: string; deleteSecretKeys?: string[] } = { ok: true };
  if (lines.length > 0) {
    const kept = existing.filter((n) => !removed.includes(n) && !seen.has(n));
    out.secretsText = [...kept, ...lines].join("\n");
  }
  if (removed.length > 0) out.deleteSecretKeys = removed;
  return out;
}

// ---- the build log ----

export interface LogLine {
  kind: "output" | "status";
  text: string;
}

export interface BuildLog {
  streamID: string; // "" until the application names the stream
  tag: string;
  buildID: string;
  lines: LogLine[];
  outcome: { kind: string; error: string } | null; // "end", "error" or "cancelled"
  error: string; // the stream could not start
  stopping: boolean;
}

export const maxLogLines = 5000;

export function emptyLog(tag: string): BuildLog {
  return { streamID: "", tag, buildID: "", lines: [], outcome: null, error: "", stopping: false };
}

// One event of the stream into the log; events of other streams and after
// the outcome change nothing. The oldest lines give way past maxLogLines.
export function applyLogEvent(log: BuildLog, ev: DesktopEnvironmentBuildLogEvent): BuildLog {
  if (ev.stream_id !== log.streamID || log.outcome) return log;
  if (ev.done) return { ...log, stopping: false, outcome: { kind: ev.kind || "end", error: ev.error ?? "" } };
  let line: LogLine | null = null;
  if (ev.kind === "output" && ev.line) line = { kind: "output", text: ev.line };
  else if (ev.kind === "status" && ev.status) line = { kind: "status", text: ev.status };
  if (!line) return log;
  const lines = log.lines.length >= maxLogLines ? log.lines.slice(log.lines.length - maxLogLines + 1) : log.lines.slice();
  lines.push(line);
  return { ...log, lines };
}

// The outcome as the view says it.
export function outcomeText(o: { kind: string; error: string }): string {
  if (o.kind === "end") return "The build's log ended.";
  if (o.kind === "cancelled") return "Stopped following the build's log.";
  return "The build's log failed: " + (o.error || "the builder did not say why") + ".";
}

export const buildLog = signal<BuildLog | null>(null);

// Events that came before the stream's id did (a build that follows its
// log starts the stream inside the call), by stream id.
const early = new Map<string, DesktopEnvironmentBuildLogEvent[]>();
let listening = false;

export function listenBuildLogs(): void {
  if (listening) return;
  listening = true;
  on("environment:build-log", (ev) => {
    const log = buildLog.value;
    if (log && log.streamID !== "" && ev.stream_id === log.streamID) {
      buildLog.value = applyLogEvent(log, ev);
      return;
    }
    if (log && log.streamID === "" && !log.outcome) {
      const list = early.get(ev.stream_id) ?? [];
      if (list.length < maxLogLines) list.push(ev);
      early.set(ev.stream_id, list);
    }
  });
}

function adoptStream(streamID: string): void {
  const log = buildLog.value;
  if (!log) return;
  let next: BuildLog = { ...log, streamID };
  for (const ev of early.get(streamID) ?? []) next = applyLogEvent(next, ev);
  early.clear();
  buildLog.value = next;
}

// ---- actions ----

function workspace(): string {
  return app.value.activeWorkspace;
}

export async function loadEnvironments(): Promise<void> {
  listenBuildLogs();
  if (!workspace()) {
    envPage.value = { ...emptyPage(), listError: "Open a project folder to see its environments." };
    return;
  }
  patch({ loading: true });
  const r = await route("ListEnvironments", { workspaceID: workspace() });
  if (!r.ok) {
    patch({ loading: false, list: null, listError: r.error.message });
    return;
  }
  const list = { ...r.value, environments: r.value.environments ?? [] };
  const d = await route("GetDefaultEnvironment", { workspaceID: workspace() });
  patch({ loading: false, list, listError: "", projectDefault: d.ok ? d.value.canonical_tag || "default" : envPage.value.projectDefault });
  const sel = envPage.value.selected;
  const still = list.environments.some((e) => e.canonical_tag === sel);
  if (sel && still) await selectEnvironment(sel);
  else if (sel) patch({ selected: "", details: null });
}

let detailsAsked = 0;

export async function selectEnvironment(tag: string): Promise<void> {
  const mine = ++detailsAsked;
  const keep = envPage.value.selected === tag;
  patch({
    selected: tag,
    detailsError: "",
    deleting: null,
    ...(keep ? {} : { details: null, sizeError: "", form: null, formError: "", notice: "", actionError: "", secrets: { rows: [], removed: [] }, secretsError: "" }),
  });
  const r = await route("GetEnvironmentDetails", { workspaceID: workspace(), tag });
  if (mine !== detailsAsked) return;
  if (!r.ok) {
    patch({ details: null, detailsError: r.error.message });
    return;
  }
  patch({ details: r.value, sizeDraft: r.value.environment_size || "m" });
}

export async function makeDefault(tag: string): Promise<void> {
  patch({ busy: "default", notice: "", actionError: "" });
  const r = await route("SetDefaultEnvironment", { workspaceID: workspace(), tag });
  if (!r.ok) {
    patch({ busy: "", actionError: r.error.message });
    return;
  }
  patch({ busy: "", notice: `“${r.value.canonical_tag ?? tag}” is now the project's default environment.` });
  await loadEnvironments();
}

export function setSizeDraft(size: string): void {
  patch({ sizeDraft: size, sizeError: "" });
}

export async function saveSize(tag: string): Promise<void> {
  const size = envPage.value.sizeDraft.trim();
  const problem = sizeProblem(size);
  if (problem) {
    patch({ sizeError: problem, notice: "" });
    return;
  }
  patch({ busy: "size", notice: "", actionError: "", sizeError: "" });
  const r = await route("SaveEnvironmentSizeConfig", { workspaceID: workspace(), request: { tag, environmentSize: size } });
  if (!r.ok) {
    patch({ busy: "", sizeError: r.error.message });
    return;
  }
  patch({ busy: "", notice: `Size of “${r.value.canonical_tag}” set to ${r.value.environment_size ?? size}.` });
  await selectEnvironment(tag);
}

// ---- deletion ----

export function askDelete(tag: string): void {
  const env = envPage.value.details;
  patch({ deleting: { tag, local: true, remote: !!env?.has_remote, error: "" }, notice: "", actionError: "" });
}

export function setDeleteSides(change: Partial<Pick<DeleteQuestion, "local" | "remote">>): void {
  const q = envPage.value.deleting;
  if (q) patch({ deleting: { ...q, ...change, error: "" } });
}

export function cancelDelete(): void {
  patch({ deleting: null });
  focusWhenDrawn(() => document.getElementById("env-delete"));
}

export async function confirmDelete(): Promise<void> {
  const q = envPage.value.deleting;
  if (!q) return;
  if (!q.local && !q.remote) {
    patch({ deleting: { ...q, error: "Choose what to delete: the local files, the cloud image, or both." } });
    return;
  }
  patch({ busy: "delete" });
  const r = await route("DeleteEnvironment", { workspaceID: workspace(), request: { tag: q.tag, deleteLocal: q.local, deleteRemote: q.remote } });
  if (!r.ok) {
    patch({ busy: "", deleting: { ...q, error: r.error.message } });
    return;
  }
  const notice = deleteOutcome(r.value);
  patch({ busy: "", deleting: null, notice, actionError: r.value.remote_error ? "The cloud side said: " + r.value.remote_error : "" });
  await loadEnvironments();
  focusWhenDrawn(() => document.getElementById("env-notice"));
}

// ---- builds and their log ----

export async function queueBuild(tag: string): Promise<void> {
  const existing = envPage.value.details?.remote?.secret_keys ?? [];
  const secrets = secretsRequest(existing, envPage.value.secrets);
  if (!secrets.ok) {
    patch({ secretsError: secrets.error, notice: "" });
    return;
  }
  patch({ busy: "build", notice: "", actionError: "", secretsError: "" });
  buildLog.value = emptyLog(tag);
  early.clear();
  const { ok: _, ...changes } = secrets;
  const r = await route("QueueEnvironmentBuild", { workspaceID: workspace(), request: { tag, followLogs: true, ...changes } });
  patch({ busy: "" });
  if (!r.ok) {
    buildLog.value = null;
    patch({ actionError: r.error.message });
    return;
  }
  // The values have gone with the build; none stays in the page.
  patch({ secrets: { rows: [], removed: [] } });
  afterQueued(tag, r.value.build_id, r.value.log_stream_id ?? "", r.value.log_stream_error ?? "", r.value.local_write_warning ?? "");
}

function afterQueued(tag: string, buildID: string, streamID: string, streamError: string, warning: string): void {
  patch({ notice: `Build ${buildID || ""} of “${tag}” queued.`.replace("  ", " ") + (warning ? " " + warning : "") });
  const log = buildLog.value ?? emptyLog(tag);
  buildLog.value = { ...log, buildID };
  if (streamID) adoptStream(streamID);
  else buildLog.value = { ...buildLog.value!, error: streamError || "The build's log could not be followed." };
}

export async function followLog(tag: string): Promise<void> {
  buildLog.value = emptyLog(tag);
  early.clear();
  const r = await route("StartEnvironmentBuildLogs", { workspaceID: workspace(), tag });
  if (!r.ok) {
    buildLog.value = { ...emptyLog(tag), error: r.error.message };
    return;
  }
  adoptStream(r.value.stream_id);
}

export async function stopLog(): Promise<void> {
  const log = buildLog.value;
  if (!log || !log.streamID || log.outcome) return;
  buildLog.value = { ...log, stopping: true };
  const r = await route("StopEnvironmentBuildLogs", { streamID: log.streamID });
  if (!r.ok && buildLog.value) buildLog.value = { ...buildLog.value, stopping: false, error: r.error.message };
}

export function closeLog(): void {
  void stopLog();
  buildLog.value = null;
}

let secretRowID = 0;

export function addSecretRow(): void {
  const d = envPage.value.secrets;
  patch({ secrets: { ...d, rows: [...d.rows, { id: ++secretRowID, name: "", value: "" }] }, secretsError: "" });
}

export function setSecretRow(id: number, change: Partial<Omit<SecretRow, "id">>): void {
  const d = envPage.value.secrets;
  patch({ secrets: { ...d, rows: d.rows.map((r) => (r.id === id ? { ...r, ...change } : r)) }, secretsError: "" });
}

export function dropSecretRow(id: number): void {
  const d = envPage.value.secrets;
  patch({ secrets: { ...d, rows: d.rows.filter((r) => r.id !== id) }, secretsError: "" });
}

export function markSecretRemoved(name: string, removed: boolean): void {
  const d = envPage.value.secrets;
  const list = d.removed.filter((n) => n !== name);
  if (removed) list.push(name);
  patch({ secrets: { ...d, removed: list }, secretsError: "" });
}

// ---- commit and build ----

export function openForm(env: DesktopEnvironmentDetails | null): void {
  const base = (env?.base_image as string) || "ubuntu";
  const body = env?.dockerfile_content ?? "";
  patch({
    form: {
      tag: env ? env.canonical_tag : "",
      baseImage: (baseImages as readonly string[]).includes(base) ? base : "ubuntu",
      dockerfile: body,
      size: env?.environment_size || "m",
      markDefault: false,
    },
    formError: "",
    formField: "",
    notice: "",
    actionError: "",
    ...(env ? {} : { selected: "", details: null }),
  });
}

export function setForm(change: Partial<NonNullable<EnvPage["form"]>>): void {
  const f = envPage.value.form;
  if (f) patch({ form: { ...f, ...change }, formError: "", formField: "" });
}

export function closeForm(): void {
  patch({ form: null, formError: "", formField: "" });
}

export async function commitAndBuild(): Promise<void> {
  const f = envPage.value.form;
  if (!f) return;
  const tp = tagProblem(f.tag);
  if (tp) return patch({ formError: tp, formField: "tag" });
  const sp = sizeProblem(f.size);
  if (sp) return patch({ formError: sp, formField: "size" });
  if (!(baseImages as readonly string[]).includes(f.baseImage)) return patch({ formError: "Choose one of the base images offered.", formField: "baseImage" });
  patch({ busy: "commit", formError: "", notice: "", actionError: "" });
  const tag = f.tag.trim();
  buildLog.value = emptyLog(tag);
  early.clear();
  const r = await route("CommitAndBuildEnvironment", {
    workspaceID: workspace(),
    request: { tag, baseImage: f.baseImage, dockerfileContent: f.dockerfile, environmentSize: f.size.trim(), markAsDefault: f.markDefault, followLogs: true },
  });
  patch({ busy: "" });
  if (!r.ok) {
    buildLog.value = null;
    patch({ formError: r.error.message });
    return;
  }
  const v = r.value;
  const said: string[] = [];
  said.push(v.commit_success ? `Committed on ${v.branch_name}.` : `Saved, not committed: ${v.commit_error ?? "git did not say why"}.`);
  if (v.build_error) said.push("The build was not queued: " + v.build_error);
  patch({ form: null, notice: said.join(" "), actionError: "" });
  if (v.build_result) {
    const b = v.build_result;
    afterQueued(b.canonical_tag, b.build_id, b.log_stream_id ?? "", b.log_stream_error ?? "", b.local_write_warning ?? "");
    patch({ notice: said.join(" ") + ` Build ${b.build_id} queued.` });
  } else {
    buildLog.value = null;
    if (!v.build_error) patch({ notice: said.join(" ") + " No cloud project is linked, so nothing was built." });
  }
  patch({ selected: v.canonical_tag });
  await loadEnvironments();
}

// ---- auto-generate ----

export async function openGenerate(): Promise<void> {
  patch({ generate: { tag: "", instructions: "", context: null }, generateError: "", notice: "", actionError: "" });
  const r = await route("GetEnvironmentAutoGenerateContext", { workspaceID: workspace() });
  const g = envPage.value.generate;
  if (!g) return;
  if (!r.ok) patch({ generateError: r.error.message });
  else patch({ generate: { ...g, context: r.value } });
}

export function setGenerate(change: { tag?: string; instructions?: string }): void {
  const g = envPage.value.generate;
  if (g) patch({ generate: { ...g, ...change }, generateError: "" });
}

export function closeGenerate(): void {
  patch({ generate: null, generateError: "" });
}

// The agent's thread that writes, builds and checks the Dockerfile; the
// page gives way to it once it runs.
export async function startGenerate(): Promise<void> {
  const g = envPage.value.generate;
  if (!g) return;
  const t = g.tag.trim();
  if (t !== "") {
    const tp = tagProblem(t);
    if (tp) return patch({ generateError: tp });
  }
  patch({ busy: "generate", generateError: "" });
  const r = await route("StartEnvironmentAutoGenerate", { workspaceID: workspace(), request: { tag: t, customInstructions: g.instructions.trim() } });
  patch({ busy: "" });
  if (!r.ok) return patch({ generateError: r.error.message });
  patch({ generate: null });
  closePage();
  await openThread(r.value.thread_id);
}
