import { test } from "node:test";
import assert from "node:assert/strict";
import { chooseMention, mentionAt, moveDraft, segments, sendable, shownSuggestion, wantsPrediction, type Attachment } from "../src/state/composer";
import { confirmationView } from "../src/tools/confirmation";
import { emptyConversation, reduce, type Action } from "../src/state/conversation";
import { reduceQuestions } from "../src/state/questions";
import type { StreamEvent } from "../src/api/records";

test("a mention is an @ at the start or after a blank, up to the caret", () => {
  const cases: [string, number, ReturnType<typeof mentionAt>][] = [
    ["@src", 4, { start: 0, query: "src" }],
    ["look at @pro", 12, { start: 8, query: "pro" }],
    ["look at @", 9, { start: 8, query: "" }],
    ["mail me@host", 12, null], // inside a word: an address, not a mention
    ["@src done", 9, null], // the caret left the mention
    ["@src done", 3, { start: 0, query: "sr" }],
    ["two\n@li", 7, { start: 4, query: "li" }],
  ];
  for (const [text, caret, want] of cases) assert.deepEqual(mentionAt(text, caret), want, JSON.stringify([text, caret]));
});

test("choosing a mention replaces its query and leaves one blank before the rest", () => {
  assert.deepEqual(chooseMention("fix @pro now", 4, 8, "src/prompt.ts"), { text: "fix @src/prompt.ts now", caret: 19 });
  assert.deepEqual(chooseMention("@p", 0, 2, "a b/c.txt"), { text: "@a b/c.txt ", caret: 11 });
});

test("chosen mentions are cut out as chips where they stand alone; the rest stays text", () => {
  const chosen = ["src/a.ts", "src/a.ts.bak"];
  assert.deepEqual(segments("see @src/a.ts.bak and @src/a.ts, x@src/a.ts @src/a.tsx", chosen), [
    { kind: "text", text: "see " },
    { kind: "mention", text: "@src/a.ts.bak" },
    { kind: "text", text: " and @src/a.ts, x@src/a.ts @src/a.tsx" },
  ]);
  assert.deepEqual(segments("@src/a.ts", chosen), [{ kind: "mention", text: "@src/a.ts" }]);
  // Joined back, the segments are the text itself: the layer under the box
  // lines up with what is typed.
  const text = "a @src/a.ts\n@src/a.ts.bak b";
  assert.equal(segments(text, chosen).map((s) => s.text).join(""), text);
});

test("predictions are asked only for drafts longer than seven characters that are not commands", () => {
  assert.equal(wantsPrediction("  1234567  "), false);
  assert.equal(wantsPrediction("12345678"), true);
  assert.equal(wantsPrediction("/compact now please"), false);
});

test("a suggestion shows only for the text it was asked for", () => {
  const p = { base: "please refactor", token: "tp_1", suggestion: " the parser" };
  assert.equal(shownSuggestion("please refactor", p), " the parser");
  assert.equal(shownSuggestion("please refactor ", p), "");
  assert.equal(shownSuggestion("please refacto", p), "");
  assert.equal(shownSuggestion("please refactor", null), "");
});

test("only ready attachments are sent: images as data URLs, other files by path, in order", () => {
  const a = (kind: Attachment["kind"], state: Attachment["state"], path: string, dataURL = ""): Attachment => ({
    id: path,
    kind,
    name: path,
    path,
    dataURL,
    state,
    error: "",
  });
  assert.deepEqual(
    sendable([
      a("file", "ready", "/w/notes.txt"),
      a("image", "ready", "/w/shot.png", "data:image/png;base64,AA=="),
      a("image", "failed", "/w/huge.png"),
      a("image", "loading", "/w/slow.png"),
      a("image", "ready", "", "data:image/gif;base64,R0=="),
    ]),
    { images: ["data:image/png;base64,AA==", "data:image/gif;base64,R0=="], filePaths: ["/w/notes.txt"] },
  );
});

test("a confirmation shows what will happen: command with folder, edit and patch as diffs, move, deletion, other arguments", () => {
  const shell = confirmationView("shell", { command: "make test && ./run" }, "/w/fixture");
  assert.deepEqual(shell, { kind: "shell", command: "make test && ./run", folder: "/w/fixture" });

  const edit = confirmationView("edit", { filePath: "notes.txt", oldString: "alpha\n", newString: "beta\n" }, "/w");
  assert.equal(edit.kind, "diff");
  if (edit.kind === "diff") {
    assert.equal(edit.files.length, 1);
    assert.deepEqual([edit.files[0]!.path, edit.files[0]!.added, edit.files[0]!.removed], ["notes.txt", 1, 1]);
  }

  // The patch a new user saw as one line of JSON: two files, each its diff.
  const patch = "*** Begin Patch\n*** Update File: a.txt\n@@\n-one\n+two\n*** Add File: b.txt\n+new line\n*** End Patch\n";
  const applied = confirmationView("apply_patch", { input: patch }, "/w");
  assert.equal(applied.kind, "diff");
  if (applied.kind === "diff") {
    assert.deepEqual(
      applied.files.map((f) => [f.path, f.op, f.added, f.removed]),
      [
        ["a.txt", "update", 1, 1],
        ["b.txt", "add", 1, 0],
      ],
    );
  }

  assert.deepEqual(confirmationView("move_file", { from_path: "a.txt", to_path: "new/b.txt" }, "/w"), { kind: "move", from: "a.txt", to: "new/b.txt" });
  assert.deepEqual(confirmationView("delete_file", { file_path: "old.txt" }, "/w"), { kind: "delete", path: "old.txt" });
  assert.deepEqual(confirmationView("create_image", { prompt: "a cat\non a mat", size: 512 }, "/w"), {
    kind: "args",
    fields: [
      { key: "prompt", value: "a cat\non a mat", block: true },
      { key: "size", value: "512", block: false },
    ],
  });
  // An edit whose arguments say nothing to diff falls back to its arguments.
  assert.equal(confirmationView("edit", { filePath: "x" }, "/w").kind, "args");
});

let seq = 0;
const ev = (type: string, extra: Partial<StreamEvent> = {}): StreamEvent => ({ type, thread_id: "t", event_seq: ++seq, ...extra });

test("messages still queued when the run ends come back to the box, after any the run gave back", () => {
  seq = 0;
  const n = (id: string, message: string) => ({ id, message });
  const events: Action[] = [
    { type: "event", event: ev("queued_nudges_changed", { queued_nudges: [n("n1", "first"), n("n2", "second"), n("n3", "  ")] }) },
  ];
  let c = events.reduce(reduce, emptyConversation());
  assert.deepEqual(c.queued.map((x) => x.id), ["n1", "n2", "n3"]);
  // Stopped: the run said nothing of its queue.
  const stopped = reduce(c, { type: "finished", cancelled: true, error: "" });
  assert.equal(stopped.returned.text, "first\n\nsecond");
  assert.equal(stopped.queued.length, 0);

  // A return that waited for an earlier event is joined with the rest.
  seq = 0;
  c = reduce(emptyConversation(), { type: "event", event: ev("queued_nudges_changed", { queued_nudges: [n("n1", "first"), n("n2", "second")] }) });
  c = reduce(c, { type: "event", event: { type: "queued_nudges_returned", thread_id: "t", event_seq: 3, queued_nudges: [n("n1", "first")] } });
  const failed = reduce(c, { type: "finished", cancelled: false, error: "model service unavailable" });
  assert.equal(failed.returned.text, "first\n\nsecond");

  // Given back by the run before the end: nothing twice.
  seq = 0;
  c = reduce(emptyConversation(), { type: "event", event: ev("queued_nudges_changed", { queued_nudges: [n("n1", "first")] }) });
  c = reduce(c, { type: "event", event: ev("queued_nudges_returned", { queued_nudges: [n("n1", "first")] }) });
  const done = reduce(c, { type: "finished", cancelled: true, error: "" });
  assert.equal(done.returned.text, "first");
  assert.equal(done.returned.seq, c.returned.seq);
});

test("a secret request is a question of its thread, gone with its call's result; other threads' questions are kept", () => {
  let list = reduceQuestions([], { type: "secret_request_needed", thread_id: "a", tool_call_id: "c1", secret_fields: [{ name: "KEY", description: "" }] });
  list = reduceQuestions(list, { type: "tool_confirmation_needed", thread_id: "b", tool_call_id: "c2", tool_name: "shell" });
  assert.deepEqual(
    list.map((q) => [q.key, q.thread, q.kind]),
    [
      ["secret:c1", "a", "secret"],
      ["tool:c2", "b", "tool"],
    ],
  );
  list = reduceQuestions(list, { type: "tool_result", thread_id: "a", tool_call_id: "c1" });
  assert.deepEqual(list.map((q) => q.key), ["tool:c2"]);
  // The secret request leaves nothing in the transcript.
  const c = reduce(emptyConversation(), { type: "event", event: { type: "secret_request_needed", thread_id: "a", event_seq: 1, secret_message: "KEY: x" } });
  assert.deepEqual(c.items, []);
});

test("an access question leaves the call's own arguments on its card; a plain confirmation updates them", () => {
  const start: StreamEvent = { type: "tool_call_start", thread_id: "t", event_seq: 1, tool_call_id: "r1", tool_name: "read_file" };
  const done: StreamEvent = { type: "tool_call_complete", thread_id: "t", event_seq: 2, tool_call_id: "r1", tool_name: "read_file", tool_args: { file_path: "/etc/hosts" } };
  const access: StreamEvent = {
    type: "tool_confirmation_needed",
    thread_id: "t",
    event_seq: 3,
    tool_call_id: "r1",
    tool_name: "read_file",
    tool_args: { external_access: true, external_paths: ["/etc/hosts"] },
  };
  const c = [start, done, access].reduce((s, e) => reduce(s, { type: "event", event: e }), emptyConversation());
  const block = c.items[0];
  assert.ok(block && block.kind === "tools");
  if (block.kind === "tools") assert.deepEqual(block.calls[0]!.args, { file_path: "/etc/hosts" });
  const ask: StreamEvent = { type: "tool_confirmation_needed", thread_id: "t", event_seq: 3, tool_call_id: "r1", tool_name: "read_file", tool_args: { file_path: "/etc/passwd" } };
  const d = [start, done, ask].reduce((s, e) => reduce(s, { type: "event", event: e }), emptyConversation());
  const b2 = d.items[0];
  if (b2 && b2.kind === "tools") assert.deepEqual(b2.calls[0]!.args, { file_path: "/etc/passwd" });
});

test("each thread keeps its own draft: the box's leaves with its thread and comes back with it", () => {
  const file = { id: "att1", kind: "file" as const, name: "a.txt", path: "/w/a.txt", dataURL: "", state: "ready" as const, error: "" };
  const typed = { text: "half a thought", attachments: [file], mentioned: ["src/x.ts"] };
  const empty = { text: "", attachments: [], mentioned: [] };
  // A to B: A keeps its draft, B shows an empty box.
  let m = moveDraft(new Map(), "A", "B", typed, false);
  assert.deepEqual(m.shown, empty);
  assert.deepEqual([...m.drafts], [["A", typed]]);
  // B to A: B's empty box keeps nothing, A's draft comes back and leaves the kept ones.
  m = moveDraft(m.drafts, "B", "A", { text: "  ", attachments: [], mentioned: [] }, false);
  assert.deepEqual(m.shown, typed);
  assert.deepEqual([...m.drafts], []);
  // A first prompt made its thread: the box goes on as that thread's, and
  // nothing is kept for the new-thread box.
  m = moveDraft(new Map([["T", typed]]), "", "T", { text: "first prompt", attachments: [], mentioned: [] }, true);
  assert.equal(m.shown, null);
  assert.deepEqual([...m.drafts], []);
});
