// The orchestration page: agents, workflows, their runs, the audit log and
// the dashboard, read from and written through the application's
// workflow routes. Components read these signals and call these actions.
import { signal } from "@preact/signals";
import { route } from "../api/client";
import { focusWhenDrawn } from "./store";
import type {
  OrchAgentIndexEntry,
  OrchAuditEntry,
  OrchDashboardStats,
  OrchRunRecord,
  OrchWorkflowIndexEntry,
} from "../api/pages/orchestration";
import {
  agentFormOf,
  agentProblems,
  agentRecord,
  makeSecret,
  newAgentForm,
  newWorkflowForm,
  workflowFormOf,
  workflowProblems,
  workflowRecord,
  type AgentForm,
  type Problems,
  type WorkflowForm,
} from "./orchForms";

export type OrchTab = "agents" | "workflows" | "runs" | "audit" | "dashboard";
export const orchTabs: { id: OrchTab; label: string }[] = [
  { id: "agents", label: "Agents" },
  { id: "workflows", label: "Workflows" },
  { id: "runs", label: "Runs" },
  { id: "audit", label: "Audit log" },
  { id: "dashboard", label: "Dashboard" },
];
export const orchTab = signal<OrchTab>("agents");

interface Listed<T> {
  list: T[];
  loaded: boolean;
  error: string;
}
const empty = <T>(): Listed<T> => ({ list: [], loaded: false, error: "" });

export const agents = signal<Listed<OrchAgentIndexEntry>>(empty());
export const workflows = signal<Listed<OrchWorkflowIndexEntry>>(empty());

export interface Editor<F> {
  form: F;
  problems: Problems;
  error: string; // the application's refusal
  note: string; // "Saved." and the like
  busy: boolean;
  confirmDelete: boolean;
}
export const agentEditor = signal<Editor<AgentForm> | null>(null);
export const workflowEditor = signal<Editor<WorkflowForm> | null>(null);
// A webhook secret made in this editor, shown until the editor closes.
export const shownSecret = signal<{ path: string; secret: string } | null>(null);

export interface RunsView extends Listed<OrchRunRecord> {
  workflowId: string; // "" for every workflow
  selected: OrchRunRecord | null;
  note: string;
}
export const runs = signal<RunsView>({ ...empty<OrchRunRecord>(), workflowId: "", selected: null, note: "" });

// filter: what the box holds; answered: the filter the list shown answers.
export const audit = signal<Listed<OrchAuditEntry> & { filter: string; answered: string }>({ ...empty<OrchAuditEntry>(), filter: "", answered: "" });
export const dashboard = signal<{ stats: OrchDashboardStats | null; runs: OrchRunRecord[]; error: string; at: number }>({
  stats: null,
  runs: [],
  error: "",
  at: 0,
});

export function setTab(t: OrchTab): void {
  orchTab.value = t;
  void loadTab(t);
}

export async function loadTab(t: OrchTab): Promise<void> {
  if (t === "agents") return loadAgents();
  if (t === "workflows") {
    await Promise.all([loadWorkflows(), loadAgents()]);
    return;
  }
  if (t === "runs") {
    await loadWorkflows();
    return loadRuns();
  }
  if (t === "audit") {
    await Promise.all([loadAudit(), loadAgents(), loadWorkflows()]);
    return;
  }
  return loadDashboard();
}

// ---- agents ----

export async function loadAgents(): Promise<void> {
  const r = await route("OrchListAgents");
  agents.value = r.ok ? { list: r.value ?? [], loaded: true, error: "" } : { ...agents.value, loaded: true, error: r.error.message };
}

// Whether a model choice names a saved agent ("orch:<id>").
export function isAgentChoice(value: string): boolean {
  return value.startsWith("orch:") && agents.value.list.some((a) => "orch:" + a.id === value);
}

const editorOf = <F>(form: F): Editor<F> => ({ form, problems: {}, error: "", note: "", busy: false, confirmDelete: false });

export function newAgent(): void {
  agentEditor.value = editorOf(newAgentForm());
  focusSoon("agent-name");
}

export async function openAgent(id: string): Promise<void> {
  const r = await route("OrchGetAgent", { id });
  if (!r.ok) {
    agentEditor.value = null;
    agents.value = { ...agents.value, error: r.error.message };
    return;
  }
  agentEditor.value = editorOf(agentFormOf(r.value));
  focusSoon("agent-name");
}

export function editAgent(patch: Partial<AgentForm>): void {
  const e = agentEditor.value;
  if (!e) return;
  const form = { ...e.form, ...patch };
  // A problem goes once its field is changed; the rest wait for the save.
  const problems = { ...e.problems };
  for (const k of Object.keys(patch)) delete problems[k];
  agentEditor.value = { ...e, form, problems, note: "", confirmDelete: false };
}

export function closeAgent(): void {
  agentEditor.value = null;
}

export async function saveAgent(): Promise<void> {
  const e = agentEditor.value;
  if (!e || e.busy) return;
  const problems = agentProblems(e.form);
  if (Object.keys(problems).length > 0) {
    agentEditor.value = { ...e, problems, error: "", note: "" };
    focusSoon("agent-" + Object.keys(problems)[0]!);
    return;
  }
  agentEditor.value = { ...e, problems: {}, busy: true, error: "", note: "" };
  const r = await route("OrchSaveAgent", { agent: agentRecord(e.form) });
  if (!r.ok) {
    agentEditor.value = { ...agentEditor.value!, busy: false, error: r.error.message };
    return;
  }
  agentEditor.value = { ...editorOf(agentFormOf(r.value)), note: e.form.isNew ? "Agent created." : "Saved." };
  await loadAgents();
}

export async function deleteAgent(): Promise<void> {
  const e = agentEditor.value;
  if (!e || e.form.isNew) return;
  if (!e.confirmDelete) {
    agentEditor.value = { ...e, confirmDelete: true };
    focusSoon("agent-delete-confirm");
    return;
  }
  const r = await route("OrchDeleteAgent", { id: e.form.id });
  if (!r.ok) {
    agentEditor.value = { ...e, confirmDelete: false, error: r.error.message };
    return;
  }
  agentEditor.value = null;
  await loadAgents();
  focusSoon("agent-new");
}

// ---- workflows ----

export async function loadWorkflows(): Promise<void> {
  const r = await route("OrchListWorkflows");
  workflows.value = r.ok ? { list: r.value ?? [], loaded: true, error: "" } : { ...workflows.value, loaded: true, error: r.error.message };
}

export function newWorkflow(): void {
  shownSecret.value = null;
  workflowEditor.value = editorOf(newWorkflowForm());
  focusSoon("workflow-name");
}

export async function openWorkflow(id: string): Promise<void> {
  shownSecret.value = null;
  const r = await route("OrchGetWorkflow", { id });
  if (!r.ok) {
    workflowEditor.value = null;
    workflows.value = { ...workflows.value, error: r.error.message };
    return;
  }
  workflowEditor.value = editorOf(workflowFormOf(r.value));
  focusSoon("workflow-name");
}

export function editWorkflow(patch: Partial<WorkflowForm>, touched: string[] = Object.keys(patch)): void {
  changeWorkflow(() => patch, touched);
}

// A change made from the form as it is now, not as it was last drawn: two
// changes in quick succession (a field typed, then a list changed before
// the page was drawn again) both stay.
export function changeWorkflow(change: (f: WorkflowForm) => Partial<WorkflowForm>, touched: string[]): void {
  const e = workflowEditor.value;
  if (!e) return;
  const patch = change(e.form);
  const problems = { ...e.problems };
  for (const k of touched) delete problems[k];
  workflowEditor.value = { ...e, form: { ...e.form, ...patch }, problems, note: "", confirmDelete: false };
}

export function closeWorkflow(): void {
  workflowEditor.value = null;
  shownSecret.value = null;
}

// A new secret for the webhook trigger at index i: it is drawn once, now.
export function newWebhookSecret(i: number): void {
  const e = workflowEditor.value;
  if (!e) return;
  const secret = makeSecret((b) => crypto.getRandomValues(b));
  const triggers = e.form.triggers.map((t, j) => (j === i ? { ...t, secret } : t));
  editWorkflow({ triggers }, [`trigger-${i}`]);
  shownSecret.value = { path: triggers[i]!.webhookPath, secret };
}

export async function saveWorkflow(): Promise<void> {
  const e = workflowEditor.value;
  if (!e || e.busy) return;
  const problems = workflowProblems(e.form);
  if (Object.keys(problems).length > 0) {
    workflowEditor.value = { ...e, problems, error: "", note: "" };
    focusSoon("workflow-" + Object.keys(problems)[0]!);
    return;
  }
  workflowEditor.value = { ...e, problems: {}, busy: true, error: "", note: "" };
  const r = await route("OrchSaveWorkflow", { workflow: workflowRecord(e.form) });
  if (!r.ok) {
    workflowEditor.value = { ...workflowEditor.value!, busy: false, error: r.error.message };
    return;
  }
  workflowEditor.value = { ...editorOf(workflowFormOf(r.value)), note: e.form.isNew ? "Workflow created." : "Saved." };
  await loadWorkflows();
}

export async function deleteWorkflow(): Promise<void> {
  const e = workflowEditor.value;
  if (!e || e.form.isNew) return;
  if (!e.confirmDelete) {
    workflowEditor.value = { ...e, confirmDelete: true };
    focusSoon("workflow-delete-confirm");
    return;
  }
  const r = await route("OrchDeleteWorkflow", { id: e.form.id });
  if (!r.ok) {
    workflowEditor.value = { ...e, confirmDelete: false, error: r.error.message };
    return;
  }
  closeWorkflow();
  await loadWorkflows();
  focusSoon("workflow-new");
}

// Starts the workflow now and shows its run on the Runs tab.
export async function runWorkflowNow(id: string): Promise<void> {
  const r = await route("OrchExecuteWorkflow", { workflowId: id });
  if (!r.ok) {
    const e = workflowEditor.value;
    if (e && e.form.id === id) workflowEditor.value = { ...e, error: r.error.message, note: "" };
    else workflows.value = { ...workflows.value, error: r.error.message };
    return;
  }
  orchTab.value = "runs";
  runs.value = { ...runs.value, workflowId: "", selected: r.value, note: "" };
  await loadRuns();
}

// ---- runs ----

export async function loadRuns(): Promise<void> {
  const v = runs.value;
  const r = await route("OrchListRuns", v.workflowId ? { workflowId: v.workflowId } : {});
  if (!r.ok) {
    runs.value = { ...runs.value, loaded: true, error: r.error.message };
    return;
  }
  const list = r.value ?? [];
  const sel = runs.value.selected;
  const fresh = sel ? (list.find((x) => x.id === sel.id) ?? sel) : null;
  runs.value = { ...runs.value, list, loaded: true, error: "", selected: fresh };
}

export function filterRuns(workflowId: string): void {
  runs.value = { ...runs.value, workflowId, selected: null };
  void loadRuns();
}

export async function selectRun(id: string): Promise<void> {
  const r = await route("OrchGetRun", { id });
  runs.value = r.ok ? { ...runs.value, selected: r.value, note: "" } : { ...runs.value, note: r.error.message };
}

// While the Runs tab is shown the list and the open run are read again:
// every second while a run is going, so its steps show as they start and
// end, and every few seconds otherwise, so runs that a schedule or a
// webhook started appear by themselves.
let watching: ReturnType<typeof setTimeout> | null = null;
let live = false;
export function watchRuns(): void {
  live = true;
  if (watching !== null) return;
  const going = runs.value.list.some((r) => r.status === "running" || r.status === "pending") || runs.value.selected?.status === "running";
  watching = setTimeout(
    async () => {
      watching = null;
      if (!live || orchTab.value !== "runs") return;
      await loadRuns();
      if (live) watchRuns();
    },
    going ? 1000 : 3000,
  );
}

export function stopWatchingRuns(): void {
  live = false;
  if (watching !== null) clearTimeout(watching);
  watching = null;
}

// ---- the audit log and the dashboard ----

export async function loadAudit(filter: string = audit.value.filter): Promise<void> {
  audit.value = { ...audit.value, filter };
  const r = await route("OrchQueryAuditLog", { eventFilter: filter.trim(), limit: 200 });
  if (audit.value.filter !== filter) return; // a newer filter was typed
  audit.value = r.ok ? { list: r.value ?? [], loaded: true, error: "", filter, answered: filter } : { ...audit.value, loaded: true, error: r.error.message };
}

export async function loadDashboard(): Promise<void> {
  const [s, all] = await Promise.all([route("OrchGetDashboardStats"), route("OrchListRuns", {})]);
  dashboard.value = {
    stats: s.ok ? s.value : dashboard.value.stats,
    runs: all.ok ? (all.value ?? []) : [],
    error: s.ok ? (all.ok ? "" : all.error.message) : s.error.message,
    at: Date.now(),
  };
}

// Focuses the control once it is drawn (a new form is drawn a frame or
// two after the action that opens it).
function focusSoon(id: string): void {
  focusWhenDrawn(() => document.getElementById(id));
}
