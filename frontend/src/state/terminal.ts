// The terminal panel below the thread: whether it is open, the thread's
// panel shell (the application's ToggleInteractiveTerminal starts it once
// and answers the same one after), the terminals the agent started in the
// thread (from its "terminal_*" events), which of them is in view, and the
// compaction the status bar asks for. The panel's terminal emulator lives
// in the component; a StreamLink here carries one stream's output to it and
// its key strokes and size to the application.
import { signal } from "@preact/signals";
import { bound, on, route } from "../api/client";
import type { StreamEvent, TerminalSnapshot, TerminalToggleResult } from "../api/records";
import type { CallResult, CompactionResult } from "../api/pages/terminal";
import { app, ownThread } from "./store";
import { focusPrompt } from "./actions";
import { closePage, page } from "./pages";

export const terminalOpen = signal(false);

export interface PanelShell {
  thread: string; // the thread whose shell this is
  stream: string; // its stream id; "" until the application answers
  starting: boolean;
  error: string;
  snapshot: TerminalSnapshot | null; // the output the toggle answered with
}

export const panelShell = signal<PanelShell>({ thread: "", stream: "", starting: false, error: "", snapshot: null });

// A terminal the agent started, as its events describe it.
export interface AgentTerminal {
  id: string;
  thread: string;
  label: string;
  output: string; // what its events carried, for a terminal the routes cannot read
  completed: boolean;
  exitCode: number | null;
}

export const agentTerminals = signal<AgentTerminal[]>([]);

// The stream in view: "" is the thread's panel shell.
export const selectedTerminal = signal("");

// How much of an agent terminal's output the page keeps from its events.
export const keptEventOutput = 256 * 1024;

export function reduceAgentTerminals(list: AgentTerminal[], ev: StreamEvent): AgentTerminal[] {
  const id = (ev.terminal_stream_id ?? "").trim();
  if (!id || !ev.type || !ev.type.startsWith("terminal_")) return list;
  const at = list.findIndex((t) => t.id === id);
  const old: AgentTerminal = at >= 0 ? list[at]! : { id, thread: ev.thread_id ?? "", label: "", output: "", completed: false, exitCode: null };
  let next: AgentTerminal;
  switch (ev.type) {
    case "terminal_label":
      next = { ...old, label: ev.terminal_label || old.label || id, completed: false, exitCode: null };
      break;
    case "terminal_append": {
      const output = old.output + (ev.terminal_output ?? "");
      next = { ...old, output: output.length > keptEventOutput ? output.slice(output.length - keptEventOutput) : output };
      break;
    }
    case "terminal_summary":
      next = { ...old, completed: true, exitCode: typeof ev.terminal_exit_code === "number" ? ev.terminal_exit_code : old.exitCode };
      break;
    case "terminal_respawned":
      next = { ...old, completed: false, exitCode: null };
      break;
    default:
      return list;
  }
  if (!next.label) next.label = id;
  if (at < 0) return [...list, next];
  const copy = [...list];
  copy[at] = next;
  return copy;
}

// The panel shells the application answered: their own events name them
// too, and they are not the agent's.
export const panelStreams = signal<ReadonlySet<string>>(new Set());

// The agent's terminals of one thread, in the order they started.
export function terminalsOf(list: AgentTerminal[], thread: string, panels: ReadonlySet<string> = new Set()): AgentTerminal[] {
  return list.filter((t) => t.thread === thread && !panels.has(t.id));
}

export function terminalState(t: { completed: boolean; exitCode: number | null }): string {
  if (!t.completed) return "running";
  return t.exitCode === null ? "ended" : "exit " + t.exitCode;
}

// ---- what a read adds to the screen ----

// What the screen holds of a stream: how much of its output was written,
// and the end of it, to find the place again when the application's buffer
// dropped its oldest part.
export interface Shown {
  length: number;
  tail: string;
}

export const nothingShown: Shown = { length: 0, tail: "" };
const tailSize = 256;

// The part of a read's whole output that the screen has not shown yet;
// reset when the output no longer continues what was shown (a buffer that
// lost its start past the shown end, or another stream), then the screen
// is cleared and shows all of it.
export function outputDelta(shown: Shown, output: string): { reset: boolean; text: string; shown: Shown } {
  const after = (text: string, reset: boolean) => ({ reset, text, shown: { length: output.length, tail: output.slice(-tailSize) } });
  if (shown.length === 0) return after(output, false);
  if (output.length >= shown.length && output.slice(shown.length - shown.tail.length, shown.length) === shown.tail) {
    return after(output.slice(shown.length), false);
  }
  // The buffer dropped its start: the shown end is somewhere inside it.
  if (shown.tail.length === tailSize) {
    const at = output.lastIndexOf(shown.tail);
    if (at >= 0) return after(output.slice(at + shown.tail.length), false);
  }
  return after(output, true);
}

// ---- one stream between the screen and the application ----

export interface Screen {
  write(text: string): void;
  reset(): void;
  ended(exitCode: number): void; // the shell ended; typing starts a new one
  revived(): void; // a new shell runs in its place
  failed(message: string): void; // the stream cannot be read
}

export interface Clock {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const realClock: Clock = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export interface TerminalIO {
  read(stream: string): Promise<{ ok: true; value: TerminalSnapshot } | { ok: false; error: { message: string } }>;
  write(stream: string, data: string): Promise<{ ok: boolean; error?: { message: string } }>;
  resize(stream: string, cols: number, rows: number): Promise<{ ok: boolean; error?: { message: string } }>;
}

export const routeIO: TerminalIO = {
  read: (streamID) => route("ReadFromTerminal", { streamID }),
  write: (streamID, data) => route("WriteToTerminal", { streamID, data }),
  resize: (streamID, cols, rows) => route("ResizeTerminal", { streamID, cols, rows }),
};

// Reads soon after the stream changed and less often the longer it stays
// quiet.
export const readGaps = [30, 60, 120, 250, 500];

// Carries one stream: reads its output while attached (each read writes
// what is new), sends key strokes in order, and passes sizes on. A write
// or a change of size asks for a read at once.
export class StreamLink {
  private shown: Shown = nothingShown;
  private quiet = 0;
  private timer: unknown = null;
  private reading = false;
  private closed = false;
  private writes: Promise<unknown> = Promise.resolve();
  private wasCompleted = false;
  private size: { cols: number; rows: number } | null = null;

  constructor(
    readonly stream: string,
    private readonly screen: Screen,
    private readonly io: TerminalIO = routeIO,
    private readonly clock: Clock = realClock,
  ) {}

  start(first?: TerminalSnapshot | null): void {
    if (first) this.show(first);
    this.readSoon(0);
  }

  close(): void {
    this.closed = true;
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.timer = null;
  }

  input(data: string): Promise<unknown> {
    this.writes = this.writes.then(async () => {
      if (this.closed) return;
      const r = await this.io.write(this.stream, data);
      if (!r.ok) this.screen.failed(r.error?.message ?? "the key strokes did not reach the shell");
      this.quiet = 0;
      this.readSoon(0);
    });
    return this.writes;
  }

  // In line with the key strokes: keys typed after a change of size reach
  // a shell that has the new size.
  // An ended shell has no terminal to size: its new shell gets the size
  // when it shows.
  resize(cols: number, rows: number): Promise<unknown> {
    if (cols <= 0 || rows <= 0) return this.writes;
    this.size = { cols, rows };
    this.writes = this.writes.then(async () => {
      if (this.closed || this.wasCompleted) return;
      const r = await this.io.resize(this.stream, cols, rows);
      if (!r.ok && !this.closed && !this.wasCompleted) this.screen.failed(r.error?.message ?? "the shell was not resized");
      this.quiet = 0;
      this.readSoon(0);
    });
    return this.writes;
  }

  private readSoon(ms: number): void {
    if (this.closed) return;
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.timer = this.clock.setTimeout(() => {
      this.timer = null;
      void this.read();
    }, ms);
  }

  private async read(): Promise<void> {
    if (this.closed) return;
    if (this.reading) return this.readSoon(readGaps[0]!);
    this.reading = true;
    const r = await this.io.read(this.stream);
    this.reading = false;
    if (this.closed) return;
    if (!r.ok) {
      this.screen.failed(r.error.message);
      return;
    }
    const changed = this.show(r.value);
    this.quiet = changed ? 0 : Math.min(this.quiet + 1, readGaps.length - 1);
    this.readSoon(readGaps[this.quiet]!);
  }

  private show(snap: TerminalSnapshot): boolean {
    const d = outputDelta(this.shown, snap.output ?? "");
    this.shown = d.shown;
    if (d.reset) this.screen.reset();
    if (d.text) this.screen.write(d.text);
    const endedNow = snap.completed && !this.wasCompleted;
    const revived = !snap.completed && this.wasCompleted;
    this.wasCompleted = snap.completed;
    if (endedNow) this.screen.ended(snap.exit_code);
    if (revived) {
      this.screen.revived();
      if (this.size) void this.resize(this.size.cols, this.size.rows);
    }
    return d.text !== "" || d.reset || endedNow;
  }
}

// ---- opening and hiding ----

// Own toggles whose window report has not come yet: a report with none
// outstanding came from elsewhere (the command palette, another caller)
// and opens the panel.
let outstanding = 0;
let asked = 0;

function toggleFailure(message: string): string {
  if (message.includes("thread id is required")) return "No thread is open: start a thread with a prompt, then open its terminal.";
  return message;
}

function applyToggle(thread: string, r: TerminalToggleResult | null, error: string): void {
  if (error) {
    panelShell.value = { thread, stream: "", starting: false, error: toggleFailure(error), snapshot: null };
    return;
  }
  const stream = r?.stream_id ?? "";
  if (stream && !panelStreams.value.has(stream)) panelStreams.value = new Set([...panelStreams.value, stream]);
  panelShell.value = {
    thread,
    stream,
    starting: false,
    error: stream ? "" : "The thread's runner gave no shell.",
    snapshot: r?.snapshot ?? null,
  };
}

// Asks the application for the active thread's panel shell.
export async function openPanelShell(): Promise<void> {
  const thread = app.value.activeThread;
  const mine = ++asked;
  panelShell.value = { ...panelShell.value, thread, starting: true, error: "" };
  // A thread's own window names its thread; that form's report is not
  // the one followed below, so it is not counted.
  const own = ownThread();
  if (!own) outstanding++;
  const r = own ? await bound("ToggleInteractiveTerminalForThread", own) : await bound("ToggleInteractiveTerminal");
  if (mine !== asked) return;
  if (!own && !r.ok && r.error.message.includes("bridge is missing")) outstanding = Math.max(0, outstanding - 1);
  applyToggle(thread, r.ok ? r.value : null, r.ok ? "" : r.error.message);
}

export function showTerminal(): void {
  if (!terminalOpen.value) terminalOpen.value = true;
  const p = panelShell.value;
  if (!p.starting && (p.thread !== app.value.activeThread || !p.stream)) void openPanelShell();
}

export function hideTerminal(): void {
  terminalOpen.value = false;
  focusPrompt();
}

// The panel belongs to the thread's view: from a page, the view comes back
// with the panel shown, never toggled out of sight.
export function toggleTerminal(): void {
  if (page.value !== "thread") {
    closePage();
    showTerminal();
  } else if (terminalOpen.value) hideTerminal();
  else showTerminal();
}

export function selectTerminal(id: string): void {
  selectedTerminal.value = id;
}

let listening = false;

// Follows the toggle's window reports and the agent's terminal events.
export function listenTerminal(): void {
  if (listening) return;
  listening = true;
  on("shell:call-result", (p: CallResult) => {
    if (p.call_id !== "ToggleInteractiveTerminal") return;
    if (outstanding > 0) {
      outstanding--;
      return;
    }
    asked++;
    terminalOpen.value = true;
    selectedTerminal.value = "";
    const result = p.result && typeof p.result === "object" ? (p.result as TerminalToggleResult) : null;
    applyToggle(app.value.activeThread, result, p.error ?? "");
  });
  on("agent:event", (ev) => {
    compactionEvent(ev);
    const next = reduceAgentTerminals(agentTerminals.value, ev);
    if (next !== agentTerminals.value) agentTerminals.value = next;
  });
}

// ---- compaction on request ----

export interface CompactionView {
  busy: boolean;
  text: string;
  error: string;
}

export const compaction = signal<CompactionView>({ busy: false, text: "", error: "" });

// A local thread's runner answers the compaction without its counts; the
// engine's "compaction_complete" event carries them.
let countsFromEvent = false;

export function compactionText(r: CompactionResult): string {
  const n = (v: number) => (v ?? 0).toLocaleString("en");
  if (!r.before_messages && !r.after_messages && !r.before_tokens && !r.after_tokens) return "Context compacted.";
  return `Compacted: ${n(r.before_messages)} → ${n(r.after_messages)} messages, ${n(r.before_tokens)} → ${n(r.after_tokens)} tokens`;
}

export function compactionFromEvent(ev: StreamEvent): CompactionResult | null {
  if (ev.type !== "compaction_complete") return null;
  const r: CompactionResult = {
    before_messages: ev.compaction_before_messages ?? 0,
    after_messages: ev.compaction_after_messages ?? 0,
    before_tokens: ev.compaction_before_tokens ?? 0,
    after_tokens: ev.compaction_after_tokens ?? 0,
  };
  return r.before_messages || r.after_messages || r.before_tokens || r.after_tokens ? r : null;
}

function compactionEvent(ev: StreamEvent): void {
  if (!countsFromEvent) return;
  const thread = ev.thread_id ?? "";
  if (thread && thread !== app.value.activeThread) return;
  const r = compactionFromEvent(ev);
  if (!r) return;
  countsFromEvent = false;
  compaction.value = { ...compaction.value, text: compactionText(r), error: "" };
}

export async function forceCompaction(): Promise<void> {
  if (compaction.value.busy) return;
  listenTerminal();
  countsFromEvent = true;
  compaction.value = { busy: true, text: "", error: "" };
  const r = await route("ForceCompaction");
  if (!r.ok) {
    countsFromEvent = false;
    compaction.value = { busy: false, text: "", error: "Compaction failed: " + r.error.message };
    return;
  }
  const answered = compactionText(r.value);
  if (answered !== "Context compacted.") {
    countsFromEvent = false;
    compaction.value = { busy: false, text: answered, error: "" };
    return;
  }
  // An answer without counts: an event's counts already shown stand, a
  // later event's replace the words.
  compaction.value = { busy: false, text: compaction.value.text || answered, error: "" };
}
