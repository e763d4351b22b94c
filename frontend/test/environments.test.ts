import { test } from "node:test";
import assert from "node:assert/strict";
import {
  applyLogEvent,
  deleteOutcome,
  deleteSummary,
  emptyLog,
  maxLogLines,
  outcomeText,
  secretsRequest,
  sizeProblem,
  tagProblem,
  type BuildLog,
} from "../src/state/environments";
import type { DesktopEnvironmentBuildLogEvent, DesktopEnvironmentSummary } from "../src/api/pages/environments";

function ev(kind: string, extra: Partial<DesktopEnvironmentBuildLogEvent> = {}): DesktopEnvironmentBuildLogEvent {
  return { stream_id: "s1", workspace_id: "w", tag: "api", canonical_tag: "api", kind, ...extra };
}

test("the build log takes its own stream's lines and ends once", () => {
  let log: BuildLog = { ...emptyLog("api"), streamID: "s1" };
  const steps: [DesktopEnvironmentBuildLogEvent, number, string | null][] = [
    [ev("output", { line: "\x1b[32mstep 1\x1b[0m" }), 1, null],
    [ev("status", { status: "pushing" }), 2, null],
    [ev("output", { line: "" }), 2, null], // nothing to show
    [ev("status"), 2, null],
    [ev("output", { stream_id: "other", line: "x" }), 2, null], // another stream
    [ev("end", { done: true }), 2, "end"],
    [ev("output", { line: "late" }), 2, "end"], // after the outcome
    [ev("error", { done: true, error: "late" }), 2, "end"],
  ];
  for (const [e, lines, outcome] of steps) {
    log = applyLogEvent(log, e);
    assert.equal(log.lines.length, lines, JSON.stringify(e));
    assert.equal(log.outcome?.kind ?? null, outcome, JSON.stringify(e));
  }
  assert.deepEqual(log.lines, [
    { kind: "output", text: "\x1b[32mstep 1\x1b[0m" },
    { kind: "status", text: "pushing" },
  ]);
});

test("the outcome says how the log ended, with the builder's error", () => {
  let log: BuildLog = { ...emptyLog("api"), streamID: "s1", stopping: true };
  log = applyLogEvent(log, ev("error", { done: true, error: "builder stream error" }));
  assert.deepEqual(log.outcome, { kind: "error", error: "builder stream error" });
  assert.equal(log.stopping, false);
  assert.equal(outcomeText(log.outcome!), "The build's log failed: builder stream error.");
  assert.equal(outcomeText({ kind: "end", error: "" }), "The build's log ended.");
  assert.equal(outcomeText({ kind: "cancelled", error: "" }), "Stopped following the build's log.");
  // A last event without a kind is an end.
  assert.equal(applyLogEvent({ ...emptyLog("a"), streamID: "s1" }, ev("", { done: true })).outcome?.kind, "end");
});

test("a long log keeps its newest lines", () => {
  let log: BuildLog = { ...emptyLog("api"), streamID: "s1" };
  for (let i = 0; i < maxLogLines + 5; i++) log = applyLogEvent(log, ev("output", { line: "line " + i }));
  assert.equal(log.lines.length, maxLogLines);
  assert.equal(log.lines[0]!.text, "line 5");
  assert.equal(log.lines[maxLogLines - 1]!.text, "line " + (maxLogLines + 4));
});

test("sizes and names are checked before anything is sent", () => {
  for (const s of ["xs", "s", "m", "l", " xl "]) assert.equal(sizeProblem(s), "", s);
  assert.equal(sizeProblem("xxl"), "“xxl” is not a size. Choose xs, s, m, l or xl.");
  assert.equal(sizeProblem("M"), "“M” is not a size. Choose xs, s, m, l or xl.");
  assert.equal(sizeProblem(""), "Choose a size: xs, s, m, l or xl.");
  for (const t of ["web", "default", "team/api", "@quon/ubuntu"]) assert.equal(tagProblem(t), "", t);
  for (const t of ["", "  ", "..", "a/../b", "a/", "has space", "a\\b"]) assert.notEqual(tagProblem(t), "", JSON.stringify(t));
});

test("the deletion question names what goes on each side", () => {
  const env: DesktopEnvironmentSummary = {
    tag: "api",
    canonical_tag: "api",
    is_default: false,
    has_remote: true,
    has_local_dockerfile: true,
    has_local_size_config: true,
    dockerfile_path: "/repo/.vorlan/api.Dockerfile",
  };
  const details = { ...env, dockerfile_display_path: ".vorlan/api.Dockerfile" };
  assert.deepEqual(deleteSummary(details as never, { tag: "api", local: true, remote: true, error: "" }), [
    "The file .vorlan/api.Dockerfile is deleted from the project.",
    "The size set for “api” is removed from .vorlan/defaults.json.",
    "The image “api” is deleted from the cloud project, with its builds.",
  ]);
  assert.deepEqual(deleteSummary({ ...env, has_remote: false }, { tag: "api", local: false, remote: true, error: "" }), [
    "The cloud project has no image “api”; nothing is deleted there.",
  ]);
  assert.deepEqual(deleteSummary({ ...env, has_local_dockerfile: false }, { tag: "api", local: true, remote: false, error: "" })[0], "There is no local Dockerfile (/repo/.vorlan/api.Dockerfile) to delete.");
  const result = { canonical_tag: "api", deleted_remote: false, remote_already_deleted: true, deleted_local_dockerfile: true, deleted_local_size_config: true };
  assert.equal(deleteOutcome(result), "Deleted “api”: its Dockerfile, its size entry. The cloud image was already gone.");
  assert.equal(deleteOutcome({ ...result, deleted_local_dockerfile: false, deleted_local_size_config: false, remote_already_deleted: false }), "Nothing of “api” was left to delete.");
});

test("secret changes become a text that keeps the untouched names, and the deletions", () => {
  const row = (name: string, value: string, id = 1) => ({ id, name, value });
  const existing = ["API_TOKEN", "DB_URL"];
  const cases: [string, Parameters<typeof secretsRequest>[1], ReturnType<typeof secretsRequest>][] = [
    ["nothing changed: nothing sent", { rows: [], removed: [] }, { ok: true }],
    ["an empty row is no change", { rows: [row(" ", "")], removed: [] }, { ok: true }],
    ["a removal alone", { rows: [], removed: ["DB_URL"] }, { ok: true, deleteSecretKeys: ["DB_URL"] }],
    ["a removal of a name the image lacks is dropped", { rows: [], removed: ["GONE"] }, { ok: true }],
    [
      "a new one keeps the others by name",
      { rows: [row(" NEW_KEY ", " s3cret ")], removed: [] },
      { ok: true, secretsText: "API_TOKEN\nDB_URL\nNEW_KEY=s3cret" },
    ],
    [
      "a replaced one is not also kept; a removed one is neither kept nor sent",
      { rows: [row("API_TOKEN", "t2")], removed: ["DB_URL"] },
      { ok: true, secretsText: "API_TOKEN=t2", deleteSecretKeys: ["DB_URL"] },
    ],
    ["a value with = in it", { rows: [row("K", "a=b")], removed: [] }, { ok: true, secretsText: "API_TOKEN\nDB_URL\nK=a=b" }],
    ["no name", { rows: [row("", "v")], removed: [] }, { ok: false, error: "Name each secret you give a value." }],
    ["no value", { rows: [row("K", "  ")], removed: [] }, { ok: false, error: "Give “K” a value, or take its row away." }],
    ["a name with a space", { rows: [row("MY KEY", "v")], removed: [] }, { ok: false, error: "“MY KEY” cannot name a secret: use letters, digits and “_”." }],
    ["a comment is no name", { rows: [row("#K", "v")], removed: [] }, { ok: false, error: "“#K” cannot name a secret: use letters, digits and “_”." }],
    ["twice", { rows: [row("K", "1", 1), row("K", "2", 2)], removed: [] }, { ok: false, error: "“K” is given twice." }],
    ["two lines", { rows: [row("K", "a\nb")], removed: [] }, { ok: false, error: "The value of “K” must be one line." }],
    ["quotes the application would strip", { rows: [row("K", "'v'")], removed: [] }, { ok: false, error: "The value of “K” cannot begin or end with a quote mark." }],
  ];
  for (const [name, draft, want] of cases) assert.deepEqual(secretsRequest(existing, draft), want, name);
  // An image without secrets: only the new lines.
  assert.deepEqual(secretsRequest([], { rows: [row("A", "1")], removed: [] }), { ok: true, secretsText: "A=1" });
});
