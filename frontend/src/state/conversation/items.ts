// The items both a live run and a stored timeline make: the growing text
// and reasoning, tool blocks and their calls, checkpoint cards, a run's end,
// notices and plans. Each works on a Draft.
import type { StreamEvent } from "../../api/records";
import type { Draft } from "./draft";
import type { Item, MultiPlanAgent, SubagentState, ToolCall } from "./model";

export function text(d: Draft, delta: string): void {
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
export function finalText(d: Draft, final: string): void {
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

export function reasoning(d: Draft, ev: StreamEvent): void {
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

export function emptyCall(id: string, callID: string, name: string): ToolCall {
  return { id, callID, name, argsText: "", args: null, result: null, resultData: undefined, subagents: [] };
}

// The tool call an event names, made (in the open block, or a new one) when
// it is new; returns the block's index and the call's position in it.
export function tool(d: Draft, ev: StreamEvent): [number, number] {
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

export function updateCall(d: Draft, bi: number, at: number, change: Partial<ToolCall>): void {
  const b = d.get(bi);
  if (!b || b.kind !== "tools") return;
  const calls = b.calls.slice();
  calls[at] = { ...calls[at]!, ...change };
  d.set(bi, { ...b, calls });
}

export function callAt(d: Draft, bi: number, at: number): ToolCall | undefined {
  const b = d.get(bi);
  return b && b.kind === "tools" ? b.calls[at] : undefined;
}

export function decodeArgs(text: string): Record<string, unknown> | null {
  try {
    const v: unknown = JSON.parse(text);
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

export function blockSummary(d: Draft, blockID: string, summary: string): void {
  if (!summary) return;
  const i = blockID && d.s.blockAt[blockID] !== undefined ? d.s.blockAt[blockID]! : d.s.openBlock;
  const b = d.get(i);
  if (b && b.kind === "tools") d.set(i, { ...b, summary });
}

export function subagentFrom(prev: SubagentState | undefined, ev: StreamEvent): SubagentState {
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

export function subagent(d: Draft, ev: StreamEvent): void {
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

export function todo(d: Draft, ev: StreamEvent): void {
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

export function multiplan(d: Draft, ev: StreamEvent): void {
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

export function compaction(d: Draft, ev: StreamEvent): void {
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
export function checkpoint(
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
export function runEnd(d: Draft, outcome: "done" | "cancelled" | "failed", error: string, said: boolean): void {
  const turn = turnStart(d.s.items);
  const user = turn >= 0 ? (d.s.items[turn] as Extract<Item, { kind: "user" }>) : undefined;
  d.endIsNoLongerLatest();
  d.add({ kind: "finished", outcome, error, prompt: user?.text ?? "", files: user?.files ?? [], last: true, said });
}

// Where the latest turn starts: its user message, -1 without one.
export function turnStart(items: Item[]): number {
  for (let i = items.length - 1; i >= 0; i--) if (items[i]!.kind === "user") return i;
  return -1;
}

export function sameError(a: string, b: string): boolean {
  return a === b || a.includes(b) || b.includes(a);
}


export function dropLastTurn(d: Draft): void {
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

// The prompt drawn last leaves when nothing came after it, and the turn
// before it is the latest again (Retry and Regenerate come back).
export function sendRefused(d: Draft): void {
  const last = d.s.items.length - 1;
  if (last < 0 || d.s.items[last]!.kind !== "user") return;
  d.s.items = d.s.items.slice(0, last);
  for (let i = last - 1; i >= 0; i--) {
    const it = d.s.items[i]!;
    if (it.kind === "user") break;
    if (it.kind === "finished") {
      if (!it.last) d.set(i, { ...it, last: true });
      break;
    }
  }
  d.breakFlow();
}

export function notice(d: Draft, textValue: string): void {
  d.breakFlow();
  d.add({ kind: "notice", text: textValue });
}

export function plan(d: Draft, ev: StreamEvent, type: string): void {
  d.breakFlow();
  const title = type === "plan_mode_entered" ? "Plan mode on" : type === "plan_mode_exited" ? "Plan mode off" : "Plan updated";
  d.add({ kind: "plan", title, content: ev.plan_content || "", file: ev.plan_file || "" });
}
