// The orchestration page's own logic: cron schedules read as the
// application's scheduler reads them (checks, words, next runs), the forms'
// checks before a save, the records a save sends, and the dashboard chart's
// hours.
import { test } from "node:test";
import assert from "node:assert/strict";
import { cronProblem, describeCron, nextRuns } from "../src/state/orchCron";
import {
  agentFormOf,
  agentProblems,
  agentRecord,
  hourlyBuckets,
  idProblem,
  makeSecret,
  newAgentForm,
  newWorkflowForm,
  stepOrder,
  workflowFormOf,
  workflowProblems,
  workflowRecord,
} from "../src/state/orchForms";
import type { OrchAgentDefinition, OrchRunRecord, OrchWorkflowDefinition } from "../src/api/pages/orchestration";

const iso = (ds: Date[]) => ds.map((d) => d.toISOString().replace(":00.000Z", "Z"));

// Monday 14 December 2026, 08:58:30 UTC.
const from = new Date("2026-12-14T08:58:30Z");

test("next runs follow the scheduler's grammar, in UTC", () => {
  const cases: [string, string[]][] = [
    ["*/15 * * * *", ["2026-12-14T09:00Z", "2026-12-14T09:15Z", "2026-12-14T09:30Z", "2026-12-14T09:45Z"]],
    ["0 9 * * 1-5", ["2026-12-14T09:00Z", "2026-12-15T09:00Z", "2026-12-16T09:00Z", "2026-12-17T09:00Z"]],
    ["0 0 * * 7", ["2026-12-20T00:00Z", "2026-12-27T00:00Z", "2027-01-03T00:00Z", "2027-01-10T00:00Z"]],
    ["0 0 * * 0", ["2026-12-20T00:00Z", "2026-12-27T00:00Z", "2027-01-03T00:00Z", "2027-01-10T00:00Z"]],
    ["5-59/10 9 * * *", ["2026-12-14T09:05Z", "2026-12-14T09:15Z", "2026-12-14T09:25Z", "2026-12-14T09:35Z"]],
    // Steps count from the field's minimum: the odd days; 31 December, then 1 January.
    ["0 0 */2 * *", ["2026-12-15T00:00Z", "2026-12-17T00:00Z", "2026-12-19T00:00Z", "2026-12-21T00:00Z"]],
    // Both days must match: a 1st that is a Monday.
    ["0 0 1 * 1", ["2027-02-01T00:00Z", "2027-03-01T00:00Z", "2027-11-01T00:00Z", "2028-05-01T00:00Z"]],
    ["1,,2 9 * * *", ["2026-12-14T09:01Z", "2026-12-14T09:02Z", "2026-12-15T09:01Z", "2026-12-15T09:02Z"]],
    ["* * * * *", ["2026-12-14T08:59Z", "2026-12-14T09:00Z", "2026-12-14T09:01Z", "2026-12-14T09:02Z"]],
    // Friday to Sunday, 7 at a range's end standing for Sunday.
    ["0 12 * * 5-7", ["2026-12-18T12:00Z", "2026-12-19T12:00Z", "2026-12-20T12:00Z", "2026-12-25T12:00Z"]],
    // Only what falls in the next eight years.
    ["0 0 29 2 *", ["2028-02-29T00:00Z", "2032-02-29T00:00Z"]],
    ["*/0 * * * *", []],
    ["a * * * *", []],
    ["* * * *", []],
    ["* * * * * *", []],
  ];
  for (const [expr, want] of cases) assert.deepEqual(iso(nextRuns(expr, from, 4)), want, expr);
});

test("a schedule is refused before a save, with the reason", () => {
  const cases: [string, string][] = [
    ["0 9 * * 1-5", ""],
    ["*/15 * * * *", ""],
    ["0 0 * * 7", ""],
    ["5-59/10 * * * *", ""],
    ["", "Write a schedule of five fields, such as “0 9 * * 1-5”."],
    ["0 9 * *", "A schedule has five fields (minute, hour, day of month, month, day of week); this one has 4."],
    ["0 9 * * * *", "A schedule has five fields (minute, hour, day of month, month, day of week); this one has 6."],
    ["60 * * * *", "“60” is not a minute from 0 to 59."],
    ["0 24 * * *", "“24” is not a hour from 0 to 23."],
    ["0 0 0 * *", "“0” is not a day of month from 1 to 31."],
    ["0 0 * 13 *", "“13” is not a month from 1 to 12."],
    ["0 0 * * 8", "“8” is not a day of week from 0 to 7."],
    ["*/0 * * * *", "The step “0” of the minute field is not a whole number of at least 1."],
    ["a * * * *", "“a” is not a minute from 0 to 59."],
    ["1,,2 * * * *", "The minute field has an empty part."],
    ["30-10 * * * *", "The range “30-10” of the minute field runs backwards."],
    ["0 9-25 * * *", "The range “9-25” of the hour field must run between 0 and 23."],
    ["@daily", "A schedule has five fields (minute, hour, day of month, month, day of week); this one has 1."],
  ];
  for (const [expr, want] of cases) assert.equal(cronProblem(expr), want, expr);
});

test("a schedule reads back in words", () => {
  const cases: [string, string][] = [
    ["* * * * *", "Every minute (UTC)"],
    ["*/15 * * * *", "Every 15 minutes (UTC)"],
    ["0 9 * * 1-5", "At 09:00, Monday to Friday (UTC)"],
    ["0 0 * * 7", "At 00:00, Sunday (UTC)"],
    ["0 0 * * 0,6", "At 00:00, Sunday and Saturday (UTC)"],
    ["5-59/10 * * * *", "At minutes 5, 15, 25, 35, 45 and 55 of every hour (UTC)"],
    ["0 * * * *", "At minute 0 of every hour (UTC)"],
    ["0 0 */2 * *", "At 00:00, every other day of the month from the 1st (UTC)"],
    ["0 0 1 * 1", "At 00:00, on the 1st of the month, when it is Monday (UTC)"],
    ["30 8,12,18 * * *", "At 08:30, 12:30 and 18:30 (UTC)"],
    ["0 6 1,15 1-3 *", "At 06:00, on the 1st and 15th of the month, in January to March (UTC)"],
    ["* 9 * * *", "Every minute of hour 09 (UTC)"],
    ["61 * * * *", ""],
  ];
  for (const [expr, want] of cases) assert.equal(describeCron(expr), want, expr);
});

test("ids that are not a single file name are refused", () => {
  const cases: [string, boolean][] = [
    ["", true],
    ["reviewer", true],
    ["code-reviewer_2", true],
    ["a/b", false],
    ["../x", false],
    ["a\\b", false],
    ["..", false],
    [".", false],
    ["a b", false],
  ];
  for (const [id, ok] of cases) assert.equal(idProblem(id) === "", ok, JSON.stringify(id));
});

test("the agent form is checked field by field before anything is sent", () => {
  const base = newAgentForm();
  const cases: [string, Partial<typeof base>, string[]][] = [
    ["a name is enough", { name: "Reviewer" }, []],
    ["an empty name", { name: "   " }, ["name"]],
    ["an id with a slash", { name: "R", id: "team/reviewer" }, ["id"]],
    ["limits are whole numbers", { name: "R", maxTurns: "ten", maxContextTokens: "-5", maxDurationMinutes: "1.5" }, ["maxTurns", "maxContextTokens", "maxDurationMinutes"]],
    ["an allow list without a tool", { name: "R", toolMode: "allowlist", allowed: " , " }, ["allowed"]],
    ["a deny list may be empty", { name: "R", toolMode: "denylist" }, []],
  ];
  for (const [name, patch, want] of cases) assert.deepEqual(Object.keys(agentProblems({ ...base, ...patch })).sort(), [...want].sort(), name);
});

test("an agent's save keeps the fields the form does not show", () => {
  const stored = {
    id: "rev1", name: "Reviewer", slug: "reviewer", status: "active", icon: "eye", color: "#123456", createdAt: "2026-01-01T00:00:00Z",
    runtime: { baseType: "coder", model: "m1", reasoningEffort: "high", maxTurns: 5, maxContextTokens: 0, systemPrompt: "Review." },
    tools: { mode: "allowlist", allowed: ["read_file"], denied: null },
    guardrails: { readOnly: true, requireApproval: true, approvalActions: ["x"], maxCostPerRun: 2, maxDurationMinutes: 0, blockedPaths: ["secrets/"], contentFilters: null,
      networkPolicy: { allowExternal: false, blockedDomains: ["evil.example"], allowedDomains: null }, secretsPolicy: { redactOutput: true } },
    tags: ["a"], mcpServers: [{ name: "git", required: true }],
  } as unknown as OrchAgentDefinition;
  const f = agentFormOf(stored);
  assert.equal(f.allowed, "read_file");
  assert.equal(f.maxContextTokens, "", "0 is no limit and shows blank");
  const sent = agentRecord({ ...f, name: " Reviewer two ", allowed: "read_file, grep\nlist_dir", readOnly: false, maxContextTokens: "9000" });
  assert.equal(sent.id, "rev1");
  assert.equal(sent.name, "Reviewer two");
  assert.deepEqual(sent.tools, { mode: "allowlist", allowed: ["read_file", "grep", "list_dir"], denied: [] });
  assert.deepEqual(sent.runtime, { baseType: "coder", model: "m1", reasoningEffort: "high", maxTurns: 5, maxContextTokens: 9000, systemPrompt: "Review." });
  assert.equal(sent.guardrails!.readOnly, false);
  assert.deepEqual(sent.guardrails!.blockedPaths, ["secrets/"]);
  assert.deepEqual(sent.guardrails!.networkPolicy.blockedDomains, ["evil.example"]);
  assert.deepEqual(sent.guardrails!.secretsPolicy, { redactOutput: true });
  assert.deepEqual([sent.icon, sent.color, sent.createdAt, sent.tags, sent.mcpServers], ["eye", "#123456", "2026-01-01T00:00:00Z", ["a"], [{ name: "git", required: true }]]);
});

test("the workflow form is checked before anything is sent", () => {
  const base = newWorkflowForm();
  const named = { ...base, name: "Nightly", steps: [{ ...base.steps[0]!, label: "build it" }] };
  const trig = (t: Partial<(typeof base.triggers)[0]>) => ({ type: "manual" as const, schedule: "", webhookPath: "", secret: "", ...t });
  const cases: [string, Partial<typeof base>, string[]][] = [
    ["a name and a task", {}, []],
    ["an empty name", { name: "" }, ["name"]],
    ["an id with a slash", { id: "a/b" }, ["id"]],
    ["an agent step without a task", { steps: [{ ...named.steps[0]!, label: " " }] }, ["step-0"]],
    ["a condition without its text", { steps: [...named.steps, { nodeId: "step-2", type: "conditional", agentRef: "", label: "", condition: "" }] }, ["step-1"]],
    ["an invalid schedule", { triggers: [trig({ type: "cron", schedule: "0 25 * * *" })] }, ["trigger-0"]],
    ["a sound schedule", { triggers: [trig({ type: "cron", schedule: " 0  9 * * 1-5 " })] }, []],
    ["a webhook without a path", { triggers: [trig({ type: "webhook", secret: "s" })] }, ["trigger-0"]],
    ["a webhook path with a blank", { triggers: [trig({ type: "webhook", webhookPath: "de ploy", secret: "s" })] }, ["trigger-0"]],
    ["a webhook without a secret", { triggers: [trig({ type: "webhook", webhookPath: "deploy" })] }, ["trigger-0"]],
    ["two webhooks of one path", { triggers: [trig({ type: "webhook", webhookPath: "deploy", secret: "s" }), trig({ type: "webhook", webhookPath: "/deploy", secret: "t" })] }, ["trigger-1"]],
    ["a time limit that is not a number", { timeoutMinutes: "soon" }, ["timeoutMinutes"]],
  ];
  for (const [name, patch, want] of cases) assert.deepEqual(Object.keys(workflowProblems({ ...named, ...patch })).sort(), [...want].sort(), name);
});

test("a workflow's save chains its steps in order and keeps what the form does not show", () => {
  const stored = {
    id: "wf1", name: "Nightly", enabled: false, createdAt: "2026-01-01T00:00:00Z", viewport: { x: 1, y: 2, zoom: 1 },
    nodes: [
      { id: "b", type: "conditional", position: { x: 5, y: 6 }, data: { condition: "contains ok", note: "kept" } },
      { id: "a", type: "agent", position: { x: 1, y: 1 }, data: { agent_ref: "rev1", label: "build" } },
      { id: "c", type: "output", position: { x: 0, y: 0 }, data: {} },
    ],
    edges: [
      { id: "1", source: "a", target: "b" },
      { id: "2", source: "b", target: "c", label: "true" },
    ],
    triggers: [
      { type: "webhook", config: { webhookPath: "/deploy", webhookSecret: "abc" } },
      { type: "cron", config: { schedule: "0 9 * * 1-5" } },
    ],
    settings: { maxConcurrentRuns: 3, retryPolicy: { maxRetries: 2 }, timeoutMinutes: 0, failurePolicy: "", notificationChannels: null },
  } as unknown as OrchWorkflowDefinition;
  const f = workflowFormOf(stored);
  assert.deepEqual(f.steps.map((s) => [s.nodeId, s.type]), [["a", "agent"], ["b", "conditional"], ["c", "output"]], "steps in run order");
  assert.equal(f.failurePolicy, "stop");
  assert.equal(f.triggers[0]!.secret, "abc");
  // The output step moved before the condition; the condition now leads to nothing.
  const sent = workflowRecord({ ...f, steps: [f.steps[0]!, f.steps[2]!, f.steps[1]!], triggers: [{ ...f.triggers[0]!, webhookPath: "hooks/deploy" }, { ...f.triggers[1]!, schedule: " 0  9 * * 1-5 " }] });
  assert.deepEqual(sent.edges, [
    { id: "edge-1", source: "a", target: "c" },
    { id: "edge-2", source: "c", target: "b" },
  ]);
  assert.deepEqual(sent.nodes!.find((n) => n.id === "b"), { id: "b", type: "conditional", position: { x: 5, y: 6 }, data: { condition: "contains ok", note: "kept" } });
  assert.deepEqual(sent.nodes!.find((n) => n.id === "a")!.data, { agent_ref: "rev1", label: "build" });
  assert.deepEqual(sent.triggers, [
    { type: "webhook", config: { webhookPath: "/hooks/deploy", webhookSecret: "abc" } },
    { type: "cron", config: { schedule: "0 9 * * 1-5" } },
  ]);
  assert.equal(sent.enabled, false);
  assert.deepEqual([sent.createdAt, sent.viewport, sent.settings!.maxConcurrentRuns, sent.settings!.retryPolicy], ["2026-01-01T00:00:00Z", { x: 1, y: 2, zoom: 1 }, 3, { maxRetries: 2 }]);
  // After a condition, the next step hangs on its "true" branch.
  const again = workflowRecord(f);
  assert.deepEqual(again.edges!.map((e) => [e.source, e.target, e.label ?? ""]), [["a", "b", ""], ["b", "c", "true"]]);
});

test("steps are ordered as the application runs them", () => {
  const n = (id: string) => ({ id, type: "agent", position: { x: 0, y: 0 }, data: {} });
  const e = (source: string, target: string) => ({ id: source + target, source, target });
  const ids = (ns: { id: string }[]) => ns.map((x) => x.id);
  assert.deepEqual(ids(stepOrder([n("C"), n("A"), n("B")], [e("A", "C"), e("B", "C")])), ["A", "B", "C"]);
  assert.deepEqual(ids(stepOrder([n("X"), n("Y")], [e("X", "Y"), e("Y", "X")])), ["X", "Y"], "a cycle keeps node order");
  assert.deepEqual(ids(stepOrder([n("A")], [e("A", "ghost")])), ["A"], "an edge to no node adds no step");
});

test("a webhook secret is 64 hex digits of the random source", () => {
  let n = 0;
  const s = makeSecret((b) => b.forEach((_, i) => (b[i] = (n++ * 37) & 0xff)));
  assert.match(s, /^[0-9a-f]{64}$/);
  assert.equal(s.slice(0, 6), "00254a");
});

test("the chart counts the runs of each of the last 24 hours by how they ended", () => {
  const now = Date.parse("2026-12-14T09:30:00Z");
  const run = (at: string, status: string) => ({ triggeredAt: at, status }) as OrchRunRecord;
  const b = hourlyBuckets(
    [
      run("2026-12-14T09:29:59Z", "completed"),
      run("2026-12-14T09:00:00Z", "failed"),
      run("2026-12-14T08:59:59Z", "running"),
      run("2026-12-13T10:00:00Z", "completed"), // the first hour shown
      run("2026-12-13T09:59:59Z", "completed"), // too old
      run("2026-12-14T09:45:00Z", "completed"), // not yet
      run("not a time", "completed"),
    ],
    now,
  );
  assert.equal(b.length, 24);
  assert.equal(new Date(b[0]!.start).toISOString(), "2026-12-13T10:00:00.000Z");
  assert.deepEqual(b[23], { start: Date.parse("2026-12-14T09:00:00Z"), completed: 1, failed: 1, other: 0 });
  assert.deepEqual(b[22], { start: Date.parse("2026-12-14T08:00:00Z"), completed: 0, failed: 0, other: 1 });
  assert.equal(b[0]!.completed, 1);
  assert.equal(b.reduce((n, x) => n + x.completed + x.failed + x.other, 0), 4);
});

test("what the form does not edit, made elsewhere, is saved as it was", () => {
  const stored = {
    id: "wf2", name: "Branches", enabled: true,
    nodes: [
      { id: "t", type: "trigger", position: { x: 0, y: 0 }, data: { source: "git" } },
      { id: "c", type: "conditional", position: { x: 0, y: 1 }, data: { condition: "contains error" } },
      { id: "fix", type: "agent", position: { x: 0, y: 2 }, data: { label: "fix it" } },
      { id: "ok", type: "guardrail", position: { x: 1, y: 2 }, data: { rule: "r1" } },
    ],
    edges: [
      { id: "1", source: "t", target: "c" },
      { id: "2", source: "c", target: "fix", label: "true" },
      { id: "3", source: "c", target: "ok", label: "false", sourceHandle: "no" },
    ],
    triggers: [{ type: "github", config: { repo: "a/b" } }, { type: "manual", config: {} }],
    settings: { maxConcurrentRuns: 0, retryPolicy: {}, timeoutMinutes: 0, failurePolicy: "continue", notificationChannels: null },
  } as unknown as OrchWorkflowDefinition;
  const f = workflowFormOf(stored);
  assert.deepEqual(f.steps.map((s) => s.type), ["trigger", "conditional", "agent", "guardrail"]);
  assert.equal(f.failurePolicy, "continue");
  // A task changed, the order left: the branches and the other kinds stay.
  const sent = workflowRecord({ ...f, steps: f.steps.map((s) => (s.nodeId === "fix" ? { ...s, label: "fix it well" } : s)) });
  assert.deepEqual(sent.edges, stored.edges);
  assert.deepEqual(sent.nodes![0], stored.nodes![0]);
  assert.deepEqual(sent.nodes![3], stored.nodes![3]);
  assert.deepEqual(sent.nodes![2]!.data, { label: "fix it well" });
  assert.deepEqual(sent.triggers, stored.triggers);
  assert.deepEqual(workflowProblems(f), {});
  // Reordered, the steps become one chain.
  const chained = workflowRecord({ ...f, steps: [f.steps[0]!, f.steps[2]!, f.steps[1]!, f.steps[3]!] });
  assert.deepEqual(chained.edges!.map((e) => [e.source, e.target, e.label ?? ""]), [["t", "fix", ""], ["fix", "c", ""], ["c", "ok", "true"]]);
});
