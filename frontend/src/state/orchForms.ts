// The orchestration page's forms as plain values: an agent's and a
// workflow's fields as the user types them, their checks before anything
// is sent, and the records a save sends. Fields the forms do not show are
// kept from the stored record unchanged. Pure functions only.
import type {
  OrchAgentDefinition,
  OrchRunRecord,
  OrchTrigger,
  OrchWorkflowDefinition,
  OrchWorkflowEdge,
  OrchWorkflowNode,
} from "../api/pages/orchestration";
import { cronProblem } from "./orchCron";

export const efforts = ["", "none", "low", "medium", "high", "xhigh"] as const;
export const statuses = ["draft", "active", "archived"] as const;

export interface AgentForm {
  id: string; // typed for a new agent (blank: the application makes one)
  isNew: boolean;
  name: string;
  description: string;
  status: string;
  model: string;
  reasoningEffort: string;
  systemPrompt: string;
  toolMode: string; // "", "allowlist", "denylist"
  allowed: string; // tool names, separated by commas or lines
  denied: string;
  readOnly: boolean;
  maxTurns: string;
  maxContextTokens: string;
  maxDurationMinutes: string;
  base: OrchAgentDefinition | null;
}

// The kinds of step the form edits; a step of another kind (made outside
// this page) is shown by its kind and saved as it was.
export type StepType = "agent" | "conditional" | "output" | (string & {});

export interface StepForm {
  nodeId: string;
  type: StepType;
  agentRef: string;
  label: string; // an agent step's task
  condition: string;
}

export interface TriggerForm {
  type: "manual" | "cron" | "webhook" | (string & {}); // another kind is kept as it was
  original?: OrchTrigger;
  schedule: string;
  webhookPath: string;
  secret: string; // a webhook's secret, stored with the trigger; never drawn unless just made
}

export interface WorkflowForm {
  id: string;
  isNew: boolean;
  name: string;
  description: string;
  status: string;
  enabled: boolean;
  steps: StepForm[];
  triggers: TriggerForm[];
  failurePolicy: string; // "stop" or "continue"
  timeoutMinutes: string;
  base: OrchWorkflowDefinition | null;
  loadedOrder: string[]; // the step ids as stored; while unchanged the stored edges stay
}

export type Problems = Record<string, string>;

// Why an id cannot name a record's file ("" when it can).
export function idProblem(id: string): string {
  const t = id.trim();
  if (t === "") return "";
  if (/[/\\]/.test(t) || t.includes("\0")) return "An id is a single name: it may not hold “/” or “\\”.";
  if (/^\.+$/.test(t)) return "An id may not be made of dots only.";
  if (/\s/.test(t)) return "An id may not hold spaces.";
  return "";
}

function wholeProblem(text: string, what: string): string {
  const t = text.trim();
  if (t === "" || /^[0-9]{1,9}$/.test(t)) return "";
  return `${what} is a whole number (0 or blank for no limit).`;
}

const whole = (text: string) => (text.trim() === "" ? 0 : Number(text.trim()));

export function names(text: string): string[] {
  return text
    .split(/[,\n]/)
    .map((s) => s.trim())
    .filter((s) => s !== "");
}

export function newAgentForm(): AgentForm {
  return {
    id: "", isNew: true, name: "", description: "", status: "draft", model: "", reasoningEffort: "", systemPrompt: "",
    toolMode: "", allowed: "", denied: "", readOnly: false, maxTurns: "", maxContextTokens: "", maxDurationMinutes: "", base: null,
  };
}

export function agentFormOf(a: OrchAgentDefinition): AgentForm {
  const n = (v: number | undefined) => (v && v > 0 ? String(v) : "");
  return {
    id: a.id, isNew: false, name: a.name, description: a.description ?? "", status: a.status || "draft",
    model: a.runtime?.model ?? "", reasoningEffort: a.runtime?.reasoningEffort ?? "", systemPrompt: a.runtime?.systemPrompt ?? "",
    toolMode: a.tools?.mode ?? "", allowed: (a.tools?.allowed ?? []).join(", "), denied: (a.tools?.denied ?? []).join(", "),
    readOnly: !!a.guardrails?.readOnly, maxTurns: n(a.runtime?.maxTurns), maxContextTokens: n(a.runtime?.maxContextTokens),
    maxDurationMinutes: n(a.guardrails?.maxDurationMinutes), base: a,
  };
}

export function agentProblems(f: AgentForm): Problems {
  const p: Problems = {};
  if (f.name.trim() === "") p["name"] = "Give the agent a name.";
  if (f.isNew && idProblem(f.id)) p["id"] = idProblem(f.id);
  for (const [k, what] of [["maxTurns", "The turn limit"], ["maxContextTokens", "The context limit"], ["maxDurationMinutes", "The time limit"]] as const) {
    const why = wholeProblem(f[k], what);
    if (why) p[k] = why;
  }
  if (f.toolMode === "allowlist" && names(f.allowed).length === 0) p["allowed"] = "An allow list with no tool refuses every tool: name at least one.";
  return p;
}

// The record a save sends: the stored one with the form's fields over it.
export function agentRecord(f: AgentForm): Partial<OrchAgentDefinition> {
  const b = f.base;
  return {
    ...(b ?? {}),
    id: f.isNew ? f.id.trim() : b!.id,
    name: f.name.trim(),
    description: f.description.trim(),
    status: f.status,
    runtime: {
      baseType: b?.runtime?.baseType ?? "",
      model: f.model.trim(),
      reasoningEffort: f.reasoningEffort,
      maxTurns: whole(f.maxTurns),
      maxContextTokens: whole(f.maxContextTokens),
      systemPrompt: f.systemPrompt,
    },
    tools: { mode: f.toolMode, allowed: names(f.allowed), denied: names(f.denied) },
    guardrails: {
      readOnly: f.readOnly,
      requireApproval: b?.guardrails?.requireApproval ?? false,
      approvalActions: b?.guardrails?.approvalActions ?? [],
      maxCostPerRun: b?.guardrails?.maxCostPerRun ?? 0,
      maxDurationMinutes: whole(f.maxDurationMinutes),
      blockedPaths: b?.guardrails?.blockedPaths ?? [],
      contentFilters: b?.guardrails?.contentFilters ?? [],
      networkPolicy: b?.guardrails?.networkPolicy ?? { allowExternal: false, blockedDomains: [], allowedDomains: [] },
      secretsPolicy: b?.guardrails?.secretsPolicy ?? {},
    },
  };
}

// ---- workflows ----

export function newWorkflowForm(): WorkflowForm {
  return {
    id: "", isNew: true, name: "", description: "", status: "draft", enabled: true,
    steps: [{ nodeId: "step-1", type: "agent", agentRef: "", label: "", condition: "" }],
    triggers: [{ type: "manual", schedule: "", webhookPath: "", secret: "" }],
    failurePolicy: "stop", timeoutMinutes: "", base: null, loadedOrder: [],
  };
}

const text = (v: unknown) => (typeof v === "string" ? v : "");

// The steps in run order: nodes ordered by their edges (the application's
// own order: sources first, ties in node order).
export function stepOrder(nodes: OrchWorkflowNode[], edges: OrchWorkflowEdge[]): OrchWorkflowNode[] {
  const byID = new Map(nodes.map((n) => [n.id, n]));
  const indeg = new Map<string, number>(nodes.map((n) => [n.id, 0]));
  const next = new Map<string, string[]>();
  for (const e of edges) {
    next.set(e.source, [...(next.get(e.source) ?? []), e.target]);
    indeg.set(e.target, (indeg.get(e.target) ?? 0) + 1);
  }
  const queue = nodes.filter((n) => indeg.get(n.id) === 0).map((n) => n.id);
  const order: string[] = [];
  while (queue.length > 0) {
    const id = queue.shift()!;
    order.push(id);
    for (const t of next.get(id) ?? []) {
      indeg.set(t, indeg.get(t)! - 1);
      if (indeg.get(t) === 0) queue.push(t);
    }
  }
  for (const n of nodes) if (!order.includes(n.id)) order.push(n.id);
  return order.map((id) => byID.get(id)).filter((n): n is OrchWorkflowNode => !!n);
}

export function workflowFormOf(w: OrchWorkflowDefinition): WorkflowForm {
  const steps = stepOrder(w.nodes ?? [], w.edges ?? []).map(
    (n): StepForm => ({
      nodeId: n.id,
      type: n.type,
      agentRef: text(n.data?.["agent_ref"]),
      label: text(n.data?.["label"]),
      condition: text(n.data?.["condition"]),
    }),
  );
  const triggers = (w.triggers ?? []).map(
    (t): TriggerForm => ({
      type: t.type || "manual",
      original: t,
      schedule: text(t.config?.["schedule"]),
      webhookPath: text(t.config?.["webhookPath"]),
      secret: text(t.config?.["webhookSecret"]),
    }),
  );
  return {
    id: w.id, isNew: false, name: w.name, description: w.description ?? "", status: w.status || "draft", enabled: !!w.enabled,
    steps, triggers, failurePolicy: w.settings?.failurePolicy === "continue" ? "continue" : "stop",
    timeoutMinutes: w.settings?.timeoutMinutes && w.settings.timeoutMinutes > 0 ? String(w.settings.timeoutMinutes) : "", base: w,
    loadedOrder: steps.map((s) => s.nodeId),
  };
}

export function isFormStep(type: string): boolean {
  return type === "agent" || type === "conditional" || type === "output";
}

export function nextStepID(steps: StepForm[]): string {
  let n = steps.length + 1;
  const taken = new Set(steps.map((s) => s.nodeId));
  while (taken.has(`step-${n}`)) n++;
  return `step-${n}`;
}

// A webhook's path as the application compares it: with a leading "/".
export function hookPath(path: string): string {
  const t = path.trim();
  return t.startsWith("/") ? t : "/" + t;
}

export function workflowProblems(f: WorkflowForm): Problems {
  const p: Problems = {};
  if (f.name.trim() === "") p["name"] = "Give the workflow a name.";
  if (f.isNew && idProblem(f.id)) p["id"] = idProblem(f.id);
  const why = wholeProblem(f.timeoutMinutes, "The time limit");
  if (why) p["timeoutMinutes"] = why;
  f.steps.forEach((s, i) => {
    if (s.type === "agent" && s.label.trim() === "") p[`step-${i}`] = "Say what this step should do.";
    if (s.type === "conditional" && s.condition.trim() === "") p[`step-${i}`] = "Write the condition, such as “contains error”.";
  });
  const paths = new Set<string>();
  f.triggers.forEach((t, i) => {
    if (t.type === "cron") {
      const c = cronProblem(t.schedule);
      if (c) p[`trigger-${i}`] = c;
    }
    if (t.type === "webhook") {
      const path = t.webhookPath.trim();
      if (path === "" || path === "/") p[`trigger-${i}`] = "Give the webhook a path, such as “deploy”.";
      else if (!/^\/?[A-Za-z0-9._~-]+(\/[A-Za-z0-9._~-]+)*$/.test(path)) p[`trigger-${i}`] = "A webhook path holds letters, digits, “.”, “_”, “~”, “-” and single “/” between them.";
      else if (paths.has(hookPath(path))) p[`trigger-${i}`] = "Two webhooks of this workflow have the same path.";
      else if (t.secret === "") p[`trigger-${i}`] = "The webhook has no secret: make one.";
      paths.add(hookPath(path));
    }
  });
  return p;
}

export function workflowRecord(f: WorkflowForm): Partial<OrchWorkflowDefinition> {
  const b = f.base;
  const oldNodes = new Map((b?.nodes ?? []).map((n) => [n.id, n]));
  const nodes: OrchWorkflowNode[] = f.steps.map((s, i) => {
    const old = oldNodes.get(s.nodeId);
    if (old && old.type === s.type && !isFormStep(s.type)) return old;
    const data: Record<string, unknown> = { ...(old?.data ?? {}) };
    delete data["agent_ref"];
    delete data["label"];
    delete data["condition"];
    if (s.type === "agent") {
      if (s.agentRef) data["agent_ref"] = s.agentRef;
      data["label"] = s.label.trim();
    } else if (s.type === "conditional") {
      data["condition"] = s.condition.trim();
      if (s.label.trim()) data["label"] = s.label.trim();
    }
    return { id: s.nodeId, type: s.type, position: old?.position ?? { x: 0, y: i * 120 }, data };
  });
  // One chain in the order shown; the step after a condition runs only
  // when the condition is met. Steps kept in their stored order keep the
  // stored edges, branches included.
  const unchanged = !!b && f.loadedOrder.length === f.steps.length && f.steps.every((s, i) => s.nodeId === f.loadedOrder[i]);
  const edges: OrchWorkflowEdge[] = unchanged ? [...(b!.edges ?? [])] : [];
  for (let i = 1; i < f.steps.length && !unchanged; i++) {
    const from = f.steps[i - 1]!;
    const e: OrchWorkflowEdge = { id: `edge-${i}`, source: from.nodeId, target: f.steps[i]!.nodeId };
    if (from.type === "conditional") e.label = "true";
    edges.push(e);
  }
  const triggers: OrchTrigger[] = f.triggers.map((t) => {
    if (t.type === "cron") return { type: "cron", config: { schedule: t.schedule.trim().split(/\s+/).join(" ") } };
    if (t.type === "webhook") return { type: "webhook", config: { webhookPath: hookPath(t.webhookPath), webhookSecret: t.secret } };
    if (t.type !== "manual" && t.original?.type === t.type) return t.original;
    return { type: "manual", config: {} };
  });
  return {
    ...(b ?? {}),
    id: f.isNew ? f.id.trim() : b!.id,
    name: f.name.trim(),
    description: f.description.trim(),
    status: f.status,
    enabled: f.enabled,
    nodes,
    edges,
    triggers,
    settings: {
      maxConcurrentRuns: b?.settings?.maxConcurrentRuns ?? 0,
      retryPolicy: b?.settings?.retryPolicy ?? {},
      timeoutMinutes: whole(f.timeoutMinutes),
      failurePolicy: f.failurePolicy,
      notificationChannels: b?.settings?.notificationChannels ?? [],
    },
  };
}

// A new webhook secret: 32 random bytes as lower-case hex.
export function makeSecret(random: (b: Uint8Array<ArrayBuffer>) => unknown): string {
  const bytes = new Uint8Array(32);
  random(bytes);
  return [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");
}

// ---- runs and the dashboard ----

export interface HourBucket {
  start: number; // ms since the epoch
  completed: number;
  failed: number;
  other: number; // running or pending
}

// The runs of the 24 hours before `now`, by the hour they were triggered
// in, oldest hour first.
export function hourlyBuckets(runs: OrchRunRecord[], now: number): HourBucket[] {
  const end = Math.floor(now / 3600000) * 3600000 + 3600000;
  const start = end - 24 * 3600000;
  const out: HourBucket[] = Array.from({ length: 24 }, (_, i) => ({ start: start + i * 3600000, completed: 0, failed: 0, other: 0 }));
  for (const r of runs) {
    const t = Date.parse(r.triggeredAt);
    if (Number.isNaN(t) || t < start || t >= end || t > now + 60000) continue;
    const b = out[Math.floor((t - start) / 3600000)]!;
    if (r.status === "completed") b.completed++;
    else if (r.status === "failed") b.failed++;
    else b.other++;
  }
  return out;
}

// A run's length in words: "850 ms", "12 s", "3 min 4 s".
export function durationText(ms: number): string {
  if (!ms || ms < 0) return "—";
  if (ms < 1000) return `${ms} ms`;
  const s = Math.round(ms / 1000);
  if (s < 60) return `${s} s`;
  return `${Math.floor(s / 60)} min ${s % 60} s`;
}
