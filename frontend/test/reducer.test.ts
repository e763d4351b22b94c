import { test } from "node:test";
import assert from "node:assert/strict";
import { emptyConversation, reappliedText, reduce, undoneText, type Action, type Conversation, type Item } from "../src/state/conversation";
import type { StreamEvent, ThreadTimelineItem } from "../src/api/records";
import { conversation, dispatch, holdForTimeline, timelineLoaded, timelineLoading } from "../src/state/store";
import { reduceQuestions, clearThread } from "../src/state/questions";
import { retryText } from "../src/components/Conversation";
import { contextUse } from "../src/components/StatusBar";
import { plainError } from "../src/state/errorWords";
import { diffsFromArgs } from "../src/tools/diff";

function run(actions: Action[], from: Conversation = emptyConversation()): Conversation {
  return actions.reduce(reduce, from);
}

let seq = 0;
function ev(type: string, extra: Partial<StreamEvent> = {}): Action {
  return { type: "event", event: { type, thread_id: "t", event_seq: ++seq, ...extra } };
}

// The items without their keys, for whole-record comparison.
function shape(c: Conversation): unknown[] {
  return c.items.map((it) => {
    const { key: _k, ...rest } = it as Item & { key: number };
    return rest;
  });
}

test("the user's prompt comes first and a streamed answer grows one message", () => {
  seq = 0;
  const c = run([{ type: "user", text: "hi" }, ev("text_delta", { text_delta: "Hel" }), ev("text_delta", { text_delta: "lo" }), ev("turn_complete", { final_text: "Hello" })]);
  assert.deepEqual(shape(c), [
    { kind: "user", text: "hi", files: [] },
    { kind: "assistant", text: "Hello" },
  ]);
});

test("events apply in sequence order; repeats are dropped; the run's end flushes what waits", () => {
  seq = 0;
  const e = (n: number, t: string): Action => ({ type: "event", event: { type: "text_delta", event_seq: n, text_delta: t } });
  const c = run([e(1, "one "), e(3, "three"), e(2, "two "), e(2, "two "), e(5, " five")]);
  assert.deepEqual(shape(c), [{ kind: "assistant", text: "one two three" }]);
  const done = reduce(c, { type: "finished", cancelled: false, error: "" });
  assert.deepEqual(shape(done), [{ kind: "assistant", text: "one two three five" }, { kind: "finished", outcome: "done", error: "", prompt: "", files: [], last: true, said: false }]);
  assert.equal(done.lastSeq, 0, "the next run's sequence starts afresh");
});

test("tool calls between texts make one block; a late summary finds the block its first call opened", () => {
  seq = 0;
  const c = run([
    ev("text_delta", { text_delta: "Looking." }),
    ev("tool_call_start", { tool_call_id: "fc_1", tool_call_call_id: "c1", tool_name: "read_file" }),
    ev("tool_call_delta", { tool_call_id: "fc_1", arguments_delta: '{"path":' }),
    ev("tool_call_delta", { tool_call_id: "fc_1", arguments_delta: '"a.txt"}' }),
    ev("tool_result", { tool_call_id: "fc_1", tool_result: "alpha" }),
    ev("tool_call_start", { tool_call_id: "fc_2", tool_call_call_id: "c2", tool_name: "grep" }),
    ev("text_delta", { text_delta: "Done." }),
    ev("tool_call_start", { tool_call_id: "fc_3", tool_call_call_id: "c3", tool_name: "shell" }),
  ]);
  const withSummary = reduce(c, { type: "event", event: { type: "tool_block_summary", tool_block_id: "c1", tool_block_summary: "Read and searched" } });
  const kinds = withSummary.items.map((i) => i.kind);
  assert.deepEqual(kinds, ["assistant", "tools", "assistant", "tools"]);
  const block = withSummary.items[1] as Extract<Item, { kind: "tools" }>;
  assert.equal(block.summary, "Read and searched");
  assert.deepEqual(block.calls.map((x) => [x.name, x.args, x.result]), [
    ["read_file", { path: "a.txt" }, "alpha"],
    ["grep", null, null],
  ]);
  assert.equal((withSummary.items[3] as Extract<Item, { kind: "tools" }>).summary, "");
  assert.equal(c.items[1], block === c.items[1] ? block : c.items[1], "earlier state is not changed");
  assert.equal((c.items[1] as Extract<Item, { kind: "tools" }>).summary, "");
});

test("a running call's progress shows on its card until its result comes; a late one changes nothing", () => {
  seq = 0;
  const c = run([
    ev("tool_call_start", { tool_call_id: "fc_1", tool_call_call_id: "c1", tool_name: "mcp_ev_slow" }),
    ev("tool_progress", { tool_call_id: "fc_1", tool_progress: "step (1/3)" }),
    ev("tool_progress", { tool_call_id: "fc_1", tool_progress: "step (2/3)" }),
  ]);
  const call = () => (c2: Conversation) => (c2.items[0] as Extract<Item, { kind: "tools" }>).calls[0]!;
  assert.equal(call()(c).progress, "step (2/3)");
  const done = run([ev("tool_result", { tool_call_id: "fc_1", tool_result: "{}" }),
                    ev("tool_progress", { tool_call_id: "fc_1", tool_progress: "late" })], c);
  assert.equal(call()(done).result, "{}");
  assert.equal(call()(done).progress, "step (2/3)");
});

test("reasoning folds into one item per reasoning run, with the presentation's headline", () => {
  seq = 0;
  const c = run([
    ev("reasoning_start"),
    ev("reasoning_delta", { reasoning_delta: "Think " }),
    ev("reasoning_delta", { reasoning_delta: "more", reasoning_updates: ["Checking the file"] }),
    ev("text_delta", { text_delta: "Answer" }),
    ev("reasoning_start"),
    ev("reasoning_complete", { reasoning_text: "Second", reasoning_preview: "Preview" }),
  ]);
  assert.deepEqual(shape(c), [
    { kind: "reasoning", text: "Think more", headline: "Checking the file", updates: ["Checking the file"], source: "" },
    { kind: "assistant", text: "Answer" },
    { kind: "reasoning", text: "Second", headline: "Preview", updates: [], source: "" },
  ]);
});

test("sub-agents attach to the call that started them and stay live until they complete", () => {
  seq = 0;
  let c = run([
    ev("tool_call_start", { tool_call_id: "fc_t", tool_call_call_id: "c_t", tool_name: "spawn_subagent" }),
    ev("subagent_started", { subagent_id: "s1", subagent_task: "Find the bug", subagent_tool_call_id: "c_t", subagent_short_label: "Bug hunt" }),
    ev("subagent_progress", { subagent_id: "s1", subagent_tool_call_id: "c_t", subagent_current_tool: "grep", subagent_tokens: 120 }),
  ]);
  let call = (c.items[0] as Extract<Item, { kind: "tools" }>).calls[0]!;
  assert.equal(call.subagents.length, 1);
  assert.deepEqual([call.subagents[0]!.currentTool, call.subagents[0]!.done, call.subagents[0]!.label], ["grep", false, "Bug hunt"]);
  c = reduce(c, ev("subagent_completed", { subagent_id: "s1", subagent_tool_call_id: "c_t", subagent_success: true, subagent_files_read: ["a.c"], subagent_files_edited: ["b.c"], subagent_tool_calls: 4, subagent_tokens: 900 }));
  call = (c.items[0] as Extract<Item, { kind: "tools" }>).calls[0]!;
  const s = call.subagents[0]!;
  assert.deepEqual([s.done, s.success, s.currentTool, s.filesRead, s.filesEdited, s.toolCalls, s.tokens], [true, true, "", ["a.c"], ["b.c"], 4, 900]);
  // Without a known parent call the sub-agent is a card of its own.
  c = reduce(c, ev("subagent_started", { subagent_id: "s2", subagent_task: "Other" }));
  assert.equal(c.items[c.items.length - 1]!.kind, "subagent");
});

test("a checkpoint card carries why it is kept aside, its ignored files and what it could not keep, live and reopened", () => {
  type Cp = Extract<Item, { kind: "checkpoint" }>;
  const notes = (c: ReturnType<typeof run>) =>
    c.items.filter((i): i is Cp => i.kind === "checkpoint").map((i) => [i.keptAside, i.ignored, i.notKept]);
  const live = run([
    ev("checkpoint_created", {
      checkpoint_id: "cp1",
      checkpoint_files: [".env", "a.txt"],
      checkpoint_kept_aside: "a rebase is in progress",
      checkpoint_ignored: [".env"],
      checkpoint_not_kept: ["node_modules/"],
    }),
    ev("checkpoint_created", { checkpoint_id: "cp2", checkpoint_files: ["b.txt"] }),
  ]);
  assert.deepEqual(notes(live), [
    ["a rebase is in progress", [".env"], ["node_modules/"]],
    ["", [], []],
  ]);
  const reopened = reduce(emptyConversation(), {
    type: "timeline",
    items: [
      { id: "1", kind: "message", role: "user", text: "clean up" },
      {
        id: "2",
        kind: "message",
        role: "assistant",
        text: "Cleaned.",
        checkpoint_id: "cp1",
        checkpoint_files: [".env"],
        checkpoint_kept_aside: "the branch already holds the run's end state",
        checkpoint_ignored: [".env"],
        checkpoint_not_kept: ["build/"],
      },
    ],
  });
  assert.deepEqual(notes(reopened), [["the branch already holds the run's end state", [".env"], ["build/"]]]);
});

test("checkpoints: a card per checkpoint, its diff and undo state from the calls, undone and applied again by the events", () => {
  seq = 0;
  let c = run([ev("checkpoint_created", { checkpoint_id: "cp1", checkpoint_files: ["a.txt"], checkpoint_lines_added: 2, checkpoint_lines_removed: 1 })]);
  c = reduce(c, { type: "checkpointDiff", id: "cp1", diff: { checkpoint_id: "cp1", patch: "diff --git a/a.txt b/a.txt\n" }, error: "" });
  c = reduce(c, { type: "checkpointUndo", id: "cp1", state: "busy", message: "" });
  type Cp = Extract<Item, { kind: "checkpoint" }>;
  const cp = c.items[0] as Cp;
  assert.deepEqual([cp.files, cp.added, cp.removed, cp.undo, cp.undone, cp.diff?.patch], [["a.txt"], 2, 1, "busy", false, "diff --git a/a.txt b/a.txt\n"]);
  const states = (x: typeof c) => [(x.items[0] as Cp).undone, (x.items[0] as Cp).undo, (x.items[0] as Cp).undoMessage];
  c = reduce(c, { type: "event", event: { type: "checkpoint_reverted", checkpoint_id: "cp1" } });
  assert.deepEqual(states(c), [true, "idle", "Undone."], "undone: the card offers Redo");
  assert.deepEqual(c.items[1], { kind: "notice", key: c.items[1]!.key, text: "Checkpoint cp1 undone." });
  c = reduce(c, { type: "event", event: { type: "checkpoint_reapplied", checkpoint_id: "cp1" } });
  assert.deepEqual(states(c), [false, "idle", "Applied again."], "applied again: the card offers Undo");
  // The call's own answer says which it did, whatever the card thought.
  c = reduce(c, { type: "checkpointUndo", id: "cp1", state: "idle", message: "Undone.", undone: true });
  assert.deepEqual(states(c), [true, "idle", "Undone."]);
  c = reduce(c, { type: "checkpointUndo", id: "cp1", state: "failed", message: "cannot undo a checkpoint while the agent is running" });
  assert.deepEqual(states(c), [true, "failed", "cannot undo a checkpoint while the agent is running"], "a failure keeps the state");
  // An undo that had to leave files as the run made them names them, and
  // the event that follows its answer keeps the names.
  const left = undoneText(["big.log"]);
  assert.equal(left, "Undone, except big.log: left as the run made it, since no copy of its earlier content was kept.");
  c = reduce(c, { type: "checkpointUndo", id: "cp1", state: "idle", message: left, undone: true });
  c = reduce(c, { type: "event", event: { type: "checkpoint_reverted", checkpoint_id: "cp1" } });
  assert.deepEqual(states(c), [true, "idle", left]);
  assert.match(undoneText(["a", "b", "c", "d", "e", "f", "g"]), /^Undone, except a, b, c, d, e and 2 more: left as the run made them, since no copy of their earlier/);
  // Files changed since that the undo or redo merged are named too.
  assert.equal(undoneText([], ["a.txt"]), "Undone. a.txt was changed since, and keeps its later changes: merged.");
  assert.equal(reappliedText(["a.txt", "b.txt"]), "Applied again. a.txt, b.txt were changed since, and keep their later changes: merged.");
  assert.equal(reappliedText(), "Applied again.");
});

test("todo events keep one list: added, updated, deleted, in order", () => {
  seq = 0;
  const c = run([
    ev("todo_list_created", { todo_items: [{ ID: "a", Content: "A", State: "pending", Order: 1 }, { ID: "b", Content: "B", State: "pending", Order: 2 }] }),
    ev("todo_item_updated", { todo_item: { ID: "a", Content: "A", State: "completed", Order: 1 } }),
    ev("todo_item_updated", { todo_item: { ID: "c", Content: "C", State: "pending", Order: 0 } }),
    ev("todo_item_updated", { todo_item: { ID: "b", State: "deleted" } }),
  ]);
  assert.equal(c.items.length, 1);
  const t = c.items[0] as Extract<Item, { kind: "todo" }>;
  assert.deepEqual(t.items.map((i) => [i.ID, i.State]), [["c", "pending"], ["a", "completed"]]);
});

test("errors: a failure is said once in plain words, the engine's text kept; a tool's error stays its own", () => {
  seq = 0;
  const refused = 'turn 1: model call failed after 5 attempts: Post "http://127.0.0.1:9/responses": connection refused';
  const c = run([
    { type: "user", text: "fix it" },
    ev("error", { error: refused }),
    ev("turn_complete", { error: "tool broke" }),
    { type: "finished", cancelled: false, error: refused },
  ]);
  assert.deepEqual(shape(c), [
    { kind: "user", text: "fix it", files: [] },
    { kind: "error", text: "The model service could not be reached (connection refused).", detail: refused },
    { kind: "error", text: "tool broke", detail: "" },
    { kind: "finished", outcome: "failed", error: refused, prompt: "fix it", files: [], last: true, said: true },
  ]);
  // A failure the events never named is said by the run's end itself.
  const alone = run([{ type: "user", text: "go" }, { type: "finished", cancelled: false, error: "status 503: busy" }]);
  assert.deepEqual(shape(alone)[1], { kind: "finished", outcome: "failed", error: "status 503: busy", prompt: "go", files: [], last: true, said: false });
  assert.equal(run([{ type: "finished", cancelled: true, error: "" }]).items[0]!.kind, "finished");
  const cases: [string, string][] = [
    ["dial tcp 127.0.0.1:9: connect: connection refused", "The model service could not be reached (connection refused)."],
    ["Post: context deadline exceeded", "The model service did not answer in time."],
    ["API error (status 401): bad token", "The model service refused the request (status 401): sign in again."],
    ["API error (status 502)", "The model service failed (status 502)."],
    ["API error (status 400): bad input", "The model service refused the request (status 400)."],
    ['turn 1: POST "http://127.0.0.1:9/v1/responses": 400 Bad Request {"message":"no"}\nStack trace:\n  vorlan::agent::isRateLimitError()', "The model service refused the request (status 400)."],
    ['turn 2: POST "http://127.0.0.1:9/v1/responses": 503 Service Unavailable', "The model service failed (status 503)."],
    ["a new failure\nStack trace:\n  vorlan::agent::run()", "a new failure"],
    ["something new", "something new"],
  ];
  for (const [engine, said] of cases) assert.equal(plainError(engine), said, engine);
});

test("only the latest turn can be tried again, and trying it again takes it out of the view", () => {
  seq = 0;
  let c = run([
    { type: "user", text: "first" },
    ev("text_delta", { text_delta: "one" }),
    { type: "finished", cancelled: false, error: "status 500" },
    { type: "user", text: "second" },
    ev("tool_call_start", { tool_call_id: "t1", tool_name: "read_file" }),
    ev("text_delta", { text_delta: "two" }),
    { type: "finished", cancelled: false, error: "" },
  ]);
  const ends = c.items.filter((i): i is Extract<Item, { kind: "finished" }> => i.kind === "finished");
  assert.deepEqual(ends.map((e) => [e.prompt, e.outcome, e.last]), [["first", "failed", false], ["second", "done", true]]);
  c = reduce(c, { type: "dropLastTurn" });
  assert.deepEqual(c.items.map((i) => i.kind), ["user", "assistant", "finished"]);
  assert.deepEqual(c.toolAt, {});
  // The same prompt again: its answer builds a new turn, no stale index.
  c = run([{ type: "user", text: "second" }, ev("tool_call_start", { tool_call_id: "t1", tool_name: "read_file" }), ev("text_delta", { text_delta: "again" })], c);
  assert.deepEqual(c.items.map((i) => i.kind), ["user", "assistant", "finished", "user", "tools", "assistant"]);
});

test("a refused prompt leaves the view and the turn before it is the latest again; one the run answered stays", () => {
  seq = 0;
  const before = run([{ type: "user", text: "first" }, ev("text_delta", { text_delta: "one" }), { type: "finished", cancelled: false, error: "" }]);
  let c = run([{ type: "user", text: "second" }, { type: "sendRefused" }], before);
  assert.deepEqual(shape(c), shape(before));
  c = run([{ type: "user", text: "second" }, ev("text_delta", { text_delta: "two" }), { type: "sendRefused" }], before);
  assert.deepEqual(c.items.map((i) => i.kind), ["user", "assistant", "finished", "user", "assistant"]);
  assert.deepEqual(shape(run([{ type: "user", text: "alone" }, { type: "sendRefused" }])), []);
});

test("a stored thread's failed runs end their turns as they did live; only the latest can be tried again", () => {
  const refused = 'turn 1: model call failed after 5 attempts: Post "http://127.0.0.1:9/responses": connection refused';
  const c = reduce(emptyConversation(), {
    type: "timeline",
    items: [
      { id: "1", kind: "message", role: "user", text: "first" },
      { id: "failed-0", kind: "error", role: "system", text: refused },
      { id: "2", kind: "message", role: "user", text: "read it", attached_files: ["/w/notes.txt"] },
      { id: "3", kind: "message", role: "assistant", text: "half a" },
      { id: "failed-1", kind: "error", role: "system", text: "turn 1: context canceled" },
    ],
  });
  assert.deepEqual(shape(c), [
    { kind: "user", text: "first", files: [] },
    { kind: "finished", outcome: "failed", error: refused, prompt: "first", files: [], last: false, said: false },
    { kind: "user", text: "read it", files: ["/w/notes.txt"] },
    { kind: "assistant", text: "half a" },
    { kind: "finished", outcome: "cancelled", error: "turn 1: context canceled", prompt: "read it", files: ["/w/notes.txt"], last: true, said: false },
  ]);
});

test("a turn tried again leaves the view, but the card of what it changed stays and can still undo it", () => {
  seq = 0;
  let c = run([
    { type: "user", text: "edit it" },
    ev("tool_call_start", { tool_call_id: "t1", tool_name: "edit" }),
    ev("checkpoint_created", { checkpoint_id: "cp1", checkpoint_files: ["a.txt"], checkpoint_lines_added: 1 }),
    ev("text_delta", { text_delta: "done" }),
    { type: "finished", cancelled: false, error: "" },
  ]);
  c = reduce(c, { type: "dropLastTurn" });
  assert.deepEqual(c.items.map((i) => i.kind), ["checkpoint"]);
  c = run([{ type: "user", text: "edit it" }, ev("text_delta", { text_delta: "again" })], c);
  assert.deepEqual(c.items.map((i) => i.kind), ["checkpoint", "user", "assistant"]);
});

test("a stored timeline gives the same items as the live run, with block summaries and usage", () => {
  const c = reduce(emptyConversation(), {
    type: "timeline",
    items: [
      { id: "1", kind: "message", role: "user", text: "fix it" },
      { id: "2", kind: "reasoning", text: "hmm" },
      { id: "3", kind: "tool_call", tool_name: "read_file", tool_call_id: "c1", arguments: '{"path":"a"}', tool_block_summary: "Read a" },
      { id: "4", kind: "tool_result", tool_name: "read_file", tool_call_id: "c1", text: "content" },
      { id: "5", kind: "message", role: "assistant", text: "Fixed.", context_tokens: 1234 },
    ],
  });
  assert.deepEqual(c.items.map((i) => i.kind), ["user", "reasoning", "tools", "assistant", "finished"]);
  const b = c.items[2] as Extract<Item, { kind: "tools" }>;
  assert.deepEqual([b.summary, b.calls[0]!.args, b.calls[0]!.result], ["Read a", { path: "a" }, "content"]);
  assert.equal(c.usage.used, 1234);
});

test("the meter reads the window's totals against the model's window, whatever comes between", () => {
  seq = 0;
  // As a one-line answer publishes them: totals before and after the model
  // call, the call's own usage (one request, not the window), the window size.
  const c = run([
    ev("context_token_totals", { turn_input_tokens: 23000 }),
    ev("turn_usage", { turn_input_tokens: 23100, turn_output_tokens: 12 }),
    ev("context_token_totals", { turn_input_tokens: 23000, turn_output_tokens: 40 }),
    ev("context_window_updated", { context_window_tokens: 400000 }),
    ev("turn_complete", { final_text: "ok" }),
  ]);
  assert.deepEqual(c.usage, { contextWindow: 400000, used: 23040 });
  assert.equal(contextUse(c.usage), "23,040 / 400,000 tokens (6%)");
  assert.equal(contextUse({ contextWindow: 400000, used: 900 }), "900 / 400,000 tokens (<1%)");
  assert.equal(contextUse({ contextWindow: 1000, used: 1500 }), "1,500 / 1,000 tokens (100%)");
  assert.equal(contextUse({ contextWindow: 0, used: 900 }), "900 tokens");
  assert.equal(contextUse({ contextWindow: 400000, used: 0 }), "");
});

test("questions: each kind keyed, gone when the call goes on, the plan mode changes, or the run ends", () => {
  let q = reduceQuestions([], { type: "tool_confirmation_needed", thread_id: "t", tool_call_id: "a", tool_args: {} });
  q = reduceQuestions(q, { type: "tool_confirmation_needed", thread_id: "t", tool_call_id: "b", tool_args: { external_access: true } });
  q = reduceQuestions(q, { type: "plan_mode_enter_requested", thread_id: "t" });
  q = reduceQuestions(q, { type: "questionnaire_needed", thread_id: "t", tool_call_id: "q" });
  q = reduceQuestions(q, { type: "workspace_server_confirmation_needed", thread_id: "t", tool_call_id: "workspace_server_1", tool_name: "ts_ls" });
  assert.deepEqual(q.map((x) => [x.key, x.kind]), [["tool:a", "tool"], ["tool:b", "access"], ["plan-enter:t", "planEnter"], ["questionnaire:q", "questionnaire"], ["workspace-server:workspace_server_1", "workspaceServer"]]);
  q = reduceQuestions(q, { type: "tool_execution_start", thread_id: "t", tool_call_id: "a" });
  q = reduceQuestions(q, { type: "plan_mode_entered", thread_id: "t" });
  assert.deepEqual(q.map((x) => x.key), ["tool:b", "questionnaire:q", "workspace-server:workspace_server_1"]);
  assert.deepEqual(clearThread(q, "t"), []);
});

test("retries and outage waits show until the engine says they ended, the model answers or the run ends", () => {
  seq = 0;
  let c = run([ev("rate_limit_retrying", { error: "429" })]);
  assert.deepEqual(c.retry, { attempt: 0, max: 0, delaySeconds: 0, error: "429", since: 0 });
  c = reduce(c, ev("rate_limit_retrying", { rate_limit_attempt: 2, rate_limit_max_retries: 5, rate_limit_delay: 4, rate_limit_error: "busy", event_ts: 7 }));
  assert.deepEqual(c.retry, { attempt: 2, max: 5, delaySeconds: 4, error: "busy", since: 7 });
  assert.equal(retryText(c.retry!), "The model request failed: retrying 2 of 5 in 4 s…");
  c = reduce(c, ev("outage_waiting", { outage_wait_seconds: 30, outage_elapsed: 90 }));
  assert.deepEqual([c.outage?.waitSeconds, c.outage?.elapsedSeconds], [30, 90]);
  const next = (type: string, extra: Partial<StreamEvent> = {}): Action => ({ type: "event", event: { type, thread_id: "t", event_seq: c.lastSeq + 1, ...extra } });
  const ends: [string, Action, boolean, boolean][] = [
    ["rate_limit_resolved", next("rate_limit_resolved"), false, true],
    ["outage_recovered", next("outage_recovered"), true, false],
    ["the model's text", next("text_delta", { text_delta: "ok" }), false, false],
    ["the run's end", { type: "finished", cancelled: false, error: "gave up" }, false, false],
  ];
  for (const [name, end, retryStays, outageStays] of ends) {
    const after = reduce(c, end);
    assert.equal(after.retry !== null, retryStays, name + ": retry");
    assert.equal(after.outage !== null, outageStays, name + ": outage");
  }
  assert.equal(c.items.length, 0, "waiting adds no item");
});

test("the queue of messages sent during a run: shown, taken in one by one, the rest given back to the prompt box", () => {
  seq = 0;
  const n = (id: string, message: string) => ({ id, message });
  let c = run([
    { type: "user", text: "start" },
    ev("queued_nudges_changed", { nudge_id: "a", queued_nudges: [n("a", "also this")] }),
    ev("queued_nudges_changed", { nudge_id: "b", queued_nudges: [n("a", "also this"), n("b", "and that")] }),
  ]);
  assert.deepEqual(c.queued.map((q) => q.id), ["a", "b"]);
  c = reduce(c, ev("nudge_inserted", { nudge_id: "a", nudge_message: "also this" }));
  assert.deepEqual(c.queued.map((q) => q.id), ["b"], "a message taken in leaves the queue");
  assert.deepEqual(shape(c).at(-1), { kind: "user", text: "also this", files: [] });
  c = reduce(c, ev("queued_nudges_returned", { queued_nudges: [n("b", "and that")] }));
  assert.deepEqual(c.queued, []);
  assert.deepEqual(c.returned, { seq: 1, text: "and that" });
  const again = reduce(c, ev("queued_nudges_returned", { queued_nudges: [n("c", "one"), n("d", "two")] }));
  assert.deepEqual(again.returned, { seq: 2, text: "one\n\ntwo" }, "each return is a new one for the box");
  assert.equal(reduce(c, ev("queued_nudges_returned", { queued_nudges: [] })).returned.seq, 1, "nothing given back, nothing for the box");
  const ended = reduce(run([ev("queued_nudges_changed", { queued_nudges: [n("x", "late")] })]), { type: "finished", cancelled: true, error: "" });
  assert.deepEqual(ended.queued, [], "the run's end empties the queue");
});

test("a run started where other threads run says so once, naming them; an empty list says nothing", () => {
  seq = 0;
  const c = run([
    { type: "user", text: "go" },
    ev("folder_shared", { sharing_thread_ids: ["desktop_a", "desktop_b"] }),
    ev("folder_shared", { sharing_thread_ids: [] }),
    ev("text_delta", { text_delta: "ok" }),
  ]);
  assert.deepEqual(shape(c), [
    { kind: "user", text: "go", files: [] },
    { kind: "shared_folder", threads: ["desktop_a", "desktop_b"] },
    { kind: "assistant", text: "ok" },
  ]);
});

test("a tip is an item of its own; its text stays text", () => {
  seq = 0;
  const c = run([ev("tip", { tip_text: "Press <b>Ctrl+B</b>" }), ev("tip", {})]);
  assert.deepEqual(shape(c), [{ kind: "tip", text: "Press <b>Ctrl+B</b>" }]);
});

test("a reopened thread shows the checkpoint of a run that was killed after that run's last call", () => {
  const c = reduce(emptyConversation(), {
    type: "timeline",
    items: [
      { id: "1", kind: "message", role: "user", text: "edit" },
      { id: "2", kind: "tool_call", tool_name: "shell", tool_call_id: "c1", arguments: "{}" },
      { id: "3", kind: "tool_result", tool_name: "shell", tool_call_id: "c1", text: "ok", checkpoint_id: "cpK", checkpoint_files: ["a.txt"], checkpoint_lines_added: 2 },
      { id: "4", kind: "message", role: "user", text: "go on" },
      { id: "5", kind: "message", role: "assistant", text: "Done." },
    ],
  });
  assert.deepEqual(c.items.map((i) => i.kind), ["user", "tools", "checkpoint", "finished", "user", "assistant", "finished"]);
  const cp = c.items[2] as Extract<Item, { kind: "checkpoint" }>;
  assert.deepEqual([cp.id, cp.files, cp.added, cp.undo], ["cpK", ["a.txt"], 2, "idle"]);
});

test("a reopened thread shows its checkpoints after the message that closed their run, as the live run did", () => {
  const c = reduce(emptyConversation(), {
    type: "timeline",
    items: [
      { id: "1", kind: "message", role: "user", text: "edit" },
      { id: "2", kind: "tool_call", tool_name: "apply_patch", tool_call_id: "c1", arguments: "{}" },
      { id: "3", kind: "tool_result", tool_name: "apply_patch", tool_call_id: "c1", text: "ok" },
      { id: "4", kind: "message", role: "assistant", text: "Edited.", checkpoint_id: "cp1", checkpoint_files: ["a.txt"], checkpoint_lines_added: 3, checkpoint_lines_removed: 1 },
      { id: "5", kind: "message", role: "user", text: "thanks" },
      { id: "6", kind: "message", role: "assistant", text: "You're welcome." },
    ],
  });
  assert.deepEqual(c.items.map((i) => i.kind), ["user", "tools", "assistant", "checkpoint", "finished", "user", "assistant", "finished"]);
  const cp = c.items[3] as Extract<Item, { kind: "checkpoint" }>;
  assert.deepEqual([cp.id, cp.files, cp.added, cp.removed, cp.undo, cp.undone], ["cp1", ["a.txt"], 3, 1, "idle", false]);
  const undone = reduce(c, { type: "checkpointUndo", id: "cp1", state: "idle", message: "Undone.", undone: true });
  assert.equal((undone.items[3] as typeof cp).undone, true, "Undo works on a reopened thread's card");
  // A checkpoint undone before the restart comes back undone.
  const reopened = reduce(emptyConversation(), {
    type: "timeline",
    items: [
      { id: "1", kind: "message", role: "user", text: "edit" },
      { id: "2", kind: "message", role: "assistant", text: "Edited.", checkpoint_id: "cp1", checkpoint_files: ["a.txt"], checkpoint_reverted: true },
    ],
  });
  const back = reopened.items[2] as typeof cp;
  assert.deepEqual([back.kind, back.undone, back.undo, back.undoMessage], ["checkpoint", true, "idle", "Undone."]);
  seq = 0;
  const live = run([{ type: "user", text: "edit" }, ev("checkpoint_created", { checkpoint_id: "cp1" }), ev("checkpoint_created", { checkpoint_id: "cp1" })]);
  assert.deepEqual(live.items.map((i) => i.kind), ["user", "checkpoint"], "a repeated checkpoint event draws one card");
});

test("a turn's final text closed off by a card is not drawn twice", () => {
  seq = 0;
  const c = run([
    { type: "user", text: "go" },
    ev("text_delta", { text_delta: "All done." }),
    ev("checkpoint_created", { checkpoint_id: "cp" }),
    ev("turn_complete", { final_text: "All done." }),
    ev("turn_complete", { final_text: "Something else." }),
  ]);
  assert.deepEqual(c.items.map((i) => i.kind), ["user", "assistant", "checkpoint", "assistant"]);
});

test("a reopened thread ends each run as it did live: finished where the next prompt starts, the latest with Regenerate, a running one open", () => {
  seq = 0;
  const live = run([
    { type: "user", text: "one" },
    ev("text_delta", { text_delta: "first" }),
    { type: "finished", cancelled: false, error: "" },
    { type: "user", text: "two" },
    ev("tool_call_start", { tool_call_id: "c1", tool_name: "read_file" }),
    ev("tool_result", { tool_call_id: "c1", tool_name: "read_file", tool_result: "x" }),
    ev("text_delta", { text_delta: "second" }),
    { type: "finished", cancelled: false, error: "" },
  ]);
  const stored: ThreadTimelineItem[] = [
    { id: "1", kind: "message", role: "user", text: "one" },
    { id: "2", kind: "message", role: "assistant", text: "first" },
    { id: "3", kind: "message", role: "user", text: "two" },
    { id: "4", kind: "tool_call", tool_name: "read_file", tool_call_id: "c1", arguments: "" },
    { id: "5", kind: "tool_result", tool_name: "read_file", tool_call_id: "c1", text: "x" },
    { id: "6", kind: "message", role: "assistant", text: "second" },
  ];
  const ends = (c: Conversation) => c.items.filter((i) => i.kind === "finished").map((i) => [i.kind === "finished" && i.prompt, i.kind === "finished" && i.last]);
  const reopened = reduce(emptyConversation(), { type: "timeline", items: stored });
  assert.deepEqual(reopened.items.map((i) => i.kind), live.items.map((i) => i.kind));
  assert.deepEqual(ends(reopened), [["one", false], ["two", true]]);
  const going = reduce(emptyConversation(), { type: "timeline", items: stored, running: true });
  assert.deepEqual(ends(going), [["one", false]], "a run still going has no end yet");
});

test("a reopened thread draws an undo, a redo and plan mode where the live window drew them", () => {
  seq = 0;
  const live = run([
    { type: "user", text: "edit" },
    ev("text_delta", { text_delta: "Edited." }),
    ev("checkpoint_created", { checkpoint_id: "cp1", checkpoint_files: ["a.txt"] }),
    { type: "finished", cancelled: false, error: "" },
    { type: "event", event: { type: "checkpoint_reverted", checkpoint_id: "cp1", thread_id: "t" } },
    { type: "event", event: { type: "checkpoint_reapplied", checkpoint_id: "cp1", thread_id: "t" } },
    { type: "user", text: "plan it" },
    ev("plan_mode_entered", { plan_file: "/s/plan.md" }),
    ev("text_delta", { text_delta: "Planned." }),
    { type: "finished", cancelled: false, error: "" },
    { type: "user", text: "and again" },
    ev("text_delta", { text_delta: "Still planning." }),
    { type: "finished", cancelled: false, error: "" },
  ]);
  const reopened = reduce(emptyConversation(), {
    type: "timeline",
    items: [
      { id: "1", kind: "message", role: "user", text: "edit", mode: "manual" },
      { id: "2", kind: "message", role: "assistant", text: "Edited.", checkpoint_id: "cp1", checkpoint_files: ["a.txt"] },
      { id: "n0", kind: "checkpoint_reverted", role: "system", checkpoint_id: "cp1" },
      { id: "n1", kind: "checkpoint_reapplied", role: "system", checkpoint_id: "cp1" },
      { id: "3", kind: "message", role: "user", text: "plan it", mode: "plan", plan_file: "/s/plan.md" },
      { id: "4", kind: "message", role: "assistant", text: "Planned." },
      { id: "5", kind: "message", role: "user", text: "and again", mode: "plan", plan_file: "/s/plan.md" },
      { id: "6", kind: "message", role: "assistant", text: "Still planning." },
    ],
  });
  assert.deepEqual(shape(reopened), shape(live));
});

test("a reopened thread's card names the files its undo left, as the undo's answer did live", () => {
  const stored: ThreadTimelineItem[] = [
    { id: "1", kind: "message", role: "user", text: "edit", mode: "manual" },
    { id: "2", kind: "message", role: "assistant", text: "Edited.", checkpoint_id: "cp1", checkpoint_files: ["a.txt", "new.txt"], checkpoint_reverted: true },
    { id: "n0", kind: "checkpoint_reverted", role: "system", checkpoint_id: "cp1", unrestored: ["new.txt"] },
  ];
  const reopened = reduce(emptyConversation(), { type: "timeline", items: stored });
  const card = reopened.items.find((i) => i.kind === "checkpoint");
  assert.equal(card?.kind === "checkpoint" && card.undoMessage, undoneText(["new.txt"]));
  assert.match(undoneText(["new.txt"]), /^Undone, except new\.txt:/);
  // An undo, then a redo: the card says it was applied again.
  const again = reduce(emptyConversation(), { type: "timeline", items: [...stored, { id: "n1", kind: "checkpoint_reapplied", role: "system", checkpoint_id: "cp1" }] });
  const redone = again.items.find((i) => i.kind === "checkpoint");
  assert.equal(redone?.kind === "checkpoint" && redone.undoMessage, "Applied again.");
});

test("a running thread opened mid-stream: what streams while it is asked for is drawn on top of its timeline, not wiped or lost", () => {
  seq = 0;
  const stored: ThreadTimelineItem[] = [{ id: "1", kind: "message", role: "user", text: "generate" }];
  // Streams as the view shows another thread: its records wait, the other
  // thread's are not held.
  const load = timelineLoading("t");
  for (const a of [ev("text_delta", { text_delta: "I will look" }), ev("text_delta", { text_delta: " first." })]) {
    assert.ok(holdForTimeline("t", a));
  }
  assert.equal(holdForTimeline("other", ev("text_delta", { text_delta: "x" })), false);
  assert.deepEqual(shape(conversation.value), [], "nothing is drawn before the timeline");
  assert.ok(holdForTimeline("t", { type: "finished", cancelled: false, error: "" }));
  timelineLoaded(load, [{ type: "timeline", items: stored, running: true }]);
  assert.deepEqual(shape(conversation.value), [
    { kind: "user", text: "generate", files: [] },
    { kind: "assistant", text: "I will look first." },
    { kind: "finished", outcome: "done", error: "", prompt: "generate", files: [], last: true, said: false },
  ]);
  assert.equal(holdForTimeline("t", ev("text_delta")), false, "once drawn, the thread's records go to the view");

  // Two opens in a row: the first one's late answer changes nothing, the
  // second one's timeline goes under what streamed meanwhile.
  dispatch({ type: "reset" });
  const older = timelineLoading("old");
  const newer = timelineLoading("t");
  assert.equal(holdForTimeline("old", ev("text_delta", { text_delta: "old" })), false);
  holdForTimeline("t", ev("text_delta", { text_delta: "live" }));
  timelineLoaded(older, [{ type: "timeline", items: [{ id: "9", kind: "message", role: "user", text: "old thread" }] }]);
  assert.deepEqual(shape(conversation.value), []);
  timelineLoaded(newer, [{ type: "timeline", items: stored, running: true }]);
  assert.deepEqual(shape(conversation.value), [{ kind: "user", text: "generate", files: [] }, { kind: "assistant", text: "live" }]);

  // An open given up (the thread did not open, or the view moved on) drops
  // what waited; so does a view emptied for another thread.
  dispatch({ type: "reset" });
  const failed = timelineLoading("t");
  holdForTimeline("t", ev("text_delta", { text_delta: "never shown" }));
  timelineLoaded(failed, [], true);
  const emptied = timelineLoading("t");
  holdForTimeline("t", ev("text_delta", { text_delta: "old" }));
  dispatch({ type: "reset" });
  timelineLoaded(emptied, [{ type: "timeline", items: stored }]);
  assert.deepEqual(shape(conversation.value), []);
});

test("a tool block is closed once the run goes on past it, live and from a stored thread", () => {
  seq = 0;
  const open = run([ev("tool_call_start", { tool_call_id: "a", tool_name: "read_file" }), ev("tool_result", { tool_call_id: "a", tool_result: "x" })]);
  assert.equal((open.items[0] as Extract<Item, { kind: "tools" }>).closed, false, "another call may join it");
  const on = run([ev("text_delta", { text_delta: "Done." })], open);
  assert.equal((on.items[0] as Extract<Item, { kind: "tools" }>).closed, true);
  const ended = reduce(open, { type: "finished", cancelled: false, error: "" });
  assert.equal((ended.items[0] as Extract<Item, { kind: "tools" }>).closed, true);
  const stored = reduce(emptyConversation(), { type: "timeline", items: [{ id: "1", kind: "tool_call", tool_name: "read_file", tool_call_id: "a" }] });
  assert.equal((stored.items[0] as Extract<Item, { kind: "tools" }>).closed, true);
});

test("the arguments a call runs with reach its card without a question, as a patch's text does", () => {
  seq = 0;
  const patch = "*** Begin Patch\n*** Update File: add.py\n@@\n-a\n+b\n*** End Patch\n";
  const c = run([
    ev("tool_call_start", { tool_call_id: "p", tool_name: "apply_patch" }),
    ev("tool_call_complete", { tool_call_id: "p", tool_name: "apply_patch" }),
    ev("tool_execution_start", { tool_call_id: "p", tool_name: "apply_patch", tool_args: { patchText: patch } }),
    ev("tool_result", { tool_call_id: "p", tool_name: "apply_patch", tool_result: "Success. Updated the following files:\nM add.py" }),
  ]);
  const b = c.items[0] as Extract<Item, { kind: "tools" }>;
  assert.deepEqual(b.calls[0]!.args, { patchText: patch });
  assert.deepEqual(diffsFromArgs("apply_patch", b.calls[0]!.args!).map((f) => [f.path, f.added, f.removed]), [["add.py", 1, 1]]);
});
