// The conversation of the open thread as the view shows it, made only by
// reduce(): live "agent:event" records, a stored timeline, the user's own
// prompts and the answers of calls the view made. Pure: no DOM, no API.
import { plainError } from "./errorWords";
import type { CheckpointDiffResult, QueuedNudgeView, StreamEvent, ThreadTimelineItem, TodoItemEvent } from "../api/records";

export interface SubagentState {
  id: string;
  task: string;
  status: string;
  label: string;
  type: string;
  currentTool: string;
  output: string;
  filesRead: string[];
  filesEdited: string[];
  toolCalls: number;
  tokens: number;
  success: boolean;
  timedOut: boolean;
  done: boolean;
}

export interface ToolCall {
  id: string; // the engine's id, else the model's call id
  callID: string;
  name: string;
  argsText: string; // arguments as they streamed (JSON text)
  args: Record<string, unknown> | null; // decoded arguments
  result: string | null;
  resultData: unknown;
  progress?: string; // the server's last progress line while it runs
  subagents: SubagentState[];
}

export interface MultiPlanAgent {
  id: string;
  model: string;
  label: string;
  done: boolean;
  success: boolean;
  content: string;
  error: string;
}

// Whether an Undo or Redo of the card is on its way or failed; what the
// card offers follows `undone`.
export type UndoState = "idle" | "busy" | "failed";

export type Item =
  // files: the paths the user attached, shown beside their words.
  | { kind: "user"; key: number; text: string; files: string[] }
  | { kind: "assistant"; key: number; text: string }
  | { kind: "reasoning"; key: number; text: string; headline: string; updates: string[]; source: string }
  // closed: the run went on past the block (text, another item, the end).
  | { kind: "tools"; key: number; blockID: string; summary: string; calls: ToolCall[]; closed: boolean }
  | {
      kind: "checkpoint";
      key: number;
      id: string;
      files: string[];
      added: number;
      removed: number;
      turn: number;
      // Its changes are out of the workspace now: the card offers Redo.
      undone: boolean;
      // Why it is not on the branch ("" when it is), its ignored files and
      // the paths it could not keep.
      keptAside: string;
      ignored: string[];
      notKept: string[];
      undo: UndoState;
      undoMessage: string;
      diff: CheckpointDiffResult | null;
      diffError: string;
    }
  | { kind: "notice"; key: number; text: string }
  | { kind: "tip"; key: number; text: string }
  // Other threads ran in this thread's folder when its run started.
  | { kind: "shared_folder"; key: number; threads: string[] }
  | { kind: "error"; key: number; text: string; detail: string }
  | { kind: "todo"; key: number; items: TodoItemEvent[] }
  | { kind: "plan"; key: number; title: string; content: string; file: string }
  | { kind: "multiplan"; key: number; models: string[]; agents: MultiPlanAgent[]; phase: string }
  | { kind: "subagent"; key: number; agent: SubagentState }
  | { kind: "compaction"; key: number; progress: string; done: boolean; before: number; after: number; beforeTokens: number; afterTokens: number }
  // prompt and files: the user's message the run answered; last: the
  // thread's latest turn (only it can be tried again); said: its error is
  // already in the thread, so the end does not say it again.
  | { kind: "finished"; key: number; outcome: "done" | "cancelled" | "failed"; error: string; prompt: string; files: string[]; last: boolean; said: boolean };

export type ItemKind = Item["kind"];

// The context window's use: tokens the conversation takes (the engine's
// totals, or a stored thread's estimate) and the model's window size (0 until
// the engine says it; the status bar then takes the model list's).
export interface Usage {
  contextWindow: number;
  used: number;
}

// The engine waiting to try a model request again: the attempt that
// failed, how many it makes at most, the wait before the next and why.
export interface RetryState {
  attempt: number;
  max: number;
  delaySeconds: number;
  error: string;
  since: number; // the event's time (ms), 0 when unknown
}

// Every model failing: the engine waits before it tries again.
export interface OutageState {
  waitSeconds: number;
  elapsedSeconds: number; // into the outage when the wait began
  since: number; // the event's time (ms), 0 when unknown
}

// Messages the user sent during the run that it gave back unread, for the
// prompt box; a new record with each return (seq counts them).
export interface ReturnedPrompt {
  seq: number;
  text: string;
}

export interface Conversation {
  items: Item[];
  retry: RetryState | null;
  outage: OutageState | null;
  queued: QueuedNudgeView[]; // the run's queue of the user's messages
  returned: ReturnedPrompt;
  nextKey: number;
  // Events wait here for the ones before them (by event_seq).
  lastSeq: number;
  held: Record<number, StreamEvent>;
  // Where the flowing parts go: the growing text, reasoning and tool block.
  openText: number; // item index, -1 for none
  openReasoning: number;
  openBlock: number;
  toolAt: Record<string, number>; // tool id or call id -> item index
  blockAt: Record<string, number>; // block id -> item index
  todoAt: number;
  multiplanAt: number;
  compactionAt: number;
  subagentAt: Record<string, number>; // standalone sub-agent cards
  title: string;
  usage: Usage;
}

export type Action =
  | { type: "reset" }
  | { type: "event"; event: StreamEvent }
  | { type: "timeline"; items: ThreadTimelineItem[] }
  | { type: "user"; text: string; files?: string[] }
  | { type: "error"; text: string; detail?: string }
  | { type: "finished"; cancelled: boolean; error: string }
  // The latest turn, from its prompt on, leaves the view: it is being tried
  // again.
  | { type: "dropLastTurn" }
  | { type: "checkpointDiff"; id: string; diff: CheckpointDiffResult | null; error: string }
  | { type: "checkpointUndo"; id: string; state: UndoState; message: string; undone?: boolean };

// Up to five paths, then how many more.
function namedPaths(paths: readonly string[]): string {
  return paths.slice(0, 5).join(", ") + (paths.length > 5 ? ` and ${paths.length - 5} more` : "");
}

// What a card says of files changed since that its undo or redo merged.
function mergedText(merged: readonly string[]): string {
  if (merged.length === 0) return "";
  const one = merged.length === 1;
  return ` ${namedPaths(merged)} ${one ? "was" : "were"} changed since, and ${one ? "keeps its" : "keep their"} later changes: merged.`;
}

// A card's words after its undo: files undo had to leave as the run made
// them (git had no earlier version and no copy was kept) are named, and so
// are files it merged with later changes.
export function undoneText(unrestored: readonly string[] = [], merged: readonly string[] = []): string {
  if (unrestored.length === 0) return "Undone." + mergedText(merged);
  const one = unrestored.length === 1;
  return `Undone, except ${namedPaths(unrestored)}: left as the run made ${one ? "it" : "them"}, since no copy of ${one ? "its" : "their"} earlier content was kept.` + mergedText(merged);
}

// A card's words after its redo.
export function reappliedText(merged: readonly string[] = []): string {
  return "Applied again." + mergedText(merged);
}

export function emptyConversation(): Conversation {
  return {
    items: [],
    retry: null,
    outage: null,
    queued: [],
    returned: { seq: 0, text: "" },
    nextKey: 1,
    lastSeq: 0,
    held: {},
    openText: -1,
    openReasoning: -1,
    openBlock: -1,
    toolAt: {},
    blockAt: {},
    todoAt: -1,
    multiplanAt: -1,
    compactionAt: -1,
    subagentAt: {},
    title: "",
    usage: { contextWindow: 0, used: 0 },
  };
}

// A working copy: reduce() changes the draft, never the state it was given.
class Draft {
  s: Conversation;
  private itemsCopied = false;
  constructor(prev: Conversation) {
    this.s = { ...prev, toolAt: prev.toolAt, blockAt: prev.blockAt, held: prev.held, subagentAt: prev.subagentAt };
  }
  private items(): Item[] {
    if (!this.itemsCopied) {
      this.s.items = this.s.items.slice();
      this.itemsCopied = true;
    }
    return this.s.items;
  }
  add(item: DistributiveOmit<Item, "key">): number {
    const items = this.items();
    items.push({ ...item, key: this.s.nextKey++ } as Item);
    const at = items.length - 1;
    if (this.indexed === items) this.note(at, items[at]!);
    return at;
  }
  get(i: number): Item | undefined {
    return this.s.items[i];
  }
  set(i: number, item: Item): void {
    const items = this.items();
    const before = items[i];
    items[i] = item;
    if (this.indexed !== items) return;
    if (before?.kind === "checkpoint" && (item.kind !== "checkpoint" || item.id !== before.id)) this.indexed = null;
    else if (i === this.endAt && !(item.kind === "finished" && item.last)) this.endAt = -1;
    else this.note(i, item);
  }
  // The turn's end marked as the latest (there is at most one) and the
  // checkpoints already drawn, looked up once per draft and then kept as
  // items come: a stored thread of thousands of turns converts in one pass,
  // not one pass per turn. Dropped when the list is replaced.
  private indexed: Item[] | null = null;
  private endAt = -1;
  private checkpointIDs = new Set<string>();
  private index(): Item[] {
    const items = this.items();
    if (this.indexed === items) return items;
    this.indexed = items;
    this.endAt = -1;
    this.checkpointIDs = new Set();
    items.forEach((it, i) => this.note(i, it));
    return items;
  }
  private note(i: number, it: Item): void {
    if (it.kind === "finished" && it.last) this.endAt = i;
    else if (it.kind === "checkpoint") this.checkpointIDs.add(it.id);
  }
  hasCheckpoint(id: string): boolean {
    this.index();
    return this.checkpointIDs.has(id);
  }
  // Only the newest turn's end can be tried again.
  endIsNoLongerLatest(): void {
    const items = this.index();
    const it = this.endAt >= 0 ? items[this.endAt] : undefined;
    if (it && it.kind === "finished" && it.last) this.set(this.endAt, { ...it, last: false });
  }
  // The maps are copied once per draft, not once per entry: a timeline of
  // thousands of calls would otherwise copy a growing map for each one.
  private mapsCopied = false;
  private maps(): void {
    if (this.mapsCopied) return;
    this.s.toolAt = { ...this.s.toolAt };
    this.s.blockAt = { ...this.s.blockAt };
    this.mapsCopied = true;
  }
  mapTool(id: string, i: number): void {
    this.maps();
    this.s.toolAt[id] = i;
  }
  mapBlock(id: string, i: number): void {
    this.maps();
    this.s.blockAt[id] = i;
  }
  breakFlow(): void {
    this.s.openText = -1;
    this.closeBlock();
  }
  closeBlock(): void {
    const b = this.s.openBlock >= 0 ? this.s.items[this.s.openBlock] : undefined;
    if (b && b.kind === "tools" && !b.closed) this.set(this.s.openBlock, { ...b, closed: true });
    this.s.openBlock = -1;
  }
}

type DistributiveOmit<T, K extends keyof T> = T extends unknown ? Omit<T, K> : never;

export function reduce(state: Conversation, action: Action): Conversation {
  switch (action.type) {
    case "reset":
      return emptyConversation();
    case "timeline":
      return fromTimeline(action.items);
    case "event":
      return order(state, action.event);
    default: {
      const d = new Draft(state);
      applyOther(d, action);
      return d.s;
    }
  }
}

function applyOther(d: Draft, action: Action): void {
  switch (action.type) {
    case "user":
      d.breakFlow();
      d.s.openReasoning = -1;
      d.endIsNoLongerLatest();
      d.add({ kind: "user", text: action.text, files: action.files ?? [] });
      return;
    case "dropLastTurn":
      dropLastTurn(d);
      return;
    case "error":
      d.breakFlow();
      d.add({ kind: "error", text: action.text, detail: action.detail ?? "" });
      return;
    case "finished": {
      const returnedBefore = d.s.returned.seq;
      for (const seq of Object.keys(d.s.held).map(Number).sort((a, b) => a - b)) apply(d, d.s.held[seq]!);
      d.s.held = {};
      d.s.lastSeq = 0;
      d.breakFlow();
      d.s.openReasoning = -1;
      d.s.retry = null;
      d.s.outage = null;
      // Messages still queued when the run ended (stopped or failed before
      // it gave them back) return to the box rather than vanish.
      {
        const back = d.s.queued.map((n) => n.message).filter((m) => m.trim() !== "");
        // A return flushed just now is joined, not replaced.
        if (back.length && d.s.returned.seq !== returnedBefore) back.unshift(d.s.returned.text);
        if (back.length) d.s.returned = { seq: returnedBefore + 1, text: back.join("\n\n") };
      }
      d.s.queued = [];
      // The engine reports a failure as an event and as the run's end.
      const turn = turnStart(d.s.items);
      const said = action.error !== "" && d.s.items.slice(turn + 1).some((it) => it.kind === "error" && sameError(it.detail || it.text, action.error));
      runEnd(d, action.cancelled ? "cancelled" : action.error ? "failed" : "done", action.error, said);
      return;
    }
    case "checkpointDiff":
    case "checkpointUndo": {
      d.s.items.forEach((it, i) => {
        if (it.kind !== "checkpoint" || it.id !== action.id) return;
        if (action.type === "checkpointDiff") d.set(i, { ...it, diff: action.diff, diffError: action.error });
        else d.set(i, { ...it, undo: action.state, undoMessage: action.message, undone: action.undone ?? it.undone });
      });
      return;
    }
    default:
      return;
  }
}

// Events apply in event_seq order: one that comes early waits for those
// before it; a repeat is dropped. Records without a sequence (the
// application's own notices) apply at once.
function order(state: Conversation, ev: StreamEvent): Conversation {
  const d = new Draft(state);
  const seq = typeof ev.event_seq === "number" ? ev.event_seq : 0;
  if (!seq) {
    apply(d, ev);
    return d.s;
  }
  if (seq <= d.s.lastSeq) return state;
  if (d.s.lastSeq !== 0 && seq > d.s.lastSeq + 1) {
    d.s.held = { ...d.s.held, [seq]: ev };
    return d.s;
  }
  d.s.lastSeq = seq;
  apply(d, ev);
  let held = d.s.held;
  while (held[d.s.lastSeq + 1]) {
    const next = held[d.s.lastSeq + 1]!;
    held = { ...held };
    delete held[d.s.lastSeq + 1];
    d.s.held = held;
    d.s.lastSeq += 1;
    apply(d, next);
  }
  return d.s;
}

function text(d: Draft, delta: string): void {
  const open = d.get(d.s.openText);
  if (open && open.kind === "assistant") {
    d.set(d.s.openText, { ...open, text: open.text + delta });
    return;
  }
  d.closeBlock();
  d.s.openText = d.add({ kind: "assistant", text: delta });
}

// The turn's whole text: it replaces the growing message, and it is not
// drawn again when the message it repeats was already closed by a card.
function finalText(d: Draft, final: string): void {
  const open = d.get(d.s.openText);
  if (open && open.kind === "assistant") {
    if (open.text !== final) d.set(d.s.openText, { ...open, text: final });
    return;
  }
  for (let i = d.s.items.length - 1; i >= 0; i--) {
    const it = d.s.items[i]!;
    if (it.kind === "user") break;
    if (it.kind === "assistant" && it.text.trim() === final.trim()) return;
  }
  text(d, final);
}

function reasoning(d: Draft, ev: StreamEvent): void {
  let i = d.s.openReasoning;
  let r = d.get(i);
  if (!r || r.kind !== "reasoning") {
    d.breakFlow();
    i = d.add({ kind: "reasoning", text: "", headline: "", updates: [], source: "" });
    d.s.openReasoning = i;
    r = d.get(i)!;
  }
  if (r.kind !== "reasoning") return;
  const next = { ...r };
  if (ev.reasoning_delta) next.text += ev.reasoning_delta;
  if (ev.reasoning_text) next.text = ev.reasoning_text;
  if (Array.isArray(ev.reasoning_updates)) next.updates = ev.reasoning_updates;
  const head = ev.reasoning_preview || next.updates[next.updates.length - 1] || "";
  if (head) next.headline = head;
  if (ev.reasoning_source) next.source = ev.reasoning_source;
  d.set(i, next);
}

function emptyCall(id: string, callID: string, name: string): ToolCall {
  return { id, callID, name, argsText: "", args: null, result: null, resultData: undefined, subagents: [] };
}

// The tool call an event names, made (in the open block, or a new one) when
// it is new; returns the block's index and the call's position in it.
function tool(d: Draft, ev: StreamEvent): [number, number] {
  const id = ev.tool_call_id || ev.tool_call_call_id || "";
  const known = id ? d.s.toolAt[id] : undefined;
  if (known !== undefined) {
    const b = d.get(known);
    if (b && b.kind === "tools") {
      const at = b.calls.findIndex((c) => c.id === id || c.callID === id);
      if (at >= 0) {
        if (ev.tool_name && b.calls[at]!.name !== ev.tool_name) updateCall(d, known, at, { name: ev.tool_name });
        return [known, at];
      }
    }
  }
  let bi = d.s.openBlock;
  let block = d.get(bi);
  const blockID = ev.tool_call_call_id || ev.tool_call_id || "";
  if (!block || block.kind !== "tools") {
    d.s.openText = -1;
    bi = d.add({ kind: "tools", blockID, summary: "", calls: [], closed: false });
    d.s.openBlock = bi;
    if (blockID) d.mapBlock(blockID, bi);
    block = d.get(bi)!;
  } else if (blockID && !block.blockID) {
    d.set(bi, { ...block, blockID });
    d.mapBlock(blockID, bi);
    block = d.get(bi)!;
  }
  if (block.kind !== "tools") return [bi, 0];
  const call = emptyCall(id, ev.tool_call_call_id || "", ev.tool_name || "tool");
  d.set(bi, { ...block, calls: [...block.calls, call] });
  if (id) d.mapTool(id, bi);
  if (ev.tool_call_call_id && ev.tool_call_call_id !== id) d.mapTool(ev.tool_call_call_id, bi);
  return [bi, block.calls.length];
}

function updateCall(d: Draft, bi: number, at: number, change: Partial<ToolCall>): void {
  const b = d.get(bi);
  if (!b || b.kind !== "tools") return;
  const calls = b.calls.slice();
  calls[at] = { ...calls[at]!, ...change };
  d.set(bi, { ...b, calls });
}

function callAt(d: Draft, bi: number, at: number): ToolCall | undefined {
  const b = d.get(bi);
  return b && b.kind === "tools" ? b.calls[at] : undefined;
}

function decodeArgs(text: string): Record<string, unknown> | null {
  try {
    const v: unknown = JSON.parse(text);
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

function blockSummary(d: Draft, blockID: string, summary: string): void {
  if (!summary) return;
  const i = blockID && d.s.blockAt[blockID] !== undefined ? d.s.blockAt[blockID]! : d.s.openBlock;
  const b = d.get(i);
  if (b && b.kind === "tools") d.set(i, { ...b, summary });
}

function subagentFrom(prev: SubagentState | undefined, ev: StreamEvent): SubagentState {
  const s: SubagentState = prev
    ? { ...prev }
    : {
        id: ev.subagent_id || "",
        task: "",
        status: "",
        label: "",
        type: "",
        currentTool: "",
        output: "",
        filesRead: [],
        filesEdited: [],
        toolCalls: 0,
        tokens: 0,
        success: false,
        timedOut: false,
        done: false,
      };
  if (ev.subagent_task) s.task = ev.subagent_task;
  if (ev.subagent_status) s.status = ev.subagent_status;
  if (ev.subagent_short_label) s.label = ev.subagent_short_label;
  if (ev.subagent_type) s.type = ev.subagent_type;
  if (ev.type === "subagent_progress") s.currentTool = ev.subagent_current_tool || "";
  if (ev.subagent_tokens) s.tokens = ev.subagent_tokens;
  if (ev.type === "subagent_completed") {
    s.done = true;
    s.currentTool = "";
    s.success = !!ev.subagent_success;
    s.timedOut = !!ev.subagent_timed_out;
    s.output = ev.subagent_output || "";
    s.filesRead = ev.subagent_files_read ?? [];
    s.filesEdited = ev.subagent_files_edited ?? [];
    s.toolCalls = ev.subagent_tool_calls || 0;
  }
  return s;
}

function subagent(d: Draft, ev: StreamEvent): void {
  const id = ev.subagent_id || "";
  const parent = ev.subagent_tool_call_id || "";
  const bi = parent ? d.s.toolAt[parent] : undefined;
  if (bi !== undefined) {
    const b = d.get(bi);
    if (b && b.kind === "tools") {
      const at = b.calls.findIndex((c) => c.id === parent || c.callID === parent);
      if (at >= 0) {
        const subs = b.calls[at]!.subagents.slice();
        const k = subs.findIndex((s) => s.id === id);
        if (k >= 0) subs[k] = subagentFrom(subs[k], ev);
        else subs.push(subagentFrom(undefined, ev));
        updateCall(d, bi, at, { subagents: subs });
        return;
      }
    }
  }
  const si = d.s.subagentAt[id];
  const it = si !== undefined ? d.get(si) : undefined;
  if (it && it.kind === "subagent") {
    d.set(si!, { ...it, agent: subagentFrom(it.agent, ev) });
    return;
  }
  d.breakFlow();
  const i = d.add({ kind: "subagent", agent: subagentFrom(undefined, ev) });
  d.s.subagentAt = { ...d.s.subagentAt, [id]: i };
}

function todo(d: Draft, ev: StreamEvent): void {
  const cur = d.get(d.s.todoAt);
  let items = cur && cur.kind === "todo" ? cur.items : [];
  if (Array.isArray(ev.todo_items)) items = ev.todo_items.slice();
  else if (ev.todo_item) {
    const t = ev.todo_item;
    const k = items.findIndex((x) => x.ID === t.ID);
    if (t.State === "deleted") items = items.filter((x) => x.ID !== t.ID);
    else if (k >= 0) items = items.map((x, j) => (j === k ? { ...x, ...t } : x));
    else items = [...items, t];
  } else if (ev.type === "todo_in_progress_changed") {
    const n = ev.todo_current_index ?? -1;
    const title = ev.todo_active_title || "";
    items = items.map((x, j) => (j === n && title ? { ...x, ActiveForm: title } : x));
  }
  items = items.slice().sort((a, b) => (a.Order ?? 0) - (b.Order ?? 0));
  if (cur && cur.kind === "todo") d.set(d.s.todoAt, { ...cur, items });
  else {
    d.breakFlow();
    d.s.todoAt = d.add({ kind: "todo", items });
  }
}

function multiplan(d: Draft, ev: StreamEvent): void {
  let cur = d.get(d.s.multiplanAt);
  if (!cur || cur.kind !== "multiplan") {
    d.breakFlow();
    d.s.multiplanAt = d.add({ kind: "multiplan", models: [], agents: [], phase: "planning" });
    cur = d.get(d.s.multiplanAt)!;
  }
  if (cur.kind !== "multiplan") return;
  const next = { ...cur, agents: cur.agents.slice() };
  if (ev.multiplan_models) next.models = ev.multiplan_models;
  const id = ev.multiplan_agent_id || "";
  if (id) {
    const k = next.agents.findIndex((a) => a.id === id);
    const a: MultiPlanAgent = k >= 0 ? { ...next.agents[k]! } : { id, model: "", label: "", done: false, success: false, content: "", error: "" };
    if (ev.multiplan_model) a.model = ev.multiplan_model;
    if (ev.multiplan_label) a.label = ev.multiplan_label;
    if (ev.type === "multiplan_agent_completed") {
      a.done = true;
      a.success = !!ev.multiplan_success;
      a.content = ev.multiplan_content || "";
      a.error = ev.multiplan_error || "";
    }
    if (k >= 0) next.agents[k] = a;
    else next.agents.push(a);
  }
  if (ev.type === "multiplan_integrating") next.phase = "integrating";
  if (ev.type === "multiplan_all_completed") next.phase = "done";
  d.set(d.s.multiplanAt, next);
}

function compaction(d: Draft, ev: StreamEvent): void {
  let cur = d.get(d.s.compactionAt);
  if (ev.type === "compaction_started" || !cur || cur.kind !== "compaction" || cur.done) {
    d.breakFlow();
    d.s.compactionAt = d.add({ kind: "compaction", progress: "", done: false, before: 0, after: 0, beforeTokens: 0, afterTokens: 0 });
    cur = d.get(d.s.compactionAt)!;
    if (ev.type === "compaction_started") return;
  }
  if (cur.kind !== "compaction") return;
  const next = { ...cur };
  if (ev.compaction_progress) next.progress = ev.compaction_progress;
  if (ev.type === "compaction_complete") {
    next.done = true;
    next.before = ev.compaction_before_messages || 0;
    next.after = ev.compaction_after_messages || 0;
    next.beforeTokens = ev.compaction_before_tokens || 0;
    next.afterTokens = ev.compaction_after_tokens || 0;
  }
  d.set(d.s.compactionAt, next);
}

// A checkpoint card, from the live event or from a stored message that
// closed the run which made it (the same field names).
function checkpoint(
  d: Draft,
  c: {
    checkpoint_id?: string;
    checkpoint_files?: string[];
    checkpoint_lines_added?: number;
    checkpoint_lines_removed?: number;
    checkpoint_turn?: number;
    checkpoint_reverted?: boolean;
    checkpoint_kept_aside?: string;
    checkpoint_ignored?: string[];
    checkpoint_not_kept?: string[];
  },
): void {
  const id = c.checkpoint_id || "";
  if (d.hasCheckpoint(id)) return;
  d.breakFlow();
  d.add({
    kind: "checkpoint",
    id,
    files: c.checkpoint_files ?? [],
    added: c.checkpoint_lines_added || 0,
    removed: c.checkpoint_lines_removed || 0,
    turn: c.checkpoint_turn || 0,
    undone: !!c.checkpoint_reverted,
    keptAside: c.checkpoint_kept_aside || "",
    ignored: c.checkpoint_ignored ?? [],
    notKept: c.checkpoint_not_kept ?? [],
    undo: "idle",
    undoMessage: c.checkpoint_reverted ? "Undone." : "",
    diff: null,
    diffError: "",
  });
}

// The latest turn's end, the only one that can be tried again.
function runEnd(d: Draft, outcome: "done" | "cancelled" | "failed", error: string, said: boolean): void {
  const turn = turnStart(d.s.items);
  const user = turn >= 0 ? (d.s.items[turn] as Extract<Item, { kind: "user" }>) : undefined;
  d.endIsNoLongerLatest();
  d.add({ kind: "finished", outcome, error, prompt: user?.text ?? "", files: user?.files ?? [], last: true, said });
}

// Where the latest turn starts: its user message, -1 without one.
function turnStart(items: Item[]): number {
  for (let i = items.length - 1; i >= 0; i--) if (items[i]!.kind === "user") return i;
  return -1;
}

function sameError(a: string, b: string): boolean {
  return a === b || a.includes(b) || b.includes(a);
}


function dropLastTurn(d: Draft): void {
  const from = turnStart(d.s.items);
  if (from < 0) return;
  // What the turn changed in the workspace stays there, and so does its
  // card, which can still undo it.
  d.s.items = [...d.s.items.slice(0, from), ...d.s.items.slice(from).filter((it) => it.kind === "checkpoint")];
  const keep = (m: Record<string, number>) => Object.fromEntries(Object.entries(m).filter(([, i]) => i < from));
  d.s.toolAt = keep(d.s.toolAt);
  d.s.blockAt = keep(d.s.blockAt);
  d.s.subagentAt = keep(d.s.subagentAt);
  if (d.s.todoAt >= from) d.s.todoAt = -1;
  if (d.s.multiplanAt >= from) d.s.multiplanAt = -1;
  if (d.s.compactionAt >= from) d.s.compactionAt = -1;
  d.breakFlow();
  d.s.openReasoning = -1;
}

function notice(d: Draft, textValue: string): void {
  d.breakFlow();
  d.add({ kind: "notice", text: textValue });
}

function plan(d: Draft, ev: StreamEvent, type: string): void {
  d.breakFlow();
  const title = type === "plan_mode_entered" ? "Plan mode on" : type === "plan_mode_exited" ? "Plan mode off" : "Plan updated";
  d.add({ kind: "plan", title, content: ev.plan_content || "", file: ev.plan_file || "" });
}

function apply(d: Draft, ev: StreamEvent): void {
  const type = ev.type || "";
  if (type === "reasoning_start") d.s.openReasoning = -1;
  if ((ev.reasoning_updates || ev.reasoning_preview) && type !== "reasoning_delta" && type !== "reasoning_complete") reasoning(d, ev);
  if (ev.context_window_tokens) d.s.usage = { ...d.s.usage, contextWindow: ev.context_window_tokens };
  // Only the totals measure the whole window: a turn's own usage counts one
  // request, and other events carry no count at all.
  if (type === "context_token_totals" && (ev.turn_input_tokens || ev.turn_output_tokens)) {
    d.s.usage = { ...d.s.usage, used: (ev.turn_input_tokens || 0) + (ev.turn_output_tokens || 0) };
  }
  if (type === "rate_limit_retrying") {
    d.s.retry = {
      attempt: ev.rate_limit_attempt || 0,
      max: ev.rate_limit_max_retries || 0,
      delaySeconds: ev.rate_limit_delay || 0,
      error: ev.rate_limit_error || ev.error || "",
      since: ev.event_ts || 0,
    };
    return;
  }
  if (type === "outage_waiting") {
    d.s.outage = { waitSeconds: ev.outage_wait_seconds || 0, elapsedSeconds: ev.outage_elapsed || 0, since: ev.event_ts || 0 };
    return;
  }
  const progress = type === "text_delta" || type === "reasoning_delta" || type === "tool_call_start";
  if (d.s.retry && (type === "rate_limit_resolved" || progress)) d.s.retry = null;
  if (d.s.outage && (type === "outage_recovered" || progress)) d.s.outage = null;
  switch (type) {
    case "text_delta":
      if (ev.text_delta) text(d, ev.text_delta);
      break;
    case "reasoning_delta":
    case "reasoning_complete":
      reasoning(d, ev);
      break;
    case "tool_call_start":
      tool(d, ev);
      break;
    case "tool_execution_start": {
      // What runs, in every mode: without a question (auto, plan) this is
      // the only event that carries a custom call's input (a patch's text).
      const [bi, at] = tool(d, ev);
      if (ev.tool_args && Object.keys(ev.tool_args).length > 0) updateCall(d, bi, at, { args: ev.tool_args });
      break;
    }
    case "tool_call_delta": {
      const [bi, at] = tool(d, ev);
      const c = callAt(d, bi, at);
      if (c) {
        const argsText = c.argsText + (ev.arguments_delta || "");
        updateCall(d, bi, at, { argsText, args: c.args ?? null });
      }
      break;
    }
    case "tool_call_complete":
    case "tool_confirmation_needed": {
      const [bi, at] = tool(d, ev);
      const c = callAt(d, bi, at);
      // An access question's arguments are the paths it asks for, not the
      // call's own: they never replace the call's.
      const access = ev.type === "tool_confirmation_needed" && !!ev.tool_args?.["external_access"];
      if (ev.tool_args && !access) updateCall(d, bi, at, { args: ev.tool_args });
      else if (c && !c.args && c.argsText) updateCall(d, bi, at, { args: decodeArgs(c.argsText) });
      break;
    }
    case "tool_result": {
      const [bi, at] = tool(d, ev);
      const c = callAt(d, bi, at);
      const change: Partial<ToolCall> = { result: ev.tool_result ?? "", resultData: ev.tool_result_data };
      if (c && !c.args && c.argsText) change.args = decodeArgs(c.argsText);
      updateCall(d, bi, at, change);
      break;
    }
    case "tool_progress": {
      const [bi, at] = tool(d, ev);
      if (callAt(d, bi, at)?.result === null) updateCall(d, bi, at, { progress: ev.tool_progress || "" });
      break;
    }
    case "tool_block_summary":
      blockSummary(d, ev.tool_block_id || "", ev.tool_block_summary || "");
      break;
    case "checkpoint_created":
      if (ev.checkpoint_id) checkpoint(d, ev);
      break;
    case "checkpoint_reverted":
    case "checkpoint_reapplied": {
      const id = ev.checkpoint_id || "";
      const undone = type === "checkpoint_reverted";
      d.s.items.forEach((it, i) => {
        if (it.kind !== "checkpoint" || it.id !== id) return;
        // The call's answer may have come first and named what undo left.
        const said = undone && it.undone && it.undo === "idle" && it.undoMessage.startsWith("Undone") ? it.undoMessage : "";
        d.set(i, { ...it, undone, undo: "idle", undoMessage: said || (undone ? "Undone." : "Applied again.") });
      });
      notice(d, "Checkpoint " + id + (undone ? " undone." : " applied again."));
      break;
    }
    case "system_message":
      if (ev.system_message) notice(d, ev.system_message);
      break;
    case "compaction_started":
    case "compaction_progress":
    case "compaction_complete":
      compaction(d, ev);
      break;
    case "todo_list_created":
    case "todo_item_updated":
    case "todo_in_progress_changed":
      todo(d, ev);
      break;
    case "subagent_started":
    case "subagent_progress":
    case "subagent_completed":
      subagent(d, ev);
      break;
    case "multiplan_started":
    case "multiplan_agent_started":
    case "multiplan_agent_completed":
    case "multiplan_all_completed":
    case "multiplan_integrating":
      multiplan(d, ev);
      break;
    case "queued_nudges_changed":
      d.s.queued = ev.queued_nudges ?? [];
      break;
    case "queued_nudges_returned": {
      const back = (ev.queued_nudges ?? []).map((n) => n.message).filter((m) => m.trim() !== "");
      const gone = new Set((ev.queued_nudges ?? []).map((n) => n.id));
      d.s.queued = d.s.queued.filter((n) => !gone.has(n.id));
      if (back.length) d.s.returned = { seq: d.s.returned.seq + 1, text: back.join("\n\n") };
      break;
    }
    case "folder_shared":
      if (ev.sharing_thread_ids?.length) {
        d.breakFlow();
        d.add({ kind: "shared_folder", threads: ev.sharing_thread_ids });
      }
      break;
    case "tip":
      if (ev.tip_text) {
        d.breakFlow();
        d.add({ kind: "tip", text: ev.tip_text });
      }
      break;
    case "nudge_inserted":
      if (ev.nudge_id) d.s.queued = d.s.queued.filter((n) => n.id !== ev.nudge_id);
      if (ev.nudge_message) {
        d.breakFlow();
        d.s.openReasoning = -1;
        d.add({ kind: "user", text: ev.nudge_message, files: [] });
      }
      break;
    case "plan_updated":
    case "plan_mode_entered":
    case "plan_mode_exited":
      plan(d, ev, type);
      break;
    case "secret_request_needed":
      // Answered in its own card (Questions); nothing of it is kept here.
      break;
    case "session_title_updated":
      if (ev.session_title) d.s.title = ev.session_title;
      break;
    case "error":
      d.breakFlow();
      d.add({ kind: "error", text: ev.error ? plainError(ev.error) : "The run reported an error.", detail: ev.error || "" });
      return;
    default:
      break;
  }
  if (ev.final_text) finalText(d, ev.final_text);
  if (ev.error && type !== "error") {
    d.breakFlow();
    d.add({ kind: "error", text: ev.error, detail: "" });
  }
}

// A stored thread: the same items as a live run.
export function fromTimeline(items: ThreadTimelineItem[]): Conversation {
  const d = new Draft(emptyConversation());
  for (const it of items) {
    switch (it.kind) {
      case "message":
        if (it.role === "user") {
          d.breakFlow();
          d.s.openReasoning = -1;
          d.endIsNoLongerLatest();
          d.add({ kind: "user", text: it.text || "", files: it.attached_files ?? [] });
        } else {
          d.breakFlow();
          text(d, it.text || "");
          if (it.checkpoint_id) checkpoint(d, it);
        }
        break;
      case "reasoning":
        d.s.openReasoning = -1;
        reasoning(d, { reasoning_text: it.text || "" });
        break;
      case "tool_call": {
        const [bi, at] = tool(d, { tool_call_id: it.tool_call_id || "", tool_name: it.tool_name || "" });
        updateCall(d, bi, at, { argsText: it.arguments || "", args: decodeArgs(it.arguments || "") });
        if (it.tool_block_summary) {
          const b = d.get(bi);
          if (b && b.kind === "tools") d.set(bi, { ...b, summary: it.tool_block_summary });
        }
        break;
      }
      case "tool_result": {
        const [bi, at] = tool(d, { tool_call_id: it.tool_call_id || "", tool_name: it.tool_name || "" });
        updateCall(d, bi, at, { result: it.text || "" });
        break;
      }
      case "plan_review":
        d.breakFlow();
        d.add({ kind: "plan", title: "Plan", content: it.plan_content || it.text || "", file: it.plan_file || "" });
        break;
      case "error": {
        // A run that failed (or that the user stopped) ends its turn as it
        // did live: said once, and tried again from its end when latest.
        const error = it.text || "";
        d.breakFlow();
        d.s.openReasoning = -1;
        runEnd(d, /context cancel+ed/i.test(error) ? "cancelled" : "failed", error, false);
        break;
      }
      default:
        if (it.text) notice(d, it.text);
    }
    // A run that never completed carries its checkpoint on its last item.
    if (it.checkpoint_id && it.kind !== "message") checkpoint(d, it);
    if (it.context_tokens) d.s.usage = { ...d.s.usage, used: it.context_tokens };
  }
  d.breakFlow();
  d.s.openReasoning = -1;
  return d.s;
}
