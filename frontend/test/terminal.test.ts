// The terminal panel's logic: what a read adds to the screen, the agent's
// terminals from their events, one stream's reads, writes and sizes, and
// the compaction's answer.
import { test } from "node:test";
import assert from "node:assert/strict";
import type { StreamEvent, TerminalSnapshot } from "../src/api/records";
import { patchApp } from "../src/state/store";
import {
  agentTerminals,
  compactionFromEvent,
  compactionText,
  keptEventOutput,
  listenTerminal,
  nothingShown,
  outputDelta,
  panelShell,
  panelStreams,
  readGaps,
  reduceAgentTerminals,
  selectedTerminal,
  selectTerminal,
  showTerminal,
  StreamLink,
  terminalOpen,
  terminalState,
  terminalsOf,
  type AgentTerminal,
  type Clock,
  type Shown,
  type TerminalIO,
} from "../src/state/terminal";

test("a read adds only what the screen has not shown", () => {
  const long = "x".repeat(1000) + "$ ";
  const shownOf = (s: string): Shown => outputDelta(nothingShown, s).shown;
  const cases: { name: string; shown: Shown; output: string; reset: boolean; text: string }[] = [
    { name: "first read", shown: nothingShown, output: "$ ", reset: false, text: "$ " },
    { name: "more output", shown: shownOf("$ "), output: "$ echo hi\r\nhi\r\n$ ", reset: false, text: "echo hi\r\nhi\r\n$ " },
    { name: "nothing new", shown: shownOf("$ ls\r\n"), output: "$ ls\r\n", reset: false, text: "" },
    // The buffer dropped its start: the shown end is found inside it.
    { name: "buffer lost its start", shown: shownOf(long), output: long.slice(100) + "more", reset: false, text: "more" },
    // Not a continuation (a shorter, different buffer): cleared and drawn again.
    { name: "another output", shown: shownOf("abc"), output: "xyz", reset: true, text: "xyz" },
    { name: "shorter than shown", shown: shownOf("abcdef"), output: "abc", reset: true, text: "abc" },
  ];
  for (const c of cases) {
    const d = outputDelta(c.shown, c.output);
    assert.deepEqual({ reset: d.reset, text: d.text }, { reset: c.reset, text: c.text }, c.name);
    assert.equal(d.shown.length, c.output.length, c.name);
  }
  // A continuation that repeats the shown end is not taken for a drop.
  const s = shownOf("ab");
  assert.deepEqual(outputDelta(s, "abab"), { reset: false, text: "ab", shown: { length: 4, tail: "abab" } });
});

test("the agent's terminals follow their events, per thread", () => {
  const ev = (e: Partial<StreamEvent>): StreamEvent => ({ thread_id: "t1", ...e });
  let list: AgentTerminal[] = [];
  for (const e of [
    ev({ type: "terminal_label", terminal_stream_id: "s1", terminal_label: "npm run dev" }),
    ev({ type: "terminal_append", terminal_stream_id: "s1", terminal_output: "ready\n" }),
    ev({ type: "terminal_append", terminal_stream_id: "s1", terminal_output: "on :3000\n" }),
    ev({ type: "terminal_label", terminal_stream_id: "s2", terminal_label: "", thread_id: "t2" }),
    ev({ type: "text_delta", terminal_stream_id: "s1", text_delta: "not a terminal's" }),
    ev({ type: "terminal_summary", terminal_stream_id: "s1", terminal_exit_code: 2 }),
    ev({ type: "terminal_append", terminal_stream_id: "", terminal_output: "no stream" }),
  ]) {
    list = reduceAgentTerminals(list, e);
  }
  assert.deepEqual(list, [
    { id: "s1", thread: "t1", label: "npm run dev", output: "ready\non :3000\n", completed: true, exitCode: 2 },
    { id: "s2", thread: "t2", label: "s2", output: "", completed: false, exitCode: null },
  ]);
  assert.deepEqual(terminalsOf(list, "t2").map((t) => t.id), ["s2"]);
  // The panel's own shell announces itself the same way; it is not listed.
  assert.deepEqual(terminalsOf(list, "t2", new Set(["s2"])), []);
  assert.equal(terminalState(list[0]!), "exit 2");
  assert.equal(terminalState(list[1]!), "running");
  // Typed into after its end, it runs again.
  list = reduceAgentTerminals(list, ev({ type: "terminal_respawned", terminal_stream_id: "s1" }));
  assert.equal(terminalState(list[0]!), "running");
  // An unrelated event leaves the list as it was (no redraw).
  assert.equal(reduceAgentTerminals(list, ev({ type: "text_delta" })), list);
  // A chatty terminal keeps only its latest output.
  list = reduceAgentTerminals(list, ev({ type: "terminal_append", terminal_stream_id: "s1", terminal_output: "y".repeat(keptEventOutput) + "end" }));
  assert.equal(list[0]!.output.length, keptEventOutput);
  assert.ok(list[0]!.output.endsWith("yend"));
});

// A clock the test moves by hand and an application that answers what the
// test queued, recording every call.
class FakeClock implements Clock {
  now = 0;
  private timers = new Map<number, { at: number; fn: () => void }>();
  private next = 1;
  setTimeout(fn: () => void, ms: number): unknown {
    const id = this.next++;
    this.timers.set(id, { at: this.now + ms, fn });
    return id;
  }
  clearTimeout(h: unknown): void {
    this.timers.delete(h as number);
  }
  pending(): number[] {
    return [...this.timers.values()].map((t) => t.at - this.now);
  }
  // Runs the earliest timer.
  async tick(): Promise<void> {
    const [id, t] = [...this.timers.entries()].sort((a, b) => a[1].at - b[1].at)[0] ?? [];
    if (id === undefined || !t) throw new Error("no timer");
    this.timers.delete(id);
    this.now = t.at;
    t.fn();
    await settle();
  }
}

const settle = () => new Promise((r) => setTimeout(r, 0));

class FakeIO implements TerminalIO {
  calls: string[] = [];
  outputs: (TerminalSnapshot | string)[] = []; // a string is a failed read
  last: TerminalSnapshot = { output: "", completed: false, exit_code: 0 };
  failWrites = "";
  async read(stream: string) {
    this.calls.push("read " + stream);
    const next = this.outputs.shift();
    if (typeof next === "string") return { ok: false as const, error: { message: next } };
    if (next) this.last = next;
    return { ok: true as const, value: this.last };
  }
  async write(stream: string, data: string) {
    this.calls.push(`write ${stream} ${JSON.stringify(data)}`);
    await settle();
    return this.failWrites ? { ok: false, error: { message: this.failWrites } } : { ok: true };
  }
  async resize(stream: string, cols: number, rows: number) {
    this.calls.push(`resize ${stream} ${cols}x${rows}`);
    return { ok: true };
  }
}

function screenLog() {
  const log: string[] = [];
  return {
    log,
    screen: {
      write: (t: string) => log.push("write " + JSON.stringify(t)),
      reset: () => log.push("reset"),
      ended: (code: number) => log.push("ended " + code),
      failed: (m: string) => log.push("failed " + m),
      revived: () => log.push("revived"),
    },
  };
}

test("a stream link writes what each read adds, and reads less often while the shell is quiet", async () => {
  const clock = new FakeClock();
  const io = new FakeIO();
  const { log, screen } = screenLog();
  const link = new StreamLink("s1", screen, io, clock);
  io.outputs = [{ output: "$ ", completed: false, exit_code: 0 }];
  link.start({ output: "", completed: false, exit_code: 0 });
  await clock.tick();
  assert.deepEqual(log, ['write "$ "']);
  // Quiet reads back off, up to the longest gap.
  const gaps: number[] = [];
  for (let i = 0; i < readGaps.length + 2; i++) {
    gaps.push(clock.pending()[0]!);
    await clock.tick();
  }
  assert.deepEqual(gaps, [...readGaps, readGaps.at(-1)!, readGaps.at(-1)!]);
  // A key stroke is sent and read back at once.
  io.outputs = [{ output: "$ l", completed: false, exit_code: 0 }];
  await link.input("l");
  assert.deepEqual(clock.pending(), [0]);
  await clock.tick();
  assert.deepEqual(log, ['write "$ "', 'write "l"']);
  // The end of the shell is told once.
  io.outputs = [{ output: "$ l\r\nexit\r\n", completed: true, exit_code: 7 }];
  await clock.tick();
  await clock.tick();
  assert.deepEqual(log.slice(2), ['write "\\r\\nexit\\r\\n"', "ended 7"]);
  // An ended shell is not sized (it has no terminal); typing starts a new
  // one, which is given the size the screen has.
  await link.resize(120, 40);
  assert.equal(io.calls.filter((c) => c.startsWith("resize")).length, 0);
  io.outputs = [{ output: "$ l\r\nexit\r\n$ ", completed: false, exit_code: 0 }];
  await link.input("\r");
  await clock.tick();
  await settle();
  assert.deepEqual(log.slice(4), ['write "$ "', "revived"]);
  assert.deepEqual(io.calls.filter((c) => c.startsWith("resize")), ["resize s1 120x40"]);
  link.close();
  assert.deepEqual(clock.pending(), []);
});

test("key strokes reach the shell in the order typed, whole, and a failed read stops the reads", async () => {
  const clock = new FakeClock();
  const io = new FakeIO();
  const { log, screen } = screenLog();
  const link = new StreamLink("s1", screen, io, clock);
  // Typed faster than each write is answered; white space and control
  // characters are sent as they are.
  await Promise.all([link.input("echo hi"), link.input("\r"), link.input(" "), link.input("\x1b[A")]);
  assert.deepEqual(
    io.calls.filter((c) => c.startsWith("write")),
    ['write s1 "echo hi"', 'write s1 "\\r"', 'write s1 " "', 'write s1 "\\u001b[A"'],
  );
  // A size goes in line with the keys.
  void link.input("a");
  void link.resize(100, 30);
  await link.input("b");
  await link.resize(0, 30); // an unlaid-out screen has no size to send
  assert.deepEqual(io.calls.slice(-3), ['write s1 "a"', "resize s1 100x30", 'write s1 "b"']);
  assert.deepEqual(io.calls.filter((c) => c.startsWith("resize")), ["resize s1 100x30"]);
  io.outputs = ["session not found: s1"];
  await clock.tick();
  assert.deepEqual(log, ["failed session not found: s1"]);
  assert.deepEqual(clock.pending(), [], "no more reads of a stream that is gone");
  io.failWrites = "no active thread runtime";
  await link.input("x");
  assert.equal(log.at(-1), "failed no active thread runtime");
  link.close();
});

test("the compaction's answer in words, with the counts from the answer or else from the engine's event", () => {
  const counts = { before_messages: 42, after_messages: 6, before_tokens: 18250, after_tokens: 2100 };
  assert.equal(compactionText(counts), "Compacted: 42 → 6 messages, 18,250 → 2,100 tokens");
  // A local runner answers zeros.
  assert.equal(compactionText({ before_messages: 0, after_messages: 0, before_tokens: 0, after_tokens: 0 }), "Context compacted.");
  const ev: StreamEvent = {
    type: "compaction_complete",
    compaction_before_messages: 42,
    compaction_after_messages: 6,
    compaction_before_tokens: 18250,
    compaction_after_tokens: 2100,
  };
  assert.deepEqual(compactionFromEvent(ev), counts);
  // The empty event a failed compaction ends with, and other events, have none.
  assert.equal(compactionFromEvent({ type: "compaction_complete" }), null);
  assert.equal(compactionFromEvent({ ...ev, type: "compaction_started" }), null);
});

// The window's bridge as the page sees it: bound calls answered by the
// test, window events sent when the test says.
function fakeBridge(answer: (name: string) => unknown) {
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const calls: string[] = [];
  return {
    calls,
    emit(name: string, payload: unknown) {
      for (const fn of listeners.get(name) ?? []) fn(payload);
    },
    bridge: {
      call: async (name: string) => {
        calls.push(name);
        const a = answer(name);
        if (a instanceof Error) throw a;
        return a;
      },
      on: (name: string, fn: (p: unknown) => void) => {
        if (!listeners.has(name)) listeners.set(name, new Set());
        listeners.get(name)!.add(fn);
        return () => listeners.get(name)!.delete(fn);
      },
    },
  };
}

test("the panel opens on its own toggle and on one from elsewhere, and its own late report does not open it again", async () => {
  let answer: unknown = { open: true, stream_id: "term_1", snapshot: { output: "$ ", completed: false, exit_code: 0 } };
  const fake = fakeBridge(() => answer);
  (globalThis as { window?: unknown }).window = { vorlan: fake.bridge };
  patchApp({ activeThread: "t1" });
  listenTerminal();

  showTerminal();
  await settle();
  assert.equal(terminalOpen.value, true);
  assert.deepEqual(fake.calls, ["ToggleInteractiveTerminal"]);
  assert.deepEqual(panelShell.value, { thread: "t1", stream: "term_1", starting: false, error: "", snapshot: { output: "$ ", completed: false, exit_code: 0 } });
  // The user hid the panel before the application's report of that
  // toggle came: it stays hidden.
  terminalOpen.value = false;
  fake.emit("shell:call-result", { call_id: "ToggleInteractiveTerminal", result: answer });
  assert.equal(terminalOpen.value, false);
  // Shown again: the same thread's shell is kept, nothing asked.
  showTerminal();
  assert.equal(terminalOpen.value, true);
  assert.equal(fake.calls.length, 1);
  terminalOpen.value = false;

  // Another caller's toggle (the palette, a script) opens the panel on its
  // answer; another thread's toggle does not.
  selectTerminal("agent-stream");
  fake.emit("shell:call-result", { call_id: "ToggleInteractiveTerminalForThread", result: { open: true, stream_id: "other" } });
  assert.equal(terminalOpen.value, false);
  fake.emit("shell:call-result", { call_id: "ToggleInteractiveTerminal", result: { open: true, stream_id: "term_9" } });
  assert.equal(terminalOpen.value, true);
  assert.equal(panelShell.value.stream, "term_9");
  assert.equal(selectedTerminal.value, "", "the shell is shown");
  assert.ok(panelStreams.value.has("term_1") && panelStreams.value.has("term_9"));
  terminalOpen.value = false;

  // A failed toggle in words; with no thread, what to do about it.
  patchApp({ activeThread: "t2" });
  answer = new Error("no runtime for thread t2");
  showTerminal();
  await settle();
  assert.equal(panelShell.value.error, "no runtime for thread t2");
  fake.emit("shell:call-result", { call_id: "ToggleInteractiveTerminal", result: null, error: "no runtime for thread t2" });
  patchApp({ activeThread: "" });
  answer = new Error("thread id is required");
  terminalOpen.value = false;
  showTerminal();
  await settle();
  assert.equal(panelShell.value.error, "No thread is open: start a thread with a prompt, then open its terminal.");
  assert.equal(panelShell.value.stream, "");

  // The agent's terminals come from the run's events.
  fake.emit("agent:event", { type: "terminal_label", thread_id: "t1", terminal_stream_id: "s7", terminal_label: "npm test" });
  assert.deepEqual(agentTerminals.value.map((t) => t.label), ["npm test"]);
  delete (globalThis as { window?: unknown }).window;
});
