// The pure parts of threads, the palette and the changes view: the
// palette's fuzzy filter over the application's commands, the task diff's
// pairing of its file list with the patch's sections, the marks of a
// search's matches, and the address of a thread's own window.
import { test } from "node:test";
import assert from "node:assert/strict";
import { filterCommands, fuzzyScore } from "../src/state/palette";
import { taskDiffSections } from "../src/state/taskdiff";
import { markMatches } from "../src/state/threads";
import { detachedThreadOf } from "../src/state/detached";
import type { DesktopCommandSpec } from "../src/api/records";

const cmd = (id: string, label: string, group: string, keywords: string[] = [], slash_aliases: string[] = []): DesktopCommandSpec => ({
  id,
  label,
  group,
  keywords,
  slash_aliases,
});

const commands = [
  cmd("nav-settings", "Go to Settings", "Navigation", ["settings", "config", "preferences"], ["/settings"]),
  cmd("nav-new-thread", "New Thread", "Navigation", ["new", "thread", "session", "task", "create", "clear"], ["/clear"]),
  cmd("mode-plan", "Set Mode: Plan", "Mode", ["plan", "planning", "mode"]),
  cmd("reasoning-high", "Effort: high", "Reasoning", ["reasoning", "effort", "high", "deep"]),
  cmd("tools-compact", "Compact", "Tools", ["compact", "context", "summarize"], ["/compact"]),
  cmd("model-gpt-test", "Model: GPT Test", "Model", ["model", "gpt-test", "GPT Test"]),
  cmd("model-gemini-3-flash-preview", "Model: Gemini 3 Flash Preview", "Model", ["model", "gemini-3-flash-preview", "Gemini 3 Flash Preview", "Google · Vorlan gateway"]),
  cmd("tools-auto-approve-plan", "Toggle Auto-approve Plan", "Tools", ["auto", "approve", "plan", "automatic", "approval"], ["/auto-approve-plan"]),
  cmd("thread-desktop_a", "Fix the login bug", "Recent Threads", ["thread", "session", "recent", "history", "Fix the login bug"]),
];

test("the palette's filter: substrings before scattered letters, every word must match, ties keep the list's order", () => {
  const ids = (q: string) => filterCommands(commands, q).map((c) => c.id);
  const cases: [string, string, string[]][] = [
    ["nothing typed keeps the application's order", "", commands.map((c) => c.id)],
    ["a label's substring", "compact", ["tools-compact"]],
    ["letters in order across words", "effhi", ["reasoning-high"]],
    ["a slash alias", "/clear", ["nav-new-thread"]],
    ["a keyword", "preferences", ["nav-settings"]],
    ["two words, each somewhere", "mode plan", ["mode-plan"]],
    ["a word that matches nothing", "zzz", []],
    ["words whose letters are strewn over the texts", "nothing is called this", []],
    ["a thread by its title", "login", ["thread-desktop_a"]],
    ["any case", "GPT", ["model-gpt-test"]],
  ];
  for (const [name, q, want] of cases) assert.deepEqual(ids(q), want, name);
  // "thread" is in the new-thread label and in the recent thread's group
  // and keywords: the label's match ranks first.
  assert.deepEqual(ids("thread").slice(0, 2), ["nav-new-thread", "thread-desktop_a"]);
  assert.ok(fuzzyScore("Go to Settings", "set") > fuzzyScore("Effort: xhigh", "set"), "a word's start beats letters apart");
  assert.equal(fuzzyScore("Compact", "cpt"), fuzzyScore("Compact", "cpt"));
  assert.equal(fuzzyScore("Compact", "tpc"), -1, "letters out of order");
});

// A patch as git gives it for a committed change, an uncommitted one to
// the same file, a binary file and an untracked file.
const patch = [
  "diff --git a/notes.txt b/notes.txt",
  "index 1..2 100644",
  "--- a/notes.txt",
  "+++ b/notes.txt",
  "@@ -1 +1 @@",
  "-alpha",
  "+beta",
  "diff --git a/notes.txt b/notes.txt",
  "--- a/notes.txt",
  "+++ b/notes.txt",
  "@@ -1 +1,2 @@",
  " beta",
  "+gamma",
  "diff --git a/logo.png b/logo.png",
  "new file mode 100644",
  "Binary files /dev/null and b/logo.png differ",
  "diff --git a/new.txt b/new.txt",
  "new file mode 100644",
  "--- /dev/null",
  "+++ b/new.txt",
  "@@ -0,0 +1,3 @@",
  "+one",
  "+two",
  "+three",
].join("\n");

test("each file of the summary gets its own part of the patch, a binary file none", () => {
  const files = [
    { path: "notes.txt", change_type: "M", lines_added: 1, lines_removed: 1 },
    { path: "notes.txt", change_type: "A", lines_added: 1, lines_removed: 0 },
    { path: "new.txt", change_type: "A", lines_added: 3, lines_removed: 0 },
  ];
  const got = taskDiffSections({ patch, files, lines_added: 5, lines_removed: 1 });
  assert.deepEqual(
    got.map((s) => [s.file.path, s.diff?.path, s.diff?.added, s.diff?.removed, s.diff?.hunks.flatMap((h) => h.lines.map((l) => l.kind + l.text))]),
    [
      ["notes.txt", "notes.txt", 1, 1, ["del" + "alpha", "add" + "beta"]],
      ["notes.txt", "notes.txt", 1, 0, ["ctx" + "beta", "add" + "gamma"]],
      ["new.txt", "new.txt", 3, 0, ["addone", "addtwo", "addthree"]],
    ],
  );
  assert.equal(got[2]!.diff!.op, "add");
  // A summary longer than the patch (it should not be) leaves the rest
  // without a diff rather than pairing them wrong.
  const short = taskDiffSections({ patch: "", files: files.slice(0, 1), lines_added: 1, lines_removed: 1 });
  assert.deepEqual(short.map((s) => s.diff), [null]);
});

test("a search's matches are marked in pieces of text, in any case", () => {
  assert.deepEqual(markMatches("…the Login form and login page", "login"), [
    { text: "…the ", hit: false },
    { text: "Login", hit: true },
    { text: " form and ", hit: false },
    { text: "login", hit: true },
    { text: " page", hit: false },
  ]);
  assert.deepEqual(markMatches("<b>x</b>", "<b>"), [
    { text: "<b>", hit: true },
    { text: "x</b>", hit: false },
  ]);
  assert.deepEqual(markMatches("no hit", "zz"), [{ text: "no hit", hit: false }]);
  assert.deepEqual(markMatches("text", "  "), [{ text: "text", hit: false }]);
});

test("only an address with detached=true and a thread is a thread's own window", () => {
  const cases: [string, string][] = [
    ["?detached=true&thread=desktop_abc&theme=dark", "desktop_abc"],
    ["?detached=true&thread=a%26b", "a&b"],
    ["?thread=desktop_abc", ""],
    ["?detached=1&thread=desktop_abc", ""],
    ["?detached=true&thread=%20", ""],
    ["", ""],
  ];
  for (const [search, want] of cases) assert.equal(detachedThreadOf(search), want, search);
});

import { listen, loadThreads, send } from "../src/state/actions";
import { app, patchApp } from "../src/state/store";

// The thread list says which threads run, and a prompt's answer that its run
// started; either, asked for while a run went and answering after the run's
// end, is older than the end and must not mark the thread as running again
// (the next prompt would be taken for one queued behind a run that is over,
// and never drawn).
test("a thread list or a prompt's answer older than what the window knows is not drawn over it", async () => {
  const listeners = new Map<string, ((p: unknown) => void)[]>();
  const emit = (name: string, p: unknown) => (listeners.get(name) ?? []).forEach((fn) => fn(p));
  (globalThis as { window?: unknown }).window = {
    vorlan: {
      on: (name: string, fn: (p: unknown) => void) => (listeners.set(name, [...(listeners.get(name) ?? []), fn]), () => {}),
      call: async () => null,
    },
  };
  let listing: { session_id: string; is_running: boolean; is_active?: boolean }[] = [];
  const held: (() => void)[] = [];
  const saved = globalThis.fetch;
  globalThis.fetch = (async (url: string) => {
    if (!String(url).endsWith("/ListThreads")) return new Response("null", { status: 200 });
    const answer = JSON.stringify(listing);
    await new Promise<void>((resolve) => held.push(resolve));
    return new Response(answer, { status: 200 });
  }) as typeof fetch;
  const before = app.value;
  try {
    patchApp({ activeWorkspace: "w1", activeThread: "shown", running: new Set() });
    listen({ notices: false });
    emit("agent:event", { thread_id: "t1", type: "api_request_started", event_seq: 1 });
    assert.ok(app.value.running.has("t1"));

    listing = [{ session_id: "t1", is_running: true }];
    const stale = loadThreads();
    await new Promise((r) => setTimeout(r, 0));
    listing = [{ session_id: "t1", is_running: false }];
    emit("agent:finished", { thread_id: "t1" });
    while (held.length) held.shift()!();
    await stale;
    for (let i = 0; i < 5 && held.length === 0; i++) await new Promise((r) => setTimeout(r, 0));
    while (held.length) held.shift()!();
    await new Promise((r) => setTimeout(r, 0));
    assert.equal(app.value.running.has("t1"), false, "the ended run stays ended");

    // A first prompt whose short run starts and ends while its answer and
    // the list that names its thread are on their way.
    // The run's end is then the shown thread's: the window moves the focus.
    (globalThis as { document?: unknown }).document = {
      activeElement: null,
      getElementById: () => null,
      documentElement: { dataset: {} },
    };
    patchApp({ activeThread: "" });
    listing = [{ session_id: "t3", is_active: true, is_running: true }];
    const sent = send("a quick one");
    for (let i = 0; i < 5 && held.length === 0; i++) await new Promise((r) => setTimeout(r, 0));
    emit("agent:event", { thread_id: "t3", type: "api_request_started", event_seq: 1 });
    listing = [{ session_id: "t3", is_active: true, is_running: false }];
    emit("agent:finished", { thread_id: "t3" });
    while (!(await Promise.race([sent.then(() => true), new Promise((r) => setTimeout(() => r(false), 0))]))) {
      while (held.length) held.shift()!();
    }
    while (held.length) held.shift()!();
    assert.equal(await sent, true);
    assert.equal(app.value.activeThread, "t3");
    assert.equal(app.value.running.has("t3"), false, "the prompt's late answer does not start its ended run again");

    // Two lists on their way: the older answering last is not drawn over
    // the newer.
    listing = [{ session_id: "old", is_running: false }];
    const older = loadThreads();
    await new Promise((r) => setTimeout(r, 0));
    listing = [{ session_id: "new", is_running: false }];
    const newer = loadThreads();
    await new Promise((r) => setTimeout(r, 0));
    held.pop()!();
    await newer;
    held.pop()!();
    await older;
    assert.deepEqual(app.value.threads.map((t) => t.session_id), ["new"]);

    // A run the window heard nothing of (started from elsewhere) is taken
    // from the list.
    listing = [{ session_id: "t2", is_running: true }];
    const fresh = loadThreads();
    await new Promise((r) => setTimeout(r, 0));
    held.shift()!();
    await fresh;
    assert.ok(app.value.running.has("t2"));
  } finally {
    globalThis.fetch = saved;
    delete (globalThis as { window?: unknown }).window;
    delete (globalThis as { document?: unknown }).document;
    app.value = before;
  }
});
